#include "service/ServiceMain.h"

#include "common/CrashReport.h"
#include "common/Diag.h"
#include "service/SignalDispatcher.h"
#include "service/SystemdUnit.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvanet {
namespace {

const char kUsage[] = "usage: orvanetsvc [--state-dir DIR] [--log-dir DIR]\n"
                      "       orvanetsvc --install [--unit-dir DIR]\n"
                      "       orvanetsvc --uninstall [--unit-dir DIR]\n";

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

int RunService(const tServiceArgs& args, const tServiceObjectMaker& maker) {
  const std::string& stateDir = args.stateDir;
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  if (ec) {
    std::fprintf(stderr, "orvanetsvc: cannot create the state directory %s: %s\n", stateDir.c_str(),
                 ec.message().c_str());
    return 1;
  }
  SetCrashReportFile(stateDir + "/" + CrashReportFileName);
  InstallCrashReporter();

  TMessageLoop loop;
  TOrvanetService service([&] { return maker(args, loop); }, NotifyServiceManager);
  auto stop = [&](int) {
    service.ServiceStop();
    loop.Quit();
  };
  TSignalDispatcher signals(loop, {{SIGTERM, stop},
                                   {SIGINT, stop},
                                   {SIGUSR1, [&](int) { service.ServicePause(); }},
                                   {SIGUSR2, [&](int) { service.ServiceContinue(); }}});
  loop.Post([&] { service.ServiceStart(); });
  loop.Run();
  return 0;
}

} // namespace

std::string DefaultStateDir() {
  if (const char* s = std::getenv("STATE_DIRECTORY"); s && *s) {
    std::string dirs = s; // systemd lists several separated by ':'
    return dirs.substr(0, dirs.find(':'));
  }
  if (::geteuid() == 0) return "/var/lib/orvanet";
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/')
    return std::string(x) + "/orvanet";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/orvanet";
}

void NotifyServiceManager(const char* state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (!socketPath || (socketPath[0] != '/' && socketPath[0] != '@')) return;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  size_t len = std::strlen(socketPath);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socketPath, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

int OrvanetSvcMain(int argc, char** argv, const tServiceObjectMaker& maker) {
  std::string stateDir;
  std::string logDir;
  tUnitInstallOptions unit;
  enum { RUN, INSTALL, UNINSTALL } mode = RUN;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--install") {
      mode = INSTALL;
    } else if (arg == "--uninstall") {
      mode = UNINSTALL;
    } else if (arg == "--state-dir" && hasValue && *argv[i + 1]) {
      stateDir = argv[++i];
    } else if (arg == "--log-dir" && hasValue && *argv[i + 1]) {
      logDir = argv[++i];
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
  if (stateDir.empty()) stateDir = DefaultStateDir();
  return RunService({Absolute(stateDir), logDir.empty() ? "" : Absolute(logDir)}, maker);
}

} // namespace orvanet
