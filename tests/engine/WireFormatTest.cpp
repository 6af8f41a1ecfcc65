/*
 * Tests the engine's wire format: session, sync, feedback, limit and MIDI-RTP packets are built
 * and compared byte for byte with expected bytes written through Hex, and the readers parse fields
 * back out, zero-filling past the end. The two datagram classifiers are run case by case through a
 * shared helper that records diagnostics afresh for each case, so both the chosen kind and the
 * exact error text are pinned. RTP header acceptance is then checked per header flag, and the
 * random word generator is checked to repeat its sequence after reseeding.
 */
#include "EngineTestUtil.h"
#include "engine/DatagramClassifier.h"
#include "engine/RandomDWord.h"
#include "engine/SessionPacket.h"

#include <gtest/gtest.h>

using namespace orvanet;
using orvanet::test::DiagRecorder;
using orvanet::test::Hex;

TEST(EngineWireFormat, SessionPacketsByteForByte) {
  // The arguments run command, token, ssrc, name; the packet is the FFFF signature, two command
  // letters, version 2, the two words big-endian, then the name with a closing zero byte.
  EXPECT_EQ(BuildSessionPacket(CMD_IN, 0x01020304, 0xA1B2C3D4, "Studio"),
            Hex("FFFF 'IN' 00000002 01020304 A1B2C3D4 'Studio' 00"));
  EXPECT_EQ(BuildSessionPacket(CMD_OK, 7, 8, "x"),
            Hex("FFFF 'OK' 00000002 00000007 00000008 'x' 00"));
  // Without a name the packet is exactly 16 bytes.
  EXPECT_EQ(BuildSessionPacket(CMD_BY, 0xFFFFFFFF, 1, ""),
            Hex("FFFF 'BY' 00000002 FFFFFFFF 00000001"));
  // Sync layout: ssrc, one count byte, three zero bytes, then three 64-bit timestamps; 5000 shows
  // up as 0x1388.
  EXPECT_EQ(BuildSyncPacket(0x11223344, 1, 0x0102030405060708, 5000, 0),
            Hex("FFFF 'CK' 11223344 01 000000 0102030405060708 0000000000001388 "
                "0000000000000000"));
  // The 16-bit value sits after the ssrc and is followed by two zero bytes, keeping the packet at
  // 12 bytes.
  EXPECT_EQ(BuildFeedbackPacket(0x11223344, 0xBEEF), Hex("FFFF 'RS' 11223344 BEEF 0000"));
  // Both arguments are written as 32-bit big-endian words; 31250 becomes 00007A12.
  EXPECT_EQ(BuildLimitPacket(5, 31250), Hex("FFFF 'RL' 00000005 00007A12"));
}

TEST(EngineWireFormat, RtpPacketHeaderAndSectionLengthForms) {
  const tBytes note = Hex("90 3C 40");
  // Byte 0x80 is the RTP header's first byte and 97 becomes 0x61; a three-byte list fits the
  // one-byte short form, so the length byte is just 03.
  EXPECT_EQ(BuildMidiRtpPacket(97, 0x1234, 0xCAFEBABE, 0x55667788, note),
            Hex("80 61 1234 CAFEBABE 55667788 03 90 3C 40"));
  // Twenty bytes is too long for the short form, so the list header takes two bytes: 0x80 marks
  // the long form and 0x14 carries 20.
  tBytes sysex(20, 0x01);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  const tBytes p = BuildMidiRtpPacket(97, 0, 0, 0, sysex);
  ASSERT_EQ(p.size(), 12u + 2 + 20);
  EXPECT_EQ(p[12], 0x80);
  EXPECT_EQ(p[13], 0x14);
  // 4095 is the largest length the two-byte form holds, giving 0x8F 0xFF, and ReadCommandSection
  // must decode it back to the same count.
  const tBytes big(4095, 0x01);
  const tBytes q = BuildMidiRtpPacket(97, 0, 0, 0, big);
  EXPECT_EQ(q[12], 0x8F);
  EXPECT_EQ(q[13], 0xFF);
  const auto section = ReadCommandSection(q);
  ASSERT_TRUE(section.ok);
  EXPECT_EQ(section.list.size(), 4095u);
}

