/*
 * Tests the texts and failure flag of result codes and the padded names of diagnostic levels.
 */
#include "common/Result.h"

#include "common/Diag.h"

#include <gtest/gtest.h>

using namespace orvanet;

TEST(Result, TextsOfKnownAndUnknownCodes) {
  // Codes with no text of their own fall back to "Unspecified error" or "Unspecified warning" with
  // eight uppercase hex digits, RESULT_MIDI_PORT_FAILED among them. In these cases failure goes
  // with the top bit: -1 fails as FFFFFFFF, and 0x7FFFFFFF does not.
  struct Case {
    TResult code;
    const char* text;
    bool failed;
  } cases[] = {
      {0, "Operation succeeded", false},
      {5, "Warning: The name was changed", false},
      {6, "Warning: the port was changed", false},
      {7, "Warning: the Bonjour-name was changed", false},
      {RESULT_INVALID_ARGUMENT, "Error: Invalid argument specified", true},
      {RESULT_ALREADY_EXISTS, "Error: The identity specified already exists", true},
      {RESULT_DOES_NOT_EXIST, "Error: The identity specified does not exist", true},
      {RESULT_WRONG_STATE, "Error: The operation could not be performed in this state", true},
      {RESULT_MIDI_PORT_FAILED, "Unspecified error: 80000005", true},
      {-1, "Unspecified error: FFFFFFFF", true},
      {9, "Unspecified warning: 00000009", false},
      {0x7FFFFFFF, "Unspecified warning: 7FFFFFFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResultText(c.code), c.text) << c.code;
    EXPECT_EQ(ResultFailed(c.code), c.failed) << c.code;
  }
}

TEST(Diag, LevelNames) {
  // Names are padded to 12 characters, the length of DIAG_WARNING, so log columns line up;
  // indexing names by level relies on DIAG_NONE being 0.
  const char* names[] = {"DIAG_NONE   ", "DIAG_FATAL  ", "DIAG_ERROR  ", "DIAG_WARNING",
                         "DIAG_INFO   ", "DIAG_VERBOSE", "DIAG_BLABBER"};
  for (DiagLevel level = DIAG_NONE; level <= DIAG_BLABBER; ++level)
    EXPECT_EQ(DiagLevelName(level), names[level]);
  // Values past DIAG_BLABBER print in decimal, up to the largest 32-bit value.
  EXPECT_EQ(DiagLevelName(7), "unknown: 7");
  EXPECT_EQ(DiagLevelName(4294967295u), "unknown: 4294967295");
}
