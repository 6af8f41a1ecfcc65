// orvanetsvc as a process: started with a state directory of its own, paused,
// continued and stopped by signals, watched through the service manager's
// notification socket it reports to. The service browses and announces by
// DNS-SD, so these tests run in a network namespace of their own.
#include "ServiceProcess.h"

#include "HexBytes.h"
#include "PrivateNetwork.h"
#include "TempDir.h"
#include "service/ConfigFormat.h"
#include "service/ConfigStore.h"
#include "service/ctl/OrvanetCtl.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace orvanet;

namespace {

#define REQUIRE_PRIVATE_NETWORK()                                                                  \
  if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs root for a private network namespace"

using orvanet::test::ReadFile;

// The lines the service writes itself (libraries it loads may add their own).
long OwnLines(const std::string& text) {
  long n = text.rfind("orvanetsvc: ", 0) == 0 ? 1 : 0;
  for (size_t at = text.find("\norvanetsvc: "); at != std::string::npos;
       at = text.find("\norvanetsvc: ", at + 1))
    ++n;
  return n;
}

} // namespace

TEST(ServiceProcess, StartsPausesContinuesAndStopsBySignals) {
  REQUIRE_PRIVATE_NETWORK();
  TTempDir dir;
  TNotifySocket notify;
  TServiceProcess svc(ORVANETSVC_PATH, dir.File("state"), notify.Name(), dir.File("stderr"));
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=running");
  EXPECT_EQ(svc.Ctl({"status"}), 0);
  svc.Signal(SIGUSR1);
  EXPECT_EQ(notify.Next(), "STATUS=paused");
  // Paused, the service does not serve its control socket.
  std::string out;
  EXPECT_EQ(svc.Ctl({"status"}, &out), 1);
  EXPECT_NE(out.find("not running"), std::string::npos) << out;
  svc.Signal(SIGUSR2);
  EXPECT_EQ(notify.Next(), "STATUS=running");
  EXPECT_EQ(svc.Ctl({"status"}), 0);
  svc.Signal(SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  int status = svc.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir.File("stderr"));
  // The first start leaves the store with its key in the state directory.
  TFileConfigStore store(dir.File("state/orvanet.conf"), {});
  EXPECT_TRUE(store.KeyExists({"Software", "Kervalis", "Orvanet"})) << ReadFile(dir.File("stderr"));
}

