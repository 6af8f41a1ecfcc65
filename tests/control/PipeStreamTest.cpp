/*
 * Tests tPipeStream's little-endian integers, counted UTF-16 strings and length-prefixed data,
 * along with the pipe name checks and the framing of pipe messages. A failed read yields zero or
 * an empty value and leaves nothing more to read. Strings convert between UTF-8 and UTF-16, with
 * malformed text replaced by U+FFFD and overlong text cut at a character boundary.
 */
#include "control/PipeStream.h"

#include "HexBytes.h"
#include "control/PipeException.h"
#include "control/PipeMessage.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace orvanet;

namespace {
using test::Hex;
} // namespace

TEST(PipeStream, IntegersAreLittleEndian) {
  tPipeStream s;
  s.WriteWord(0x1234);
  s.WriteDWord(0x1268);
  s.WriteQword(0x0102030405060708ull);
  EXPECT_EQ(s.Bytes(), Hex("34 12  68 12 00 00  08 07 06 05 04 03 02 01"));
  s.Rewind();
  uint16_t w;
  uint32_t d;
  uint64_t q;
  ASSERT_TRUE(s.ReadWord(w) && s.ReadDWord(d) && s.ReadQword(q));
  EXPECT_EQ(w, 0x1234);
  // 0x1268, written as 68 12 00 00, reads back as 4712.
  EXPECT_EQ(d, 4712u);
  EXPECT_EQ(q, 0x0102030405060708ull);
}

TEST(PipeStream, ShortReadsFailWithZeroAndStopTheStream) {
  tPipeStream s(Hex("01 02 03"));
  uint32_t d = 99;
  // Only 3 of the 4 bytes exist, so the read fails and sets d to zero.
  EXPECT_FALSE(s.ReadDWord(d));
  EXPECT_EQ(d, 0u);
  uint16_t w = 99;
  EXPECT_FALSE(s.ReadWord(w)); // the failed read left nothing to read
  EXPECT_EQ(w, 0u);
  uint64_t q = 99;
  EXPECT_FALSE(tPipeStream(Hex("01 02 03 04 05 06 07")).ReadQword(q));
  EXPECT_EQ(q, 0u);
}

TEST(PipeStream, StringsAreCountedUtf16) {
  struct Case {
    std::string utf8;
    std::string wire;
  } cases[] = {
      {"", "00 00"},
      {"Ab", "04 00  41 00 62 00"},
      {"ä€", "04 00  E4 00 AC 20"},
      {"\xF0\x9F\x8E\xB9", "04 00  3C D8 B9 DF"}, // U+1F3B9 as a surrogate pair
  };
  for (const auto& c : cases) {
    tPipeStream s;
    // The count is in bytes, two per UTF-16 unit, so a surrogate pair counts as 4.
    s.WriteString(c.utf8);
    EXPECT_EQ(s.Bytes(), Hex(c.wire)) << c.utf8;
    s.Rewind();
    std::string back = "x";
    EXPECT_TRUE(s.ReadString(back));
    EXPECT_EQ(back, c.utf8);
  }
}

TEST(PipeStream, MalformedTextBecomesReplacementCharacters) {
  tPipeStream s;
  s.WriteString("a\xFF"
                "b");
  // The stray 0xFF byte becomes the unit FD FF, which is U+FFFD.
  EXPECT_EQ(s.Bytes(), Hex("06 00  61 00 FD FF 62 00"));
  tPipeStream lone(Hex("04 00  00 D8 41 00")); // an unpaired high surrogate
  std::string text;
  EXPECT_TRUE(lone.ReadString(text));
  EXPECT_EQ(text, "\xEF\xBF\xBD"
                  "A");
}

TEST(PipeStream, BadStringCountsFailAndYieldEmpty) {
  // An odd count, a count past the data, 0xFFFF and a lone byte each fail, empty the output and
  // stop later reads.
  for (const char* wire : {"03 00  41 00 42", "06 00  41 00", "FF FF  41 00", "01"}) {
    tPipeStream s(Hex(wire));
    std::string text = "stale";
    EXPECT_FALSE(s.ReadString(text)) << wire;
    EXPECT_EQ(text, "") << wire;
    uint16_t w;
    EXPECT_FALSE(s.ReadWord(w)) << wire;
  }
}

TEST(PipeStream, OverlongStringIsCutAtACharacterBoundary) {
  tPipeStream s;
  s.WriteString(std::string(40000, 'x'));
  EXPECT_EQ(s.Size(), 2 + 2 * PIPE_STRING_MAX_UNITS);
  // A surrogate pair straddling the limit is left out whole.
  std::string text(PIPE_STRING_MAX_UNITS - 1, 'y');
  // The y's fill all but one unit. The emoji needs two units, so it is dropped rather than split.
  text += "\xF0\x9F\x8E\xB9";
  tPipeStream t;
  t.WriteString(text);
  t.Rewind();
  std::string back;
  ASSERT_TRUE(t.ReadString(back));
  EXPECT_EQ(back, std::string(PIPE_STRING_MAX_UNITS - 1, 'y'));
}

