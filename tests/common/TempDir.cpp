/*
 * Test file helpers: reading returns the bytes unchanged, or an empty string when the file cannot
 * be opened, and writing creates missing parent folders and replaces any earlier content.
 */
#include "TempDir.h"

#include <fstream>
#include <iterator>

namespace orvanet::test {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

} // namespace orvanet::test
