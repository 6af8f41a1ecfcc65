#include "engine/PayloadCodec.h"

#include "EngineTestUtil.h"
#include "FakeSession.h"
#include "engine/SessionPacket.h"

#include <gtest/gtest.h>

using namespace orvanet;
using namespace orvanet::test;

namespace {

struct Sender {
  std::vector<tBytes> packets;
  DiagRecorder diags;
  int64_t ticks = 0x123456789;
  size_t connected = 1; // peers the packets reach
  tMidiSender sender{0xABCD0001,
                     31250,
                     {[this] { return ticks; }, [] { return uint8_t{97}; },
                      [this](const tBytes& p) {
                        packets.push_back(p);
                        return connected;
                      },
                      diags.Output()}};

  // Sends what is queued, unpaced.
  void Drain() {
    for (tBytes l = sender.Queue().Take(); !l.empty(); l = sender.Queue().Take())
      sender.SendMidiPacket(l);
  }
  std::vector<tBytes> Lists() const {
    std::vector<tBytes> lists;
    for (const auto& p : packets) {
      const auto s = ReadCommandSection(p);
      lists.emplace_back(s.list.begin(), s.list.end());
    }
    return lists;
  }
};

tBytes Sysex(size_t total) {
  tBytes b(total);
  b.front() = 0xF0;
  for (size_t i = 1; i + 1 < total; ++i) b[i] = static_cast<uint8_t>(i & 0x7F);
  b.back() = 0xF7;
  return b;
}

} // namespace

TEST(EngineMidiSender, MessagesWaitingTogetherShareAPacket) {
  Sender s;
  s.sender.MergerData(false, Hex("90 3C 40"), 0);
  s.Drain();
  s.sender.MergerData(false, Hex("3E 40"), 0x90); // running status completed
  s.sender.MergerData(true, Hex("3E"), 0);        // stray data byte: nothing to send
  s.sender.MergerData(false, Hex("F8"), 0);
  s.Drain();
  ASSERT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(s.packets[0], Hex("80 61 0000 23456789 ABCD0001 03 903C40"));
  EXPECT_EQ(s.packets[1], Hex("80 61 0001 23456789 ABCD0001 05 903E40 00 F8"));
  EXPECT_EQ(s.sender.Sequence(), 2);
}

TEST(EngineMidiSender, LongSysexIsCutIntoSegments) {
  struct Case {
    size_t total;
    std::vector<size_t> lengths;
  } cases[] = {
      {20, {20}}, {255, {255}}, {256, {256, 2}}, {511, {256, 257, 2}}, {600, {256, 257, 91}}};
  for (const auto& c : cases) {
    Sender s;
    const tBytes block = Sysex(c.total);
    s.sender.MergerData(false, block, 0);
    s.Drain();
    const auto lists = s.Lists();
    ASSERT_EQ(lists.size(), c.lengths.size()) << c.total;
    tBytes joined;
    for (size_t i = 0; i < lists.size(); ++i) {
      const auto& l = lists[i];
      EXPECT_EQ(l.size(), c.lengths[i]) << c.total << " packet " << i;
      EXPECT_EQ(l.front(), i == 0 ? 0xF0 : 0xF7) << c.total;
      EXPECT_EQ(l.back(), i + 1 == lists.size() ? 0xF7 : 0xF0) << c.total;
      // Reassemble: drop the added delimiters.
      const size_t from = i == 0 ? 0 : 1;
      const size_t to = i + 1 == lists.size() ? l.size() : l.size() - 1;
      joined.insert(joined.end(), l.begin() + static_cast<long>(from),
                    l.begin() + static_cast<long>(to));
    }
    // Only the closing F7 left: the last segment is F7 F7.
    if (c.total % 255 == 1) {
      EXPECT_EQ(lists.back(), Hex("F7 F7")) << c.total;
    }
    EXPECT_EQ(joined, block) << c.total;
  }
  Sender s;
  s.sender.MergerData(false, Sysex(20), 0);
  // A note waiting behind a long block does not join its last segment.
  s.sender.MergerData(false, Sysex(300), 0);
  s.sender.MergerData(false, Hex("90 3C 40"), 0);
  s.Drain();
  ASSERT_EQ(s.packets.size(), 4u);
  EXPECT_EQ(s.packets[0][12], 0x80);
  EXPECT_EQ(s.packets[0][13], 0x14);
  EXPECT_EQ(s.Lists()[2].back(), 0xF7);
  EXPECT_EQ(s.Lists()[3], Hex("90 3C 40"));
}

