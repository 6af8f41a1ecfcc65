// A session engine as a program of its own, for interoperability tests that
// need one engine per network namespace (the DNS-SD back end belongs to the
// process). Prints one line per event and runs until SIGTERM or SIGINT.
//   engine_peer <session> <port> [<DNS-SD name to connect>]

#include "engine/OrvanetSessionController.h"
#include "engine/SystemServices.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

using namespace orvanet;

namespace {

std::mutex gOut;
void Say(const std::string& line) {
  std::lock_guard lock(gOut);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: engine_peer <session> <port> [<DNS-SD name>]\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tControllerOptions options;
  options.services = SystemEngineServices();
  options.raisePriority = false;
  TOrvanetSessionController c(4, "peer", DIAG_WARNING, "", options); // built-in responder
  c.OnSessionPeerCheck = [](auto&, const std::string& name, const std::string&, uint16_t) {
    return "{" + name + "}";
  };
  c.OnServiceAdded = [](auto&, uint32_t, const std::string& name, const std::string&,
                        const std::vector<std::string>& addresses, uint16_t port) {
    Say("SERVICE " + name + " " + addresses.front() + ":" + std::to_string(port));
  };
  c.OnSessionPeerActivated = [](auto&, const std::string& s, const std::string& id,
                                const std::string& name) {
    Say("ACTIVATED " + s + " " + id + " " + name);
  };
  c.OnSessionPeerLatency = [](auto&, const std::string& s, const std::string& id, int64_t l) {
    Say("LATENCY " + s + " " + id + " " + std::to_string(l));
  };
  std::string name = argv[1];
  c.SessionAdd(name);
  c.SessionPortSet(name, static_cast<uint16_t>(std::atoi(argv[2])));
  c.SetEnabled(true);
  c.SessionEnable(name, true);
  if (argc > 3) c.SessionPeerConnect(name, argv[3], 0, "{" + std::string(argv[3]) + "}");
  Say("READY " + name);
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}
