#pragma once
// orvanetctl: a command-line client of the service's control channel, for
// headless machines and scripts. It connects like the configuration program,
// waits until the service's on-connect snapshot is through, then prints it
// (status), prints every notification (watch) or makes one call. A
// UserMessage answering the call goes to `err` and makes the exit status 1;
// a service that is not running is reported the same way.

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

// Exit status: 0 done, 1 failed (service absent, no answer, refused), 2 bad command line.
int OrvanetCtlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const tCtlOptions& options);

} // namespace orvanet
