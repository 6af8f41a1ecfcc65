// Two engines on the loopback interface: one invites the other as a manual
// participant; both exchange MIDI through their virtual ports.

#include "ControllerHarness.h"
#include "EngineTestUtil.h"
#include "engine/ParticipantLimits.h"

#include <gtest/gtest.h>
#include <thread>

using namespace orvanet;
using namespace orvanet::test;

namespace {

tBytes SysexBlock(size_t total) {
  tBytes b(total);
  b.front() = 0xF0;
  for (size_t i = 1; i + 1 < total; ++i) b[i] = static_cast<uint8_t>((i * 7) & 0x7F);
  b.back() = 0xF7;
  return b;
}

// Alpha on `a`, Beta on `b`; Beta invites Alpha. Returns the base port of the run.
uint16_t ConnectPair(ControllerHarness& a, ControllerHarness& b, bool paced) {
  const uint16_t base = TestBasePort();
  std::string nameA = "Alpha", nameB = "Beta";
  a.controller->SessionAdd(nameA);
  b.controller->SessionAdd(nameB);
  a.controller->SessionPortSet("Alpha", base);
  b.controller->SessionPortSet("Beta", base + 40);
  if (!paced) {
    // Fast sending: no pacing between the SysEx segments.
    b.controller->SetVMStandardBitrate(0);
    a.controller->SetVMStandardBitrate(0);
  }
  a.controller->SetEnabled(true);
  b.controller->SetEnabled(true);
  a.controller->SessionEnable("Alpha", true);
  b.controller->SessionEnable("Beta", true);
  const uint16_t portA = a.controller->FindSession("Alpha")->TmpPort();
  EXPECT_EQ(b.controller->SessionPeerConnectManual("Beta", "Alpha", "127.0.0.1", portA, "{A}"),
            RESULT_OK);
  EXPECT_TRUE(b.events.WaitFor("activated Beta {A} Alpha"));
  return base;
}

} // namespace

TEST(EngineLoopback, ManualPeerConnectsSynchronisesAndCarriesMidi) {
  ControllerHarness a, b;
  const uint16_t base = ConnectPair(a, b, false);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(a.events.WaitFor("activated Alpha {Beta} Beta"));
  EXPECT_EQ(
      a.events.Count("added Alpha Beta/Beta 127.0.0.1:" + std::to_string(base + 40) + " {Beta}"),
      1u);

  // MIDI both ways, at once (the scheduler plays what is due).
  ASSERT_TRUE(b.driver->Write("Beta", Hex("90 3C 40 3E 40")));
  auto played = a.driver->WaitPlayed("Alpha", 2);
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0], Hex("90 3C 40"));
  EXPECT_EQ(played[1], Hex("90 3E 40"));
  const tBytes block = SysexBlock(600);
  ASSERT_TRUE(a.driver->Write("Alpha", block));
  played = b.driver->WaitPlayed("Beta", 1);
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0], block);

  // Six CKs 1.5 s apart, then the latency is known on the inviting side.
  ASSERT_TRUE(b.events.WaitFor("latency Beta {A}", std::chrono::seconds(40)));
  int64_t latency = -1;
  EXPECT_EQ(b.controller->SessionPeerGetLatency("Beta", "{A}", latency), RESULT_OK);
  EXPECT_GE(latency, 0);
  EXPECT_LT(latency, 10000) << "a second on loopback would be absurd";

  // The inviter leaves: the incoming peer goes away on the other side.
  EXPECT_EQ(b.controller->SessionPeerDisconnect("Beta", "{A}"), RESULT_OK);
  ASSERT_TRUE(a.events.WaitFor("removed Alpha {Beta}"));
  EXPECT_TRUE(a.controller->SessionPeersGet("Alpha", false).empty());
}

