/*
 * Tests the in-process side of the service: the wrapper that creates, enables, disables and frees
 * a service object, the signal dispatcher, the foreground main run, and the systemd unit's install
 * and removal. Fake service objects write each lifecycle step into a shared Recorder, so a test
 * compares the whole ordered list of steps. The Recorder is also the sync point between threads: a
 * driver thread waits on it before sending the next signal to the process. Install tests point
 * ORVANET_SYSTEMCTL at a shell script that logs its arguments, and the state-directory test sets
 * and clears environment variables.
 */
#include "TempDir.h"
#include "common/CrashReport.h"
#include "service/OrvanetService.h"
#include "service/ServiceMain.h"
#include "service/SignalDispatcher.h"
#include "service/SystemdUnit.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace orvanet;
using namespace std::chrono_literals;

namespace {

// Records what the wrapper does to its service objects; waits are bounded.
struct Recorder {
  // Guards events; changed is signalled after every Add so waiters can re-check their predicate.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  int created = 0;

  void Add(std::string e) {
    std::lock_guard g(lock);
    events.push_back(std::move(e));
    changed.notify_all();
  }
  // Counts matching entries rather than looking at the last one, so WaitFor("enable 1", 2) waits
  // for the re-enable after a continue. It returns false after 20 s, so a stuck service fails the
  // test instead of hanging it.
  bool WaitFor(const std::string& e, size_t count = 1) {
    std::unique_lock g(lock);
    return changed.wait_for(g, 20s, [&] {
      return static_cast<size_t>(std::count(events.begin(), events.end(), e)) >= count;
    });
  }
  // Returns a copy taken under the lock, so callers can compare it without racing later Adds.
  std::vector<std::string> Events() {
    std::lock_guard g(lock);
    return events;
  }
};

// Each instance logs its own id on create and destroy. This shows whether a step reused an object
// (pause and continue) or made a new one (stop and start).
struct FakeObject : IServiceObject {
  Recorder& r;
  int id;
  bool failEnable = false;
  FakeObject(Recorder& rec, int n) : r(rec), id(n) { r.Add("create " + std::to_string(id)); }
  ~FakeObject() override { r.Add("destroy " + std::to_string(id)); }
  // With failEnable set it throws before logging, so a failed call leaves no enable or disable
  // event.
  void SetEnabled(bool e) override {
    if (failEnable) throw std::runtime_error("cannot enable");
    r.Add((e ? "enable " : "disable ") + std::to_string(id));
  }
};

// Ids start at 1 and rise by one per call; after it, created equals the number of objects made.
std::unique_ptr<IServiceObject> MakeFake(Recorder& r) {
  return std::make_unique<FakeObject>(r, ++r.created);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

TEST(OrvanetService, PauseAndContinueKeepTheObjectStopAndStartMakeANewOne) {
  Recorder r;
  std::vector<std::string> reports;
  {
    TOrvanetService service([&] { return MakeFake(r); },
                            [&](const char* s) { reports.push_back(s); });
    EXPECT_FALSE(service.ServicePause()); // nothing to pause before the first start
    EXPECT_TRUE(service.ServiceStart());
    EXPECT_TRUE(service.ServicePause());
    EXPECT_TRUE(service.ServiceContinue());
    service.ServiceStop();
    EXPECT_EQ(service.Object(), nullptr);
    // Stop freed the object, so there is nothing to continue.
    EXPECT_FALSE(service.ServiceContinue());
    EXPECT_TRUE(service.ServiceStart());
    service.ServiceShutdown();
    EXPECT_TRUE(service.ServiceStart());
  } // the wrapper frees what is left
  // Traced: start gives create 1 and enable 1, pause gives disable 1, continue gives enable 1,
  // stop gives destroy 1. The next start makes object 2, shutdown destroys it, and the last
  // start's object 3 is destroyed by the wrapper's destructor.
  EXPECT_EQ(r.Events(), (std::vector<std::string>{"create 1", "enable 1", "disable 1", "enable 1",
                                                  "destroy 1", "create 2", "enable 2", "destroy 2",
                                                  "create 3", "enable 3", "destroy 3"}));
  // Only the first two reports are checked: readiness on the first start, then the pause status.
  EXPECT_EQ(reports.front(), "READY=1\nSTATUS=running");
  EXPECT_EQ(reports[1], "STATUS=paused");
}

TEST(OrvanetService, ExceptionsOnlyReachTheDebuggerOutput) {
  Recorder r;
  bool failCreate = true;
  TOrvanetService service([&]() -> std::unique_ptr<IServiceObject> {
    if (failCreate) throw std::runtime_error("no store");
    return MakeFake(r);
  });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(service.ServiceStart());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "OrvanetSvc: exception during start: no store\n");

  failCreate = false;
  ASSERT_TRUE(service.ServiceStart());
  // The cast holds because the factory only returns FakeObject. From here every call that reaches
  // SetEnabled throws, including start on a service that already has an object.
  static_cast<FakeObject*>(service.Object())->failEnable = true;
  const struct {
    std::function<bool()> call;
    const char* text;
  } cases[] = {
      {[&] { return service.ServicePause(); },
       "OrvanetSvc: exception during pause: cannot enable\n"},
      {[&] { return service.ServiceContinue(); },
       "OrvanetSvc: exception during continue: cannot enable\n"},
      {[&] { return service.ServiceStart(); },
       "OrvanetSvc: exception during start: cannot enable\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.call());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
  // The service keeps the object it had.
  EXPECT_NE(service.Object(), nullptr);
  // The failing start did not replace the object: the factory ran only once.
  EXPECT_EQ(r.created, 1);
}

TEST(SignalDispatcher, SignalsRunTheirHandlersOnTheLoopThread) {
  TMessageLoop loop;
  std::vector<int> seen;
  std::thread::id ranOn;
  {
    // Scoped so the dispatcher's destructor runs before the disposition check below.
    TSignalDispatcher dispatcher(loop, {{SIGUSR1,
                                         [&](int s) {
                                           seen.push_back(s);
                                           ranOn = std::this_thread::get_id();
                                         }},
                                        {SIGUSR2, [&](int s) {
                                           seen.push_back(s);
                                           loop.Quit();
                                         }}});
    ::kill(::getpid(), SIGUSR1);
    ::kill(::getpid(), SIGUSR2);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Runs the loop in 100 ms slices. It ends when RunFor returns false, which SIGUSR2's handler
    // brings about by calling Quit, or at the 20 s deadline.
    while (loop.RunFor(100ms) && std::chrono::steady_clock::now() < deadline) {
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGUSR1, SIGUSR2}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // The dispatcher gave back the previous disposition.
  struct sigaction now = {};
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// The whole foreground run: start, then pause, continue and stop by signals.
// The run takes the test's main thread, as it takes the program's.
TEST(OrvanetSvcMain, SignalsPauseContinueAndStopTheService) {
  TTempDir dir;
  std::string stateDir = dir.File("state/nested");
  Recorder r;
  bool ok = false;
  // Signals go to the whole process, and the dispatcher inside OrvanetSvcMain handles them on this
  // test's main thread. Each signal is sent only after the previous one's effect is recorded,
  // which fixes the order disable, enable, stop.
  std::thread driver([&] {
    ok = r.WaitFor("enable 1");
    if (ok) {
      ::kill(::getpid(), SIGUSR1);
      ok = r.WaitFor("disable 1");
    }
    if (ok) {
      ::kill(::getpid(), SIGUSR2);
      ok = r.WaitFor("enable 1", 2);
    }
    ::kill(::getpid(), SIGTERM); // also ends the run when a step above failed
  });
  std::string seenStateDir;
  std::string a0 = "orvanetsvc", a1 = "--state-dir", a2 = stateDir;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  // Besides building the object, the factory checks it is called with the parsed state directory
  // and on the loop thread.
  int exitCode = OrvanetSvcMain(3, argv, [&](const tServiceArgs& args, TMessageLoop& loop) {
    seenStateDir = args.stateDir;
    EXPECT_TRUE(loop.IsLoopThread());
    return MakeFake(r);
  });
  driver.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(r.Events(), (std::vector<std::string>{"create 1", "enable 1", "disable 1", "enable 1",
                                                  "destroy 1"}));
  EXPECT_EQ(seenStateDir, stateDir);
  struct stat st = {};
  // "state/nested" did not exist before the run, so a successful stat shows the run created it
  // along with its parent.
  EXPECT_EQ(::stat(stateDir.c_str(), &st), 0);
  EXPECT_EQ(CrashReportFile(), stateDir + "/Orvanet_bugreport.txt");
}

TEST(OrvanetSvcMain, InstallAndUninstallTheSystemdUnit) {
  TTempDir dir;
  std::string unitDir = dir.File("units");
  ASSERT_EQ(::mkdir(unitDir.c_str(), 0755), 0);
  // A systemctl stand-in that records its arguments.
  std::string log = dir.File("systemctl.log");
  std::string fake = dir.File("systemctl");
  std::ofstream(fake) << "#!/bin/sh\necho \"$*\" >> '" << log << "'\n";
  ::chmod(fake.c_str(), 0755);
  ::setenv("ORVANET_SYSTEMCTL", fake.c_str(), 1);
  // Calls main with an empty factory and throws away what it prints on standard output.
  auto run = [&](const char* mode) {
    std::string a0 = "orvanetsvc", a1 = mode, a2 = "--unit-dir", a3 = unitDir;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    testing::internal::CaptureStdout();
    int rc = OrvanetSvcMain(4, argv, {});
    testing::internal::GetCapturedStdout();
    return rc;
  };

  ASSERT_EQ(run("--install"), 0);
  std::string unit = ReadFile(unitDir + "/orvanet.service");
  for (const char* line :
       {"Description=Provides network-MIDI-ports compatible to Apple-network-MIDI.\n",
        "After=network-online.target\n", "Wants=network-online.target\n", "DynamicUser=yes\n",
        "StateDirectory=orvanet\n", "SupplementaryGroups=audio\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  EXPECT_NE(unit.find("ExecStart=/"), std::string::npos) << unit;
  // Install wrote the unit and then reloaded and enabled it, in that order.
  EXPECT_EQ(ReadFile(log), "daemon-reload\nenable orvanet.service\n");

  ASSERT_EQ(run("--uninstall"), 0);
  EXPECT_NE(::access((unitDir + "/orvanet.service").c_str(), F_OK), 0);
  // Uninstall appends a disable with --now and a second reload after the install lines.
  EXPECT_EQ(ReadFile(log), "daemon-reload\nenable orvanet.service\n"
                           "disable --now orvanet.service\ndaemon-reload\n");
  // Nothing left to uninstall: a clear failure.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run("--uninstall"), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not installed"), std::string::npos);
}

TEST(OrvanetSvcMain, InstallIntoAMissingDirectoryFailsWithAReason) {
  TTempDir dir;
  ::setenv("ORVANET_SYSTEMCTL", "", 1);
  std::string a0 = "orvanetsvc", a1 = "--install", a2 = "--unit-dir", a3 = dir.File("missing");
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  testing::internal::CaptureStderr();
  // The unit directory "missing" was never created, so install exits with 1.
  EXPECT_EQ(OrvanetSvcMain(4, argv, {}), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot install"), std::string::npos);
}

TEST(OrvanetSvcMain, BadArgumentsAreRefused) {
  // One unknown option and one option missing its value; each must exit with 2 and print usage.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--state-dir"}}) {
    std::vector<char*> argv;
    std::string a0 = "orvanetsvc";
    argv.push_back(a0.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    // The argument count includes the program name, hence size plus one.
    EXPECT_EQ(OrvanetSvcMain(static_cast<int>(args.size() + 1), argv.data(), {}), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("usage:"), std::string::npos);
  }
}

TEST(StateDir, DefaultFollowsSystemdThenTheUser) {
  ::setenv("STATE_DIRECTORY", "/var/lib/orvanet:/var/lib/other", 1);
  EXPECT_EQ(DefaultStateDir(), "/var/lib/orvanet");
  ::unsetenv("STATE_DIRECTORY");
  // With STATE_DIRECTORY unset, root gets the system path, while another user gets XDG_STATE_HOME
  // with "/orvanet" appended.
  if (::geteuid() == 0) {
    EXPECT_EQ(DefaultStateDir(), "/var/lib/orvanet");
  } else {
    ::setenv("XDG_STATE_HOME", "/home/u/.state", 1);
    EXPECT_EQ(DefaultStateDir(), "/home/u/.state/orvanet");
  }
}
