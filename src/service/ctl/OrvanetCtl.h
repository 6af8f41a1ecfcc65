#pragma once
// orvanetctl: a command-line client of the service's control channel, for
// headless machines and scripts. It connects like the configuration program,
// waits until the service's on-connect snapshot is through, then prints it
// (status), prints every notification (watch) or makes one call. The call's
// result status decides the exit status: 0 when the service did it (user
// messages that arrived meanwhile are warnings, printed to `err`), 1 when it
// did not (its message, or the result code's text, on `err`). A service that
// sends no status fails a call by a user message to the caller, so without
// the status any user message makes the exit status 1. A service that is not
// running is reported with 1 as well.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace orvanet {

struct tCtlOptions {
  std::string pipeName;              // empty: ORVANET_PIPE or "Orvanet2"
  uint32_t connectWaitMs = 3000;     // while the service is too busy to accept
  uint32_t callTimeoutMs = 10000;    // the service answers after the engine acted
  std::function<bool()> interrupted; // ends watch when it returns true
};

// Exit status: 0 done, 1 not done (service absent, no answer, refused), 2 bad command line.
int OrvanetCtlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const tCtlOptions& options);

} // namespace orvanet
