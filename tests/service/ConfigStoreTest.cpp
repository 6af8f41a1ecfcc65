/*
 * Tests the text configuration format and the stores built on it. ParseConfig and SerializeConfig
 * round-trip a key tree whose names and texts need escaping. Malformed input is rejected with its
 * line number at the start of the error, and the output tree stays empty. TFileConfigStore saves
 * each change so a new instance reads it back, sets a corrupt file aside as .bad, and leaves
 * neither a half-written nor a temporary file after a SIGKILL. TMemoryConfigStore's forced save
 * failure shows a failed save throwing without changing the tree.
 */
#include "service/ConfigStore.h"

#include "HexBytes.h"
#include "TempDir.h"
#include "service/ConfigFormat.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvanet;

namespace {

using orvanet::test::ReadFile;

void WriteFile(const std::string& path, const std::string& text) {
  // Binary mode writes the text byte for byte, including the CRs and stray bytes the tests need.
  std::ofstream(path, std::ios::binary) << text;
}

struct DiagLines {
  std::vector<std::pair<DiagLevel, std::string>> lines;
  // The callback captures this, so the DiagLines must outlive any store it is given to.
  tDiagOutput Output() {
    return [this](DiagLevel l, const std::string& s) { lines.emplace_back(l, s); };
  }
};

} // namespace

TEST(ConfigFormat, OddNamesAndTextsSurviveTheRoundTrip) {
  TConfigKey root;
  TConfigKey& key = root.Create({"Software", "Kervalis", "Orvanet"});
  key.SetValue("Diagnostics", TConfigValue::OfDWord(0xFFFFFFFF));
  key.SetValue("DiagFilename", TConfigValue::OfString("C:\\logs\\\"x\".txt"));
  // An empty value name and raw control characters check the escaping of names and texts.
  key.SetValue("", TConfigValue::OfString("line1\nline2\ttab\r\x01\x7f"));
  key.SetValue("quote\"name", TConfigValue::OfDWord(7));
  root.Create({"Software", "Kervalis", "Orvanet", "Sessions", "A\\B [1] 100%"});
  root.Create({"Software", "Kervalis", "Orvanet", "Sessions", "Ümlaut Studio", "Peers", "{ID}"});
  root.Create({"Software", "x\ny"});

  std::string text = SerializeConfig(root);
  TConfigKey back;
  std::string error;
  ASSERT_TRUE(ParseConfig(text, back, error)) << error << "\n" << text;
  EXPECT_EQ(back, root) << text;
  // The key with a backslash in its name stays one key.
  EXPECT_NE(back.Find({"Software", "Kervalis", "Orvanet", "Sessions", "A\\B [1] 100%"}), nullptr);
  // Backslash, brackets and percent in a key name are written as %5c, %5b, %5d and %25, so an
  // unescaped backslash only ever separates path parts.
  EXPECT_NE(text.find("[Software\\Kervalis\\Orvanet\\Sessions\\A%5cB %5b1%5d 100%25]"),
            std::string::npos)
      << text;
}

TEST(ConfigFormat, HandWrittenFileWithCommentsAndCRLFParses) {
  TConfigKey root;
  std::string error;
  // Lines starting with # or ; are comments, CRLF endings are accepted, and a dword is eight hex
  // digits: 000013AC is 5036.
  ASSERT_TRUE(ParseConfig("# comment\r\n[Software\\K]\r\n\"Port\"=dword:000013AC\r\n"
                          "\"Name\"=\"Studio\"\r\n\r\n; more\n[Software\\K\\Sub]\n",
                          root, error))
      << error;
  const TConfigKey* k = root.Find({"Software", "K"});
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(*k->FindValue("Port"), TConfigValue::OfDWord(5036));
  EXPECT_EQ(*k->FindValue("Name"), TConfigValue::OfString("Studio"));
  EXPECT_NE(root.Find({"Software", "K", "Sub"}), nullptr);
}

