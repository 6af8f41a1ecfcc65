// Loading the DNS-SD library and choosing between it and the built-in
// responder, against stand-in libraries built beside this test.

#include "discovery/DnsSd.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace orvanet;

namespace {

// Releases whatever back end is current before pointing the library path at another file, so that
// the next selection in a test starts with no back end chosen.
void UseLibraryFile(const char* path) {
  ReleaseBackEnd();
  setenv("ORVANET_DNSSD_LIBRARY", path, 1);
}

constexpr int kBuiltIn = DNSSD_BUILTIN;

} // namespace

// The expected texts read the value as major = value / 10000, minor = (value / 100) % 100 and a
// third part = value % 100 shown only when nonzero: 1234507 gives 123.45.7, while 3201500 gives
// 320.15 because its last two digits are zero.
TEST(DnsSdBinding, FormatsDaemonVersions) {
  struct {
    uint32_t value;
    const char* text;
  } cases[] = {
      {0, "0.0 (0)"},
      {3201500, "320.15 (3201500)"},
      {1234507, "123.45.7 (1234507)"},
      {99999999, "9999.99.99 (99999999)"},
      {878100, "87.81 (878100)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDaemonVersion(c.value), c.text) << c.value;
}

// A library without TXTRecordGetItemAtIndex, or whose daemon does not answer, is refused; one
// lacking only the property call still loads, with version 0. Each expected error is matched as a
// substring of LastLoadError.
TEST(DnsSdBinding, LoadsOnlyACompleteLibraryWhoseDaemonAnswers) {
  struct {
    const char* file;
    int backEnd;
    uint32_t version;
    const char* error;
  } cases[] = {
      {FAKE_DNSSD_FULL, DNSSD_LIBRARY, 3201500, ""},
      {FAKE_DNSSD_NO_GETPROPERTY, DNSSD_LIBRARY, 0, ""},
      {FAKE_DNSSD_NO_GETITEM, DNSSD_NONE, 0, "TXTRecordGetItemAtIndex missing"},
      {FAKE_DNSSD_NO_DAEMON, DNSSD_NONE, 0, "does not answer (error -65563)"},
      {FAKE_DNSSD_NO_DAEMON_NO_GETPROPERTY, DNSSD_NONE, 0, "does not answer (error -65563)"},
      {"/nonexistent/libdns_sd.so.1", DNSSD_NONE, 0, "/nonexistent/libdns_sd.so.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    UseLibraryFile(c.file);
    EXPECT_EQ(SelectBackEnd(DNSSD_SELECT_LIBRARY_ONLY), c.backEnd);
    EXPECT_EQ(CurrentBackEnd(), c.backEnd);
    auto current = CurrentDnsSd();
    EXPECT_EQ(current != nullptr, c.backEnd != DNSSD_NONE);
    if (current)
      EXPECT_EQ(current->DaemonVersion(), c.version);
    else
      EXPECT_NE(LastLoadError().find(c.error), std::string::npos) << LastLoadError();
  }
  // After the loads above, the test expects AVAHI_COMPAT_NOWARN to be set to "1" in the process
  // environment.
  const char* nowarn = std::getenv("AVAHI_COMPAT_NOWARN");
  ASSERT_NE(nowarn, nullptr);
  EXPECT_STREQ(nowarn, "1");
}

// With no loadable library, both 0 and prefer-library fall back to the built-in responder,
// library-only yields none, and after a failed library-only selection CurrentDnsSd is null.
TEST(DnsSdBinding, SelectionRulesWithoutALibrary) {
  UseLibraryFile("/nonexistent/libdns_sd.so.1");
  EXPECT_EQ(SelectBackEnd(DNSSD_SELECT_LIBRARY_ONLY), DNSSD_NONE);
  EXPECT_EQ(SelectBackEnd(0), kBuiltIn);
  EXPECT_EQ(SelectBackEnd(DNSSD_SELECT_PREFER_LIBRARY), kBuiltIn);
  EXPECT_EQ(SelectBackEnd(DNSSD_SELECT_LIBRARY_ONLY), DNSSD_NONE);
  EXPECT_EQ(CurrentDnsSd(), nullptr);
}

// The steps run in order and each one starts from the previous choice: while the built-in
// responder is current, both prefer choices keep it; once the library is chosen, the prefer
// choices and 0 keep the library; the out-of-range types 5 and -1 yield none.
TEST(DnsSdBinding, SelectionRulesWithALibrary) {
  UseLibraryFile(FAKE_DNSSD_FULL);
  struct {
    int type;
    int after;
  } steps[] = {
      {DNSSD_SELECT_PREFER_BUILTIN, kBuiltIn},
      {DNSSD_SELECT_PREFER_LIBRARY, kBuiltIn},
      {DNSSD_SELECT_LIBRARY_ONLY, DNSSD_LIBRARY},
      {DNSSD_SELECT_PREFER_BUILTIN, DNSSD_LIBRARY},
      {0, DNSSD_LIBRARY},
      {DNSSD_SELECT_BUILTIN_ONLY, kBuiltIn},
      {DNSSD_SELECT_BUILTIN_ONLY, kBuiltIn},
      {DNSSD_SELECT_LIBRARY_ONLY, DNSSD_LIBRARY},
      {5, DNSSD_NONE},
      {DNSSD_SELECT_PREFER_LIBRARY, DNSSD_LIBRARY},
      {-1, DNSSD_NONE},
  };
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(SelectBackEnd(s.type), s.after) << "step " << i << ", type " << s.type;
    EXPECT_EQ(CurrentBackEnd(), s.after) << "step " << i;
    ++i;
  }
}

// The handle taken from CurrentDnsSd keeps its table working after ReleaseBackEnd has cleared the
// current selection.
TEST(DnsSdBinding, ABackEndInUseOutlivesItsRelease) {
  UseLibraryFile(FAKE_DNSSD_FULL);
  ASSERT_EQ(SelectBackEnd(DNSSD_SELECT_LIBRARY_ONLY), DNSSD_LIBRARY);
  auto inUse = CurrentDnsSd();
  ReleaseBackEnd();
  EXPECT_EQ(CurrentBackEnd(), DNSSD_NONE);
  EXPECT_EQ(inUse->DaemonVersion(), 3201500u); // its table still works
}
