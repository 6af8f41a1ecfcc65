#pragma once
// The command line of orvanetctl, one command to one control-protocol call:
//
//   status [--json]                     the service's state (its on-connect snapshot)
//   watch [--json]                      every notification until interrupted
//   session add [NAME] | remove NAME | enable NAME on|off | port NAME PORT
//   session rename NAME NEW | dnssd-name NAME NEW | midi-in NAME [DEVICE] | midi-out NAME [DEVICE]
//   peer set ID|new NAME HOST PORT | peer remove ID
//   connect SESSION ID | disconnect SESSION ID
//   policy 0|1|2
//   set diag-level N | diag-file PATH | vm-mode N | bitrate N | sysex-size N | language N
//   set remove-on-disconnect 0|1 | resolve-external 0|1 URL PATTERN SECONDS

#include "control/PipeClient.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvanet {

// What the service answered to a call.
struct tCallAnswer {
  std::string resultLine;        // what the result has to say (the name a new session got)
  std::optional<int32_t> status; // the call's result code; none from a service without it
};

struct tCtlCommand {
  enum class Kind { Status, Watch, Call };
  Kind kind = Kind::Status;
  bool json = false;
  // For Kind::Call: sends the call, waits and fills `answer`.
  std::function<tPipeCallResult(TPipeClient& client, uint32_t timeoutMs, tCallAnswer& answer)> call;
};

// The command, or nothing with `error` saying what is wrong.
std::optional<tCtlCommand> ParseCtlCommand(const std::vector<std::string>& args,
                                           std::string& error);

extern const char* const kCtlUsage;

} // namespace orvanet
