// orvanet-dnssd: registers, browses and resolves DNS-SD services through the
// binding, with either back end, in the manner of the classic dns-sd tool.
//
//   orvanet-dnssd [--library|--builtin] [-4|-6|--both] -R name type domain port
//   orvanet-dnssd [--library|--builtin] [-4|-6|--both] -B type [domain]
//   orvanet-dnssd [--library|--builtin] [-4|-6|--both] -L name type [domain]
//   orvanet-dnssd [--library|--builtin] -V
//   orvanet-dnssd --help
//
// -R and -B run until interrupted (SIGINT or SIGTERM); -R withdraws its
// registration then. Exit codes: 0 done, 1 failed, 2 bad command line.

#include "discovery/BJEnum.h"
#include "discovery/BJInstance.h"
#include "discovery/DnsSd.h"
#include "discovery/ResolvePeer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace orvanet;

namespace {

// The exit code for a bad command line, as against 1 for a failed operation.
constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "usage: orvanet-dnssd [--library|--builtin] [-4|-6|--both] -R name type domain port\n"
    "       orvanet-dnssd [--library|--builtin] [-4|-6|--both] -B type [domain]\n"
    "       orvanet-dnssd [--library|--builtin] [-4|-6|--both] -L name type [domain]\n"
    "       orvanet-dnssd [--library|--builtin] -V\n"
    "       orvanet-dnssd --help\n";

// Prints the reason and the usage to stderr and returns the exit code, so main can return the call
// directly.
int Usage(const std::string& why) {
  std::fprintf(stderr, "orvanet-dnssd: %s\n%s", why.c_str(), kUsage);
  return kUsageError;
}

// Back-end callbacks (browse adds and removes) may print from other threads while main prints. The
// lock keeps each line whole.
std::mutex gPrint;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(gPrint);
  std::fputs((line + "\n").c_str(), stdout);
  // Flushed at once so that lines appear as events happen even when stdout is a pipe.
  std::fflush(stdout);
}

