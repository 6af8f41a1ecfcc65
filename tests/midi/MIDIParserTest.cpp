/*
 * Checks tMIDIParser by the calls that reach its callback, recorded as text by Recorder. In the
 * expected strings a leading ! marks a call with the error flag and @ the running status passed
 * with data that came without its own status, as in "3E 40 @90". The table covers running status,
 * real-time bytes inside messages, SysEx endings and stray bytes, and the single tests cover bytes
 * fed in pieces, Reset, a missing callback and a callback that throws.
 */
#include "midi/MIDIParser.h"

#include "MIDITestUtil.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace orvanet {
namespace {
using test::Hex;
using test::Recorder;
using Calls = std::vector<std::string>;

// One row: a name used as the test suffix and in output, the input bytes, and the calls expected
// in order.
struct ParserCase {
  const char* name;
  const char* input;
  Calls expected;
  // Makes gtest print the row's name instead of its raw fields.
  friend void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.name; }
};

class ParserTable : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ParserTable, EmitsExpectedMessages) {
  Recorder rec;
  tMIDIParser parser(rec.Callback());
  // The whole input goes in with one call, so each row checks how a complete stream is parsed.
  parser.AddBytes(Hex(GetParam().input));
  EXPECT_EQ(rec.Calls(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ParserTable,
    ::testing::Values(
        ParserCase{"NoteOn", "90 3C 40", {"90 3C 40"}},
        ParserCase{"RunningStatus", "90 3C 40 3E 40 3C 00", {"90 3C 40", "3E 40 @90", "3C 00 @90"}},
        ParserCase{"RealTimeInsideNote", "90 3C F8 40", {"F8", "90 3C 40"}},
        ParserCase{"RealTimeInsideSysex", "F0 01 FE 02 F7", {"FE", "F0 01 02 F7"}},
        ParserCase{"Sysex", "F0 7E 01 F7", {"F0 7E 01 F7"}},
        ParserCase{"SysexClosedByNewSysex", "F0 7E 01 F0 02 F7", {"F0 7E 01 F7", "F0 02 F7"}},
        ParserCase{"SysexClosedBySystemCommon", "F0 7E F1 20", {"F0 7E F7", "F1 20"}},
        ParserCase{"SysexCutByChannelStatus", "F0 7E 01 80 3C 00", {"!F0 7E 01", "80 3C 00"}},
        ParserCase{"MessageCutBySystemCommon", "90 3C F1 20", {"!90 3C", "F1 20"}},
        ParserCase{"MessageCutByChannelStatus", "90 3C C0 05", {"!90 3C", "C0 05"}},
        ParserCase{"RunningFragmentKeepsState",
                   "90 3C 40 3E F2 01 02",
                   {"90 3C 40", "!3E @90", "F2 01 02"}},
        ParserCase{"StrayF7", "F7", {"!F7"}}, ParserCase{"StrayDataAtStart", "05", {"!05"}},
        ParserCase{"DataAfterSystemCommon", "F1 20 21", {"F1 20", "!21"}},
        ParserCase{"DataAfterSysex", "F0 01 F7 21", {"F0 01 F7", "!21"}},
        ParserCase{"SingleByteSystemCommon", "F4 F5 F6", {"F4", "F5", "F6"}},
        ParserCase{"ProgramChangeRunning", "C0 05 06", {"C0 05", "06 @C0"}},
        ParserCase{"SongSelectNoRunning", "F3 01 02", {"F3 01", "!02"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MIDIParser, LongSysexArrivesWhole) {
  Recorder rec;
  tMIDIParser parser(rec.Callback());
  tByteArray block{0xF0};
  // 40000 data bytes, kept below 0x80 by masking with 0x7F.
  for (int i = 0; i < 40000; ++i) block.push_back(static_cast<uint8_t>(i & 0x7F));
  block.push_back(0xF7);
  // Fed in uneven pieces, byte-wise and in bulk.
  parser.AddData(block.data(), 1000);
  for (size_t i = 1000; i < 1100; ++i) parser.AddByte(block[i]);
  parser.AddData(block.data() + 1100, block.size() - 1100);
  ASSERT_EQ(rec.data.size(), 1u);
  EXPECT_EQ(rec.data[0], block);
}

TEST(MIDIParser, ResetDropsPendingWithoutCallback) {
  Recorder rec;
  tMIDIParser parser(rec.Callback());
  parser.AddBytes(Hex("90 3C 40 F0 01 02"));
  // Reset drops the open SysEx and running status 90 without a callback, so 3C and 40 after it are
  // each reported alone as stray data.
  parser.Reset();
  EXPECT_FALSE(parser.InSysex());
  EXPECT_EQ(parser.RunningStatus(), 0);
  EXPECT_TRUE(parser.Pending().empty());
  parser.AddBytes(Hex("3C 40"));
  EXPECT_EQ(rec.Calls(), (Calls{"90 3C 40", "!3C", "!40"}));
}

TEST(MIDIParser, UnassignedCallbackDropsOutput) {
  // Without a callback the parser still tracks state: the SysEx clears the 90 from the note, and
  // nothing is left pending.
  tMIDIParser parser;
  parser.AddBytes(Hex("90 3C 40 F8 F0 01 F7 3E"));
  EXPECT_EQ(parser.RunningStatus(), 0);
  EXPECT_TRUE(parser.Pending().empty());
}

TEST(MIDIParser, ThrowingCallbackIsContainedAndMessageNotRepeated) {
  Calls calls;
  bool fail = true;
  tMIDIParser parser([&](bool error, const tByteArray& d, uint8_t s) {
    // Only the first call throws; later calls are recorded.
    if (fail) {
      fail = false;
      throw std::runtime_error("receiver broke");
    }
    calls.push_back(test::Describe(error, d, s));
  });
  // The exception is reported on stderr instead of leaving AddBytes; the note it interrupted is
  // not sent again, and the next one still arrives with state 90.
  testing::internal::CaptureStderr();
  parser.AddBytes(Hex("90 3C 40 3E 40"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("exception in add byte: "), std::string::npos);
  EXPECT_NE(err.find("   -   receiver broke"), std::string::npos);
  EXPECT_EQ(calls, (Calls{"3E 40 @90"}));
}

} // namespace
} // namespace orvanet
