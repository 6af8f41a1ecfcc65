#include "common/Result.h"

#include "common/Diag.h"

#include <gtest/gtest.h>

using namespace orvanet;

TEST(Result, TextsOfKnownAndUnknownCodes) {
  struct Case {
    TResult code;
    const char* text;
  } cases[] = {
      {0, "Operation succeeded"},
      {6, "Warning: the port was changed"},
      {RESULT_WRONG_STATE, "Error: The operation could not be performed in this state"},
      {RESULT_MIDI_PORT_FAILED, "Unspecified error: 80000005"},
      {9, "Unspecified warning: 00000009"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultText(c.code), c.text) << c.code;
  EXPECT_TRUE(ResultFailed(RESULT_INVALID_ARGUMENT));
  EXPECT_FALSE(ResultFailed(RESULT_NAME_CHANGED));
}

TEST(Diag, LevelNames) {
  EXPECT_EQ(DiagLevelName(DIAG_NONE), "DIAG_NONE   ");
  EXPECT_EQ(DiagLevelName(DIAG_WARNING), "DIAG_WARNING");
  EXPECT_EQ(DiagLevelName(7), "unknown: 7");
}
