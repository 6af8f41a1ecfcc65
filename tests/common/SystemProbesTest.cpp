/*
 * Tests probes that read system facts from files under a root directory. The tests point that root
 * at a temporary tree and write only the files a case needs, removing others between cases. The
 * same file also tests IsWow64, MillisecondsBetween and SameStrings, which need no files.
 */
#include "common/SystemProbes.h"

#include "TempDir.h"
#include "common/DateTime.h"
#include "common/StringLists.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

using namespace orvanet;
using orvanet::test::WriteWholeFile;

namespace {

std::string KernelText() {
  utsname names{};
  EXPECT_EQ(::uname(&names), 0);
  // The kernel version and release, in the form OperatingSystemText appends them after the
  // distribution's name.
  return std::string(names.version) + ", version " + names.release + ", ";
}

TEST(SystemProbes, OperatingSystemTextFromOsRelease) {
  test::TTempDir root;
  // PRETTY_NAME is used with single or double quotes removed and a backslash escape undone. An
  // empty PRETTY_NAME falls back to NAME, and usr/lib/os-release is read when etc/os-release is
  // absent.
  struct Case {
    const char* file;
    const char* content;
    std::string expected;
  } cases[] = {
      {"etc/os-release",
       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm) " + KernelText()},
      {"etc/os-release", "PRETTY_NAME='Quoted \"Linux\"'\n", "Quoted \"Linux\" " + KernelText()},
      {"etc/os-release", "PRETTY_NAME=\"Esc\\\"aped\"\n", "Esc\"aped " + KernelText()},
      {"etc/os-release", "NAME=Fedora\nPRETTY_NAME=\n", "Fedora " + KernelText()},
      {"usr/lib/os-release", "PRETTY_NAME=\"Arch Linux\"", "Arch Linux " + KernelText()},
  };
  for (const Case& c : cases) {
    // Both locations are cleared, so each case has exactly one os-release file.
    std::filesystem::remove_all(root.Path() / "etc");
    std::filesystem::remove_all(root.Path() / "usr");
    WriteWholeFile(root / c.file, c.content);
    EXPECT_EQ(OperatingSystemText(root.Path().string()), c.expected) << c.content;
  }
  // With no os-release file left, the text falls back to the system name and release from uname.
  std::filesystem::remove_all(root.Path() / "usr");
  utsname names{};
  ::uname(&names);
  EXPECT_EQ(OperatingSystemText(root.Path().string()),
            std::string(names.sysname) + " " + names.release);
  EXPECT_FALSE(OperatingSystemText().empty());
}

TEST(SystemProbes, SecureBootReadsTheDataByteOfTheEfiVariable) {
  test::TTempDir root;
  const std::string var =
      root / "sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  EXPECT_FALSE(SecureBootEnabled(root.Path().string()));
  struct Case {
    std::string bytes;
    bool on;
  } cases[] = {{std::string("\x06\0\0\0\x01", 5), true},
               {std::string("\x06\0\0\0\0", 5), false},
               {std::string("\x06\0\0\0", 4), false}};
  // Only the byte after the first four decides; a missing file, or one of four bytes, reads as
  // off.
  for (const Case& c : cases) {
    WriteWholeFile(var, c.bytes);
    EXPECT_EQ(SecureBootEnabled(root.Path().string()), c.on) << c.bytes.size();
  }
}

TEST(SystemProbes, VirtualMachinesByFirmwareTables) {
  test::TTempDir root;
  const std::string r = root.Path().string();
  EXPECT_FALSE(RunningOnVMware(r));
  EXPECT_FALSE(RunningOnVirtualPC(r));
  struct Case {
    const char* vendor;
    const char* product;
    bool vmware, virtualPC;
  } cases[] = {
      {"VMware, Inc.\n", "VMware Virtual Platform\n", true, false},
      {"Microsoft Corporation\n", "Virtual Machine\n", false, true},
      {"Microsoft Corporation\n", "Surface Pro\n", false, false},
      {"QEMU\n", "Standard PC (Q35 + ICH9, 2009)\n", false, false},
  };
  // Both probes read sys_vendor and product_name, trailing newline included. A vendor match alone
  // is not enough for RunningOnVirtualPC: the product must match as well, as the third case shows.
  for (const Case& c : cases) {
    WriteWholeFile(root / "sys/class/dmi/id/sys_vendor", c.vendor);
    WriteWholeFile(root / "sys/class/dmi/id/product_name", c.product);
    EXPECT_EQ(RunningOnVMware(r), c.vmware) << c.product;
    EXPECT_EQ(RunningOnVirtualPC(r), c.virtualPC) << c.product;
  }
}

std::string KvpRecord(const std::string& key, const std::string& value) {
  // One pool record: a 512-byte key field and a 2048-byte value field, each padded with NUL bytes,
  // 2560 bytes in all.
  std::string record(512 + 2048, '\0');
  record.replace(0, key.size(), key);
  record.replace(512, value.size(), value);
  return record;
}

TEST(SystemProbes, HyperVHostNameFromKeyValuePool) {
  test::TTempDir root;
  const std::string r = root.Path().string();
  const std::string pool = root / "var/lib/hyperv/.kvp_pool_3";
  EXPECT_EQ(HyperVHostName(r), "");
  WriteWholeFile(pool, KvpRecord("HostName", "HV01") +
                           KvpRecord("PhysicalHostNameFullyQualified", "hv01.example.org") +
                           KvpRecord("VirtualMachineName", "studio"));
  // The fully qualified physical host name is returned, not the HostName record.
  EXPECT_EQ(HyperVHostName(r), "hv01.example.org");
  // A truncated record and a key without its terminating NUL are ignored.
  WriteWholeFile(pool, std::string(512, 'K') + std::string(2048, 'V') +
                           KvpRecord("PhysicalHostNameFullyQualified", "x").substr(0, 1000));
  EXPECT_EQ(HyperVHostName(r), "");
}

TEST(SystemProbes, IsWow64FollowsThePointerSize) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "a 32-bit build";
  EXPECT_TRUE(IsWow64());
}