TEST(ConfigFormat, MalformedLinesAreRejectedWithTheirLineNumber) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"\"v\"=dword:00000001\n", "line 1"},
      {"[K]\n\"v\"=dword:1\n", "line 2"},
      {"[K]\n\"v\"=dword:0000000g\n", "line 2"},
      {"[K]\n\"v\"=\"open\n", "line 2"},
      {"[K]\n\"v\"=\"x\" trailing\n", "line 2"},
      {"[K]\n\"v\"\"x\"\n", "line 2"},
      {"[K]\nv=\"x\"\n", "line 2"},
      {"[K\n", "line 1"},
      {"[K\\\\L]\n", "line 1"},
      {"[K%zz]\n", "line 1"},
      {"[K]\n\"v\"=\"bad \\q escape\"\n", "line 2"},
      {"[K]\n\"v\"=\"raw\x01control\"\n", "line 2"},
  };
  for (const auto& c : cases) {
    TConfigKey root;
    std::string error;
    EXPECT_FALSE(ParseConfig(c.text, root, error)) << c.text;
    // rfind(c.line, 0) == 0 checks that the error starts with "line N".
    EXPECT_EQ(error.rfind(c.line, 0), 0u) << c.text << " -> " << error;
    // A failed parse leaves the tree empty, not partly filled.
    EXPECT_EQ(root, TConfigKey()) << c.text;
  }
}

TEST(ConfigStore, ChangesPersistAndReloadInAnotherStore) {
  TTempDir dir;
  std::string path = dir.File("orvanet.conf");
  {
    TFileConfigStore store(path, {});
    store.WriteDWord({"Software", "K"}, "Port", 5004);
    store.WriteString({"Software", "K", "Sessions", "Studio"}, "MidiIn", "USB MIDI 1");
    store.CreateKey({"Software", "K", "Empty"});
    // Deleting Sessions removes Studio with it; Live is created afterwards, so it is the only
    // subkey left.
    store.DeleteKey({"Software", "K", "Sessions"});
    store.WriteString({"Software", "K", "Sessions", "Live"}, "MidiOut", "");
  }
  TFileConfigStore again(path, {});
  EXPECT_EQ(again.ReadDWord({"Software", "K"}, "Port"), 5004u);
  EXPECT_TRUE(again.KeyExists({"Software", "K", "Empty"}));
  EXPECT_EQ(again.SubKeyNames({"Software", "K", "Sessions"}), std::vector<std::string>{"Live"});
  EXPECT_EQ(again.ReadString({"Software", "K", "Sessions", "Live"}, "MidiOut"), "");
  // Mistyped reads give nothing rather than a converted value.
  EXPECT_EQ(again.ReadString({"Software", "K"}, "Port"), std::nullopt);
  // No temporary files are left beside the store.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"orvanet.conf"});
}

TEST(ConfigStore, CorruptFileIsKeptAsideAndDefaultsAreUsed) {
  TTempDir dir;
  std::string path = dir.File("orvanet.conf");
  const std::string garbage = "[Software\\K]\n\"Port\"=dword:zz\n";
  WriteFile(path, garbage);
  DiagLines diag;
  TFileConfigStore store(path, diag.Output());
  // The store starts from an empty tree, and the diagnostic names both the .bad file and the line.
  EXPECT_EQ(store.Snapshot(), TConfigKey());
  EXPECT_EQ(ReadFile(path + ".bad"), garbage);
  ASSERT_EQ(diag.lines.size(), 1u);
  EXPECT_EQ(diag.lines[0].first, DIAG_ERROR);
  EXPECT_NE(diag.lines[0].second.find(".bad"), std::string::npos) << diag.lines[0].second;
  EXPECT_NE(diag.lines[0].second.find("line 2"), std::string::npos) << diag.lines[0].second;
  // The next change writes a fresh store; the kept-aside file is untouched.
  store.WriteDWord({"Software", "K"}, "Port", 1);
  EXPECT_EQ(ReadFile(path + ".bad"), garbage);
  EXPECT_EQ(TFileConfigStore(path, {}).ReadDWord({"Software", "K"}, "Port"), 1u);
}

