#pragma once
// The service's configuration store: a tree of keys holding DWORD and string
// values (see ConfigKey.h), shared by all threads. Every change is made whole
// or not at all: Modify applies the change to a copy, makes the copy durable
// (Save) and only then takes it over. A failed Save throws TConfigStoreError
// and leaves the tree as it was.

#include "common/Diag.h"
#include "service/ConfigKey.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanet {

class TConfigStoreError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TConfigStore {
public:
  TConfigStore() = default;
  TConfigStore(const TConfigStore&) = delete;
  TConfigStore& operator=(const TConfigStore&) = delete;
  virtual ~TConfigStore() = default;

  // A consistent copy of the whole tree.
  TConfigKey Snapshot() const;
  // Applies `change` and saves the result; throws TConfigStoreError when the
  // save fails and lets exceptions of `change` through; both leave the tree unchanged.
  void Modify(const std::function<void(TConfigKey& root)>& change);

  bool KeyExists(const tKeyPath& path) const;
  std::vector<std::string> SubKeyNames(const tKeyPath& path) const;
  std::vector<std::string> ValueNames(const tKeyPath& path) const;
  // Empty when the key or value is missing or the value has the other type.
  std::optional<uint32_t> ReadDWord(const tKeyPath& path, const std::string& name) const;
  std::optional<std::string> ReadString(const tKeyPath& path, const std::string& name) const;

  void CreateKey(const tKeyPath& path);
  void DeleteKey(const tKeyPath& path);
  void WriteDWord(const tKeyPath& path, const std::string& name, uint32_t value);
  void WriteString(const tKeyPath& path, const std::string& name, const std::string& value);

  // True when the stored tree existed but could not be read: the store
  // started empty, and settings that guard the service should start strict.
  virtual bool LoadFailed() const { return false; }

protected:
  // Makes `root` durable; throws TConfigStoreError on failure.
  virtual void Save(const TConfigKey& root) = 0;
  void SetInitialTree(TConfigKey root) { fRoot = std::move(root); }

private:
  mutable std::mutex fLock;
  TConfigKey fRoot;
};

// The in-memory store for tests: nothing is written anywhere. SetFailSaves
// makes every following change fail as a full disk would.
class TMemoryConfigStore : public TConfigStore {
public:
  explicit TMemoryConfigStore(TConfigKey initial = {}) { SetInitialTree(std::move(initial)); }
  void SetFailSaves(bool fail) { fFailSaves = fail; }
  int SaveCount() const { return fSaves; }

protected:
  void Save(const TConfigKey& root) override;

private:
  bool fFailSaves = false;
  int fSaves = 0;
};

// The store kept in one text file (ConfigFormat.h). Each save writes a
// temporary file beside it, flushes it to disk, renames it over the file and
// flushes the directory, so the file on disk is always a whole tree.
class TFileConfigStore : public TConfigStore {
public:
  // Loads `path`, removing temporary files an interrupted save left beside
  // it: one store file has one writer. A missing file is an empty tree. A file that cannot be read
  // or parsed is renamed to `path` + ".bad" and the tree starts empty; both
  // are reported through `diag` at level 2.
  TFileConfigStore(std::string path, const tDiagOutput& diag);
  const std::string& Path() const { return fPath; }
  bool LoadFailed() const override { return fLoadFailed; }

protected:
  void Save(const TConfigKey& root) override;

private:
  void RemoveStaleTemporaries();
  std::string fPath;
  bool fLoadFailed = false;
};

// The file name of the store inside the state directory.
inline constexpr const char* kConfigStoreFileName = "orvanet.conf";

// Writes `content` to `path` atomically (temporary file, fsync, rename, fsync
// of the directory). Throws TConfigStoreError naming the failed step.
void WriteFileAtomically(const std::string& path, const std::string& content);

} // namespace orvanet
