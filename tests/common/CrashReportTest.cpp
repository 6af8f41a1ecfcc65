/*
 * Tests the crash reporter by running crashes in forked child processes with EXPECT_EXIT, then
 * reading the report file the child left in the fixture's temporary folder. Each child sets the
 * report file before installing the reporter, then dies by a fault, a raised signal or an uncaught
 * exception. The test then checks the ending signal, the child's standard error and the report's
 * fixed lines. Caught exceptions are reported in the test process itself with
 * ReportCaughtException, which appends a report and returns. TearDown clears the report file so no
 * later test writes into a folder that is gone.
 */
#include "common/CrashReport.h"

#include "TempDir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <regex>
#include <stdexcept>
#include <sys/mman.h>
#include <thread>

using namespace orvanet;
using orvanet::test::ReadWholeFile;

namespace {

// The search resumes one byte after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
    ++count;
  return count;
}

// Checks the parts every report has.
void ExpectReportShape(const std::string& report, const std::string& reason) {
  // Header and footer appear exactly once, so the file holds one whole report.
  EXPECT_EQ(Count(report, "==== Orvanet bug report ===="), 1u) << report;
  EXPECT_EQ(Count(report, "==== end of report ===="), 1u) << report;
  EXPECT_TRUE(std::regex_search(
      report, std::regex(R"(\nTime:      20\d\d-\d\d-\d\d \d\d:\d\d:\d\d UTC\n)")))
      << report;
  // Program must be an absolute path naming the test binary, and Version is built from
  // ORVANET_TEST_VERSION_TEXT.
  EXPECT_NE(report.find("Program:   /"), std::string::npos) << report;
  EXPECT_NE(report.find("common_tests"), std::string::npos) << report;
  EXPECT_NE(report.find("\nVersion:   Orvanet " ORVANET_TEST_VERSION_TEXT "\n"), std::string::npos)
      << report;
  // Only the start of the reason is matched, so a caller can pass "signal 11 (SIGSEGV), code 2,
  // address 0x" without the address itself.
  EXPECT_NE(report.find("\nReason:    " + reason), std::string::npos) << report;
  // At least one frame follows the heading.
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(\nBacktrace:\n.*\[0x[0-9a-f]+\]\n)")))
      << report;
}

class CrashReportTest : public ::testing::Test {
protected:
  // The child is forked, so it writes to this fixture's folder.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  void TearDown() override { SetCrashReportFile(""); }
  // Runs `crash` in a child process with the reporter installed.
  template <typename F> static void InChild(const std::string& file, F crash) {
    // The file is set before InstallCrashReporter, so the target is known once the handler is in
    // place and crash runs.
    SetCrashReportFile(file);
    InstallCrashReporter();
    crash();
  }
  test::TTempDir fDir;
  std::string fFile = fDir / CrashReportFileName;
};

TEST_F(CrashReportTest, FaultInNamedThread) {
  // The third argument is matched against the child's standard error, so the report is echoed
  // there even with a file set. KilledBySignal shows the reporter lets the original signal end the
  // process.
  EXPECT_EXIT(InChild(fFile,
                      [] {
                        std::thread([] {
                          pthread_setname_np(pthread_self(), "crasher");
                          // A PROT_NONE page makes the read fault with SIGSEGV, and the reason
                          // then carries code 2 and the faulting address.
                          void* page =
                              mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                          volatile const char* p = static_cast<const char*>(page);
                          (void)*p;
                        }).join();
                      }),
              testing::KilledBySignal(SIGSEGV), "Reason:    signal 11 \\(SIGSEGV\\)");
  const std::string report = ReadWholeFile(fFile);
  ExpectReportShape(report, "signal 11 (SIGSEGV), code 2, address 0x");
  EXPECT_NE(report.find("\nThread:    crasher ("), std::string::npos) << report;
}

