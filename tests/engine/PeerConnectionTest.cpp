// The outbound connection on a loop with a stepped clock and a fake session:
// what goes on the wire and when, and what the connection ends up in.
#include "engine/PeerConnection.h"

#include "FakeSession.h"
#include "engine/SessionPacket.h"

#include <gtest/gtest.h>

using namespace orvanet;
using namespace orvanet::test;
using namespace std::chrono_literals;
using tState = tPeerConnection::tState;
using tOutcome = tPeerConnection::tOutcome;

namespace {

// Retry pause in milliseconds; the tests step the clock by this much to see the next look-up
// start.
constexpr uint32_t kRetry = 30000;

struct PeerConnectionTest : ::testing::Test {
  TEventLoop::TimePoint now{};
  // The loop takes its time only from now, which only Advance moves, so a timer fires only at a
  // step that reaches its due time.
  TEventLoop loop{[this] { return now; }};
  FakeSession session;
  std::shared_ptr<TOrvanetPeer> peer = session.MakePeer("{P}", "", 0);
  // The look-ups asked for; an answer is given only while its handle lives.
  struct tAsked {
    std::string host, name;
    std::function<void(const tPeerConnection::tWhere&)> done;
    // The connection holds the returned handle; once it lets go, the weak_ptr expires and Answer
    // gives no reply, as with an abandoned look-up.
    std::weak_ptr<void> handle;
  };
  std::vector<tAsked> asked;
  std::unique_ptr<tPeerConnection> connection;

  void SetUp() override { peer->SetDNSSDName("Keys"); }
  void TearDown() override {
    // The connection is destroyed from a task run on the loop rather than directly from the test.
    OnLoop([&] { connection.reset(); });
  }
  void OnLoop(std::function<void()> fn) {
    loop.Post(std::move(fn));
    loop.RunOnce(0ms);
  }
  void Start() {
    connection = std::make_unique<tPeerConnection>(
        loop, session, *peer,
        [this](const std::string& host, const std::string& name, uint32_t,
               std::function<void(const tPeerConnection::tWhere&)> done) {
          auto handle = std::make_shared<int>(0);
          asked.push_back({host, name, std::move(done), handle});
          return handle;
        },
        kRetry);
    // Runs the connection's first work, which asks for the look-up.
    loop.RunOnce(0ms);
  }
  void Answer(const std::string& address, uint16_t port) {
    ASSERT_FALSE(asked.empty());
    // A look-up the connection gave up is never answered.
    if (asked.back().handle.expired()) return;
    asked.back().done({address, port, true});
    loop.RunOnce(0ms);
  }
  // Steps the clock in 100 ms steps, serving the loop after each.
  void Advance(std::chrono::milliseconds span) {
    // The last step may be shorter: 250 ms runs as 100, 100, then 50.
    for (auto left = span; left > 0ms; left -= 100ms) {
      now += std::min<std::chrono::milliseconds>(left, 100ms);
      loop.RunOnce(0ms);
    }
  }
  // The session commands sent so far as "IN@5008", "CK@5009", ...
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& s : session.sent) {
      const uint16_t cmd = PacketCommand(s.bytes);
      // The 16-bit command holds two letters, high byte first, so the value for 'I','N' prints as
      // "IN".
      out.push_back(std::string{char(cmd >> 8), char(cmd & 0xFF)} + "@" + std::to_string(s.port));
    }
    return out;
  }
};

} // namespace

