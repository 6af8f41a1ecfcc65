// The service's control socket against a hostile local user: who may use it
// at all, and what floods of connections, calls and unread notifications
// cost the service (threads, descriptors, resident memory). Each test runs
// orvanetsvc as a process in a network namespace of its own, and prints the
// figures it measured.
#include "HexBytes.h"
#include "PrivateNetwork.h"
#include "ServiceProcess.h"
#include "TempDir.h"
#include "control/ControlCalls.h"
#include "control/PipeConnection.h"
#include "service/ConfigStore.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace orvanet;

namespace {

#define REQUIRE_PRIVATE_NETWORK()                                                                  \
  if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs root for a private network namespace"

using orvanet::test::ReadFile;

// What the service process holds.
struct tFigures {
  long threads = 0;
  long fds = 0;
  long rssKb = 0;
};

tFigures Measure(pid_t pid) {
  tFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++f.fds;
  return f;
}

std::string Show(const tFigures& f) {
  return std::to_string(f.threads) + " threads, " + std::to_string(f.fds) + " fds, " +
         std::to_string(f.rssKb / 1024) + " MB resident";
}

void RaiseOwnFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A raw connection to the control socket that reads only when told to.
struct tRawControl {
  explicit tRawControl(const std::string& pipe)
      : socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    tPipeAddress address = MakePipeAddress(pipe);
    connected =
        ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address.addr), address.length) == 0;
  }
  // The kind of the first message the service sends: 5 refused, 4 the
  // snapshot of an admitted client; -1 nothing within the wait.
  int FirstKind() {
    pollfd p = {socket.Get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return -1;
    uint8_t head[4] = {};
    if (::recv(socket.Get(), head, sizeof head, MSG_PEEK) < 4) return -1;
    return head[0];
  }
  // Whether the service closed the connection (without reading anything).
  bool WaitClosed() {
    pollfd p = {socket.Get(), POLLRDHUP, 0};
    return ::poll(&p, 1, 60000) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
  }
  tUniqueFd socket;
  bool connected = false;
};

// Resident memory measures what the service holds: the sanitizer's build
// keeps little of what was freed, and gives free memory back.
tServiceProcessOptions MemoryMeasured() {
  tServiceProcessOptions o;
  o.asanOptions = "quarantine_size_mb=4:allocator_release_to_os_interval_ms=50";
  return o;
}

struct tServiceUnderTest {
  explicit tServiceUnderTest(const tServiceProcessOptions& options = {})
      : svc(ORVANETSVC_PATH, dir.File("state"), notify.Name(), dir.File("stderr"), options) {
    ready = notify.Next() == "READY=1\nSTATUS=running";
    keeper.SetPipeName(svc.Pipe());
    keeper.SetDiagOutput([](DiagLevel, const std::string&) {});
  }
  // Started, with the keeper connected and answered.
  bool Serving() { return ready && keeper.Connect(5000) && Answers(); }
  // The keeper answers calls: the service serves its clients.
  bool Answers() { return CallService(keeper, ctl::GetMDNSType{}, 30000) == pcrSuccess; }
  std::string Errors() { return ReadFile(dir.File("stderr")); }

  TTempDir dir;
  TNotifySocket notify;
  TServiceProcess svc;
  bool ready = false;
  TPipeClient keeper{nullptr};
};

struct tRun {
  int code = -1;
  std::string output;
};

// Runs a program with ORVANET_PIPE set; its standard output and error.
tRun RunProgram(std::vector<std::string> args, const std::string& pipe, const std::string& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("ORVANET_PIPE", pipe.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out)};
}

} // namespace

