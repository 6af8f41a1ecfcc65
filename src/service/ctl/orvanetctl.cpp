// orvanetctl: the command-line client of the Orvanet service.
#include "service/ctl/OrvanetCtl.h"

#include <atomic>
#include <csignal>
#include <iostream>

namespace {
// Set only by the signal handler and read through options.interrupted, so SIGINT or SIGTERM ends
// watch.
std::atomic<bool> gInterrupted{false};
void OnInterrupt(int) {
  gInterrupted = true;
}
} // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  // Ignored so that writing to a closed pipe fails the write instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  orvanet::tCtlOptions options;
  options.interrupted = [] { return gInterrupted.load(); };
  return orvanet::OrvanetCtlMain(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                 std::cerr, options);
}
