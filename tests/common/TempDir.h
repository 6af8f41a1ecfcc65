/*
 * Creates a uniquely named directory under the system temporary directory on construction, and
 * removes it with all its contents on destruction, ignoring removal errors. Copying is disabled,
 * so no second object deletes the same directory. operator/ joins a name onto the path and returns
 * the result as a string.
 */
#pragma once
// A temporary folder unique to this run, removed with everything in it.

#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>

namespace orvanet::test {

class TTempDir {
public:
  TTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvanet-common-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is held in a
    // writable string.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fPath = pattern;
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return fPath; }
  std::string operator/(const std::string& name) const { return (fPath / name).string(); }

private:
  std::filesystem::path fPath;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

} // namespace orvanet::test
