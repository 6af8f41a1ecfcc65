// A test host's use of the built-in responder: runs one DNS-SD operation and
// prints every reply as a line on standard output, until SIGTERM or SIGINT;
// then it releases the reference (sending goodbyes) and prints "gone".
//
//   mdns_peer register NAME TYPE PORT [HOST|-] [noautorename] [txt:STRING...]
//                                         (- : this host's name; each txt: a TXT string)
//   mdns_peer browse TYPE
//   mdns_peer resolve NAME TYPE
//   mdns_peer resolve-once NAME TYPE   (releases the reference inside its first reply)
//   mdns_peer query FULLNAME RRTYPE
#include "discovery/BuiltinDnsSd.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <string>
#include <vector>

using namespace orvanet;
using namespace orvanet::builtin;

namespace {

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void OnRegister(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                const char* regtype, const char* domain, void*) {
  if (error)
    Print("error " + std::to_string(error));
  else
    Print(std::string("registered ") + name + "|" + regtype + "|" + domain);
}

void OnBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType, const char* name,
              const char* regtype, const char* domain, void*) {
  Print(std::string(flags & kDNSServiceFlagsAdd ? "add " : "remove ") + name + "|" + regtype + "|" +
        domain);
}

bool released = false;
volatile sig_atomic_t stopping = 0;

void Stop(int) {
  stopping = 1;
}

void OnResolve(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType,
               const char* fullname, const char* host, uint16_t port, uint16_t,
               const unsigned char*, void* once) {
  Print(std::string("resolved ") + fullname + "|" + host + "|" + std::to_string(ntohs(port)));
  if (once && !released) {
    DNSServiceRefDeallocate(ref);
    released = true;
  }
}

void OnQuery(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char* fullname,
             uint16_t rrtype, uint16_t, uint16_t rdlen, const void* rdata, uint32_t, void*) {
  std::string line = std::string("record ") + fullname + "|" + std::to_string(rrtype) + "|";
  const auto* bytes = static_cast<const uint8_t*>(rdata);
  char hex[3];
  for (uint16_t i = 0; i < rdlen; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    line += hex;
  }
  Print(line);
}

int Usage() {
  std::fprintf(stderr, "usage: mdns_peer register NAME TYPE PORT [HOST|-] [noautorename] | browse "
                       "TYPE | resolve[-once] NAME TYPE | query FULLNAME RRTYPE\n");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  // TXT strings may come anywhere after the operation; the other arguments keep their places.
  std::vector<uint8_t> txt;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "txt:", 4) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    const size_t len = std::strlen(argv[i] + 4);
    txt.push_back(static_cast<uint8_t>(len));
    txt.insert(txt.end(), argv[i] + 4, argv[i] + 4 + len);
  }
  argc = kept;
  if (argc < 3) return Usage();
  const std::string op = argv[1];
  DNSServiceRef ref = nullptr;
  DNSServiceErrorType err;
  if (op == "register" && argc >= 5) {
    const DNSServiceFlags flags =
        argc > 6 && std::strcmp(argv[6], "noautorename") == 0 ? kDNSServiceFlagsNoAutoRename : 0;
    const char* host = argc > 5 && std::strcmp(argv[5], "-") != 0 ? argv[5] : nullptr;
    err = DNSServiceRegister(&ref, flags, 0, argv[2], argv[3], nullptr, host,
                             htons(static_cast<uint16_t>(std::atoi(argv[4]))),
                             static_cast<uint16_t>(txt.size()), txt.empty() ? nullptr : txt.data(),
                             OnRegister, nullptr);
  } else if (op == "browse") {
    err = DNSServiceBrowse(&ref, 0, 0, argv[2], nullptr, OnBrowse, nullptr);
  } else if ((op == "resolve" || op == "resolve-once") && argc >= 4) {
    static int once;
    err = DNSServiceResolve(&ref, 0, 0, argv[2], argv[3], nullptr, OnResolve,
                            op == "resolve-once" ? &once : nullptr);
  } else if (op == "query" && argc >= 4) {
    err = DNSServiceQueryRecord(&ref, 0, 0, argv[2], static_cast<uint16_t>(std::atoi(argv[3])), 1,
                                OnQuery, nullptr);
  } else {
    return Usage();
  }
  if (err) {
    Print("error " + std::to_string(err));
    return 1;
  }
  struct sigaction stop {};
  stop.sa_handler = Stop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  Print("started");
  pollfd fd{DNSServiceRefSockFD(ref), POLLIN, 0};
  while (!stopping) {
    // A signal between the check and poll is noticed at the latest 200 ms later.
    if (poll(&fd, 1, 200) > 0 && (fd.revents & POLLIN)) DNSServiceProcessResult(ref);
    if (released) {
      Print("released");
      return 0;
    }
  }
  DNSServiceRefDeallocate(ref);
  Print("gone");
  return 0;
}
