/*
 * Creates a fresh, uniquely named directory under the system temporary directory on construction
 * and deletes it with all its contents on destruction. Copying is disabled, so only one object
 * ever removes the directory.
 */
#pragma once
// A temporary directory unique to the test run, removed with everything in it.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanet {

class TTempDir {
public:
  TTempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must sit in a writable string
    // and fPath is taken from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvanet-svc-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    fPath = pattern;
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(fPath, ec);
  }
  const std::string& Path() const { return fPath; }
  std::string File(const std::string& name) const { return fPath + "/" + name; }
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(fPath))
      names.push_back(e.path().filename().string());
    // Directory iteration order is unspecified; sorting gives tests a stable list to compare.
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  std::string fPath;
};

} // namespace orvanet
