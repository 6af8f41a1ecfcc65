/*
 * Tests FirewallManagerName. Each case builds a fresh temporary root holding at most one firewall
 * file and asks which manager the root shows. The ufw config counts only with ENABLED set to yes,
 * bare or quoted with spaces. A firewalld pid file names firewalld.
 */
#include "platform/Firewall.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace orvanet;
namespace fs = std::filesystem;

// The firewall manager is named from the files it leaves on a machine.
TEST(Firewall, ManagerIsNamedFromItsFiles) {
  const struct {
    const char* file;
    const char* content;
    const char* name;
  } cases[] = {
      {nullptr, nullptr, "none"},
      {"etc/ufw/ufw.conf", "# comment\nENABLED=no\nLOGLEVEL=low\n", "none"},
      {"etc/ufw/ufw.conf", "# comment\nENABLED=yes\nLOGLEVEL=low\n", "ufw"},
      {"etc/ufw/ufw.conf", "ENABLED = \"yes\"\n", "ufw"},
      {"run/firewalld.pid", "1234\n", "firewalld"},
  };
  for (const auto& c : cases) {
    std::string pattern = (fs::temp_directory_path() / "ovfw-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string's buffer is written and root takes the
    // unique name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path root = pattern;
    if (c.file) {
      fs::create_directories((root / c.file).parent_path());
      std::ofstream(root / c.file) << c.content;
    }
    // On failure, the content tried is printed, or "empty" for the case with no file.
    EXPECT_EQ(FirewallManagerName(root.string()), c.name) << (c.file ? c.content : "empty");
    fs::remove_all(root);
  }
}
