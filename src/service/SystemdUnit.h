#pragma once
// Installing orvanetsvc as the systemd service "orvanet.service": started
// once the network is online, as the unprivileged user "orvanet" (static when
// the package made it, else dynamic) with its own state directory, the audio
// group and a hardened sandbox. The unit's text is src/service/orvanet.service.in,
// the same file the package installs.

#include <string>

namespace orvanet {

inline constexpr const char* kServiceUnitName = "orvanet.service";
inline constexpr const char* kServiceDescription =
    "Provides network-MIDI-ports compatible to Apple-network-MIDI.";
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";

struct tUnitInstallOptions {
  std::string unitDir = kDefaultUnitDir;
  std::string executable; // absolute path of orvanetsvc
  // The systemctl program to run; empty runs none (the unit is only written or removed).
  std::string systemctl = "systemctl";
};

// The unit with `executable` as its ExecStart= command.
std::string MakeServiceUnit(const std::string& executable);
// `path` as one ExecStart= word (specifiers and blanks escaped).
std::string UnitExecutable(const std::string& path);

// Both return 0 on success, else print the reason to standard error and
// return 1. Install writes the unit (atomically), reloads systemd and enables
// the unit; uninstall disables and stops it, removes the unit and reloads.
int InstallServiceUnit(const tUnitInstallOptions& options);
int UninstallServiceUnit(const tUnitInstallOptions& options);

} // namespace orvanet
