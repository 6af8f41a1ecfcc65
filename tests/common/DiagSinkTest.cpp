/*
 * Tests TDiagSink. The sink formats a line from a prefix, a level tag and the text, hands that
 * line to a debugger-output callback and, when a file path is set, appends it there with a time
 * column and CRLF. The fixture builds each sink with a clock of kStart plus fElapsedMs converted
 * to days, so a test sets elapsed time exactly. Its callback collects every line under a mutex, so
 * several threads may write at once. A line passes only when its severity is at or below the
 * sink's level.
 */
#include "common/DiagSink.h"

#include "TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace orvanet;
using orvanet::test::ReadWholeFile;

namespace {

// A sink with a clock the test steps and a debugger output the test reads.
class DiagSinkTest : public ::testing::Test {
protected:
  // fElapsedMs is still 0 when a sink is made, so the time column shows fElapsedMs alone: 12'345
  // gives 12.345.
  static constexpr TDateTime kStart = 46'000.25;

  // Each call builds a new sink and replaces the previous one; both lambdas capture this, so the
  // sink must not outlive the fixture.
  TDiagSink& Sink(DiagLevel level, const std::string& file = {}, const std::string& prefix = "P") {
    fSink = std::make_unique<TDiagSink>(
        level, file, prefix, [this] { return kStart + fElapsedMs / double(MSecsPerDay); },
        [this](std::string_view line) {
          std::lock_guard lock(fLinesLock);
          fLines.emplace_back(line);
        });
    return *fSink;
  }

  test::TTempDir fDir;
  int64_t fElapsedMs = 0;
  std::mutex fLinesLock;
  std::vector<std::string> fLines;
  std::unique_ptr<TDiagSink> fSink;
};

TEST_F(DiagSinkTest, EmitsWhenLevelReachesSeverity) {
  // DIAG_NONE is 0 and DIAG_BLABBER is 6. A line is emitted when its severity is at most the
  // level: DIAG_NONE blocks even DIAG_FATAL, level 255 lets 200 through, and 7 is above
  // DIAG_BLABBER.
  struct Case {
    DiagLevel level;
    DiagLevel severity;
    bool emitted;
  } cases[] = {
      {DIAG_NONE, DIAG_FATAL, false},
      {DIAG_NONE, DIAG_BLABBER, false},
      {DIAG_INFO, DIAG_INFO, true},
      {DIAG_INFO, DIAG_VERBOSE, false},
      {DIAG_INFO, DIAG_FATAL, true},
      {255, DIAG_BLABBER, true},
      {255, 200, true},
      {DIAG_BLABBER, 7, false},
  };
  const std::string file = fDir / "diag.log";
  for (const Case& c : cases) {
    fLines.clear();
    std::filesystem::remove(file);
    TDiagSink& sink = Sink(c.level, file);
    EXPECT_EQ(sink.DiagActivated(c.severity), c.emitted) << c.level << "/" << c.severity;
    sink.DiagOutput(c.severity, " text");
    EXPECT_EQ(fLines.size(), c.emitted ? 1u : 0u) << c.level << "/" << c.severity;
    // The file is only created when a line is written, so its existence follows emitted.
    EXPECT_EQ(std::filesystem::exists(file), c.emitted) << c.level << "/" << c.severity;
  }
}

TEST_F(DiagSinkTest, LineShapeInDebugOutputAndFile) {
  const std::string file = fDir / "diag.log";
  TDiagSink& sink = Sink(DIAG_INFO, file, "Orvanet_1.0.0 (1)");
  fElapsedMs = 12'345;
  sink.DiagOutput(DIAG_WARNING, "Session:peer: Starting up peer");
  sink.DiagOutput(9, "x"); // above the level: nothing
  ASSERT_EQ(fLines.size(), 1u);
  // The debugger line is prefix, level tag padded to 12 characters, then the text; the file puts
  // the time column before it and CRLF after it.
  EXPECT_EQ(fLines[0], "Orvanet_1.0.0 (1) [ DIAG_WARNING ]: Session:peer: Starting up peer");
  EXPECT_EQ(ReadWholeFile(file), "[       12.345] " + fLines[0] + "\r\n");
}

// Names and addresses from the network reach messages as they came: no
// control character may split a line or steer a terminal reading the log.
TEST_F(DiagSinkTest, ControlCharactersAreWrittenOut) {
  const std::string file = fDir / "diag.log";
  TDiagSink& sink = Sink(DIAG_INFO, file, "P");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Peer\r\nP [ DIAG_FATAL ]: forged", "Peer\\x0d\\x0aP [ DIAG_FATAL ]: forged"},
      {"\x1b[31mred\x1b[0m\t\x7f", "\\x1b[31mred\\x1b[0m\\x09\\x7f"},
      {"csi \xc2\x9b"
       "2J and \xc2\x85",
       "csi \\u009b2J and \\u0085"},
      {"Caf\xc3\xa9 \xc2\xa0ok \\x41", "Caf\xc3\xa9 \xc2\xa0ok \\x41"}, // printable UTF-8 stays
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"trailing \xc2", "trailing \xc2"},
  };
  std::string expectedFile;
  for (const Case& c : cases) {
    fLines.clear();
    sink.DiagOutput(DIAG_INFO, c.in);
    ASSERT_EQ(fLines.size(), 1u);
    EXPECT_EQ(fLines[0], "P [ DIAG_INFO    ]: " + c.out);
    // All lines are written at elapsed 0, so the file is each collected line with the zero time
    // column and CRLF.
    expectedFile += "[        0.000] " + fLines[0] + "\r\n";
  }
  EXPECT_EQ(ReadWholeFile(file), expectedFile);
}

