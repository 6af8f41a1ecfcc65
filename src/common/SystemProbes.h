#pragma once
// Small probes of the machine the program runs on, for the start-up report.
// None of them raises; failure reads as false or empty.
//
// Each probe has a form taking `root`, the folder that stands for "/" (used
// by tests with a fake tree); the plain form reads the real system.

#include <string>

namespace orvanet {

// "<PRETTY_NAME> <kernel build>, version <kernel release>, " from os-release
// and uname; "<sysname> <release>" when os-release cannot be read.
std::string OperatingSystemText();
std::string OperatingSystemText(const std::string& root);

// True when the machine is 64-bit: a 64-bit process, or a 32-bit process on
// a 64-bit kernel.
bool IsWow64();

// True when UEFI secure boot is on (the SecureBoot EFI variable is 1).
bool SecureBootEnabled();
bool SecureBootEnabled(const std::string& root);

// True inside a VMware virtual machine (firmware tables name VMware).
bool RunningOnVMware();
bool RunningOnVMware(const std::string& root);

// True inside a Microsoft virtual machine. The firmware tables of Virtual PC
// and Hyper-V look alike, so both count.
bool RunningOnVirtualPC();
bool RunningOnVirtualPC(const std::string& root);

// The physical host's name of a Hyper-V guest, as the Hyper-V key-value
// exchange daemon stores it; empty elsewhere.
std::string HyperVHostName();
std::string HyperVHostName(const std::string& root);

} // namespace orvanet
