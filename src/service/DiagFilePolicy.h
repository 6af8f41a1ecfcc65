#pragma once
// Where the service may write its diagnostic file. Anyone who may use the
// control socket chooses the name, and the service may run as root, so:
//
// - a name without a folder lives in the state directory; a relative path
//   with folders starts there too; an absolute path must lie inside the state
//   directory or the log directory given on the command line (`--log-dir`);
// - no component below that directory may be a symbolic link or "..", and
//   the file itself must be a plain file with one name (no hard link);
// - the files the service keeps in its state directory (the configuration
//   store with its companions, the bug report) are never diagnostic files.
//
// Check answers for a name the user gives; OpenForAppend walks the path again
// at every line (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS, or one
// component at a time with O_NOFOLLOW where the kernel lacks openat2), so a
// link put in place later is refused as well.

#include <string>
#include <sys/types.h>
#include <vector>

namespace orvanet {

class TDiagFilePolicy {
public:
  enum class tRefusal { None, Outside, Link, Reserved, NotAFile, Linked };

  struct tCheck {
    tRefusal refusal = tRefusal::None;
    std::string path; // the full path to store and show; empty for "no file"
    bool Ok() const { return refusal == tRefusal::None; }
  };

  // `reserved`: names the service keeps in `stateDir`; a name also covers
  // every "<name>.<suffix>" beside it (temporary and kept-aside copies).
  // Both directories are taken as given (absolute paths); `logDir` may be empty.
  TDiagFilePolicy(std::string stateDir, std::string logDir, std::vector<std::string> reserved);

  // Empty `name`: no file. Otherwise the full path or why it is refused.
  tCheck Check(const std::string& name) const;
  // Opens the file Check accepted for appending (created when missing):
  // a descriptor, or -1 when it cannot be opened or is refused now.
  int OpenForAppend(const std::string& path) const;

  // The reason in the message language, for the user.
  std::string RefusalText(tRefusal refusal) const;
  // A short English name of the reason, for diagnostics.
  static const char* RefusalName(tRefusal refusal);

  // Tests switch the openat2 path off to run the component walk.
  void SetUseOpenat2(bool use) { fUseOpenat2 = use; }

private:
  struct tPlace {
    int root = -1;      // index into fRoots
    std::string folder; // below the root, "" for the root itself
    std::string name;   // the file's name in that folder
  };
  tRefusal Place(const std::string& name, tPlace& place) const;
  // The folder of `place` as a descriptor (O_PATH), or -1 with errno set.
  int OpenFolder(const tPlace& place) const;
  tRefusal Inspect(int folder, const std::string& name) const;
  bool IsReserved(int folder, const std::string& name) const;

  std::vector<std::string> fRoots; // the state directory first, then the log directory
  std::vector<std::string> fReserved;
  bool fUseOpenat2 = true;
};

} // namespace orvanet
