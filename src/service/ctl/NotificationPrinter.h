#pragma once
// One line of text for each control-protocol notification, for orvanetctl:
//
//   SessionInfo Session="Studio" DNSSDName="Studio" Port=5004 MidiIn="" MidiOut="" Enabled=1
//   {"type":"SessionInfo","Session":"Studio","DNSSDName":"Studio","Port":5004,...}
//
// Strings are quoted with JSON escapes in both forms; lists are [a,b];
// interfaces {"Index":2,"Description":"eth0"}; the bug report is its text.

#include "control/PipeStream.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvanet {

// The line, or an empty string for a stream that is no known notification.
std::string FormatNotification(uint32_t commandId, tPipeStream& params, bool json);

// The names of the fields of a notification, in wire order (empty when unknown).
std::vector<std::string> NotificationFieldNames(uint32_t commandId);

std::string JsonQuote(const std::string& text);

} // namespace orvanet