TEST(PipeStream, DataBlocks) {
  tPipeStream s;
  s.WriteData(std::string("\x00\xFF", 2));
  EXPECT_EQ(s.Bytes(), Hex("02 00 00 00  00 FF"));
  s.Rewind();
  std::string data;
  EXPECT_TRUE(s.ReadData(data));
  EXPECT_EQ(data, std::string("\x00\xFF", 2));

  // A length of 0x80000000 exceeds the two bytes present, so the read fails and empties data.
  tPipeStream lying(Hex("00 00 00 80  01 02"));
  data = "stale";
  EXPECT_FALSE(lying.ReadData(data));
  EXPECT_EQ(data, "");
}

TEST(PipeStream, WriteStreamCopiesFromTheSource) {
  tPipeStream source(Hex("0A 0B 0C"));
  struct Case {
    size_t position, len;
    std::string wire;
  } cases[] = {
      {2, 0, "03 00 00 00  0A 0B 0C"}, // 0: the whole stream, from its start
      {0, 9, "03 00 00 00  0A 0B 0C"}, // cut to the size
      {1, 1, "01 00 00 00  0B"},       // from the position
      {2, 3, "01 00 00 00  0C"},       // no more than remains
  };
  for (const auto& c : cases) {
    // A length of 0 copies the whole source from its start. Otherwise copying begins at the
    // position and is clipped to what remains, and the copy is prefixed by a 32-bit length.
    source.SetPosition(c.position);
    tPipeStream s;
    s.WriteStream(source, c.len);
    EXPECT_EQ(s.Bytes(), Hex(c.wire)) << c.position << "/" << c.len;
  }
}

TEST(PipeName, Validation) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Orvanet2", true},
      {std::string(63, 'n'), true},
      {std::string(64, 'n'), false},
      {"", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"bad\xFFutf8", false},
      {std::string(30, 'n') + "\xC3\xA4", true},
      // 60 characters, but 180 bytes: more than a socket address holds
      {[] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "\xE2\x82\xAC";
         return s;
       }(),
       false},
  };
  // By these cases, valid names hold 1 to 63 bytes of well-formed UTF-8 with no backslash or NUL;
  // 30 n's plus ä make 32 bytes and pass. CheckPipeName throws EPipeException for every rejected
  // name.
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidPipeName(c.name), c.valid) << c.name;
    if (!c.valid) {
      try {
        CheckPipeName(c.name);
        ADD_FAILURE() << "accepted " << c.name;
      } catch (const EPipeException& e) {
        EXPECT_STREQ(e.what(), "Invalid pipe name specified!");
      }
    }
  }
}

TEST(PipeMessage, LayoutOfEveryKind) {
  tPipeStream body(Hex("AA BB"));
  struct Case {
    tPipeMessageKind kind;
    std::string wire;
  } cases[] = {
      {pmkData, "00 00 00 00  AA BB"},
      {pmkCall, "01 00 00 00  07 00 00 00  05 00 00 00  AA BB"},
      {pmkReturn, "02 00 00 00  07 00 00 00  05 00 00 00  AA BB"},
      {pmkNotify, "04 00 00 00  07 00 00 00  AA BB"},
  };
  for (const auto& c : cases) {
    // The kind is a 32-bit value. Call, return and abort add two 32-bit fields, here 7 and 5;
    // notify adds only the first, raw data adds none, and the body follows.
    auto message = MakePipeMessage(c.kind, 7, 5, &body);
    EXPECT_EQ(message, Hex(c.wire)) << c.kind;
    auto view = ParsePipeMessage(message);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, c.kind);
    EXPECT_EQ(std::vector<uint8_t>(view->body.begin(), view->body.end()), Hex("AA BB"));
  }
  // Abort without a body is the header alone.
  EXPECT_EQ(MakePipeMessage(pmkAbort, 7, 5, nullptr), Hex("03 00 00 00  07 00 00 00  05 00 00 00"));
}

TEST(PipeMessage, ShortOrUnknownMessagesAreRejected) {
  for (const char* wire :
       {"", "01 00 00", "01 00 00 00  07 00 00 00", "04 00 00 00  07 00",
        "02 00 00 00  07 00 00 00  05 00 00", "06 00 00 00  00 00 00 00", "00 00 00 01"}) {
    // Each is shorter than its kind's header or has an unknown kind; 00 00 00 01 reads
    // little-endian as 0x01000000.
    EXPECT_FALSE(ParsePipeMessage(Hex(wire))) << wire;
  }
  EXPECT_TRUE(ParsePipeMessage(Hex("00 00 00 00"))); // raw data may be empty
}
