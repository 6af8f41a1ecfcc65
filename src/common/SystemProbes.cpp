/*
 * Probes the running system by reading files under a root folder and calling uname, for a text
 * report. ReadFile caps every read and turns failure into an empty string, and Trim strips blanks,
 * so each probe reduces to string tests on what was read. OsReleaseValue parses os-release lines,
 * DmiField reads firmware identification files, and HyperVHostName scans a pool of fixed-size
 * records. Each root form takes the folder that stands for "/", and each plain form passes an
 * empty root.
 */
#include "common/SystemProbes.h"

#include <cstring>
#include <fstream>
#include <sys/utsname.h>

namespace orvanet {
namespace {

// At most `limit` bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path, size_t limit = 64 * 1024) {
  // The buffer is sized to limit and then shrunk to the bytes actually read; longer files are cut
  // at limit without notice.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data;
  data.resize(limit);
  in.read(data.data(), static_cast<std::streamsize>(limit));
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

std::string Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// The value of `key` in an os-release file: KEY=value, the value optionally
// in single or double quotes, with backslash escapes inside double quotes.
std::string OsReleaseValue(const std::string& content, std::string_view key) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    // Lines are trimmed before the key test, so leading blanks are allowed; the first matching
    // line wins.
    const std::string line = Trim(std::string_view(content).substr(pos, end - pos));
    pos = end + 1;
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
        line[key.size()] != '=')
      continue;
    const std::string_view raw = std::string_view(line).substr(key.size() + 1);
    // Unquoted values are returned as they stand, with no unescaping. In a quoted value, reading
    // stops at the closing quote or the line's end, and inside double quotes a backslash takes the
    // next character literally: "a\"b" gives a"b.
    if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) return std::string(raw);
    const char quote = raw[0];
    std::string value;
    for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
      if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value += raw[i];
    }
    return value;
  }
  return {};
}

std::string DmiField(const std::string& root, const char* name) {
  // At most 256 bytes; the trailing newline is trimmed off.
  return Trim(ReadFile(root + "/sys/class/dmi/id/" + name, 256));
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

} // namespace

std::string OperatingSystemText(const std::string& root) {
  utsname names{};
  const bool haveUname = ::uname(&names) == 0;
  std::string content = ReadFile(root + "/etc/os-release");
  if (content.empty()) content = ReadFile(root + "/usr/lib/os-release");
  std::string caption = Trim(OsReleaseValue(content, "PRETTY_NAME"));
  if (caption.empty()) caption = Trim(OsReleaseValue(content, "NAME"));
  // Without a caption, the result is "<sysname> <release>" when uname worked and "Linux" when it
  // did not; a caption with a failed uname also gives "Linux".
  if (caption.empty() || !haveUname)
    return haveUname ? std::string(names.sysname) + " " + names.release : "Linux";
  std::string text = caption;
  const std::string build = Trim(names.version);
  if (!build.empty()) text += " " + build;
  text += ", version ";
  text += Trim(names.release);
  text += ", ";
  return text;
}

std::string OperatingSystemText() {
  return OperatingSystemText("");
}

bool IsWow64() {
  // 8-byte pointers mean a 64-bit process. Otherwise the kernel's machine name must contain "64",
  // as x86_64 and aarch64 do.
  if (sizeof(void*) == 8) return true;
  utsname names{};
  return ::uname(&names) == 0 && Contains(names.machine, "64");
}

bool SecureBootEnabled(const std::string& root) {
  // Four bytes of attributes, then the variable's one byte of data.
  const std::string value = ReadFile(
      root + "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", 64);
  // A missing file, or one shorter than five bytes, reads as off.
  return value.size() >= 5 && value[4] != 0;
}

bool SecureBootEnabled() {
  return SecureBootEnabled("");
}

bool RunningOnVMware(const std::string& root) {
  // A match in either field is enough.
  return Contains(DmiField(root, "sys_vendor"), "VMware") ||
         Contains(DmiField(root, "product_name"), "VMware");
}

bool RunningOnVMware() {
  return RunningOnVMware("");
}

bool RunningOnVirtualPC(const std::string& root) {
  // Both fields must match exactly after trimming.
  return DmiField(root, "sys_vendor") == "Microsoft Corporation" &&
         DmiField(root, "product_name") == "Virtual Machine";
}

bool RunningOnVirtualPC() {
  return RunningOnVirtualPC("");
}

std::string HyperVHostName(const std::string& root) {
  // The key-value exchange pool of host-provided data: fixed records of a
  // 512-byte key and a 2048-byte value, each NUL-terminated.
  constexpr size_t KeySize = 512;
  constexpr size_t ValueSize = 2048;
  const std::string pool = ReadFile(root + "/var/lib/hyperv/.kvp_pool_3", 1024 * 1024);
  // Only whole 2560-byte records are visited, and a trailing partial record is ignored; with the 1
  // MiB cap that is at most 409 records.
  for (size_t at = 0; at + KeySize + ValueSize <= pool.size(); at += KeySize + ValueSize) {
    const char* key = pool.data() + at;
    // A key without a NUL within its 512 bytes is skipped, so strcmp never runs past the record.
    if (::strnlen(key, KeySize) == KeySize ||
        std::strcmp(key, "PhysicalHostNameFullyQualified") != 0)
      continue;
    const char* value = key + KeySize;
    return Trim(std::string_view(value, ::strnlen(value, ValueSize)));
  }
  return {};
}

std::string HyperVHostName() {
  return HyperVHostName("");
}

} // namespace orvanet