TEST(DateTime, MillisecondsBetween) {
  const TDateTime a = 45'000.5; // noon
  struct Case {
    TDateTime b;
    int64_t ms;
  } cases[] = {
      {a, 0},
      {a + 45.0 / MSecsPerDay, 45},
      {a - 1.0, MSecsPerDay},
      {a + 1.0 + 999.0 / MSecsPerDay, MSecsPerDay + 999},
      {0.0, 45'000 * MSecsPerDay + MSecsPerDay / 2},
  };
  // The difference is taken without sign, in whole milliseconds; against 0.0 it spans 45'000.5
  // days.
  for (const Case& c : cases) {
    EXPECT_EQ(MillisecondsBetween(a, c.b), c.ms);
    EXPECT_EQ(MillisecondsBetween(c.b, a), c.ms);
  }
  const TDateTime now = Now();
  EXPECT_GT(now, 45'000.0); // after 2023
  EXPECT_LT(MillisecondsBetween(now, Now()), 60'000);
}

TEST(StringLists, SameStrings) {
  using L = std::vector<std::string>;
  // Lists match when every item of each occurs in the other, in any order and whatever the counts;
  // the comparison is case-sensitive.
  struct Case {
    L a, b;
    bool same;
  } cases[] = {
      {{}, {}, true},
      {{"10.0.0.1", "fe80::1"}, {"fe80::1", "10.0.0.1"}, true},
      {{"a", "b"}, {"a"}, false},
      {{"a", "a", "b"}, {"a", "b", "b"}, true}, // each item occurs in the other
      {{"a", "b"}, {"a", "c"}, false},
      {{"A"}, {"a"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameStrings(c.a, c.b), c.same);
    EXPECT_EQ(SameStrings(c.b, c.a), c.same);
  }
}

} // namespace