TEST(EngineWireFormat, ReadersTakeFieldsAndStopAtTheEnd) {
  const tBytes in = Hex("FFFF 'IN' 00000002 0A0B0C0D 01020304 'Peer'");
  const auto p = ReadSessionPacket(in);
  EXPECT_EQ(p.command, CMD_IN);
  EXPECT_EQ(p.version, 2u);
  EXPECT_EQ(p.token, 0x0A0B0C0Du);
  EXPECT_EQ(p.ssrc, 0x01020304u);
  EXPECT_EQ(p.name, "Peer"); // no zero byte: the name runs to the end
  // The name starts at offset 16; offset 20 is exactly the end and 200 is far past it, and both
  // give an empty string rather than failing.
  EXPECT_EQ(ReadCString(in, 16), "Peer");
  EXPECT_EQ(ReadCString(in, 20), "");
  EXPECT_EQ(ReadCString(in, 200), "");
  // Offset 18 covers 'e' and 'r' (0x65, 0x72) and two bytes past the end, which come back as zero.
  EXPECT_EQ(ReadInt32BE(in, 18), 0x65720000u) << "bytes past the end read as zero";
  // Broken UTF-8 in a received name is replaced, not passed on.
  const auto bad = ReadSessionPacket(Hex("FFFF 'IN' 00000002 00000000 00000000 41 C3 28 42 00"));
  // 0xC3 needs a continuation byte but 0x28 is not one, so only the 0xC3 is replaced by U+FFFD (EF
  // BF BD) and '(' is kept.
  EXPECT_EQ(bad.name, "A\xEF\xBF\xBD(B");
  EXPECT_EQ(ReadSessionPacket(Hex("FFFF 'IN' 00000002 00000000 00000000 'Caf' C3A9 00")).name,
            "Caf\xC3\xA9");

  // Round trip: what BuildSyncPacket writes, ReadSyncPacket must read back field for field.
  const auto ck = ReadSyncPacket(BuildSyncPacket(9, 2, 1000, 5000, 1200));
  EXPECT_EQ(ck.ssrc, 9u);
  EXPECT_EQ(ck.count, 2);
  EXPECT_EQ(ck.ts[0], 1000);
  EXPECT_EQ(ck.ts[1], 5000);
  EXPECT_EQ(ck.ts[2], 1200);
  const auto rtp = ReadRtpHeader(Hex("80 61 FFFE 00000010 00000020 01 F8"));
  EXPECT_EQ(rtp.sequence, 0xFFFE);
  EXPECT_EQ(rtp.timestamp, 0x10u);
  EXPECT_EQ(rtp.ssrc, 0x20u);
}

namespace {

// One classification case: the datagram, the kind it must get, and the single error line expected.
struct ClassifyCase {
  const char* name;
  tBytes datagram;
  tDatagramKind kind;
  const char* diag; // expected diagnostic (severity 2), nullptr for none
};

// A fresh DiagRecorder per case keeps one case's diagnostics from leaking into the next; the
// control-port classifier also takes the session name "Sess", which some of its messages start
// with.
void CheckCases(const std::vector<ClassifyCase>& cases, bool ctrlPort) {
  for (const auto& c : cases) {
    DiagRecorder diags;
    const auto kind = ctrlPort ? ClassifyCtrlDatagram(c.datagram, "Sess", diags.Output())
                               : ClassifyMidiDatagram(c.datagram, diags.Output());
    EXPECT_EQ(kind, c.kind) << c.name;
    if (c.diag) {
      ASSERT_EQ(diags.lines.size(), 1u) << c.name;
      EXPECT_EQ(diags.lines[0].first, DIAG_ERROR) << c.name;
      EXPECT_EQ(diags.lines[0].second, c.diag) << c.name;
    } else {
      // The streamed message is only built when the check fails, and then lines is non-empty, so
      // lines[0] exists.
      EXPECT_TRUE(diags.lines.empty()) << c.name << ": " << diags.lines[0].second;
    }
  }
}

} // namespace

