/*
 * Maps a user-given diagnostic file name to a root (the state or log directory), a folder below it
 * and a file name. It then opens that folder beneath the root without following symbolic links, by
 * openat2 or by a component walk. Check runs Place, OpenFolder and Inspect to report a full path
 * or a refusal. OpenForAppend repeats Place and OpenFolder on the stored absolute path at every
 * call and opens the file with O_NOFOLLOW, keeping it only if it is a regular file with one link.
 * Reserved names are refused only in the state directory, which is recognised by device and inode.
 */
#include "service/DiagFilePolicy.h"

#include "common/Language.h"
#include "midi/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvanet {
namespace {

// The parts of a path, without empty and "." parts; false when one is "..".
bool SplitPath(const std::string& path, std::vector<std::string>& parts) {
  // Example: "a//./b/" gives {"a","b"}, and "a/../b" gives false. Looping while start <= size also
  // takes the part after the last slash; the empty part a trailing slash leaves is skipped.
  parts.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    parts.push_back(std::move(part));
  }
  return true;
}

std::string Join(std::vector<std::string>::const_iterator begin,
                 std::vector<std::string>::const_iterator end) {
  // {"logs","x"} gives "logs/x"; an empty range gives "".
  std::string out;
  for (auto it = begin; it != end; ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

// openat2 below `dir`, refusing symbolic links and escapes; -1 with errno
// ENOSYS where the kernel (or a filter) does not offer it.
int OpenBeneath(int dir, const std::string& path, uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  // Mapping EPERM to ENOSYS makes OpenFolder fall back to the component walk.
  if (fd < 0 && errno == EPERM) errno = ENOSYS; // a seccomp filter that does not know it
  return static_cast<int>(fd);
}

// The same, one component at a time: every step refuses a symbolic link.
int WalkBeneath(int dir, const std::string& path) {
  std::vector<std::string> parts;
  if (!SplitPath(path, parts)) {
    errno = EXDEV;
    return -1;
  }
  // Works on a duplicate so each step can own and close its descriptor while the caller's `dir`
  // stays open. Each loop turn hands `current` to `here`, which closes it on leaving the turn.
  int current = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  for (const auto& part : parts) {
    TUniqueFd here(current);
    if (here.Get() < 0) return -1;
    struct stat st {};
    // The lstat-style check gives ELOOP for a link. The fstat after the open then checks the
    // object actually opened, so a component replaced between the two calls is still refused.
    if (::fstatat(here.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    TUniqueFd next(
        ::openat(here.Get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Get() < 0 || ::fstat(next.Get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    current = next.Release();
  }
  return current;
}

} // namespace

TDiagFilePolicy::TDiagFilePolicy(std::string stateDir, std::string logDir,
                                 std::vector<std::string> reserved)
    : fReserved(std::move(reserved)) {
  for (std::string* dir : {&stateDir, &logDir}) {
    // Example: "/var/lib/x/./" becomes "/var/lib/x", while "/" stays "/". An empty directory keeps
    // an empty root, which marks that root as unavailable.
    std::string normal = std::filesystem::path(*dir).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    fRoots.push_back(dir->empty() ? std::string() : normal);
  }
}

TDiagFilePolicy::tRefusal TDiagFilePolicy::Place(const std::string& name, tPlace& place) const {
  std::vector<std::string> parts;
  // A NUL would end the name the system sees before the name that was checked.
  if (name.find('\0') != std::string::npos || !SplitPath(name, parts) || parts.empty())
    return tRefusal::Outside;
  // A relative name goes below the state directory: "logs/diag.txt" gives root 0, folder "logs",
  // name "diag.txt".
  if (name[0] != '/') {
    if (fRoots[0].empty()) return tRefusal::Outside;
    place = {0, Join(parts.begin(), parts.end() - 1), parts.back()};
    return tRefusal::None;
  }
  // The root's parts must be a strict prefix of the name's parts, so the root itself is never a
  // file name. Example: with root "/var/log/o", "/var/log/o/d.txt" gives folder "" and name
  // "d.txt". The first matching root wins.
  for (size_t r = 0; r < fRoots.size(); ++r) {
    std::vector<std::string> root;
    if (fRoots[r].empty() || !SplitPath(fRoots[r], root) || parts.size() <= root.size() ||
        !std::equal(root.begin(), root.end(), parts.begin()))
      continue;
    place = {static_cast<int>(r),
             Join(parts.begin() + static_cast<long>(root.size()), parts.end() - 1), parts.back()};
    return tRefusal::None;
  }
  return tRefusal::Outside;
}

int TDiagFilePolicy::OpenFolder(const tPlace& place) const {
  // The root itself is opened with plain open; only the path below it is resolved without links.
  // An empty folder returns the root's descriptor.
  TUniqueFd root(
      ::open(fRoots[static_cast<size_t>(place.root)].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0 || place.folder.empty()) return root.Release();
  if (fUseOpenat2) {
    const int fd = OpenBeneath(root.Get(), place.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Only ENOSYS falls back to the walk; any other openat2 error is final.
    if (fd >= 0 || errno != ENOSYS) return fd;
  }
  return WalkBeneath(root.Get(), place.folder);
}

bool TDiagFilePolicy::IsReserved(int folder, const std::string& name) const {
  // Compares the folder with the state root by device and inode, so a reserved name is caught
  // however the folder was reached. Example: with reserved "config", the names "config" and
  // "config.tmp" are refused but "configX" is not.
  struct stat here {
  }, state{};
  if (::fstat(folder, &here) != 0 || fRoots[0].empty() || ::stat(fRoots[0].c_str(), &state) != 0)
    return false;
  if (here.st_dev != state.st_dev || here.st_ino != state.st_ino) return false;
  for (const auto& r : fReserved)
    if (name == r ||
        (name.size() > r.size() && name.compare(0, r.size(), r) == 0 && name[r.size()] == '.'))
      return true;
  return false;
}

TDiagFilePolicy::tRefusal TDiagFilePolicy::Inspect(int folder, const std::string& name) const {
  if (IsReserved(folder, name)) return tRefusal::Reserved;
  struct stat st {};
  // A missing file is accepted, since OpenForAppend creates it.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return tRefusal::None;
  if (S_ISLNK(st.st_mode)) return tRefusal::Link;
  if (!S_ISREG(st.st_mode)) return tRefusal::NotAFile;
  if (st.st_nlink > 1) return tRefusal::Linked;
  return tRefusal::None;
}

TDiagFilePolicy::tCheck TDiagFilePolicy::Check(const std::string& name) const {
  tCheck check;
  if (name.empty()) return check;
  tPlace place;
  check.refusal = Place(name, place);
  if (!check.Ok()) return check;
  const std::string& root = fRoots[static_cast<size_t>(place.root)];
  // Example: root "/var/lib/x", folder "logs" and name "d.txt" give "/var/lib/x/logs/d.txt". A
  // root of "/" adds no second slash.
  check.path = root + (root.back() == '/' ? "" : "/") + place.folder +
               (place.folder.empty() ? "" : "/") + place.name;
  TUniqueFd folder(OpenFolder(place));
  if (folder.Get() < 0) {
    // A folder that does not exist yet may still come; the walk at every
    // line decides then. Anything else on the way is refused now.
    if (errno == ELOOP || errno == EXDEV)
      check.refusal = tRefusal::Link;
    else if (errno == ENOTDIR)
      check.refusal = tRefusal::NotAFile;
    return check;
  }
  check.refusal = Inspect(folder.Get(), place.name);
  return check;
}

int TDiagFilePolicy::OpenForAppend(const std::string& path) const {
  tPlace place;
  // Only absolute paths are taken, as Check stores them.
  if (path.empty() || path[0] != '/' || Place(path, place) != tRefusal::None) return -1;
  TUniqueFd folder(OpenFolder(place));
  if (folder.Get() < 0 || IsReserved(folder.Get(), place.name)) return -1;
  // O_NONBLOCK: a FIFO put in the file's place must not hold the writer.
  TUniqueFd fd(::openat(
      folder.Get(), place.name.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  struct stat st {};
  // The checks run on the opened descriptor, so they describe the file that will actually be
  // written.
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return -1;
  return fd.Release();
}

const char* TDiagFilePolicy::RefusalName(tRefusal refusal) {
  switch (refusal) {
  case tRefusal::None:
    return "accepted";
  case tRefusal::Outside:
    return "outside the state and log directories";
  case tRefusal::Link:
    return "symbolic link on the way";
  case tRefusal::Reserved:
    return "a file of the service";
  case tRefusal::NotAFile:
    return "not a plain file";
  case tRefusal::Linked:
    return "hard link";
  }
  // Reached only for a value outside the enumerators.
  return "refused";
}

std::string TDiagFilePolicy::RefusalText(tRefusal refusal) const {
  switch (refusal) {
  case tRefusal::None:
    return {};
  case tRefusal::Outside: {
    // Lists the log directory too when one was given.
    std::string where = fRoots[0];
    if (!fRoots[1].empty())
      where += Lang(" oder im Protokollverzeichnis ", " or in the log directory ") + fRoots[1];
    return Lang("Die Diagnosedatei muss im Zustandsverzeichnis liegen: ",
                "The diagnostic file must lie in the state directory: ") +
           where;
  }
  case tRefusal::Link:
    return Lang("Ein Ordner oder die Datei in diesem Pfad ist ein symbolischer Link!",
                "A folder or the file in this path is a symbolic link!");
  case tRefusal::Reserved:
    return Lang("Diese Datei gehört dem Dienst (Konfiguration oder Fehlerbericht)!",
                "This file belongs to the service (configuration or bug report)!");
  case tRefusal::NotAFile:
    return Lang("Der Pfad bezeichnet keine gewöhnliche Datei!",
                "The path does not name a plain file!");
  case tRefusal::Linked:
    return Lang("Die Datei hat mehr als einen Namen (harter Link)!",
                "The file has more than one name (hard link)!");
  }
  return {};
}

} // namespace orvanet
