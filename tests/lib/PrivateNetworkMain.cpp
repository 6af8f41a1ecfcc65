// The main of the unit tests. They run in a network namespace of their own
// with only loopback up, and with the system bus (where a DNS-SD daemon
// listens) out of reach, so that a test which reaches for the machine's
// network or announces a service fails here instead of being seen by the
// neighbours.
#include "PrivateNetwork.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvanet-unit-tests", 1);
  if (!orvanet::EnterPrivateNetwork())
    std::fprintf(stderr, "note: no private network namespace (needs root); the tests run in the "
                         "machine's own\n");
  return RUN_ALL_TESTS();
}
