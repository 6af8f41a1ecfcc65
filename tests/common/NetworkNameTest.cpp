#include "common/NetworkName.h"

#include <gtest/gtest.h>
#include <string>

using namespace orvanet;

TEST(NetworkName, CleansControlsAndInvalidBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Studio", "Studio"},
      {"", ""},
      {"Bühne \xE2\x99\xAA", "Bühne \xE2\x99\xAA"},
      {"a\nb\tc\x1b[2Jd\x7F", "a b c [2Jd "},
      {std::string("x\0y", 3), "x y"},
      {"C1\xC2\x85next", "C1 next"},                                    // U+0085 NEL
      {"bad\xFFz", "bad\xEF\xBF\xBDz"},                                 // stray byte
      {"over\xC0\xAFlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},         // overlong '/'
      {"sur\xED\xA0\x80x", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"}, // surrogate
      {"cut\xE2\x99", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},                   // sequence cut short
  };
  for (const auto& c : cases) EXPECT_EQ(CleanNetworkName(c.in), c.out) << c.in;
}

TEST(NetworkName, CutsAtCharacterBoundary) {
  EXPECT_EQ(CleanNetworkName(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(CleanNetworkName(std::string(17000, 'a')), std::string(63, 'a'));
  // 62 ASCII bytes then a two-byte character: it would end at byte 64, so it goes.
  EXPECT_EQ(CleanNetworkName(std::string(62, 'a') + "ü"), std::string(62, 'a'));
  EXPECT_EQ(CleanNetworkName(std::string(61, 'a') + "ü"), std::string(61, 'a') + "ü");
  // Four-byte characters: 15 fit (60 bytes), the 16th would not.
  std::string emoji;
  for (int i = 0; i < 20; ++i) emoji += "\xF0\x9F\x8E\xB9";
  EXPECT_EQ(CleanNetworkName(emoji), emoji.substr(0, 60));
  // A replacement character that would cross the bound is not half written.
  EXPECT_EQ(CleanNetworkName(std::string(61, 'a') + "\xFF"), std::string(61, 'a'));
}

TEST(NetworkName, EscapesForLogLines) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Studio Bühne", "Studio Bühne"},      {"line\nforged: entry", "line\\x0Aforged: entry"},
      {"\x1b[31mred", "\\x1B[31mred"},       {"back\\slash", "back\\\\slash"},
      {"nel\xC2\x85", "nel\\u0085"},         {"raw\xFF\xFE", "raw\\xFF\\xFE"},
      {std::string("nul\0", 4), "nul\\x00"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlChars(c.in), c.out) << c.in;
}