namespace {

struct Decoder {
  FakeSession session;
  std::shared_ptr<TOrvanetPeer> peer = session.Connected("{P}", "192.0.2.1", 5004, 0xB);
  std::vector<std::pair<tBytes, int64_t>> out;
  int64_t now = 50000;

  void Decode(const tBytes& packet, int64_t packetTime) {
    DecodeCommandSection(*peer, packet, packetTime, now, 6000000,
                         [this](const tBytes& c, int64_t t) { out.emplace_back(c, t); });
  }
  static tBytes Packet(const std::string& section) {
    return Hex("80 61 0001 00000000 0000000B " + section);
  }
};

} // namespace

TEST(EngineDecoder, CommandsAtTheSendersTimeWithRunningStatus) {
  Decoder d;
  d.peer->SetClock({.offset = 1000});
  d.Decode(Decoder::Packet("06 90 3C 40 00 3E 40"), 40000);
  ASSERT_EQ(d.out.size(), 2u);
  EXPECT_EQ(d.out[0], std::make_pair(Hex("90 3C 40"), int64_t{41000}));
  EXPECT_EQ(d.out[1], std::make_pair(Hex("90 3E 40"), int64_t{41000}));
  // Z set: the first command has a delta time too; deltas add up.
  d.out.clear();
  d.Decode(Decoder::Packet("29 0A 90 3C 40 81 00 80 3C 00"), 40000);
  ASSERT_EQ(d.out.size(), 2u);
  EXPECT_EQ(d.out[0].second, 41010);
  EXPECT_EQ(d.out[1].second, 41010 + 128);
  // Running status does not carry over into the next packet.
  d.out.clear();
  d.Decode(Decoder::Packet("02 3C 40"), 40000);
  EXPECT_TRUE(d.out.empty());
  EXPECT_TRUE(d.session.HasDiag(" ### Midi-frame abort due to error while parsing"));
}

TEST(EngineDecoder, CommandsTooFarAheadAreDropped) {
  Decoder d;
  d.Decode(Decoder::Packet("03 90 3C 40"), d.now + 6000000);
  EXPECT_EQ(d.out.size(), 1u) << "10 minutes exactly";
  d.Decode(Decoder::Packet("07 90 3C 40 01 80 3C 00"), d.now + 6000000);
  EXPECT_EQ(d.out.size(), 2u) << "the second command is one tick too late";
  EXPECT_TRUE(d.session.HasDiag(" command was too far in the future (lt:50000, ct:6050001, "
                                "mt: 6000000)"));
  // Further packets that far ahead are dropped and counted; reported once a second.
  for (int i = 0; i < 1000; ++i) d.Decode(Decoder::Packet("03 90 3C 40"), d.now + 7000000);
  EXPECT_EQ(d.out.size(), 2u);
  EXPECT_EQ(d.peer->fIntake.DroppedCommands(), 1001u);
  size_t reports = 0;
  for (const auto& line : d.session.diags)
    reports += line.second.find("too far in the future") != std::string::npos;
  EXPECT_EQ(reports, 1u);
  // Times near the ends of the clock wrap instead of overflowing.
  d.peer->SetClock({.offset = INT64_MAX});
  d.Decode(Decoder::Packet("03 90 3C 40"), INT64_MAX);
}