std::string Quoted(const std::string& name) {
  return "\"" + name + "\"";
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  // Separates items with single spaces, with none in front; an empty list gives "".
  for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

// Blocks SIGINT and SIGTERM in every thread and waits for one of them.
class tInterrupt {
public:
  tInterrupt() {
    sigemptyset(&fSet);
    sigaddset(&fSet, SIGINT);
    sigaddset(&fSet, SIGTERM);
    // Blocked here, a signal stays pending for sigwait instead of ending the process. Threads made
    // later inherit this mask.
    pthread_sigmask(SIG_BLOCK, &fSet, nullptr);
  }
  void Wait() {
    int signal = 0;
    // Returns after either signal; which one came is not used.
    sigwait(&fSet, &signal);
  }

private:
  sigset_t fSet;
};

// What is wrong with the arguments of a command; empty when nothing.
std::string CheckArguments(const std::string& command, const std::vector<std::string>& args) {
  if (command == "-R") {
    if (args.size() != 4) return "-R needs name, type, domain and port";
    char* end = nullptr;
    // "80x" is rejected by the *end check and "" by the empty check. Anything outside 1 to 65535
    // fails the range test.
    long port = std::strtol(args[3].c_str(), &end, 10);
    if (args[3].empty() || *end || port < 1 || port > 65535) return "bad port: " + args[3];
  } else if (command == "-B") {
    if (args.empty() || args.size() > 2) return "-B needs a type and optionally a domain";
  } else if (command == "-L") {
    if (args.size() < 2 || args.size() > 3) return "-L needs name and type and optionally a domain";
  } else if (!args.empty()) {
    // Only -V reaches this branch, and it takes no arguments.
    return command + " takes no arguments";
  }
  return {};
}

int Register(const std::vector<std::string>& args, tInterrupt& interrupt) {
  // CheckArguments has already validated the port, so the end pointer is not needed and the cast
  // cannot lose bits.
  auto port = static_cast<uint16_t>(std::strtol(args[3].c_str(), nullptr, 10));
  tBJInstance instance(args[0], port, args[2], args[1], 0);
  DNSServiceErrorType result = instance.Activate();
  if (result != kDNSServiceErr_NoError) {
    Print("Registration of " + Quoted(args[0]) + " failed: error " + std::to_string(result));
    return 1;
  }
  // Prints the name the instance reports, which the report may give differently from args[0].
  Print("Registered " + Quoted(instance.Name()) + " " + args[1] + " port " + args[3]);
  interrupt.Wait();
  instance.Destroy();
  Print("Withdrawn " + Quoted(instance.Name()));
  return 0;
}

int Browse(const std::vector<std::string>& args, bjAddressType family, tInterrupt& interrupt) {
  auto add = [](tBJEnum&, uint32_t iface, uint16_t port, const std::vector<std::string>& addrs,
                const std::string& host, const std::string& name) {
    Print("Add " + Quoted(name) + " if " + std::to_string(iface) + " " + host + ":" +
          std::to_string(port) + " " + Joined(addrs));
  };
  auto remove = [](tBJEnum&, uint32_t iface, const std::string& name) {
    Print("Remove " + Quoted(name) + " if " + std::to_string(iface));
  };
  // The directory browses for as long as it is in scope. The domain is optional and "" when not
  // given.
  tBJEnum directory(0, remove, add, family, args[0], args.size() > 1 ? args[1] : "");
  Print("Browsing " + args[0]);
  interrupt.Wait();
  // Running is checked only after the interrupt, so a browse that failed is reported when the tool
  // stops.
  if (!directory.Running()) {
    Print("Browsing failed");
    return 1;
  }
  return 0;
}

int Resolve(const std::vector<std::string>& args, bjAddressType family) {
  tHostRecord record;
  if (!ResolvePeer(0, args[0], args[1], family, 10000, record, args.size() > 2 ? args[2] : "")) {
    // Shows the host when one was found but without an address.
    Print("Could not resolve " + Quoted(args[0]) +
          (record.Host.empty() ? "" : " (host " + record.Host + ", no address)"));
    return 1;
  }
  Print(Quoted(args[0]) + " can be reached at " + record.Host + ":" + std::to_string(record.Port) +
        " " + Joined(record.Addresses));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // Defaults: prefer the library, IPv4. Options given later override earlier ones.
  int selection = DNSSD_SELECT_PREFER_LIBRARY;
  bjAddressType family = bjIPV4;
  std::string command;
  std::vector<std::string> args;
  // Help is given only when it is the sole argument; anywhere else it is an unknown option.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Once a command is seen, every later word is one of its arguments. Options must therefore
    // come before the command.
    if (!command.empty())
      args.push_back(a);
    else if (a == "--library")
      selection = DNSSD_SELECT_LIBRARY_ONLY;
    else if (a == "--builtin")
      selection = DNSSD_SELECT_BUILTIN_ONLY;
    else if (a == "-4")
      family = bjIPV4;
    else if (a == "-6")
      family = bjIPV6;
    else if (a == "--both")
      family = bjIPBoth;
    else if (a == "-R" || a == "-B" || a == "-L" || a == "-V")
      command = a;
    else
      return Usage("unknown option: " + a);
  }
  if (command.empty()) return Usage("no command");
  std::string wrong = CheckArguments(command, args);
  if (!wrong.empty()) return Usage(wrong);

  // Made before SelectBackEnd, whose back end may start threads.
  tInterrupt interrupt; // before any thread starts, so that all inherit the mask
  int backEnd = SelectBackEnd(selection);
  if (backEnd == DNSSD_NONE) {
    std::fprintf(stderr, "orvanet-dnssd: no DNS-SD back end: %s\n", LastLoadError().c_str());
    return 1;
  }
  auto current = CurrentDnsSd();
  // Goes to stderr, so stdout holds only the command's own output.
  std::fprintf(stderr, "orvanet-dnssd: %s, daemon version %s\n",
               backEnd == DNSSD_LIBRARY ? "library" : "built-in responder",
               FormatDaemonVersion(current->DaemonVersion()).c_str());
  int status;
  if (command == "-R")
    status = Register(args, interrupt);
  else if (command == "-B")
    status = Browse(args, family, interrupt);
  else if (command == "-L")
    status = Resolve(args, family);
  else {
    Print(FormatDaemonVersion(current->DaemonVersion()));
    status = 0;
  }
  // The reference to the current back end is let go before ReleaseBackEnd is called.
  current.reset();
  ReleaseBackEnd();
  return status;
}