// On the control port the short BY and RL messages end with "!", unlike the MIDI port, and CK is
// not accepted.
TEST(EngineWireFormat, ClassifiesControlPortDatagrams) {
  // Sixteen bytes is a whole IN with no name, which is accepted.
  const tBytes in16 = Hex("FFFF 'IN' 00000002 00000001 00000002");
  CheckCases(
      {
          {"4 bytes", Hex("FFFF 'IN'"), tDatagramKind::Drop,
           " Data received is too short for parsing!"},
          {"5-byte IN", Hex("FFFF 'IN' 00"), tDatagramKind::Drop,
           " Data received is too short for parsing \"IN\""},
          {"no signature", Hex("80 61 0000 00000000"), tDatagramKind::Drop,
           "Sess: We don't understand this message-type: 8061"},
          {"no signature, small", Hex("0001 'IN' 00"), tDatagramKind::Drop,
           "Sess: We don't understand this message-type: 01"},
          {"IN", in16, tDatagramKind::IN, nullptr},
          {"OK", Hex("FFFF 'OK' 00000002 00000001 00000002"), tDatagramKind::OK, nullptr},
          {"NO", Hex("FFFF 'NO' 00000002 00000001 00000002"), tDatagramKind::NO, nullptr},
          {"BY", Hex("FFFF 'BY' 00000002 00000001 00000002"), tDatagramKind::BY, nullptr},
          {"short BY", Hex("FFFF 'BY' 00000002 00000001 0000"), tDatagramKind::Drop,
           " Data received is too short for parsing \"BY\"!"},
          {"RS", Hex("FFFF 'RS' 00000002 0001 0000"), tDatagramKind::RS, nullptr},
          {"short RS", Hex("FFFF 'RS' 00000002 00"), tDatagramKind::Drop,
           " Data received is too short for parsing \"RS\""},
          {"RL", Hex("FFFF 'RL' 00000002 00007A12"), tDatagramKind::RL, nullptr},
          {"short RL", Hex("FFFF 'RL' 00000002"), tDatagramKind::Drop,
           " Data received is too short for parsing \"RL\"!"},
          {"CK is unknown here", BuildSyncPacket(1, 0, 5, 0, 0), tDatagramKind::Drop,
           "We don't understand this command: 434B"},
      },
      true);
}

// On the MIDI port a CK needs 20 bytes with count 0, and each count step adds one 8-byte
// timestamp: 28 bytes for count 1, 36 for count 2. A 12-byte RTP header alone is dropped, while
// one more length byte, even of zero, makes it RTP.
TEST(EngineWireFormat, ClassifiesMidiPortDatagrams) {
  CheckCases(
      {
          {"4 bytes", Hex("80 61 00 00"), tDatagramKind::Drop,
           " Data received is too short for parsing!"},
          {"5-byte IN", Hex("FFFF 'IN' 00"), tDatagramKind::Drop,
           " Data received is too short for parsing \"IN\""},
          {"short BY", Hex("FFFF 'BY' 00000002 00000001 0000"), tDatagramKind::Drop,
           " Data received is too short for parsing \"BY\""},
          {"short RL", Hex("FFFF 'RL' 00000002"), tDatagramKind::Drop,
           " Data received is too short for parsing \"RL\""},
          {"RS is unknown here", BuildFeedbackPacket(1, 2), tDatagramKind::Drop,
           " We don't understand this command: 5253"},
          {"CK count 0", Hex("FFFF 'CK' 00000001 00 000000 0000000000000005"), tDatagramKind::CK,
           nullptr},
          {"CK under 20", Hex("FFFF 'CK' 00000001 00 000000 00000000000000"), tDatagramKind::Drop,
           " Data received is too short for parsing \"CK\""},
          {"CK count 1 cut short", Hex("FFFF 'CK' 00000001 01 000000 0000000000000005"),
           tDatagramKind::Drop, " Data received is too short for parsing \"CK\" with count 1"},
          {"CK count 2 cut short",
           Hex("FFFF 'CK' 00000001 02 000000 0000000000000005 0000000000000006"),
           tDatagramKind::Drop, " Data received is too short for parsing \"CK\" with count 2"},
          {"CK count 2", BuildSyncPacket(1, 2, 1, 2, 3), tDatagramKind::CK, nullptr},
          {"RTP 12 bytes", Hex("80 61 0001 00000000 00000001"), tDatagramKind::Drop,
           " Data received is too short for parsing the MIDI-RTP-data!"},
          {"RTP note", Hex("80 61 0001 00000000 00000001 03 903C40"), tDatagramKind::RTP, nullptr},
          {"RTP empty list", Hex("80 61 0001 00000000 00000001 00"), tDatagramKind::RTP, nullptr},
          // The header itself is the RTP handler's to judge (it knows the sender).
          {"marker bit", Hex("80 E1 0001 00000000 00000001 03 903C40"), tDatagramKind::RTP,
           nullptr},
      },
      false);
}