TEST(EngineDecoder, SysexSegmentsAcrossPackets) {
  Decoder d;
  d.Decode(Decoder::Packet("04 F0 01 02 F0"), 1);
  d.Decode(Decoder::Packet("03 F7 03 F0"), 2);
  EXPECT_TRUE(d.out.empty());
  d.Decode(Decoder::Packet("03 F7 04 F7"), 3);
  ASSERT_EQ(d.out.size(), 1u);
  EXPECT_EQ(d.out[0].first, Hex("F0 01 02 03 04 F7"));
  // A note between the segments abandons the block.
  d.out.clear();
  d.Decode(Decoder::Packet("04 F0 01 02 F0"), 1);
  d.Decode(Decoder::Packet("03 90 3C 40"), 2);
  d.Decode(Decoder::Packet("03 F7 03 F0"), 3);
  d.Decode(Decoder::Packet("03 F7 04 F7"), 4);
  ASSERT_EQ(d.out.size(), 1u);
  EXPECT_EQ(d.out[0].first, Hex("90 3C 40"));
  // A real-time byte between segments does not.
  d.out.clear();
  d.Decode(Decoder::Packet("04 F0 01 02 F0"), 1);
  d.Decode(Decoder::Packet("01 F8"), 2);
  d.Decode(Decoder::Packet("03 F7 04 F7"), 3);
  ASSERT_EQ(d.out.size(), 2u);
  EXPECT_EQ(d.out[1].first, Hex("F0 01 02 04 F7"));
  // A last segment that carries only the end.
  d.out.clear();
  d.Decode(Decoder::Packet("04 F0 01 02 F0"), 1);
  d.Decode(Decoder::Packet("02 F7 F7"), 2);
  ASSERT_EQ(d.out.size(), 1u);
  EXPECT_EQ(d.out[0].first, Hex("F0 01 02 F7"));
}

namespace {

// A command section of `count` one-byte commands (timing clock) with zero
// delta times between them, in the long form of the header.
tBytes ClockFlood(size_t count) {
  tBytes list;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) list.push_back(0x00);
    list.push_back(0xF8);
  }
  tBytes packet = Hex("80 61 0001 00000000 0000000B");
  packet.push_back(static_cast<uint8_t>(0x80 | (list.size() >> 8)));
  packet.push_back(static_cast<uint8_t>(list.size() & 0xFF));
  packet.insert(packet.end(), list.begin(), list.end());
  return packet;
}

size_t CountDiags(const FakeSession& s, std::string_view part) {
  size_t n = 0;
  for (const auto& d : s.diags) n += d.second.find(part) != std::string::npos;
  return n;
}

constexpr std::string_view kDropReport = " MIDI dropped, more than the peer may have queued: ";

} // namespace

TEST(EngineDecoder, FloodingPeerIsBoundedAndOthersAreServed) {
  Decoder d;
  auto legit = d.session.Connected("{L}", "192.0.2.2", 5004, 0xC);
  std::vector<std::pair<tBytes, int64_t>> legitOut;
  const tBytes flood = ClockFlood(2047);
  ASSERT_EQ(flood.size(), 12u + 2 + 4093);
  for (int i = 0; i < 200; ++i) d.Decode(flood, d.now);
  const auto& intake = d.peer->fIntake;
  EXPECT_EQ(d.out.size(), tPeerIntake::kMaxQueuedCommands);
  EXPECT_EQ(intake.QueuedCommands(), tPeerIntake::kMaxQueuedCommands);
  EXPECT_EQ(intake.QueuedBytes(), tPeerIntake::kMaxQueuedCommands);
  // The third packet filled the budget, the rest were refused whole, unread.
  EXPECT_EQ(intake.DroppedCommands(), 3 * 2047 - 4096u);
  EXPECT_EQ(intake.DroppedPackets(), 197u);
  EXPECT_EQ(CountDiags(d.session, kDropReport), 1u) << "one report a second";

  // The other peer of the session has a budget of its own.
  DecodeCommandSection(*legit, Decoder::Packet("03 90 3C 40"), d.now, d.now, 6000000,
                       [&](const tBytes& c, int64_t t) { legitOut.emplace_back(c, t); });
  ASSERT_EQ(legitOut.size(), 1u);
  EXPECT_EQ(legitOut[0].first, Hex("90 3C 40"));

  // Once the commands went out the budget is back, and the next report
  // comes a second after the first.
  d.now += tPeerIntake::kDeliveryWindow;
  d.Decode(flood, d.now);
  EXPECT_EQ(d.out.size(), tPeerIntake::kMaxQueuedCommands + 2047);
  EXPECT_EQ(CountDiags(d.session, kDropReport), 1u);
  d.now += tPeerIntake::kReportInterval;
  for (int i = 0; i < 3; ++i) d.Decode(flood, d.now);
  EXPECT_EQ(CountDiags(d.session, kDropReport), 2u);
  EXPECT_LE(intake.QueuedCommands(), tPeerIntake::kMaxQueuedCommands);
}