TEST_F(DiagSinkTest, TimeColumnSplitsSecondsAndMilliseconds) {
  const std::string file = fDir / "diag.log";
  TDiagSink& sink = Sink(DIAG_BLABBER, file, "");
  // Seconds are right-aligned in nine characters, followed by a point and three digits of
  // milliseconds: 86'400'001 ms gives "    86400.001". A clock set back yields the distance
  // without sign, so -1'500 prints as 1.500.
  struct Case {
    int64_t ms;
    const char* column;
  } cases[] = {
      {0, "[        0.000] "},          {45, "[        0.045] "},
      {999, "[        0.999] "},        {1'000, "[        1.000] "},
      {86'400'001, "[    86400.001] "}, {-1'500, "[        1.500] "}, // clock set back
  };
  std::string expected;
  for (const Case& c : cases) {
    fElapsedMs = c.ms;
    sink.DiagOutput(DIAG_INFO, "m");
    expected += std::string(c.column) + " [ DIAG_INFO    ]: m\r\n";
    // TimeColumn is given the count without sign, matching what the sink printed for the negative
    // case.
    EXPECT_EQ(TDiagSink::TimeColumn(c.ms < 0 ? -c.ms : c.ms), c.column);
  }
  EXPECT_EQ(ReadWholeFile(file), expected);
}

TEST_F(DiagSinkTest, FileIsOptionalAndMayVanishBetweenLines) {
  TDiagSink& sink = Sink(DIAG_INFO);
  sink.DiagOutput(DIAG_INFO, "one");
  EXPECT_EQ(fLines.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(fDir.Path()));

  const std::string file = fDir / "diag.log";
  sink.SetDiagFile(file);
  EXPECT_EQ(sink.GetDiagFile(), file);
  sink.DiagOutput(DIAG_INFO, "two");
  // After the rename the next line goes to a new file at the set path, so the moved file keeps
  // only "two".
  std::filesystem::rename(file, fDir / "moved.log");
  sink.DiagOutput(DIAG_INFO, "three");
  EXPECT_EQ(ReadWholeFile(fDir / "moved.log"), "[        0.000] P [ DIAG_INFO    ]: two\r\n");
  EXPECT_EQ(ReadWholeFile(file), "[        0.000] P [ DIAG_INFO    ]: three\r\n");
  EXPECT_EQ(fLines.size(), 3u);
}

TEST_F(DiagSinkTest, UnwritableFileLeavesOnlyTheDebugOutput) {
  std::filesystem::create_directory(fDir / "adir");
  std::filesystem::create_symlink(fDir / "target.log", fDir / "link.log");
  // A path under a missing directory, a directory, a symbolic link and an empty path: none takes
  // the line, yet each line still reaches the debugger output without an exception.
  const std::string bad[] = {fDir / "missing/diag.log", fDir / "adir", fDir / "link.log", ""};
  for (const std::string& file : bad) {
    fLines.clear();
    TDiagSink& sink = Sink(DIAG_ERROR, file);
    EXPECT_NO_THROW(sink.DiagOutput(DIAG_ERROR, "lost for the file")) << file;
    EXPECT_EQ(fLines.size(), 1u) << file;
  }
  EXPECT_FALSE(std::filesystem::exists(fDir / "missing"));
  EXPECT_TRUE(std::filesystem::is_empty(fDir / "adir"));
  // A symbolic link is never followed, so nothing reaches its target.
  EXPECT_FALSE(std::filesystem::exists(fDir / "target.log"));
}

TEST_F(DiagSinkTest, SettersChangeLevelAndPrefix) {
  TDiagSink& sink = Sink(DIAG_NONE);
  sink.DiagOutput(DIAG_FATAL, "dropped");
  // Of these three calls only the first, from DIAG_NONE, returns true; afterwards the level is
  // DIAG_ERROR, as checked below.
  EXPECT_TRUE(sink.SetDiagLevel(DIAG_ERROR)); // switched on
  EXPECT_FALSE(sink.SetDiagLevel(DIAG_INFO));
  EXPECT_FALSE(sink.SetDiagLevel(DIAG_ERROR));
  // True when the path differs from the current one, for a.log and then for the empty path;
  // setting a.log a second time gives false.
  EXPECT_TRUE(sink.SetDiagFile(fDir / "a.log"));
  EXPECT_FALSE(sink.SetDiagFile(fDir / "a.log"));
  EXPECT_TRUE(sink.SetDiagFile(""));
  sink.SetDiagPrefix("Orvanet_2.0.3 (41)");
  EXPECT_EQ(sink.GetDiagLevel(), DIAG_ERROR);
  EXPECT_EQ(sink.GetDiagPrefix(), "Orvanet_2.0.3 (41)");
  // The text is appended as given, so its leading space makes two spaces after the colon.
  sink.DiagOutput(DIAG_FATAL, " kept");
  ASSERT_EQ(fLines.size(), 1u);
  EXPECT_EQ(fLines[0], "Orvanet_2.0.3 (41) [ DIAG_FATAL   ]:  kept");
}

TEST_F(DiagSinkTest, LinesOfManyThreadsStayWhole) {
  const std::string file = fDir / "diag.log";
  TDiagSink& sink = Sink(DIAG_INFO, file);
  // 4 threads write 200 lines each while this thread switches the file 50 times; the jthreads join
  // at the closing brace, before the files are read.
  constexpr int kThreads = 4, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&sink, t] {
        for (int i = 0; i < kLines; ++i)
          sink.DiagOutput(DIAG_INFO, "thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    // Renaming the file meanwhile must not tear a line either.
    for (int i = 0; i < 50; ++i) sink.SetDiagFile(i % 2 ? file : fDir / "other.log");
    sink.SetDiagFile(file);
  }
  const std::string text = ReadWholeFile(file) + ReadWholeFile(fDir / "other.log");
  size_t lines = 0;
  for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    // Lines are split at CRLF across both files. Each must begin with the full 36-character time
    // column, prefix and level tag, and the total must be 800, so no line was torn or lost.
    EXPECT_EQ(text.compare(pos, 36, "[        0.000] P [ DIAG_INFO    ]: "), 0);
    ++lines;
  }
  EXPECT_EQ(lines, size_t(kThreads * kLines));
  EXPECT_EQ(fLines.size(), size_t(kThreads * kLines));
}

} // namespace