TEST(EngineLoopback, UnansweredInvitationIsGivenUpWithAWarning) {
  ControllerHarness b(DIAG_INFO);
  const uint16_t base = TestBasePort();
  std::string nameB = "Beta";
  b.controller->SessionAdd(nameB);
  b.controller->SessionPortSet("Beta", base + 60);
  b.controller->SetEnabled(true);
  b.controller->SessionEnable("Beta", true);
  // Nobody listens on this port pair.
  b.controller->SessionPeerConnectManual("Beta", "Nobody", "127.0.0.1", base + 80, "{N}");
  ASSERT_TRUE(
      b.events.WaitFor("warning Connection failed | 127.0.0.1:" + std::to_string(base + 80) +
                           " has not answered the connection request.",
                       std::chrono::seconds(40)));
  EXPECT_EQ(b.diags.Count("Sending INVITE on control-port to resolved host: 127.0.0.1(" +
                          std::to_string(base + 80) + ")"),
            12u);
  EXPECT_TRUE(b.diags.WaitFor("Nobody: Waiting for next connection try..."));
  // Switching off ends the thread at once, in the middle of its 30 s wait.
  const auto start = std::chrono::steady_clock::now();
  b.controller->SessionEnable("Beta", false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(b.diags.WaitFor("Nobody: Outboundthread terminated"));
}

TEST(EngineLoopback, UnresolvableHostIsRetried) {
  ControllerHarness b(DIAG_INFO);
  std::string nameB = "Beta";
  b.controller->SessionAdd(nameB);
  b.controller->SessionPortSet("Beta", TestBasePort() + 100);
  b.controller->SetEnabled(true);
  b.controller->SessionEnable("Beta", true);
  b.controller->SessionPeerConnectManual("Beta", "Ghost", "no-such-host.invalid", 5004, "{G}");
  ASSERT_TRUE(b.diags.WaitFor("Ghost: Could not be resolved at this time:no-such-host.invalid"));
  EXPECT_TRUE(b.diags.WaitFor("Ghost: Waiting for next connection try..."));
  EXPECT_EQ(b.diags.Count("Thread terminated unexpectedly"), 0u);
}

TEST(EngineLoopback, PeersThatCannotBeResolved) {
  ControllerHarness b(DIAG_INFO); // no DNS-SD back end: nothing resolves
  std::string nameB = "Beta";
  b.controller->SessionAdd(nameB);
  b.controller->SessionPortSet("Beta", TestBasePort() + 120);
  b.controller->SetEnabled(true);
  b.controller->SessionEnable("Beta", true);
  b.controller->SessionPeerConnect("Beta", "Elsewhere", 3, "{E}");
  ASSERT_TRUE(b.diags.WaitFor("Elsewhere: Could not be resolved at this time:Elsewhere"));
  EXPECT_TRUE(b.diags.WaitFor("Elsewhere: Waiting for next connection try..."));
  EXPECT_EQ(b.diags.Count("Sending INVITE"), 0u);
  // A manual participant without a host has nothing to resolve: its thread ends.
  b.controller->SessionPeerConnectManual("Beta", "Nameless", "", 5004, "{N}");
  EXPECT_TRUE(b.diags.WaitFor("Nameless: No DNSSD-name to resolve!"));
  EXPECT_TRUE(b.diags.WaitFor("Nameless: Outboundthread terminated"));
}

TEST(EngineLoopback, SlowestLimitNeitherStarvesNorStallsSwitchingOff) {
  ControllerHarness a, b(DIAG_BLABBER);
  ConnectPair(a, b, true);
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The peer asks for the slowest limit taken.
  auto beta = b.controller->FindSession("Beta");
  beta->PeerById("{A}")->fRemoteBitrate = kMinRemoteBitrate;
  beta->RecalcBitrate();
  ASSERT_EQ(beta->CurrentBitrate(), kMinRemoteBitrate);

  // Notes still go through, every one of them.
  ASSERT_TRUE(b.driver->Write("Beta", Hex("90 3C 40 3E 40 40 40")));
  const auto played = a.driver->WaitPlayed("Alpha", 3);
  ASSERT_EQ(played.size(), 3u);
  EXPECT_EQ(played[2], Hex("90 40 40"));

  // A 64 KB block at that rate would hold the sender for minutes; switching
  // the session off does not wait for it.
  std::thread writer([&] { b.driver->Write("Beta", SysexBlock(64 * 1024)); });
  ASSERT_TRUE(b.diags.WaitFor(" Policing timing: 822 msecs (257)"));
  EXPECT_EQ(b.controller->SessionEnable("Beta", false), RESULT_OK);
  writer.join();
  EXPECT_TRUE(b.events.WaitFor("enabled Beta 0"));
  EXPECT_FALSE(beta->Enabled());
}
