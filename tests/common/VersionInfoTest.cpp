/*
 * Tests the version record reader. It covers the formatting helpers, records read from the running
 * test binary and from a built test library, and records wrapped in generated ELF files of every
 * class and byte order. Invalid input, from missing files to truncated ELF images and damaged
 * record heads, must read as an invalid object whose getters return zero or empty. Out-of-range
 * translation indexes must raise EListError.
 */
#include "common/VersionInfo.h"

#include "TempDir.h"
#include "TestElf.h"
#include "common/ElfSection.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace orvanet;
using orvanet::test::MinimalElf;
using orvanet::test::TRecordBuilder;
using orvanet::test::WriteWholeFile;

namespace {

// Packs 2, 0, 3 and 41 as four 16-bit parts, highest first; 0x29 is 41.
constexpr uint64_t V2_0_3_41 = 0x0002'0000'0003'0029;

// EXPECT that `call` raises EListError with the text for `index`.
template <typename F> void ExpectIndexError(F call, int index) {
  // Only EListError is caught here. A call that returns normally records a failure, and any other
  // exception leaves this function.
  try {
    call();
    ADD_FAILURE() << "no error for index " << index;
  } catch (const EListError& e) {
    EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(index) + ")");
  }
}

class VersionInfoTest : public ::testing::Test {
protected:
  // Every call rewrites the same file.so, placing the record in a .orvanet.version section beside
  // a .text section.
  TVersionInfo FromElf(const std::string& record, bool is64 = true, bool bigEndian = false) {
    const std::string path = fDir / "file.so";
    WriteWholeFile(path,
                   MinimalElf({{".text", "code"}, {".orvanet.version", record}}, is64, bigEndian));
    return TVersionInfo(path);
  }
  test::TTempDir fDir;
};

