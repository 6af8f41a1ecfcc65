/*
 * Runs the service program. OrvanetSvcMain parses the command line and either installs or removes
 * the systemd unit, or settles an absolute state directory and calls RunService. RunService tests
 * that directory by writing to it, raises the file limit and sets up crash reports. It then builds
 * the service and its signal handlers on one message loop, posts the first start, and runs the
 * loop until a stop signal or a failed first start quits it.
 */
#include "service/ServiceMain.h"

#include "common/CrashReport.h"
#include "common/Diag.h"
#include "service/SignalDispatcher.h"
#include "service/SystemdUnit.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvanet {
namespace {

const char kUsage[] = "usage: orvanetsvc [--state-dir DIR] [--log-dir DIR] [--control-group NAME]\n"
                      "       orvanetsvc --install [--unit-dir DIR]\n"
                      "       orvanetsvc --uninstall [--unit-dir DIR]\n"
                      "       orvanetsvc --version | --help\n";

// readlink adds no terminator, so its count gives the length. If it fails, argv0 is made absolute
// against the current directory, or kept as is.
std::string ExecutablePath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  std::error_code ec;
  auto p = std::filesystem::absolute(argv0, ec);
  return ec ? std::string(argv0) : p.string();
}

std::string Absolute(const std::string& dir) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  return ec ? dir : absolute.string();
}

// Empty when the service can keep its files in `stateDir`, else why not.
std::string StateDirProblem(const std::string& stateDir) {
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  if (ec) return "the state directory " + stateDir + " cannot be created: " + ec.message();
  // Creating a real file tests write access directly; mkstemp replaces XXXXXX in probe's buffer,
  // and the file is removed at once.
  std::string probe = stateDir + "/.orvanetsvc-XXXXXX";
  int fd = ::mkstemp(probe.data());
  if (fd < 0)
    return "the state directory " + stateDir + " is not writable: " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

int RunService(const tServiceOptions& options, const tServiceObjectMaker& maker) {
  const std::string& stateDir = options.stateDir;
  if (std::string problem = StateDirProblem(stateDir); !problem.empty()) {
    std::fprintf(stderr, "orvanetsvc: cannot start: %s\n", problem.c_str());
    return 1;
  }
  RaiseFileLimit();
  SetCrashReportFile(stateDir + "/" + CrashReportFileName);
  InstallCrashReporter();

  TMessageLoop loop;
  TOrvanetService service([&] { return maker(options, loop); }, NotifyServiceManager);
  // Each stop signal stops the service before quitting the loop, so Run returns after ServiceStop
  // has returned.
  auto stop = [&](int) {
    service.ServiceStop();
    loop.Quit();
  };
  TSignalDispatcher signals(loop, {{SIGTERM, stop},
                                   {SIGINT, stop},
                                   {SIGUSR1, [&](int) { service.ServicePause(); }},
                                   {SIGUSR2, [&](int) { service.ServiceContinue(); }}});
  // A first start that fails ends the process: a service that serves nothing
  // must not look like a running one.
  bool started = true;
  // The first start runs inside loop.Run. A false result quits the loop and makes the exit code 1,
  // and StartFailure is printed when it is non-empty.
  loop.Post([&] {
    if (service.ServiceStart()) return;
    started = false;
    loop.Quit();
  });
  loop.Run();
  if (started) return 0;
  if (!service.StartFailure().empty())
    std::fprintf(stderr, "orvanetsvc: cannot start: %s\n", service.StartFailure().c_str());
  return 1;
}

} // namespace

std::string DefaultStateDir() {
  // Example: "/a:/b" gives "/a". With no ':', find returns npos and the whole value is kept.
  if (const char* s = std::getenv("STATE_DIRECTORY"); s && *s) {
    std::string dirs = s; // systemd lists several separated by ':'
    return dirs.substr(0, dirs.find(':'));
  }
  if (::geteuid() == 0) return "/var/lib/orvanet";
  // A relative XDG_STATE_HOME is ignored. Without HOME the path starts at "." and is made absolute
  // by the caller.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/')
    return std::string(x) + "/orvanet";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/orvanet";
}

// Returns 0 when getrlimit fails. When setrlimit fails it warns and returns the old soft limit.
// Example: soft 1024 and hard 4096 give 4096.
uint64_t RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::fprintf(stderr, "orvanetsvc: cannot raise the limit of open files from %llu: %s\n",
                   static_cast<unsigned long long>(before), std::strerror(errno));
      limit.rlim_cur = before;
    }
  }
  return limit.rlim_cur;
}

void NotifyServiceManager(const char* state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  // Only an absolute path or an '@' name is used, and every failure below returns silently.
  if (!socketPath || (socketPath[0] != '/' && socketPath[0] != '@')) return;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(socketPath);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socketPath, len);
  // An '@' marks an abstract socket: its first byte becomes NUL, and the address length counts
  // exactly len path bytes, with no terminator.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

int OrvanetSvcMain(int argc, char** argv, const tServiceObjectMaker& maker) {
  tServiceOptions options;
  std::string& stateDir = options.stateDir;
  tUnitInstallOptions unit;
  enum { RUN, INSTALL, UNINSTALL } mode = RUN;
  // Options that take a value need a following non-empty argument; otherwise they fall to the
  // error branch, which exits with code 2. A repeated option keeps its last value, and between
  // --install and --uninstall the last one wins.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--install") {
      mode = INSTALL;
    } else if (arg == "--uninstall") {
      mode = UNINSTALL;
    } else if (arg == "--state-dir" && hasValue && *argv[i + 1]) {
      stateDir = argv[++i];
    } else if (arg == "--control-group" && hasValue && *argv[i + 1]) {
      options.controlGroup = argv[++i];
    } else if (arg == "--log-dir" && hasValue && *argv[i + 1]) {
      options.logDir = argv[++i];
    } else if (arg == "--unit-dir" && hasValue && *argv[i + 1]) {
      unit.unitDir = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "orvanetsvc: unknown or incomplete argument \"%s\"\n%s", arg.c_str(),
                   kUsage);
      return 2;
    }
  }
  // An empty value is still stored.
  if (const char* s = std::getenv("ORVANET_SYSTEMCTL")) unit.systemctl = s;
  unit.executable = ExecutablePath(argv[0]);
  switch (mode) {
  case INSTALL:
    return InstallServiceUnit(unit);
  case UNINSTALL:
    return UninstallServiceUnit(unit);
  case RUN:
    break;
  }
  // Only run mode gets here. A relative --state-dir or --log-dir is resolved against the current
  // directory.
  if (stateDir.empty()) stateDir = DefaultStateDir();
  stateDir = Absolute(stateDir);
  if (!options.logDir.empty()) options.logDir = Absolute(options.logDir);
  return RunService(options, maker);
}

} // namespace orvanet