TEST(EngineWireFormat, RtpHeaderOfReceivedPackets) {
  // An empty refusal means the header is accepted; start and end are then the payload offsets into
  // the datagram.
  struct Case {
    const char* name;
    const char* datagram;
    const char* refusal; // empty: taken
    size_t start, end;   // the payload, when taken
  } cases[] = {
      {"plain", "80 61 0001 00000000 0000000B 03 903C40", "", 12, 16},
      {"marker bit (RFC 6295: set with a command list)", "80 E1 0001 00000000 0000000B 03 903C40",
       "", 12, 16},
      {"two CSRCs", "82 61 0001 00000000 0000000B 00000001 00000002 03 903C40", "", 20, 24},
      {"extension of one word", "90 61 0001 00000000 0000000B BEDE 0001 AABBCCDD 03 903C40", "", 20,
       24},
      {"three bytes of padding", "A0 61 0001 00000000 0000000B 03 903C40 0000 03", "", 12, 16},
      {"all three", "B1 E1 0001 00000000 0000000B 00000009 BEDE 0000 03 903C40 02 02", "", 20, 24},
      {"version 1", "40 61 0001 00000000 0000000B 03 903C40", "RTP version 1", 0, 0},
      {"payload type 96", "80 60 0001 00000000 0000000B 03 903C40", "payload type 96", 0, 0},
      {"CSRCs past the end", "8F 61 0001 00000000 0000000B 03 903C40",
       "padding, extension or CSRC list runs past the end", 0, 0},
      {"extension past the end", "90 61 0001 00000000 0000000B BEDE 0009 03",
       "padding, extension or CSRC list runs past the end", 0, 0},
      {"padding count 0", "A0 61 0001 00000000 0000000B 03 903C40 00",
       "padding, extension or CSRC list runs past the end", 0, 0},
      {"padding longer than the payload", "A0 61 0001 00000000 0000000B 03 903C40 09",
       "padding, extension or CSRC list runs past the end", 0, 0},
  };
  // Sequence and ssrc must be read even from refused headers. For two CSRCs (0x82) the payload
  // starts at 12 + 2*4 = 20; for "all three" (0xB1) one CSRC and an empty extension header give
  // 20, and the 26-byte datagram minus its 2 padding bytes ends at 24.
  for (const auto& c : cases) {
    const auto h = ReadRtpHeader(Hex(c.datagram));
    EXPECT_EQ(h.sequence, 1) << c.name;
    EXPECT_EQ(h.ssrc, 0xBu) << c.name;
    // 97 is the payload type the header must carry, so 0x60 (96) is refused.
    EXPECT_EQ(RtpHeaderRefusal(h, 97), c.refusal) << c.name;
    // A refused header's payload offsets carry no meaning, so they are skipped.
    if (*c.refusal) continue;
    EXPECT_EQ(h.payloadStart, c.start) << c.name;
    EXPECT_EQ(h.payloadEnd, c.end) << c.name;
  }
}

// The same seed must give the same sequence; a and b differing shows the generator moves on
// between calls for this seed.
TEST(EngineWireFormat, RandomDWordFollowsItsSeed) {
  SeedRandomDWord(42);
  const uint32_t a = RandomDWord(), b = RandomDWord();
  SeedRandomDWord(42);
  EXPECT_EQ(RandomDWord(), a);
  EXPECT_EQ(RandomDWord(), b);
  EXPECT_NE(a, b);
}