// A start says in one line what runs; a start that cannot serve ends at once
// with one line saying why and a non-zero status, before it reports ready.
TEST(ServiceProcess, StartSaysWhatRunsAndAFailedStartSaysWhy) {
  REQUIRE_PRIVATE_NETWORK();
  TTempDir dir;
  std::string state = dir.File("state");
  TNotifySocket notify;
  TServiceProcess svc(ORVANETSVC_PATH, state, notify.Name(), dir.File("stderr"));
  ASSERT_EQ(notify.Next(), "READY=1\nSTATUS=running");
  ASSERT_EQ(svc.Ctl({"session", "add", "Studio"}), 0);
  std::string started = ReadFile(dir.File("stderr"));
  EXPECT_EQ(OwnLines(started), 1) << started;
  // Libraries may write lines of their own, before or after it.
  EXPECT_TRUE(started.rfind("orvanetsvc: Orvanet ", 0) == 0 ||
              started.find("\norvanetsvc: Orvanet ") != std::string::npos)
      << started;
  EXPECT_NE(started.find(" started: state directory " + state + ", control socket @" + svc.Pipe() +
                         " (root"),
            std::string::npos)
      << started;
  EXPECT_NE(started.find("), DNS-SD "), std::string::npos) << started;
  EXPECT_NE(started.find(", 0 sessions, 0 enabled\n"), std::string::npos) << started;

  const struct {
    std::string stateDir;
    std::string reason;
  } failures[] = {
      {state, "the control socket @" + svc.Pipe() + " is in use by another running service"},
      {dir.File("stderr") + "/state", "the state directory " + dir.File("stderr") + "/state"},
  };
  for (const auto& f : failures) {
    TNotifySocket second;
    tServiceProcessOptions sameSocket;
    sameSocket.pipe = svc.Pipe();
    TServiceProcess other(ORVANETSVC_PATH, f.stateDir, second.Name(), dir.File("stderr2"),
                          sameSocket);
    int status = other.Wait();
    std::string err = ReadFile(dir.File("stderr2"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << err;
    EXPECT_EQ(OwnLines(err), 1) << err;
    EXPECT_NE(err.find("orvanetsvc: cannot start: " + f.reason), std::string::npos) << err;
    EXPECT_EQ(err.find("Pipes:"), std::string::npos) << "diagnostics below their level: " << err;
  }
  // The first service is untouched and still serves.
  EXPECT_EQ(svc.Ctl({"status"}), 0);
}

TEST(ServiceProcess, CorruptStoreIsKeptAsideAndTheServiceRunsOnDefaults) {
  REQUIRE_PRIVATE_NETWORK();
  TTempDir dir;
  std::string state = dir.File("state");
  std::filesystem::create_directory(state);
  std::ofstream(state + "/orvanet.conf") << "[Software\\Kervalis\\Orvanet]\ngarbage\n";
  TNotifySocket notify;
  TServiceProcess svc(ORVANETSVC_PATH, state, notify.Name(), dir.File("stderr"));
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=running");
  svc.Signal(SIGINT);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  svc.Wait();
  EXPECT_EQ(ReadFile(state + "/orvanet.conf.bad"), "[Software\\Kervalis\\Orvanet]\ngarbage\n");
  EXPECT_NE(ReadFile(dir.File("stderr")).find("cannot be parsed (line 2"), std::string::npos)
      << ReadFile(dir.File("stderr"));
  EXPECT_NE(ReadFile(dir.File("stderr")).find("admission policy set to 1"), std::string::npos)
      << ReadFile(dir.File("stderr"));
}

// A burst of changes through the control socket, the service killed with
// SIGKILL in the middle: the store on disk is whole, holds a value of the
// burst, and the next start reads it without complaint.
TEST(ServiceProcess, KillDuringABurstOfChangesLeavesAWholeStore) {
  REQUIRE_PRIVATE_NETWORK();
  TTempDir dir;
  std::string state = dir.File("state");
  uint32_t lastAnswered = 0;
  {
    TNotifySocket notify;
    TServiceProcess svc(ORVANETSVC_PATH, state, notify.Name(), dir.File("stderr"));
    ASSERT_EQ(notify.Next(), "READY=1\nSTATUS=running");
    ASSERT_EQ(svc.Ctl({"session", "add", "Burst"}), 0);
    for (uint32_t rate = 30000; rate < 30020; ++rate) {
      ASSERT_EQ(svc.Ctl({"set", "bitrate", std::to_string(rate)}), 0);
      lastAnswered = rate;
    }
    // Changes go on from another thread while the service is killed.
    std::atomic<bool> go{true};
    std::thread burst([&] {
      for (uint32_t rate = 40000; go; ++rate) svc.Ctl({"set", "bitrate", std::to_string(rate)});
    });
    svc.Ctl({"set", "bitrate", "50000"});
    svc.Signal(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(svc.Wait()));
    go = false;
    burst.join();
  }
  TConfigKey root;
  std::string error;
  ASSERT_TRUE(ParseConfig(ReadFile(state + "/orvanet.conf"), root, error)) << error;
  const TConfigKey* key = root.Find({"Software", "Kervalis", "Orvanet"});
  ASSERT_NE(key, nullptr);
  ASSERT_NE(key->FindValue("VMBitrate"), nullptr);
  EXPECT_GE(key->FindValue("VMBitrate")->dword, lastAnswered);
  EXPECT_NE(root.Find({"Software", "Kervalis", "Orvanet", "Sessions", "Burst"}), nullptr);

  TNotifySocket notify;
  TServiceProcess again(ORVANETSVC_PATH, state, notify.Name(), dir.File("stderr2"));
  ASSERT_EQ(notify.Next(), "READY=1\nSTATUS=running");
  std::string status;
  EXPECT_EQ(again.Ctl({"status"}, &status), 0);
  EXPECT_NE(status.find("SessionInfo Session=\"Burst\""), std::string::npos) << status;
  again.Signal(SIGTERM);
  again.Wait();
  EXPECT_EQ(ReadFile(dir.File("stderr2")).find("cannot be parsed"), std::string::npos);
}

// Many sessions at start: each one's DNS-SD registration used to hold the
// service thread until its probing ended, so with 300 sessions on a link
// where multicast works the control socket went unanswered for minutes; and
// each registration had threads and files of its own. Registering costs a
// session nothing now: what it holds are its four sockets (control and MIDI,
// IPv4 and IPv6), each with a thread and a wake-up file.
TEST(ServiceProcess, ThreeHundredSessionsStartAndAnswerStatus) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_TRUE(EnableLoopbackMulticast());
  TTempDir dir;
  const std::string state = dir.File("state");
  std::filesystem::create_directory(state);
  TConfigKey root;
  TConfigKey& sessions = root.Create({"Software", "Kervalis", "Orvanet", "Sessions"});
  for (int i = 0; i < 300; ++i) {
    TConfigKey& s = sessions.CreateSubKey("S" + std::to_string(i));
    s.SetValue("Port", TConfigValue::OfDWord(static_cast<uint32_t>(20000 + 2 * i)));
    s.SetValue("Enabled", TConfigValue::OfDWord(1));
  }
  std::ofstream(state + "/orvanet.conf") << SerializeConfig(root);
  TNotifySocket notify;
  TServiceProcess svc(ORVANETSVC_PATH, state, notify.Name(), dir.File("stderr"));
  std::string ready;
  for (int tries = 0; tries < 4 && ready.empty(); ++tries) ready = notify.Next();
  ASSERT_EQ(ready, "READY=1\nSTATUS=running") << ReadFile(dir.File("stderr"));
  std::string status;
  ASSERT_EQ(svc.Ctl({"status"}, &status, 120000), 0) << status;
  size_t listed = 0, enabled = 0;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("SessionInfo ", 0) != 0) continue;
    ++listed;
    if (line.find("Enabled=1") != std::string::npos) ++enabled;
  }
  EXPECT_EQ(listed, 300u);
  EXPECT_EQ(enabled, 300u);
  const std::string proc = "/proc/" + std::to_string(svc.Pid());
  auto count = [](const std::string& dir) {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  };
  const long threads = count(proc + "/task"), fds = count(proc + "/fd");
  std::printf("  300 sessions: %ld threads, %ld fds\n", threads, fds);
  EXPECT_LE(threads, 4 * 300 + 16);
  EXPECT_LE(fds, 8 * 300 + 64);
  svc.Signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(svc.Wait()));
}
