#pragma once
// The text form of the configuration tree, one file a human can read:
//
//   ; comment
//   [Software\Kervalis\Orvanet\Sessions\Studio]
//   "Port"=dword:000013ac
//   "MidiIn"="USB MIDI 1"
//
// Every key has a header line with its full path (parts joined by
// backslashes; '%', '\', '[', ']' and control bytes in a part written as %XX).
// Value names and strings are quoted, with \\ \" \n \r \t and \xHH escapes.

#include "service/ConfigKey.h"

#include <string>
#include <string_view>

namespace orvanet {

std::string SerializeConfig(const TConfigKey& root);

// Fills `root` from `text`. On a syntax error returns false, `root` is left
// empty and `error` names the line and the fault.
bool ParseConfig(std::string_view text, TConfigKey& root, std::string& error);

} // namespace orvanet
