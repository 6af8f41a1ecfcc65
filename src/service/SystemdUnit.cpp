/*
 * Writes and removes the systemd unit file and runs systemctl around it. MakeServiceUnit fills
 * every placeholder of the unit template with the executable, escaped as one ExecStart= word.
 * InstallServiceUnit writes that text atomically, then runs daemon-reload and enable.
 * UninstallServiceUnit disables and stops the unit, unlinks the file and reloads. Child programs
 * go through Run, which searches PATH, passes this process's environment and succeeds only on a
 * normal exit with status 0.
 */
#include "service/SystemdUnit.h"

#include "service/ConfigStore.h"
#include "service/SystemdUnitTemplate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace orvanet {
namespace {

// Runs `program args...` and waits; true when it exited with 0.
bool Run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must stay unchanged until posix_spawnp returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "orvanetsvc: cannot run %s\n", program.c_str());
    return false;
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it; a death by signal or a non-zero exit counts as
  // failure.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string line;
  // Rebuilds the command line with single spaces for the message, e.g. systemctl enable
  // orvanet.service.
  for (const auto& a : all) line += (line.empty() ? "" : " ") + a;
  std::fprintf(stderr, "orvanetsvc: \"%s\" failed\n", line.c_str());
  return false;
}

std::string UnitPath(const tUnitInstallOptions& o) {
  return o.unitDir + "/" + kServiceUnitName;
}

} // namespace

// The executable as one ExecStart= word: '%' starts a specifier and blanks,
// quotes and backslashes need a quoted, escaped word.
std::string UnitExecutable(const std::string& path) {
  std::string word;
  bool quote = false;
  // Example: /opt/100%/svc becomes /opt/100%%/svc unquoted, while /opt/my app/svc becomes "/opt/my
  // app/svc". A double quote or backslash is escaped and forces quoting; a blank, tab or single
  // quote only forces quoting.
  for (char ch : path) {
    if (ch == '%') {
      word += "%%";
    } else if (ch == '"' || ch == '\\') {
      word += '\\';
      word += ch;
      quote = true;
    } else {
      quote = quote || ch == ' ' || ch == '\t' || ch == '\'';
      word += ch;
    }
  }
  return quote ? "\"" + word + "\"" : word;
}

std::string MakeServiceUnit(const std::string& executable) {
  std::string unit = kServiceUnitTemplate;
  const std::string placeholder = kServiceUnitExecutablePlaceholder;
  for (size_t at = unit.find(placeholder); at != std::string::npos;
       at = unit.find(placeholder, at)) {
    std::string word = UnitExecutable(executable);
    unit.replace(at, placeholder.size(), word);
    // Searching resumes after the inserted word, so placeholder text inside the executable path is
    // not replaced again.
    at += word.size();
  }
  return unit;
}

int InstallServiceUnit(const tUnitInstallOptions& options) {
  std::string path = UnitPath(options);
  try {
    WriteFileAtomically(path, MakeServiceUnit(options.executable));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvanetsvc: cannot install %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  std::printf("orvanetsvc: installed %s\n", path.c_str());
  // Without systemctl, installing only writes the file.
  if (options.systemctl.empty()) return 0;
  // Enable runs only when daemon-reload succeeded.
  if (!Run(options.systemctl, {"daemon-reload"}) ||
      !Run(options.systemctl, {"enable", kServiceUnitName}))
    return 1;
  return 0;
}

int UninstallServiceUnit(const tUnitInstallOptions& options) {
  std::string path = UnitPath(options);
  // A missing unit file is an error before any systemctl run.
  if (::access(path.c_str(), F_OK) != 0) {
    std::fprintf(stderr, "orvanetsvc: %s is not installed\n", path.c_str());
    return 1;
  }
  // Disabling a unit systemd no longer knows fails; removing the file still helps.
  bool ok =
      options.systemctl.empty() || Run(options.systemctl, {"disable", "--now", kServiceUnitName});
  if (::unlink(path.c_str()) != 0) {
    std::fprintf(stderr, "orvanetsvc: cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("orvanetsvc: removed %s\n", path.c_str());
  // The reload runs even after a failed disable; `ok` keeps that failure, so the exit code is
  // still 1.
  if (!options.systemctl.empty()) ok = Run(options.systemctl, {"daemon-reload"}) && ok;
  return ok ? 0 : 1;
}

} // namespace orvanet