// orvanetctl as an unprivileged user: refused with the reason, nothing
// stored; the same user in the control group, by its primary or a
// supplementary group, is served.
TEST(ControlAccess, UnprivilegedUserIsRefusedAndGroupMembersAreServed) {
  REQUIRE_PRIVATE_NETWORK();
  const group* users = ::getgrnam("users");
  if (!users) GTEST_SKIP() << "needs the group \"users\"";
  const std::string gid = std::to_string(users->gr_gid);
  tServiceProcessOptions options;
  options.args = {"--control-group", "users"};
  tServiceUnderTest s(options);
  ASSERT_TRUE(s.ready) << s.Errors();
  ASSERT_EQ(s.svc.Ctl({"policy", "1"}), 0); // root is served

  struct tCase {
    std::vector<std::string> ids;
    const char* policy;
    bool served;
  };
  const tCase cases[] = {
      {{"--regid=65534", "--clear-groups"}, "0", false},
      {{"--regid=" + gid, "--clear-groups"}, "2", true},
      {{"--regid=65534", "--groups=" + gid}, "0", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534"};
    args.insert(args.end(), c.ids.begin(), c.ids.end());
    args.insert(args.end(), {ORVANETCTL_PATH, "policy", c.policy});
    tRun run = RunProgram(args, s.svc.Pipe(), s.dir.File("ctl.out"));
    TFileConfigStore store(s.dir.File("state/orvanet.conf"), {});
    uint32_t stored =
        store.ReadDWord({"Software", "Kervalis", "Orvanet"}, "NetworkConfig").value_or(99);
    if (c.served) {
      EXPECT_EQ(run.code, 0) << run.output;
      EXPECT_EQ(std::to_string(stored), c.policy);
    } else {
      EXPECT_EQ(run.code, 1);
      EXPECT_NE(run.output.find("orvanetctl: the service refused this user: not root, not the "
                                "service's user and not in group users"),
                std::string::npos)
          << run.output;
      EXPECT_EQ(stored, 1u) << "a refused user changed the policy";
    }
  }
  EXPECT_NE(s.Errors().find("control connection refused: uid 65534 gid 65534"), std::string::npos)
      << s.Errors();
}

TEST(ControlFlood, FileLimitIsRaisedToTheHardLimitAtStart) {
  REQUIRE_PRIVATE_NETWORK();
  tServiceProcessOptions options;
  options.fileLimit = 4096;
  options.fileSoftLimit = 256;
  tServiceUnderTest s(options);
  ASSERT_TRUE(s.ready) << s.Errors();
  std::string limits = ReadFile("/proc/" + std::to_string(s.svc.Pid()) + "/limits");
  EXPECT_NE(limits.find("Max open files            4096                 4096"), std::string::npos)
      << limits;
}

// Idle connections beyond the client cap are refused at once: the service
// keeps its threads and a bounded number of descriptors, also when its file
// limit is lower than the number of connections, and serves its clients.
// The test process connects as another user while it lives: SO_PEERCRED
// tells the service the effective ids of the connecting process.
class tActingAs {
public:
  tActingAs(uid_t uid, gid_t gid) { ok = ::setegid(gid) == 0 && ::seteuid(uid) == 0; }
  ~tActingAs() {
    if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
  }
  bool ok = false;
};

// A member of the control group opens more connections than may be served:
// the surplus is refused without a thread or descriptor each, and root
// still gets in on the slots kept for the administrator.
TEST(ControlFlood, IdleConnectionsAreCappedWithoutThreadsOrDescriptors) {
  REQUIRE_PRIVATE_NETWORK();
  RaiseOwnFileLimit();
  const group* users = ::getgrnam("users");
  if (!users) GTEST_SKIP() << "needs the group \"users\"";
  struct tCase {
    rlim_t fileLimit;
    int connections;
  };
  for (tCase c : {tCase{1024, 1200}, tCase{0, 3000}}) {
    SCOPED_TRACE("file limit " + std::to_string(c.fileLimit) + ", " +
                 std::to_string(c.connections) + " connections");
    tServiceProcessOptions options;
    options.fileLimit = c.fileLimit;
    options.args = {"--control-group", "users"};
    tServiceUnderTest s(options);
    ASSERT_TRUE(s.Serving()) << s.Errors();
    tFigures before = Measure(s.svc.Pid());
    std::vector<std::unique_ptr<tRawControl>> flood;
    int admitted = 0, refused = 0;
    {
      tActingAs member(65534, users->gr_gid);
      ASSERT_TRUE(member.ok);
      for (int i = 0; i < c.connections; ++i) {
        flood.push_back(std::make_unique<tRawControl>(s.svc.Pipe()));
        if (!flood.back()->connected) break;
      }
    }
    ASSERT_EQ(flood.size(), size_t(c.connections));
    ASSERT_TRUE(flood.back()->connected);
    for (auto& raw : flood) {
      int kind = raw->FirstKind();
      admitted += kind == 4;
      refused += kind == 5;
    }
    tFigures during = Measure(s.svc.Pid());
    std::cout << "[ figures ] " << c.connections << " idle connections, file limit " << c.fileLimit
              << ": before " << Show(before) << "; during " << Show(during) << std::endl;
    EXPECT_EQ(admitted, int(PIPE_MAX_CLIENTS) - 1); // the keeper has a place
    EXPECT_EQ(refused, c.connections - admitted);
    {
      tRawControl admin(s.svc.Pipe());
      EXPECT_EQ(admin.FirstKind(), 4) << "root is locked out";
    }
    EXPECT_EQ(during.threads, before.threads);
    EXPECT_LE(during.fds, before.fds + admitted + 2);
    EXPECT_TRUE(s.Answers());
    flood.clear();
    // Once the service has seen them go, a new client is served.
    int code = 1;
    for (int tries = 0; tries < 200 && code != 0; ++tries) code = s.svc.Ctl({"status"});
    EXPECT_EQ(code, 0);
    tFigures after = Measure(s.svc.Pid());
    std::cout << "[ figures ] after: " << Show(after) << std::endl;
    EXPECT_LE(after.fds, before.fds + 1);
  }
}

// A client that sends a million calls and never reads is cut off once its
// answers pile up; the other clients are served meanwhile, and the memory
// it cost comes back.
TEST(ControlFlood, PipelinedCallsWithoutReadingAreCutOff) {
  REQUIRE_PRIVATE_NETWORK();
  tServiceUnderTest s(MemoryMeasured());
  ASSERT_TRUE(s.Serving()) << s.Errors();
  tFigures before = Measure(s.svc.Pid());
  tRawControl flood(s.svc.Pipe());
  ASSERT_TRUE(flood.connected);
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  int lastError = 0;
  std::thread sender([&] {
    tPipeStream params = Encode(ctl::GetMDNSType{});
    for (uint32_t i = 0; i < 1000000; ++i) {
      auto message = MakePipeMessage(pmkCall, ctl::GetMDNSType::CommandId, i, &params);
      if (::send(flood.socket.Get(), message.data(), message.size(), MSG_NOSIGNAL) < 0) {
        lastError = errno;
        break;
      }
      ++sent;
    }
    done = true;
  });
  tFigures peak = before;
  int answered = 0;
  while (!done) {
    answered += s.Answers();
    tFigures now = Measure(s.svc.Pid());
    peak.rssKb = std::max(peak.rssKb, now.rssKb);
    peak.threads = std::max(peak.threads, now.threads);
  }
  sender.join();
  EXPECT_TRUE(s.Answers());
  tFigures after = Measure(s.svc.Pid());
  std::cout << "[ figures ] pipelined calls: " << sent << " sent before the cut; before "
            << Show(before) << "; peak " << Show(peak) << "; after " << Show(after) << std::endl;
  EXPECT_LT(sent, 1000000);
  EXPECT_TRUE(lastError == EPIPE || lastError == ECONNRESET) << lastError;
  EXPECT_GT(answered, 0);
  EXPECT_EQ(peak.threads, before.threads);
  EXPECT_LE(peak.rssKb - before.rssKb, 48 * 1024);
  EXPECT_NE(s.Errors().find("disconnected: it does not read"), std::string::npos) << s.Errors();
}

// Thirty clients that never read while the service broadcasts 400
// notifications of 64 KB: they are cut off before the unsent bytes grow
// past their bound, and the memory comes back when they are gone.
TEST(ControlFlood, ClientsThatNeverReadLargeNotificationsAreCutOff) {
  REQUIRE_PRIVATE_NETWORK();
  tServiceUnderTest s(MemoryMeasured());
  ASSERT_TRUE(s.Serving()) << s.Errors();
  tFigures before = Measure(s.svc.Pid());
  std::vector<std::unique_ptr<tRawControl>> silent;
  for (int i = 0; i < 30; ++i) {
    silent.push_back(std::make_unique<tRawControl>(s.svc.Pipe()));
    ASSERT_EQ(silent.back()->FirstKind(), 4); // admitted: its snapshot waits unread
  }
  tFigures peak = before;
  const std::string pattern(15000, 'p');
  for (int i = 0; i < 400; ++i) {
    std::string url = "http://192.0.2.1/" + std::to_string(i) + std::string(16000, 'u');
    ASSERT_EQ(CallService(s.keeper, ctl::ResolveExternalSet{0, url, pattern, 300}, 30000),
              pcrSuccess);
    tFigures now = Measure(s.svc.Pid());
    peak.rssKb = std::max(peak.rssKb, now.rssKb);
  }
  for (auto& raw : silent) EXPECT_TRUE(raw->WaitClosed());
  silent.clear();
  EXPECT_TRUE(s.Answers());
  tFigures after = Measure(s.svc.Pid());
  std::cout << "[ figures ] 30 silent clients, 400 notifications of 64 KB: before " << Show(before)
            << "; peak " << Show(peak) << "; after " << Show(after) << std::endl;
  EXPECT_LE(peak.rssKb - before.rssKb, 48 * 1024);
  EXPECT_LE(after.rssKb - before.rssKb, 16 * 1024);
}
