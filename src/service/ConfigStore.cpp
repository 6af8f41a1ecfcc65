/*
 * Every read looks the tree up under fLock; every write goes through Modify, which edits a copy,
 * asks the subclass's Save to make it durable and only then takes it over. TMemoryConfigStore only
 * counts or refuses saves. TFileConfigStore loads its file once in the constructor and saves by
 * writing the whole text through WriteFileAtomically.
 */
#include "service/ConfigStore.h"

#include "midi/UniqueFd.h"
#include "service/ConfigFormat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orvanet {

TConfigKey TConfigStore::Snapshot() const {
  std::lock_guard lock(fLock);
  return fRoot;
}

// The lock is held across `change` and Save, so saves happen in the order of changes; `change`
// must not call the store again, since std::mutex is not recursive.
void TConfigStore::Modify(const std::function<void(TConfigKey& root)>& change) {
  std::lock_guard lock(fLock);
  TConfigKey next = fRoot;
  change(next);
  // An unchanged tree skips Save: writing a DWORD the key already holds writes no file and counts
  // no save.
  if (next == fRoot) return;
  // Save comes first, so a throw leaves fRoot as it was.
  Save(next);
  fRoot = std::move(next);
}

bool TConfigStore::KeyExists(const tKeyPath& path) const {
  std::lock_guard lock(fLock);
  return fRoot.Find(path) != nullptr;
}

std::vector<std::string> TConfigStore::SubKeyNames(const tKeyPath& path) const {
  std::lock_guard lock(fLock);
  const TConfigKey* key = fRoot.Find(path);
  return key ? key->SubKeyNames() : std::vector<std::string>{};
}

std::vector<std::string> TConfigStore::ValueNames(const tKeyPath& path) const {
  std::lock_guard lock(fLock);
  const TConfigKey* key = fRoot.Find(path);
  return key ? key->ValueNames() : std::vector<std::string>{};
}

std::optional<uint32_t> TConfigStore::ReadDWord(const tKeyPath& path,
                                                const std::string& name) const {
  std::lock_guard lock(fLock);
  const TConfigKey* key = fRoot.Find(path);
  const TConfigValue* v = key ? key->FindValue(name) : nullptr;
  if (!v || v->kind != TConfigValue::Kind::DWord) return std::nullopt;
  return v->dword;
}

std::optional<std::string> TConfigStore::ReadString(const tKeyPath& path,
                                                    const std::string& name) const {
  std::lock_guard lock(fLock);
  const TConfigKey* key = fRoot.Find(path);
  const TConfigValue* v = key ? key->FindValue(name) : nullptr;
  if (!v || v->kind != TConfigValue::Kind::String) return std::nullopt;
  return v->text;
}

void TConfigStore::CreateKey(const tKeyPath& path) {
  Modify([&](TConfigKey& root) { root.Create(path); });
}

void TConfigStore::DeleteKey(const tKeyPath& path) {
  Modify([&](TConfigKey& root) { root.Delete(path); });
}

void TConfigStore::WriteDWord(const tKeyPath& path, const std::string& name, uint32_t value) {
  // Missing keys along the path are created too.
  Modify([&](TConfigKey& root) { root.Create(path).SetValue(name, TConfigValue::OfDWord(value)); });
}

void TConfigStore::WriteString(const tKeyPath& path, const std::string& name,
                               const std::string& value) {
  Modify(
      [&](TConfigKey& root) { root.Create(path).SetValue(name, TConfigValue::OfString(value)); });
}

void TMemoryConfigStore::Save(const TConfigKey&) {
  if (fFailSaves) throw TConfigStoreError("configuration store: saving refused (test)");
  ++fSaves;
}

