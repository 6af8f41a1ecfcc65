// orvanetsvc: the Orvanet service.
#include "common/VersionInfo.h"
#include "engine/SystemServices.h"
#include "service/OrvanetSvcClass.h"
#include "service/PhysicalMidiPorts.h"
#include "service/ServiceMain.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// "<product name> <version>" from the version record of this executable.
std::string VersionLine() {
  // Reads the version record of the running executable through its /proc link; with no
  // translations or an empty ProductName the name stays "Orvanet".
  const orvanet::TVersionInfo info("/proc/self/exe");
  std::string product = "Orvanet";
  if (info.TranslationCount() > 0 && !info.DoGetString("ProductName").empty())
    product = info.DoGetString("ProductName");
  return product + " " + orvanet::TVersionInfo::VersionToString2(info.FileVersion());
}

} // namespace

int main(int argc, char** argv) {
  // --version anywhere among the arguments prints the line and returns 0 before any service setup.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", VersionLine().c_str());
      return 0;
    }
  }
  // OrvanetSvcMain calls this factory with the parsed options and its message loop; the service
  // object keeps a pointer to that loop.
  return orvanet::OrvanetSvcMain(
      argc, argv, [](const orvanet::tServiceOptions& options, orvanet::TMessageLoop& loop) {
        orvanet::TOrvanetSvcClass::tEnvironment env;
        env.stateDir = options.stateDir;
        env.controlGroup = options.controlGroup;
        env.logDir = options.logDir;
        std::error_code ec;
        // The error_code overload does not throw; on failure read_symlink returns an empty path,
        // so executable is then empty.
        env.executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        env.loop = &loop;
        env.midiDevices = orvanet::PhysicalMidiPorts();
        env.controllerOptions.services = orvanet::SystemEngineServices();
        return std::make_unique<orvanet::TOrvanetSvcClass>(std::move(env));
      });
}
