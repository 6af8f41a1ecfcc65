// The whole service in a real sequencer: two orvanetsvc processes, each with
// one session whose virtual port is an ordinary sequencer port. Service B has
// service A's session as a manual participant on the loopback interface, and
// an ordinary sequencer application on each side plays a note and a long
// SysEx through the pair in both directions.

#include "HexBytes.h"
#include "PrivateNetwork.h"
#include "SeqTestClient.h"
#include "ServiceProcess.h"
#include "TempDir.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>

namespace orvanet {
namespace {

using namespace std::chrono_literals;

// The directory id under which service B knows service A.
constexpr char kPeerA[] = "{6B0E3C52-1A7F-4D28-9E05-C3F1A8D4B769}";

using orvanet::test::ReadFile;

// One service with one session, its state and its standard error in `dir`.
struct tServiceSide {
  tServiceSide(const TTempDir& dir, const std::string& tag, std::string sessionName, uint16_t port)
      : session(std::move(sessionName)), controlPort(port), stderrFile(dir.File(tag + ".stderr")),
        process(ORVANETSVC_PATH, dir.File(tag), notify.Name(), stderrFile) {}

  std::string Log() const { return session + "'s service:\n" + ReadFile(stderrFile); }

  // Runs an orvanetctl command; empty when it succeeded, else what it printed.
  std::string Ctl(const std::vector<std::string>& args) {
    std::string out;
    return process.Ctl(args, &out) == 0 ? std::string() : "orvanetctl " + args[0] + ": " + out;
  }

  // Waits until `status` lists a participant of the session as active.
  bool WaitForActiveParticipant(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string sessionField = "Session=\"" + session + "\"";
    do {
      std::string out;
      process.Ctl({"status"}, &out);
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("ParticipantInfo ", 0) == 0 && line.find(sessionField) != line.npos &&
            line.find(" Active=1") != line.npos)
          return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  std::string session;
  uint16_t controlPort;
  std::string stderrFile;
  TNotifySocket notify;
  TServiceProcess process;
};

// A sequencer application subscribed both ways to a session's port.
struct tApplication {
  explicit tApplication(const std::string& name) : client(name, 2000) {}
  bool Attach(const std::string& portName) {
    if (!client.WaitForPort(portName, true, 20s)) return false;
    auto port = client.FindPort(portName);
    return port && client.ConnectTo(port->client, port->port) &&
           client.ConnectFrom(port->client, port->port);
  }
  TSeqTestClient client;
};

TEST(ServiceInMachine, TwoServicesCarryNotesAndLongSysexBetweenApplications) {
  ASSERT_TRUE(EnterPrivateNetwork()) << "needs root for a network namespace with loopback up";
  ASSERT_TRUE(EnableLoopbackMulticast()) << "errno " << errno;
  TTempDir dir;
  tServiceSide a(dir, "a", "Machine A", 5110);
  tServiceSide b(dir, "b", "Machine B", 5120);
  for (auto* side : {&a, &b}) {
    ASSERT_EQ(side->notify.Next(), "READY=1\nSTATUS=running") << side->Log();
    ASSERT_EQ(side->Ctl({"session", "add", side->session}), "") << side->Log();
    ASSERT_EQ(side->Ctl({"session", "port", side->session, std::to_string(side->controlPort)}), "")
        << side->Log();
    ASSERT_EQ(side->Ctl({"session", "enable", side->session, "on"}), "") << side->Log();
  }
  ASSERT_EQ(a.Ctl({"policy", "2"}), "") << a.Log();
  ASSERT_EQ(b.Ctl({"peer", "set", kPeerA, "Machine A", "127.0.0.1", std::to_string(a.controlPort)}),
            "")
      << b.Log();
  ASSERT_EQ(b.Ctl({"connect", b.session, kPeerA}), "") << b.Log();
  ASSERT_TRUE(b.WaitForActiveParticipant(30s)) << b.Log() << a.Log();
  ASSERT_TRUE(a.WaitForActiveParticipant(30s)) << a.Log() << b.Log();

  tApplication appA("Application A"), appB("Application B");
  ASSERT_TRUE(appA.Attach(a.session)) << a.Log();
  ASSERT_TRUE(appB.Attach(b.session)) << b.Log();

  const struct {
    const char* direction;
    tApplication& from;
    tApplication& to;
    uint8_t seed;
  } cases[] = {{"A to B", appA, appB, 1}, {"B to A", appB, appA, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction);
    // A note, a SysEx of 33 datagrams' worth (the last of them carrying only
    // its closing F7), and a closing note: each whole, in order, once.
    std::vector<uint8_t> sent = {0x90, 0x3C, 0x64};
    auto sysex = TestSysex(32 * 255 + 1, c.seed);
    sent.insert(sent.end(), sysex.begin(), sysex.end());
    sent.insert(sent.end(), {0x80, 0x3C, 0x00});
    auto received = c.to.client.ReceiveAsync(sent.size(), 30s);
    ASSERT_TRUE(c.from.client.Send(sent));
    std::vector<uint8_t> got = received.get();
    EXPECT_EQ(Difference(got, sent), "") << a.Log() << b.Log();
    EXPECT_EQ(c.to.client.Receive(1, 1s).size(), 0u) << "more than was sent";
  }

  // Stopped, each service takes its port out of the sequencer.
  a.process.Signal(SIGTERM);
  b.process.Signal(SIGTERM);
  EXPECT_TRUE(appA.client.WaitForPort(a.session, false, 20s)) << a.Log();
  EXPECT_TRUE(appA.client.WaitForPort(b.session, false, 20s)) << b.Log();
}

} // namespace
} // namespace orvanet
