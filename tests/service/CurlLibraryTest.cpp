#include "service/CurlLibrary.h"

#include <gtest/gtest.h>

using namespace orvanet;

// libcurl is opened at run time: a library that is missing or is not libcurl
// leaves the resolver without web requests and says why, instead of failing.
TEST(CurlLibrary, OpensLibcurlAndTellsWhyAnotherLibraryWillNotDo) {
  const TCurlLibrary curl;
  EXPECT_TRUE(curl.Loaded()) << curl.Error();
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"liborvanet-no-such-library.so.0", "liborvanet-no-such-library.so.0"},
      {"libc.so.6", "curl_global_init is missing"},
  };
  for (const auto& c : cases) {
    const TCurlLibrary other(c.name);
    EXPECT_FALSE(other.Loaded()) << c.name;
    EXPECT_NE(other.Error().find(c.reason), std::string::npos) << other.Error();
  }
}
