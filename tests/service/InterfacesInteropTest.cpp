// The adapter list against interfaces made for the test in a private network
// namespace: names, indexes, MAC, MTU and addresses as the system has them.
#include "PrivateNetwork.h"
#include "service/NetworkInterfaces.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <net/if.h>

using namespace orvanet;

TEST(NetworkInterfacesInterop, VethPairIsListedWithItsProperties) {
  if (!EnterPrivateNetwork()) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(std::system("ip link add ovtest0 mtu 1400 address 02:11:22:33:44:55 type veth peer "
                        "name ovtest1 && ip addr add 10.9.8.7/24 dev ovtest0 && "
                        "ip -6 addr add fd00::7/64 dev ovtest0 nodad && "
                        "ip link set ovtest0 up && ip link set ovtest1 up"),
            0);
  tNetworkInterfaceList list;
  ASSERT_TRUE(GetNetworkInterfaces(list));
  int pos = FindInterfaceByName(list, "ovtest0");
  ASSERT_GE(pos, 0);
  const tNetworkInterface& e = list[static_cast<size_t>(pos)];
  EXPECT_EQ(e.ifIndex, ::if_nametoindex("ovtest0"));
  EXPECT_EQ(FindInterfaceByIndex(list, e.ifIndex), pos);
  EXPECT_EQ(e.macAddress, "02-11-22-33-44-55");
  EXPECT_EQ(e.mtu, 1400u);
  EXPECT_EQ(e.ifType, 1u); // ARPHRD_ETHER
  EXPECT_EQ(e.adapterFriendly.rfind("ovtest0", 0), 0u) << e.adapterFriendly;
  bool v4 = false, v6 = false;
  for (const auto& a : e.addresses) {
    v4 = v4 || (a.address == "10.9.8.7" && a.addressVersion == kAddressVersionIPv4);
    v6 = v6 || (a.address == "fd00::7" && a.addressVersion == kAddressVersionIPv6);
  }
  EXPECT_TRUE(v4);
  EXPECT_TRUE(v6);
  EXPECT_GE(FindInterfaceByName(list, "ovtest1"), 0);
  // Once gone, it is gone from the next list: nothing is cached.
  ASSERT_EQ(std::system("ip link del ovtest0"), 0);
  ASSERT_TRUE(GetNetworkInterfaces(list));
  EXPECT_EQ(FindInterfaceByName(list, "ovtest0"), -1);
  EXPECT_EQ(FindInterfaceByName(list, "ovtest1"), -1);
}