namespace {

std::string ErrnoText(const std::string& what, const std::string& path) {
  return "configuration store: " + what + " " + path + ": " + std::strerror(errno);
}

// "a.conf" gives ".", "/a.conf" gives "/", "/x/a.conf" gives "/x".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

void WriteFileAtomically(const std::string& path, const std::string& content) {
  // The temporary sits beside the target, so the rename stays within one filesystem.
  std::string temp = path + ".tmp.XXXXXX";
  TUniqueFd fd(::mkstemp(temp.data()));
  if (fd.Get() < 0) throw TConfigStoreError(ErrnoText("cannot create", temp));
  bool done = false;
  // Removes the temporary on any throw before the rename succeeds; after the rename that name no
  // longer exists.
  struct Cleanup {
    const std::string& file;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(file.c_str());
    }
  } cleanup{temp, done};
  ::fchmod(fd.Get(), 0644);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.Get(), content.data() + written, content.size() - written);
    // Interrupted writes are retried; a zero-byte write counts as failure instead of looping.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw TConfigStoreError(ErrnoText("cannot write", temp));
    written += static_cast<size_t>(n);
  }
  // The data reaches disk before the rename makes it visible.
  if (::fsync(fd.Get()) != 0) throw TConfigStoreError(ErrnoText("cannot flush", temp));
  // Release hands over the descriptor so TUniqueFd does not close it again.
  if (::close(fd.Release()) != 0) throw TConfigStoreError(ErrnoText("cannot close", temp));
  if (::rename(temp.c_str(), path.c_str()) != 0)
    throw TConfigStoreError(ErrnoText("cannot replace", path));
  done = true;
  std::string dir = DirectoryOf(path);
  TUniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // This makes the rename itself durable.
  if (dirFd.Get() < 0 || ::fsync(dirFd.Get()) != 0)
    throw TConfigStoreError(ErrnoText("cannot flush directory", dir));
}

TFileConfigStore::TFileConfigStore(std::string path, const tDiagOutput& diag)
    : fPath(std::move(path)) {
  auto report = [&](const std::string& line) {
    if (diag) diag(DIAG_ERROR, line);
  };
  RemoveStaleTemporaries();
  TUniqueFd fd(::open(fPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    // A missing file is an empty tree, and LoadFailed stays false.
    if (errno == ENOENT) return;
    // Any other open error keeps the file where it is, unrenamed.
    fLoadFailed = true;
    report(ErrnoText("cannot open", fPath) + "; using defaults");
    return;
  }
  std::string text;
  std::string error;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("read error: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  TConfigKey root;
  // A read error skips parsing; ParseConfig leaves `root` empty when it fails.
  if (error.empty() && ParseConfig(text, root, error)) {
    // No lock is taken, since no other thread can reach the store during construction.
    SetInitialTree(std::move(root));
    return;
  }
  fLoadFailed = true;
  // rename replaces an older .bad file, so only the latest unreadable file is kept.
  std::string bad = fPath + ".bad";
  if (::rename(fPath.c_str(), bad.c_str()) == 0)
    report("configuration store " + fPath + " cannot be parsed (" + error + "); kept as " + bad +
           ", using defaults");
  else
    report("configuration store " + fPath + " cannot be parsed (" + error +
           "); using defaults, and it could not be renamed: " + std::strerror(errno));
}

void TFileConfigStore::RemoveStaleTemporaries() {
  // A save cut short by a crash leaves its temporary file; the store file
  // itself is whole, so the leftovers are only clutter.
  std::filesystem::path path(fPath);
  std::string prefix = path.filename().string() + ".tmp.";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(
           path.has_parent_path() ? path.parent_path() : std::filesystem::path("."), ec)) {
    // rfind at position 0 is a starts-with test.
    if (entry.path().filename().string().rfind(prefix, 0) == 0)
      std::filesystem::remove(entry.path(), ec);
  }
}

// The whole tree is serialized and written on every save.
void TFileConfigStore::Save(const TConfigKey& root) {
  WriteFileAtomically(fPath, SerializeConfig(root));
}

} // namespace orvanet
