// Two engines on the loopback interface with the loopback build of the driver
// library: test code plays the applications on both virtual ports.

#include "ControllerHarness.h"
#include "engine/MidiServices.h"
#include "portavix/LoopbackApplication.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace orvanet;
using namespace orvanet::test;
using namespace std::chrono_literals;

namespace {

// Builds the per-process directory once, because the static lambda runs only on the first call, so
// both engines and both applications share it. The environment variables are overwritten, not
// kept, and point at that directory and at the loopback build of the driver library. The test
// calls this before it builds either engine.
std::string LoopbackDir() {
  static const std::string dir = [] {
    const auto d = std::filesystem::temp_directory_path() /
                   ("orvanet-engine-loopback-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    setenv("ORVANET_LOOPBACK_DIR", d.c_str(), 1);
    setenv("ORVANET_PORTAVIX", ORVANET_LOOPBACK_LIBRARY, 1);
    return d.string();
  }();
  return dir;
}

struct DriverEngine {
  std::unique_ptr<ControllerHarness> h;
  // Builds one engine with the system's virtual ports and brings up a single session, on the given
  // port, in the order add, set port, switch the controller on, switch the session on.
  explicit DriverEngine(const std::string& session, uint16_t port) {
    h = std::make_unique<ControllerHarness>(DIAG_INFO, nullptr, "host", SystemVirtualPorts());
    // SessionAdd takes a modifiable string, so a local copy is passed rather than the const
    // argument.
    std::string name = session;
    h->controller->SessionAdd(name);
    h->controller->SessionPortSet(session, port);
    h->controller->SetEnabled(true);
    h->controller->SessionEnable(session, true);
  }
};

} // namespace

TEST(EngineDriverLoopback, ApplicationsExchangeMidiThroughTwoSessions) {
  const std::string dir = LoopbackDir();
  const uint16_t base = TestBasePort();
  // Beta starts 40 ports above Alpha, so the two sessions' port ranges stay apart.
  DriverEngine a("Alpha", base), b("Beta", static_cast<uint16_t>(base + 40));
  EXPECT_TRUE(a.h->controller->PortavixPresent());
  auto appA = TLoopbackApplication::Connect(dir, "Alpha");
  auto appB = TLoopbackApplication::Connect(dir, "Beta");
  ASSERT_TRUE(appA && appB);
  // Beta invites Alpha by address, using the port Alpha's session actually took.
  const uint16_t portA = a.h->controller->FindSession("Alpha")->TmpPort();
  b.h->controller->SessionPeerConnectManual("Beta", "Alpha", "127.0.0.1", portA, "{A}");
  ASSERT_TRUE(a.h->events.WaitFor("activated Alpha"));
  ASSERT_TRUE(b.h->events.WaitFor("activated Beta"));

  ASSERT_TRUE(appA->Write({0x90, 0x3C, 0x40}));
  auto got = appB->Read(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (TLoopbackApplication::Bytes{0x90, 0x3C, 0x40}));
  // A 600-byte SysEx block is more than one segment, so it only compares equal if it arrives
  // reassembled as a single message.
  TLoopbackApplication::Bytes sysex(600, 0x11);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  ASSERT_TRUE(appB->Write(sysex));
  got = appA->Read(20s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sysex);
  // A short read that times out shows the block was not delivered a second time.
  EXPECT_FALSE(appA->Read(300ms)) << "delivered once";

  // The driver reports the port dead: the session switches itself off.
  ASSERT_TRUE(TLoopbackApplication::StopPort(dir, "Alpha"));
  EXPECT_TRUE(a.h->events.WaitFor("warning Port 'Alpha' does not respond! | Was the "
                                  "Portavix-driver disabled?"));
  EXPECT_TRUE(a.h->events.WaitFor("enabled Alpha 0"));
  EXPECT_TRUE(appA->WaitClosed());
}
