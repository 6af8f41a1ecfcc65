/*
 * Pins down the MIDI command utilities with tables: status lengths, running status,
 * variable-length delta times, completeness and SysEx segment checks, command extraction with its
 * running state, and the byte array helpers. Hex and ToHex turn space-separated hex text into byte
 * arrays and back, so expected results read as the bytes themselves. Failure cases check the
 * return value and also what is left in the list and the state afterwards.
 */
#include "midi/MIDICommands.h"

#include "MIDITestUtil.h"

#include <gtest/gtest.h>

namespace orvanet {
namespace {
using test::Hex;
using test::ToHex;

TEST(MIDICommands, StatusLengthAndRunningStatus) {
  // Lengths count the status byte: 0x90 note-on is 3 and 0xC0 program change is 2, while data
  // bytes below 0x80, F0 and F7 give 0.
  struct {
    uint8_t status;
    int length;
  } cases[] = {{0x00, 0}, {0x7F, 0}, {0x80, 3}, {0xBF, 3}, {0xC0, 2}, {0xDF, 2},
               {0xE0, 3}, {0xEF, 3}, {0xF0, 0}, {0xF1, 2}, {0xF2, 3}, {0xF3, 2},
               {0xF4, 1}, {0xF6, 1}, {0xF7, 0}, {0xF8, 1}, {0xFF, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(MidiStatusLength(c.status), c.length) << std::hex << int(c.status);

  // Only channel statuses 0x80 to 0xEF count as running status; a system common F1, a leading data
  // byte or an empty list give 0.
  EXPECT_EQ(RunningStatusOf(Hex("93 3C 40")), 0x93);
  EXPECT_EQ(RunningStatusOf(Hex("EF 00 00")), 0xEF);
  EXPECT_EQ(RunningStatusOf(Hex("F1 20")), 0);
  EXPECT_EQ(RunningStatusOf(Hex("3C 40")), 0);
  EXPECT_EQ(RunningStatusOf({}), 0);
}

TEST(MIDICommands, ReadDeltaTime) {
  // Each byte adds 7 bits, and a set high bit means another byte follows: 81 00 is 1*128+0 = 128,
  // and 81 80 80 00 is 1<<21; rest is what stays in the list after the read.
  struct {
    const char* list;
    uint32_t value;
    const char* rest;
  } cases[] = {
      {"", 0, ""},
      {"00 90", 0, "90"},
      {"7F 90", 127, "90"},
      {"81 00 90", 128, "90"},
      {"81 80 80 00", 1u << 21, ""},
      {"FF FF FF 7F 90", (1u << 28) - 1, "90"},
      {"FF FF FF FF 01 90", 0, "90"},
      {"FF FF FF FF", (1u << 28) - 1, ""}, // list ends: no fifth byte to take
      {"81 82", (1u << 7) | 2, ""},        // list ends early: value so far
  };
  for (const auto& c : cases) {
    tByteArray list = Hex(c.list);
    EXPECT_EQ(ReadDeltaTime(list), c.value) << c.list;
    EXPECT_EQ(ToHex(list), c.rest) << c.list;
  }
}

TEST(MIDICommands, IsCommandComplete) {
  // The length must be exact: one byte too many, as in 90 3C 40 00 or D0 05 06, is as incomplete
  // as one too few.
  struct {
    const char* command;
    bool complete;
  } cases[] = {
      {"", false},         {"90 3C", false},    {"90 3C 40", true},  {"90 3C 40 00", false},
      {"C0 05", true},     {"D0 05 06", false}, {"F1 20", true},     {"F2 01", false},
      {"F2 01 02", true},  {"F6", true},        {"F8", true},        {"FF", true},
      {"F0", false},       {"F0 F7", true},     {"F0 01 F5", true},  {"F0 01 F0", true},
      {"F0 01 F4", false}, {"F7", false},       {"F7 01 F7", true},  {"F7 01 F4", true},
      {"F7 F0", true},     {"F4", false},       {"F5 01 F7", false}, {"3C 40", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCommandComplete(Hex(c.command)), c.complete) << c.command;
}

TEST(MIDICommands, IsSysexSegment) {
  // By these cases a segment starts with F0 or F7 and ends in a status byte or is a lone F7; lists
  // that are unterminated or start with a channel status are not segments.
  EXPECT_TRUE(IsSysexSegment(Hex("F0 01 F7")));
  EXPECT_TRUE(IsSysexSegment(Hex("F0 01 F0")));
  EXPECT_TRUE(IsSysexSegment(Hex("F7 01 F4")));
  EXPECT_TRUE(IsSysexSegment(Hex("F7 01 F5")));
  EXPECT_TRUE(IsSysexSegment(Hex("F7")));
  EXPECT_FALSE(IsSysexSegment(Hex("F0 01")));
  EXPECT_FALSE(IsSysexSegment(Hex("90 01 F7")));
  EXPECT_FALSE(IsSysexSegment({}));
}

// Takes commands off `list` until none is left or one cannot be taken.
std::vector<std::string> ExtractAll(tByteArray& list, tByteArray& runningState) {
  // Stops at the first command that cannot be taken, leaving its bytes in list.
  std::vector<std::string> out;
  tByteArray command;
  while (ExtractCommand(list, command, runningState)) out.push_back(ToHex(command));
  return out;
}

TEST(MIDICommands, ExtractCommandCarriesRunningStatus) {
  // After 90 3C 40, the data pair 3E 40 reuses status 90, so the second command comes back with 90
  // put in front.
  tByteArray list = Hex("90 3C 40 3E 40");
  tByteArray state;
  EXPECT_EQ(ExtractAll(list, state), (std::vector<std::string>{"90 3C 40", "90 3E 40"}));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(ToHex(state), "90");

  // The state lives across lists and real-time bytes do not touch it.
  list = Hex("F8 3C 00 F1 20");
  // F8 passes without touching state 90, 3C 00 takes it, and the system common F1 then clears it.
  EXPECT_EQ(ExtractAll(list, state), (std::vector<std::string>{"F8", "90 3C 00", "F1 20"}));
  EXPECT_TRUE(state.empty());
}

TEST(MIDICommands, ExtractCommandFailuresLeaveListAlone) {
  struct {
    const char* list;
    const char* state;
    const char* stateAfter;
  } cases[] = {
      {"3C 40", "", ""},            // running status without a status
      {"90 3C", "", "90"},          // list ends inside a message
      {"90 3C F8 40", "", "90"},    // real-time inside a message
      {"90 3C 80 3C 40", "", "80"}, // new status cuts a message
      {"F0 01 02", "", ""},         // unterminated SysEx
      {"F0 01 F1", "90", ""},       // system common inside SysEx
  };
  // On every failure the whole list stays for a later call, while state may still change, as the
  // stateAfter column shows.
  for (const auto& c : cases) {
    tByteArray list = Hex(c.list);
    tByteArray state = Hex(c.state);
    tByteArray command;
    EXPECT_FALSE(ExtractCommand(list, command, state)) << c.list;
    EXPECT_EQ(ToHex(list), c.list);
    EXPECT_EQ(ToHex(state), c.stateAfter) << c.list;
  }
}

TEST(MIDICommands, ExtractCommandSysexSegments) {
  // Each segment keeps the status byte that ends it (F0, F7 or F4), the next segment starts after
  // it, and SysEx clears running status 90.
  tByteArray list = Hex("F0 01 02 F0 F7 03 F7 F7 04 F4");
  tByteArray state = Hex("90");
  EXPECT_EQ(ExtractAll(list, state),
            (std::vector<std::string>{"F0 01 02 F0", "F7 03 F7", "F7 04 F4"}));
  EXPECT_TRUE(state.empty());
}

TEST(ByteArray, Helpers) {
  const tByteArray a = Hex("01 02 03");
  EXPECT_EQ(ToHex(ByteArrayOf(0x90)), "90");
  EXPECT_EQ(ToHex(AppendByte(a, 4)), "01 02 03 04");
  EXPECT_EQ(ToHex(PrependByte(a, 0)), "00 01 02 03");
  // AppendByte and PrependByte return new arrays; a itself stays unchanged.
  EXPECT_EQ(ToHex(a), "01 02 03");
  // AppendRange copies count bytes from start and clips to the source: start 1 with count 5 on two
  // bytes gives one byte, while a start past the end or a negative count gives none.
  EXPECT_EQ(ToHex(AppendRange(a, Hex("10 11 12 13"), 1, 2)), "01 02 03 11 12");
  EXPECT_EQ(ToHex(AppendRange(a, Hex("10 11"), 1, 5)), "01 02 03 11");
  EXPECT_EQ(ToHex(AppendRange(a, Hex("10 11"), 5, 1)), "01 02 03");
  EXPECT_EQ(ToHex(AppendRange(a, Hex("10 11"), 0, -1)), "01 02 03");
  EXPECT_EQ(ByteAt(a, 0), 1);
  EXPECT_EQ(ByteAt(a, 2), 3);
  // ByteAt and PopFirstByte give 0 for an index out of range or an empty array instead of failing.
  EXPECT_EQ(ByteAt(a, 3), 0);
  EXPECT_EQ(ByteAt(a, -1), 0);
  tByteArray b = Hex("07 08");
  EXPECT_EQ(PopFirstByte(b), 7);
  EXPECT_EQ(PopFirstByte(b), 8);
  EXPECT_EQ(PopFirstByte(b), 0);
  EXPECT_TRUE(b.empty());
}

} // namespace
} // namespace orvanet