TEST(EngineDecoder, CommandsFarAheadAreBoundedPerPeer) {
  Decoder d;
  // Eight seconds of notes stamped twenty seconds ahead, a packet a millisecond.
  const int64_t ahead = 200000;
  for (int ms = 0; ms < 8000; ++ms)
    d.Decode(Decoder::Packet("07 90 3C 40 00 80 3C 00"), d.now + ms * 10 + ahead);
  EXPECT_EQ(d.out.size(), tPeerIntake::kMaxQueuedCommands);
  EXPECT_EQ(d.peer->fIntake.QueuedCommands(), tPeerIntake::kMaxQueuedCommands);
  EXPECT_EQ(d.peer->fIntake.DroppedCommands(), 0u);
  EXPECT_EQ(d.peer->fIntake.DroppedPackets(), 8000 - tPeerIntake::kMaxQueuedCommands / 2);
  // Still waiting just before they are due; gone once they went out.
  d.now += ahead;
  EXPECT_EQ(d.peer->fIntake.Saturated(d.now), true);
  d.now += 8000 * 10 + tPeerIntake::kDeliveryWindow;
  EXPECT_EQ(d.peer->fIntake.Saturated(d.now), false);
  EXPECT_EQ(d.peer->fIntake.QueuedCommands(), 0u);
}

TEST(EngineDecoder, SysexWithoutEndIsCutAtTheSysexSize) {
  Decoder d;
  const size_t limit = 8 * 1024;
  d.peer->fIntake.SetSysexLimit(limit);
  const auto segment = [](uint8_t first, size_t data, uint8_t last) {
    tBytes list{first};
    list.insert(list.end(), data, 0x11);
    list.push_back(last);
    tBytes packet = Hex("80 61 0001 00000000 0000000B");
    packet.push_back(static_cast<uint8_t>(0x80 | (list.size() >> 8)));
    packet.push_back(static_cast<uint8_t>(list.size() & 0xFF));
    packet.insert(packet.end(), list.begin(), list.end());
    return packet;
  };
  d.Decode(segment(0xF0, 4000, 0xF0), 1);
  size_t most = 0;
  for (int i = 0; i < 1000; ++i) {
    d.Decode(segment(0xF7, 4000, 0xF0), 2);
    most = std::max(most, d.peer->PendingSysexBytes());
  }
  EXPECT_LE(most, limit);
  EXPECT_EQ(d.peer->PendingSysexBytes(), 0u) << "cut off and freed";
  // The rest of the block took the peer's budget: most packets went unread.
  EXPECT_LE(d.peer->fIntake.QueuedBytes(), limit + tPeerIntake::kByteMargin + 4002);
  EXPECT_GT(d.peer->fIntake.DroppedPackets(), 900u);
  d.now += tPeerIntake::kDeliveryWindow;
  d.Decode(segment(0xF7, 10, 0xF7), 3);
  EXPECT_TRUE(d.out.empty()) << "the rest of a cut block is never delivered";
  EXPECT_EQ(d.peer->fIntake.CutSysexBlocks(), 1u);
  EXPECT_TRUE(
      d.session.HasDiag(std::string(kDropReport) + "0 commands, 0 packets, 1 SysEx blocks"));
  // A block that fits still goes through whole, up to the limit exactly.
  d.Decode(segment(0xF0, 3000, 0xF0), 4);
  d.Decode(segment(0xF7, 3000, 0xF0), 5);
  d.Decode(segment(0xF7, limit - 6002, 0xF7), 6);
  ASSERT_EQ(d.out.size(), 1u);
  EXPECT_EQ(d.out[0].first.size(), limit);
  EXPECT_EQ(d.out[0].first.front(), 0xF0);
  EXPECT_EQ(d.out[0].first.back(), 0xF7);
}