TEST(ConfigStore, FailedSaveLeavesTheTreeAsItWas) {
  TMemoryConfigStore store;
  store.WriteDWord({"K"}, "v", 1);
  store.SetFailSaves(true);
  // Both the write and the delete throw TConfigStoreError, and the tree keeps v = 1.
  EXPECT_THROW(store.WriteDWord({"K"}, "v", 2), TConfigStoreError);
  EXPECT_THROW(store.DeleteKey({"K"}), TConfigStoreError);
  EXPECT_EQ(store.ReadDWord({"K"}, "v"), 1u);
  // A change that changes nothing needs no save.
  EXPECT_NO_THROW(store.WriteDWord({"K"}, "v", 1));
}

TEST(ConfigStore, VanishedDirectoryThrowsAndKeepsTheTree) {
  TTempDir dir;
  std::string sub = dir.File("state");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  TFileConfigStore store(sub + "/orvanet.conf", {});
  store.WriteDWord({"K"}, "v", 1);
  // With the directory gone, the next save fails, and the tree in memory keeps its last saved
  // value.
  std::filesystem::remove_all(sub);
  EXPECT_THROW(store.WriteDWord({"K"}, "v", 2), TConfigStoreError);
  EXPECT_EQ(store.ReadDWord({"K"}, "v"), 1u);
}

// A child process rewrites the store in a loop, each change touching several
// keys at once; it is killed with SIGKILL in the middle. The file on disk must
// then be one whole tree: it parses, and its counter matches its keys.
TEST(ConfigStore, KillDuringABurstOfChangesNeverLeavesAHalfWrittenFile) {
  TTempDir dir;
  std::string path = dir.File("orvanet.conf");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The child changes the store until it is killed; after its 20th change it writes one byte to
    // the pipe, so the kill lands in the middle of the burst.
    TFileConfigStore store(path, {});
    for (uint32_t n = 1;; ++n) {
      // Each Modify changes the counter, the session list and the padding from the same n, so any
      // whole saved tree has n sessions and n % 4096 padding bytes.
      store.Modify([&](TConfigKey& root) {
        TConfigKey& k = root.Create({"Software", "Kervalis", "Orvanet"});
        k.SetValue("Counter", TConfigValue::OfDWord(n));
        k.CreateSubKey("Sessions").CreateSubKey("S" + std::to_string(n));
        // The padding length changes with n, so successive files differ in size.
        k.SetValue("Padding", TConfigValue::OfString(std::string(n % 4096, 'x')));
      });
      // If the signal cannot be written, the child exits with 2; the parent's read then fails
      // instead of waiting forever.
      if (n == 20 && ::write(ready[1], "r", 1) != 1) ::_exit(2);
    }
  }
  ::close(ready[1]);
  char c;
  // Blocks until the child has saved at least 20 times.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have died from the signal, not exited on its own.
  ASSERT_TRUE(WIFSIGNALED(status));

  TConfigKey root;
  std::string error;
  ASSERT_TRUE(ParseConfig(ReadFile(path), root, error)) << error;
  const TConfigKey* k = root.Find({"Software", "Kervalis", "Orvanet"});
  ASSERT_NE(k, nullptr);
  uint32_t counter = k->FindValue("Counter")->dword;
  EXPECT_GE(counter, 20u);
  EXPECT_EQ(k->FindSubKey("Sessions")->SubKeys().size(), counter);
  EXPECT_EQ(k->FindValue("Padding")->text.size(), counter % 4096);
  // Reopening the store after the crash works and loses nothing of it.
  DiagLines diag;
  TFileConfigStore reopened(path, diag.Output());
  // No diagnostic means the file was not treated as corrupt.
  EXPECT_TRUE(diag.lines.empty());
  EXPECT_EQ(reopened.ReadDWord({"Software", "Kervalis", "Orvanet"}, "Counter"), counter);
  // A temporary file of the save that was cut short is cleared away.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"orvanet.conf"});
}