TEST(VersionToString, ThreeForms) {
  EXPECT_EQ(TVersionInfo::VersionToString(V2_0_3_41), "2.0.3.41");
  EXPECT_EQ(TVersionInfo::VersionToString2(V2_0_3_41), "2.0.3 (41)");
  EXPECT_EQ(TVersionInfo::VersionToString3(V2_0_3_41), "2_0_3_41");
  // Each 16-bit part prints as unsigned decimal, so 0xFFFF and 0x8000 give 65535 and 32768.
  EXPECT_EQ(TVersionInfo::VersionToString(0xFFFF'0000'8000'0001), "65535.0.32768.1");
  EXPECT_EQ(TVersionInfo::VersionToString2(0), "0.0.0 (0)");
  // Language and charset each print as four uppercase, zero-padded hex digits.
  EXPECT_EQ(TVersionInfo::TranslationID(0x0409, 0x04B0), "040904B0");
  EXPECT_EQ(TVersionInfo::TranslationID(0x0C07, 0x0000), "0C070000");
}

// The record orvanet_version_record() gave this test program.
TEST(VersionInfo, OwnGeneratedRecord) {
  // Reads the record built into this test binary itself, through the process's own executable
  // link.
  const TVersionInfo info("/proc/self/exe");
  ASSERT_TRUE(info.Valid());
  EXPECT_EQ(TVersionInfo::VersionToString(info.FileVersion()), ORVANET_TEST_VERSION);
  EXPECT_EQ(info.ProductVersion(), info.FileVersion());
  EXPECT_EQ(info.FileType(), VFT_APP);
  EXPECT_EQ(info.OS(), VOS_LINUX);
  EXPECT_EQ(info.FileSubType(), 0u);
  EXPECT_NE(info.FileDate(), 0u);
  ASSERT_EQ(info.TranslationCount(), 1);
  EXPECT_EQ(info.LanguageID(0), 0x0409);
  EXPECT_EQ(info.CharsetID(0), 0x04B0);
  EXPECT_EQ(info.DoGetString("ProductName"), "Orvanet");
  EXPECT_EQ(info.DoGetString("CompanyName"), "Kervalis");
  EXPECT_EQ(info.DoGetString("FileDescription"), "Orvanet \"common\" tests; Prüfungen = 100%");
  EXPECT_EQ(info.DoGetString("FileVersion"), ORVANET_TEST_VERSION);
  EXPECT_EQ(info.DoGetString("ProductVersion"), ORVANET_TEST_VERSION);
  EXPECT_EQ(info.DoGetString("OriginalFilename"), "common_tests");
  EXPECT_EQ(info.DoGetString("LegalCopyright").rfind("Copyright (C) 2", 0), 0u);
  // A table id given with a path prefix finds nothing, while key and table id match regardless of
  // letter case.
  EXPECT_EQ(info.GetString("ProductName", "\\StringFileInfo\\040904B0"), "");
  EXPECT_EQ(info.GetString("productname", "040904b0"), "Orvanet");
  EXPECT_EQ(info.GetString("ProductName", 0x0409, 0x04B0), "Orvanet");
  EXPECT_EQ(info.GetString("ProductName", 0x0407, 0x04B0), "");
  EXPECT_EQ(info.DoGetString("Comments"), "");
  // Out-of-range indexes throw with the index in the message, negative ones included.
  ExpectIndexError([&] { info.LanguageID(1); }, 1);
  ExpectIndexError([&] { info.GetString("ProductName", -1); }, -1);
}

TEST(VersionInfo, SharedLibraryRecord) {
  const TVersionInfo info(ORVANET_TEST_LIBRARY);
  ASSERT_TRUE(info.Valid());
  EXPECT_EQ(info.FileType(), VFT_DLL);
  EXPECT_EQ(TVersionInfo::VersionToString(info.ProductVersion()), ORVANET_TEST_VERSION);
  EXPECT_EQ(info.DoGetString("FileDescription"), "Versioned test library");
  EXPECT_EQ(info.DoGetString("OriginalFilename"), "libcommon_versioned.so.3");
  EXPECT_EQ(info.DoGetString("InternalName"), "common_versioned");
}

TEST_F(VersionInfoTest, FilesWithoutRecordAreInvalid) {
  WriteWholeFile(fDir / "plain.txt", "just text, no ELF\n");
  WriteWholeFile(fDir / "other.o", MinimalElf({{".data", "1234"}}));
  // Covers plain text, an ELF file without the version section, a missing path, a directory and a
  // system binary; none may yield data.
  const std::string paths[] = {fDir / "plain.txt", fDir / "other.o", fDir / "missing",
                               fDir.Path().string(), "/bin/true"};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const TVersionInfo info(path);
    EXPECT_FALSE(info.Valid());
    EXPECT_EQ(info.FileVersion(), 0u);
    EXPECT_EQ(info.ProductVersion(), 0u);
    EXPECT_EQ(info.FileFlags() | info.OS() | info.FileType() | info.FileSubType(), 0u);
    EXPECT_EQ(info.FileDate(), 0u);
    EXPECT_EQ(info.TranslationCount(), 0);
    EXPECT_EQ(info.GetString("ProductName", "040904B0"), "");
    EXPECT_EQ(info.GetString("ProductName", 0x0409, 0x04B0), "");
    // With no translations, DoGetString fails with index 0, while GetString by table id just
    // returns empty.
    ExpectIndexError([&] { info.DoGetString("ProductName"); }, 0);
    ExpectIndexError([&] { info.GetString("ProductName", 2); }, 2);
    ExpectIndexError([&] { info.CharsetID(0); }, 0);
  }
}

TEST_F(VersionInfoTest, RecordWithoutTranslationTable) {
  TRecordBuilder record;
  record.translations.clear();
  const TVersionInfo info = FromElf(record.Build());
  ASSERT_TRUE(info.Valid());
  EXPECT_EQ(info.TranslationCount(), 0);
  EXPECT_EQ(info.FileVersion(), V2_0_3_41);
  // DoGetString has no translation 0 to use, yet the string table is still reachable through its
  // id.
  ExpectIndexError([&] { info.DoGetString("ProductName"); }, 0);
  EXPECT_EQ(info.GetString("ProductName", "040904B0"), "Orvanet");
}

TEST_F(VersionInfoTest, FixedInformationFields) {
  TRecordBuilder record;
  record.productVersion = 0x0003'0001'0000'0000;
  const TVersionInfo info = FromElf(record.Build());
  EXPECT_EQ(info.FileVersion(), V2_0_3_41);
  EXPECT_EQ(info.ProductVersion(), 0x0003'0001'0000'0000u);
  // FileFlags is flags masked by flagsMask: 0x21 & 0x3F stays 0x21, and with mask 0x01 below only
  // 0x01 remains.
  EXPECT_EQ(info.FileFlags(), 0x21u & 0x3Fu);
  EXPECT_EQ(info.OS(), VOS_LINUX);
  EXPECT_EQ(info.FileDate(), 0x01DA'0000'1234'5678u);

  record.flagsMask = 0x01; // flags outside the mask do not count
  EXPECT_EQ(FromElf(record.Build()).FileFlags(), 0x01u);

  // Without the fixed block the record is still valid; the fixed fields read as zero while strings
  // still resolve.
  record.fixed = false;
  const TVersionInfo noFixed = FromElf(record.Build());
  EXPECT_TRUE(noFixed.Valid());
  EXPECT_EQ(noFixed.FileVersion(), 0u);
  EXPECT_EQ(noFixed.FileType(), 0u);
  EXPECT_EQ(noFixed.DoGetString("CompanyName"), "Kervalis");
}

TEST_F(VersionInfoTest, SeveralTranslations) {
  TRecordBuilder record;
  record.translations = {{0x0407, 0x04E4}, {0x0409, 0x04B0}};
  record.tableId = "040704E4";
  record.strings = {{"ProductName", "Orvanet"}, {"FileDescription", "Netzwerk-MIDI-Dienst"}};
  const TVersionInfo info = FromElf(record.Build());
  ASSERT_EQ(info.TranslationCount(), 2);
  EXPECT_EQ(info.LanguageID(1), 0x0409);
  EXPECT_EQ(info.CharsetID(1), 0x04B0);
  // DoGetString resolves through the first translation, whose table here is 040704E4.
  EXPECT_EQ(info.DoGetString("FileDescription"), "Netzwerk-MIDI-Dienst");
  // Translation 1 exists but has no table, which gives an empty result, unlike index 2, which is
  // out of range.
  EXPECT_EQ(info.GetString("FileDescription", 1), ""); // no table for 040904B0
  ExpectIndexError([&] { info.GetString("FileDescription", 2); }, 2);
}

TEST_F(VersionInfoTest, AllElfClassesAndByteOrders) {
  const std::string record = TRecordBuilder().Build();
  for (bool is64 : {false, true})
    for (bool bigEndian : {false, true}) {
      const TVersionInfo info = FromElf(record, is64, bigEndian);
      EXPECT_EQ(info.FileVersion(), V2_0_3_41) << is64 << bigEndian;
      EXPECT_EQ(info.DoGetString("ProductName"), "Orvanet") << is64 << bigEndian;
    }
}

TEST_F(VersionInfoTest, DamagedFilesAndRecordsReadAsInvalid) {
  const std::string record = TRecordBuilder().Build();
  const std::string elf = MinimalElf({{".orvanet.version", record}});
  const std::string path = fDir / "cut.so";
  // Every truncation of the file: never a crash, never a partial read.
  for (size_t length = 0; length < elf.size(); ++length) {
    WriteWholeFile(path, elf.substr(0, length));
    const TVersionInfo info(path);
    EXPECT_FALSE(info.Valid()) << length;
  }

  // Byte 8 holds the layout number and byte 12 the low byte of the total length. A length of 16
  // covers only the 16-byte head, so that case is valid but empty. A cut at 40 ends inside the
  // fixed block.
  struct Case {
    const char* what;
    std::string record;
    bool valid;
  } cases[] = {
      {"bad magic", "ORVNVREX" + record.substr(8), false},
      {"unknown layout", record.substr(0, 8) + '\2' + record.substr(9), false},
      {"length beyond data", record.substr(0, 12) + '\xFF' + record.substr(13), false},
      {"header only", record.substr(0, 12) + std::string("\x10\0\0\0", 4), true},
      {"cut mid-block", record.substr(0, 40), false},
  };
  for (const Case& c : cases) {
    std::string bytes = c.record;
    // The cut record's length byte is set to its new size, 40, so that only the broken block, not
    // the length, makes it invalid.
    if (std::string(c.what) == "cut mid-block") // keep the length field consistent
      bytes[12] = static_cast<char>(bytes.size());
    const TVersionInfo info = FromElf(bytes);
    EXPECT_EQ(info.Valid(), c.valid) << c.what;
    EXPECT_EQ(info.FileVersion(), 0u) << c.what;
    EXPECT_EQ(info.TranslationCount(), 0) << c.what;
  }
}

TEST_F(VersionInfoTest, SectionOfNoBitsHasNoContents) {
  const std::string path = fDir / "nobits.o";
  // Section type 8 is SHT_NOBITS, which has no file contents, so reading it must fail even though
  // the builder placed the record bytes at its offset.
  WriteWholeFile(path, MinimalElf({{".orvanet.version", TRecordBuilder().Build(), 8}}));
  EXPECT_FALSE(ReadElfSection(path, ".orvanet.version"));
  EXPECT_FALSE(TVersionInfo(path).Valid());
}

} // namespace