TEST_F(CrashReportTest, EachFatalSignalIsReportedAndEndsTheProcess) {
  struct Case {
    int sig;
    const char* reason;
  } cases[] = {{SIGBUS, "signal 7 (SIGBUS)"},
               {SIGFPE, "signal 8 (SIGFPE)"},
               {SIGILL, "signal 4 (SIGILL)"},
               {SIGABRT, "signal 6 (SIGABRT)"}};
  for (const Case& c : cases) {
    // Removing the file before each child means the report read afterwards comes from that child
    // alone.
    std::filesystem::remove(fFile);
    EXPECT_EXIT(InChild(fFile, [&] { raise(c.sig); }), testing::KilledBySignal(c.sig), "")
        << c.reason;
    ExpectReportShape(ReadWholeFile(fFile), c.reason);
  }
}

TEST_F(CrashReportTest, UncaughtExceptionReportsItsTypeAndText) {
  test::WriteWholeFile(fFile, "earlier report\n");
  // An exception leaving a thread calls std::terminate, which aborts. The child therefore ends by
  // SIGABRT, and the reason names the exception's type and what() text after the earlier content.
  EXPECT_EXIT(InChild(fFile, [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }),
              testing::KilledBySignal(SIGABRT), "");
  const std::string report = ReadWholeFile(fFile);
  EXPECT_EQ(report.rfind("earlier report\n", 0), 0u) << "appended, not replaced";
  ExpectReportShape(report,
                    "std::terminate after an uncaught exception std::runtime_error: boom\n");
}

TEST_F(CrashReportTest, WithoutFileTheReportGoesToStandardError) {
  // With an empty file name the report goes only to standard error, so the folder stays empty.
  EXPECT_EXIT(InChild("", [] { std::terminate(); }), testing::KilledBySignal(SIGABRT),
              "Reason:    std::terminate without an active exception");
  EXPECT_TRUE(std::filesystem::is_empty(fDir.Path()));
}

TEST_F(CrashReportTest, InstallingFromAThreadThatEndsIsHarmless) {
  // Installing on a thread that then ends, and starting another thread afterwards, must still
  // allow a normal exit with code 0.
  EXPECT_EXIT(
      {
        std::thread([&] { InChild(fFile, [] {}); }).join();
        std::thread([] {}).join();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(CrashReportTest, CaughtExceptionsAppendAndTheProcessGoesOn) {
  // No EXPECT_EXIT here: ReportCaughtException writes its report and the test process continues.
  SetCrashReportFile(fFile);
  EXPECT_EQ(CrashReportFile(), fFile);
  try {
    throw std::logic_error("bad state");
  } catch (...) {
    ReportCaughtException("TOrvanetSession read handler");
  }
  try {
    // An exception of a non-std type is reported by its type name alone, here "int".
    throw 42;
  } catch (...) {
    ReportCaughtException("peer thread");
  }
  // Called outside any catch, it still writes a report saying no exception was active, making
  // three reports in all.
  ReportCaughtException("nowhere");
  const std::string report = ReadWholeFile(fFile);
  EXPECT_EQ(Count(report, "==== Orvanet bug report ===="), 3u) << report;
  EXPECT_NE(report.find("\nReason:    exception caught in TOrvanetSession read handler: "
                        "std::logic_error: bad state\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nReason:    exception caught in peer thread: int\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("exception caught in nowhere: no exception was active\n"),
            std::string::npos)
      << report;
}

TEST_F(CrashReportTest, ReportFileIsNeverFollowedThroughALink) {
  // The link points at a file that does not exist, and writing the report must not create it
  // through the link.
  std::filesystem::create_symlink(fDir / "elsewhere.txt", fFile);
  SetCrashReportFile(fFile);
  try {
    throw std::runtime_error("x");
  } catch (...) {
    ReportCaughtException("test");
  }
  EXPECT_FALSE(std::filesystem::exists(fDir / "elsewhere.txt"));
}

} // namespace