TEST_F(PeerConnectionTest, InvitesBothPortsSynchronisesAndRetriesWhenTheOtherSideLeaves) {
  Start();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].name, "Keys");
  EXPECT_EQ(connection->State(), tState::Resolving);
  Answer("10.0.0.9", 5008);
  EXPECT_EQ(peer->PeerIP(), "10.0.0.9");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"IN@5008"}));

  Advance(300ms);
  // The IN was sent on port 5008; once the OK marks the control port active, the next step invites
  // the MIDI port, 5009.
  peer->SetCtrlPortActive(true); // the OK came
  Advance(100ms);
  EXPECT_EQ(connection->State(), tState::InvitingMidi);
  peer->SetMidiPortActive(true);
  Advance(100ms);
  EXPECT_EQ(connection->State(), tState::Syncing);
  // The six CKs of the initial sync go to the MIDI port, 1.5 s apart.
  Advance(6 * 1500ms);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"IN@5008", "IN@5009", "CK@5009", "CK@5009", "CK@5009",
                                              "CK@5009", "CK@5009", "CK@5009"}));
  EXPECT_EQ(connection->State(), tState::Connected);
  EXPECT_TRUE(peer->Link().synchronised);

  peer->SetCtrlPortActive(false); // BY from the other side
  Advance(500ms);
  EXPECT_EQ(connection->State(), tState::Waiting);
  EXPECT_EQ(connection->LastOutcome(), tOutcome::RemoteLeft);
  // The retry look-up must not begin in these steps, only in the final 100 ms one.
  Advance(std::chrono::milliseconds(kRetry) - 100ms);
  EXPECT_EQ(asked.size(), 1u);
  Advance(100ms);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(PeerConnectionTest, UnansweredInvitationSaysGoodbyeWarnsForgetsAndRetries) {
  Start();
  Answer("10.0.0.9", 5008);
  // 11.9 s covers IN at 0, 1, …, 11 s: twelve in all.
  Advance(11900ms);
  EXPECT_EQ(Sent(), std::vector<std::string>(12, "IN@5008")); // once a second
  EXPECT_TRUE(session.warnings.empty());
  // At 12 s the invitation gives up with a BY and a warning, and the resolved address is cleared
  // so that the retry resolves the name again.
  Advance(100ms);
  EXPECT_EQ(Sent().back(), "BY@5008");
  EXPECT_EQ(session.warnings.size(), 1u);
  EXPECT_EQ(peer->PeerIP(), "");
  EXPECT_EQ(connection->State(), tState::Waiting);
  EXPECT_EQ(connection->LastOutcome(), tOutcome::Unanswered);
  Advance(std::chrono::milliseconds(kRetry));
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(PeerConnectionTest, RefusalOrNoAddressWaitsForTheNextTryWithoutGoodbye) {
  Start();
  // No address found: nothing is sent, and the next try waits.
  asked.back().done({"", 0, false}); // nobody of that name at the moment
  loop.RunOnce(0ms);
  EXPECT_EQ(connection->LastOutcome(), tOutcome::Unresolved);
  Advance(std::chrono::milliseconds(kRetry));
  Answer("10.0.0.9", 5008);
  peer->SetEnded(tPeerEnd::Refused); // the NO handler's verdict
  // The peer's end reason is Refused, so the connection waits for the next try without a BY or a
  // warning.
  Advance(100ms);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"IN@5008"}));
  EXPECT_EQ(connection->State(), tState::Waiting);
  EXPECT_EQ(connection->LastOutcome(), tOutcome::Refused);
  EXPECT_TRUE(session.warnings.empty());
}

TEST_F(PeerConnectionTest, StopAbandonsTheLookupAndEndsEveryTimer) {
  Start();
  OnLoop([&] { connection->StopThread(); });
  // Stopping lets go of the pending look-up's handle.
  EXPECT_TRUE(asked[0].handle.expired());
  EXPECT_EQ(connection->State(), tState::Stopped);

  OnLoop([&] { connection.reset(); });
  session.sent.clear();
  Start();
  Answer("10.0.0.9", 5008);
  OnLoop([&] { connection->StopThread(); });
  // A minute covers both the invitation's give-up and a retry; after the stop neither happens.
  Advance(60s);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"IN@5008"}));
  EXPECT_TRUE(session.HasDiag("Outboundthread terminated"));
}

TEST_F(PeerConnectionTest, PeerWithoutHostOrNameHasNothingToResolve) {
  // With no name there is nothing to resolve, so the connection stops at once.
  peer->SetDNSSDName("");
  Start();
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(connection->State(), tState::Stopped);
  EXPECT_TRUE(session.HasDiag("No DNSSD-name to resolve!"));
}
