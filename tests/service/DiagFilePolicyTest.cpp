// Where a diagnostic file may go: inside the state or log directory, never
// through a link, never onto a file the service keeps. Every case runs with
// openat2 and with the component walk that stands in for it.
#include "service/DiagFilePolicy.h"

#include "HexBytes.h"
#include "TempDir.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvanet;
namespace fs = std::filesystem;

namespace {

using R = TDiagFilePolicy::tRefusal;

class DiagFilePolicyTest : public ::testing::TestWithParam<bool> {
protected:
  DiagFilePolicyTest() {
    fs::create_directories(state + "/sub");
    fs::create_directories(logs);
    fs::create_directories(outside);
    std::ofstream(state + "/orvanet.conf") << "[Software]\n";
    std::ofstream(outside + "/target") << "secret\n";
    fs::create_directory_symlink(outside, state + "/link");
    fs::create_symlink(outside + "/target", logs + "/linkfile");
    fs::create_hard_link(outside + "/target", state + "/hard.log");
    ::mkfifo((state + "/fifo").c_str(), 0644);
    policy.SetUseOpenat2(GetParam());
  }

  // Every file below `dir`, with its content, to see that nothing changed.
  static std::map<std::string, std::string> Files(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && !e.is_symlink()) files[e.path()] = test::ReadFile(e.path());
    return files;
  }

  TTempDir dir;
  const std::string state = dir.File("state");
  const std::string logs = dir.File("logs");
  const std::string outside = dir.File("outside");
  TDiagFilePolicy policy{state, logs, {"orvanet.conf", "Orvanet_bugreport.txt"}};
};

TEST_P(DiagFilePolicyTest, RefusedPathsAreNeverOpened) {
  const struct {
    std::string name;
    R refusal;
  } cases[] = {
      {outside + "/x.log", R::Outside},
      {"/etc/orvanet-diag.log", R::Outside},
      {"../outside/x.log", R::Outside},
      {state + "/../outside/x.log", R::Outside},
      {"sub/../../outside/x.log", R::Outside},
      {state, R::Outside}, // the folder itself
      {std::string("diag.log\0x", 10), R::Outside},
      {"link/x.log", R::Link},
      {state + "/link/x.log", R::Link},
      {logs + "/linkfile", R::Link},
      {"orvanet.conf", R::Reserved},
      {"./orvanet.conf", R::Reserved},
      {state + "/orvanet.conf", R::Reserved},
      {"orvanet.conf.bad", R::Reserved},
      {"orvanet.conf.tmp.Ab12Cd", R::Reserved},
      {"Orvanet_bugreport.txt", R::Reserved},
      {"Orvanet_bugreport.txt.old", R::Reserved},
      {"sub", R::NotAFile},
      {"fifo", R::NotAFile},
      {"hard.log", R::Linked},
  };
  const auto before = Files(dir.Path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy.Check(c.name).refusal, c.refusal);
    EXPECT_FALSE(policy.RefusalText(c.refusal).empty());
    // Even handed over directly, such a path is not opened.
    const int fd = policy.OpenForAppend(c.name[0] == '/' ? c.name : state + "/" + c.name);
    EXPECT_EQ(fd, -1);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(Files(dir.Path()), before);
}

TEST_P(DiagFilePolicyTest, AcceptedPathsAreWrittenWhereTheyPoint) {
  const struct {
    std::string name, path;
  } cases[] = {
      {"diag.log", state + "/diag.log"},
      {"sub/diag.log", state + "/sub/diag.log"},
      {state + "//sub/./other.log", state + "/sub/other.log"},
      {logs + "/diag.log", logs + "/diag.log"},
      {"Orvanet.conf", state + "/Orvanet.conf"}, // names are exact
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TDiagFilePolicy::tCheck check = policy.Check(c.name);
    EXPECT_TRUE(check.Ok()) << TDiagFilePolicy::RefusalName(check.refusal);
    EXPECT_EQ(check.path, c.path);
    if (c.path.empty()) continue;
    for (int line = 0; line < 2; ++line) { // appended, not replaced
      const int fd = policy.OpenForAppend(check.path);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, "line\n", 5), 5);
      ::close(fd);
    }
    EXPECT_EQ(test::ReadFile(c.path), "line\nline\n");
  }
  EXPECT_EQ(Files(outside).size(), 1u); // only the target that was there
}

// The path is walked again at every line: a link put in place after the
// check, or a folder that was missing, is judged when a line is written.
TEST_P(DiagFilePolicyTest, LaterChangesAreJudgedAtEveryLine) {
  const TDiagFilePolicy::tCheck later = policy.Check("later/diag.log");
  ASSERT_TRUE(later.Ok());
  EXPECT_EQ(policy.OpenForAppend(later.path), -1); // no folder yet, nothing made
  EXPECT_FALSE(fs::exists(state + "/later"));
  fs::create_directory_symlink(outside, state + "/later");
  EXPECT_EQ(policy.OpenForAppend(later.path), -1);
  EXPECT_EQ(policy.Check("later/diag.log").refusal, R::Link);

  const TDiagFilePolicy::tCheck file = policy.Check("swapped.log");
  ASSERT_TRUE(file.Ok());
  fs::create_symlink(outside + "/target", state + "/swapped.log");
  EXPECT_EQ(policy.OpenForAppend(file.path), -1);
  EXPECT_EQ(test::ReadFile(outside + "/target"), "secret\n");
  EXPECT_FALSE(fs::exists(outside + "/diag.log"));
}

// A log directory that holds the state directory still cannot reach the
// service's own files, whatever path leads there.
TEST_P(DiagFilePolicyTest, ServiceFilesStayReservedThroughTheLogDirectory) {
  fs::create_directory_symlink(state, dir.File("state-link"));
  TDiagFilePolicy wide(dir.File("state-link"), dir.Path(), {"orvanet.conf"});
  wide.SetUseOpenat2(GetParam());
  EXPECT_EQ(wide.Check(state + "/orvanet.conf").refusal, R::Reserved);
  EXPECT_EQ(wide.Check(dir.File("state-link/orvanet.conf")).refusal, R::Reserved);
  EXPECT_EQ(wide.OpenForAppend(state + "/orvanet.conf"), -1);
  EXPECT_TRUE(wide.Check(state + "/diag.log").Ok());
  EXPECT_EQ(test::ReadFile(state + "/orvanet.conf"), "[Software]\n");
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, DiagFilePolicyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

} // namespace
