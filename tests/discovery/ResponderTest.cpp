// The built-in DNS-SD operations where no network is involved: argument
// checks, the daemon version and the name pieces.
#include "discovery/BuiltinDnsSd.h"
#include "discovery/mDNS.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvanet {
namespace {

using namespace builtin;

// A register callback that ignores everything. Calls that should be refused for another argument
// pass it, so a missing callback is never why they fail.
void NoRegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*,
                     const char*, void*) {}

// The binding table holds these as the API's operation types.
[[maybe_unused]] const tDNSServiceRefSockFD kSockFD = &DNSServiceRefSockFD;
// Each assignment compiles only if the builtin function's signature matches the pointer type of
// the same operation, so a signature that drifts breaks the build rather than a test.
[[maybe_unused]] const tDNSServiceProcessResult kProcess = &DNSServiceProcessResult;
[[maybe_unused]] const tDNSServiceRefDeallocate kDeallocate = &DNSServiceRefDeallocate;
[[maybe_unused]] const tDNSServiceRegister kRegister = &DNSServiceRegister;
[[maybe_unused]] const tDNSServiceBrowse kBrowse = &DNSServiceBrowse;
[[maybe_unused]] const tDNSServiceResolve kResolve = &DNSServiceResolve;
[[maybe_unused]] const tDNSServiceQueryRecord kQuery = &DNSServiceQueryRecord;
[[maybe_unused]] const tDNSServiceGetProperty kProperty = &DNSServiceGetProperty;

// Each register call breaks one argument of an otherwise valid call: an empty name, no type, no
// callback with NoAutoRename, and a name of 64 characters, one over the 63 a DNS label may hold.
TEST(BuiltinDnsSd, BadArgumentsAreRefusedBeforeAnythingStarts) {
  DNSServiceRef ref = nullptr;
  const std::string longName(64, 'x');
  EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, "", "_apple-midi._udp", nullptr, nullptr, 0, 0, nullptr,
                               NoRegisterReply, nullptr),
            kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, "Studio", nullptr, nullptr, nullptr, 0, 0, nullptr,
                               NoRegisterReply, nullptr),
            kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceRegister(&ref, kDNSServiceFlagsNoAutoRename, 0, "Studio", "_apple-midi._udp",
                               nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr),
            kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, longName.c_str(), "_apple-midi._udp", nullptr, nullptr,
                               0, 0, nullptr, NoRegisterReply, nullptr),
            kDNSServiceErr_BadParam);
  // TXT data: missing, a string running past the end, larger than one datagram should carry.
  const uint8_t overrun[] = {5, 'a', 'b'};
  const std::vector<uint8_t> huge(1400, 0);
  // The cases are a length of 4 with no data, a first string whose length byte says 5 but only 2
  // bytes follow, and 1400 zero bytes.
  for (const auto& [length, data] :
       {std::pair<uint16_t, const void*>{4, nullptr}, {3, overrun}, {1400, huge.data()}})
    EXPECT_EQ(DNSServiceRegister(&ref, 0, 0, "Studio", "_apple-midi._udp", nullptr, nullptr, 0,
                                 length, data, NoRegisterReply, nullptr),
              kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "", nullptr, nullptr, nullptr), kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceResolve(&ref, 0, 0, "Studio", "", nullptr, nullptr, nullptr),
            kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceQueryRecord(&ref, 0, 0, "", 1, 1, nullptr, nullptr), kDNSServiceErr_BadParam);
  // No refused call may have written a reference, so ref is still null after all of them.
  EXPECT_EQ(ref, nullptr);
  // A null reference is refused by ProcessResult, has no socket (-1), and deallocating it must
  // simply return.
  EXPECT_EQ(DNSServiceProcessResult(nullptr), kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceRefSockFD(nullptr), -1);
  DNSServiceRefDeallocate(nullptr);
}

TEST(BuiltinDnsSd, DaemonVersion) {
  uint32_t version = 0;
  uint32_t size = 4;
  EXPECT_EQ(DNSServiceGetProperty("DaemonVersion", &version, &size), kDNSServiceErr_NoError);
  EXPECT_EQ(version, 99999999u);
  EXPECT_EQ(size, 4u);
  uint16_t small = 0;
  // A 2-byte buffer cannot hold the 32-bit version and is refused. So are an unknown property
  // name, a null buffer and a null size.
  size = 2;
  EXPECT_EQ(DNSServiceGetProperty("DaemonVersion", &small, &size), kDNSServiceErr_BadParam);
  size = 4;
  EXPECT_EQ(DNSServiceGetProperty("Version", &version, &size), kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceGetProperty("DaemonVersion", nullptr, &size), kDNSServiceErr_BadParam);
  EXPECT_EQ(DNSServiceGetProperty("DaemonVersion", &version, nullptr), kDNSServiceErr_BadParam);
}

// A name splits into first label, last label without its final dot, and what lies between. For
// example, "host.local." gives "host", "" and "local". A lone label like "plain" is both first and
// last, and the empty string gives three empty pieces.
TEST(mDNSNames, Pieces) {
  struct Case {
    const char *name, *first, *middle, *last;
  };
  const Case cases[] = {
      {"Studio._apple-midi._udp.local.", "Studio", "_apple-midi._udp", "local"},
      {"Studio (1)._apple-midi._udp.local", "Studio (1)", "_apple-midi._udp", "local"},
      {"host.local.", "host", "", "local"},
      {"plain", "plain", "", "plain"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstLabel(c.name), c.first);
    EXPECT_EQ(MiddleLabels(c.name), c.middle);
    EXPECT_EQ(LastLabel(c.name), c.last);
  }
  // EnsureFinalDot adds the dot only when it is missing.
  EXPECT_EQ(EnsureFinalDot("local"), "local.");
  EXPECT_EQ(EnsureFinalDot("local."), "local.");
  EXPECT_EQ(StripFinalDot("local."), "local");
}

} // namespace
} // namespace orvanet
