// The directory, registration and one-shot resolution against a scripted back
// end: what is pushed to the owner and when, and what each operation is
// asked.

#include "FakeBackEnd.h"
#include "discovery/BJEnum.h"
#include "discovery/BJInstance.h"
#include "discovery/ResolvePeer.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>

using namespace orvanet;
using namespace std::chrono_literals;
using orvanet::test::tFakeBackEnd;

namespace {

const std::vector<uint8_t> kV4a = {10, 77, 0, 2}, kV4b = {10, 77, 0, 3}, kV4c = {10, 77, 0, 4};
const std::vector<uint8_t> kV6 = {0xFE, 0x80, 0,    0,    0,    0,    0,    0,
                                  0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};

// What the directory told its owner, in order.
class tRecorder {
public:
  tBJEnum::tAddCallback Add() {
    return [this](tBJEnum&, uint32_t iface, uint16_t port, const std::vector<std::string>& addrs,
                  const std::string& host, const std::string& name) {
      std::string text = "add " + name + "@" + std::to_string(iface) + " " + host + ":" +
                         std::to_string(port) + " [";
      for (size_t i = 0; i < addrs.size(); ++i) text += (i ? "," : "") + addrs[i];
      Record(text + "]");
    };
  }
  tBJEnum::tRemoveCallback Remove() {
    return [this](tBJEnum&, uint32_t iface, const std::string& name) {
      Record("remove " + name + "@" + std::to_string(iface));
    };
  }
  // Waits until n events are there; returns all of them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(fLock);
    fChanged.wait_for(lock, 10s, [&] { return fEvents.size() >= n; });
    return fEvents;
  }

private:
  void Record(const std::string& text) {
    std::lock_guard<std::mutex> lock(fLock);
    fEvents.push_back(text);
    fChanged.notify_all();
  }
  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<std::string> fEvents;
};

// Waits (bounded) until the directory reports a change, then takes a look.
bool WaitChanged(tBJEnum& dir) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!dir.Changed())
    if (std::chrono::steady_clock::now() > end)
      return false;
    else
      std::this_thread::sleep_for(5ms);
  return true;
}

class Directory : public ::testing::Test {
protected:
  // A directory that has started its browse (in `browse`).
  std::unique_ptr<tBJEnum> Start(bjAddressType type, const std::string& domain = "") {
    auto dir = std::make_unique<tBJEnum>(0, seen.Remove(), seen.Add(), type, "_apple-midi._udp",
                                         domain, fake.BackEnd());
    browse = fake.WaitFor("browse", "_apple-midi._udp");
    return dir;
  }
  tFakeBackEnd fake;
  tRecorder seen;
  tFakeBackEnd::tRef* browse = nullptr;
};

} // namespace

TEST_F(Directory, PushesAServiceOncePerNewAddressOfTheWantedFamily) {
  auto dir = Start(bjIPV4);
  ASSERT_TRUE(browse);
  fake.ReplyBrowse(browse, true, "Studio", 3);
  auto* resolve = fake.WaitFor("resolve", "Studio");
  ASSERT_TRUE(resolve);
  fake.ReplyResolve(resolve, "hostb.local.", 5004, std::string("\x05k=v1\0\x03x=y", 10));
  EXPECT_TRUE(fake.WaitReleased(resolve));
  auto* v4 = fake.WaitFor("query", "hostb.local", kDNSServiceType_A);
  ASSERT_TRUE(v4);

  // IPv6 alone is not enough for an IPv4 directory.
  fake.ReplyAddress(v4, kV6, true, kDNSServiceType_AAAA);
  ASSERT_TRUE(WaitChanged(*dir));
  ASSERT_EQ(dir->LockEntries(), 1);
  EXPECT_EQ(dir->GetEntry(0).Name, "");
  dir->UnlockEntries();
  EXPECT_FALSE(dir->Changed());

  fake.ReplyAddress(v4, kV4a);
  fake.ReplyAddress(v4, kV4b);
  fake.ReplyAddress(v4, kV4b, false); // withdrawn: not an address to add
  fake.ReplyAddress(v4, kV4b);        // known already
  fake.ReplyAddress(v4, kV4c);
  auto events = seen.WaitFor(3);
  std::vector<std::string> expected = {
      "add Studio@3 hostb.local:5004 [FE80:0:0:0:211:22FF:FE33:4455,10.77.0.2]",
      "add Studio@3 hostb.local:5004 [FE80:0:0:0:211:22FF:FE33:4455,10.77.0.2,10.77.0.3]",
      "add Studio@3 hostb.local:5004 [FE80:0:0:0:211:22FF:FE33:4455,10.77.0.2,10.77.0.3,10.77.0.4]",
  };
  EXPECT_EQ(events, expected);

  ASSERT_EQ(dir->LockEntries(), 1);
  tBJEntry entry = dir->GetEntry(0);
  EXPECT_EQ(dir->GetEntry(1).Name, "");
  dir->UnlockEntries();
  EXPECT_EQ(entry.Name, "Studio");
  EXPECT_EQ(entry.Host, "hostb.local");
  EXPECT_EQ(entry.Port, 5004);
  EXPECT_EQ(entry.InterfaceIndex, 3u);
  EXPECT_EQ(entry.Text, "\x05k=v1"); // TXT data as text ends at the first zero byte
  EXPECT_EQ(entry.Addresses.size(), 4u);

  fake.ReplyBrowse(browse, false, "Studio", 3);
  events = seen.WaitFor(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3], "remove Studio@3");
  EXPECT_TRUE(fake.WaitReleased(v4));
  EXPECT_EQ(fake.Opened("query"), 1);
  EXPECT_EQ(dir->LockEntries(), 0);
  dir->UnlockEntries();
}

TEST_F(Directory, KeepsOneEntryPerNameAndInterface) {
  auto dir = Start(bjIPBoth, "local");
  ASSERT_TRUE(browse);
  fake.ReplyBrowse(browse, true, "Studio", 1);
  fake.ReplyBrowse(browse, true, "Studio", 1);
  fake.ReplyBrowse(browse, true, "Studio", 2);
  fake.ReplyBrowse(browse, false, "Unknown", 1);
  fake.ReplyBrowse(browse, true, "Zeta", 1);
  ASSERT_TRUE(fake.WaitFor("resolve", "Zeta")); // so every reply before it is handled
  EXPECT_EQ(dir->LockEntries(), 3);
  dir->UnlockEntries();

  // Removal names the service type too.
  fake.ReplyBrowse(browse, false, "Studio", 2, "_other._udp.");
  fake.ReplyBrowse(browse, false, "Studio", 1);
  EXPECT_EQ(seen.WaitFor(1), std::vector<std::string>{"remove Studio@1"});
  EXPECT_EQ(dir->LockEntries(), 2);
  dir->UnlockEntries();
}

TEST_F(Directory, IPv6DirectoryAsksOnlyForAAAAAndPostsToALoop) {
  TMessageLoop loop;
  int posted = 0;
  tBJEnum dir(
      0, loop, [&] { ++posted; }, bjIPV6, "_apple-midi._udp", "", fake.BackEnd());
  auto* browse = fake.WaitFor("browse", "_apple-midi._udp");
  ASSERT_TRUE(browse);
  fake.ReplyBrowse(browse, true, "Studio");
  ASSERT_TRUE(fake.AnswerResolve("Studio", "hostb.local", 5004));
  auto* v6 = fake.WaitFor("query", "hostb.local", kDNSServiceType_AAAA);
  ASSERT_TRUE(v6);
  fake.ReplyAddress(v6, kV6);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (posted == 0 && std::chrono::steady_clock::now() < end) loop.RunFor(50ms);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(fake.Opened("query"), 1);
}

TEST_F(Directory, StopsWhenTheBackEndGoesAway) {
  auto dir = Start(bjIPV4);
  ASSERT_TRUE(browse);
  EXPECT_TRUE(dir->Running());
  fake.Break(browse);
  EXPECT_TRUE(fake.WaitReleased(browse));
  auto end = std::chrono::steady_clock::now() + 10s;
  while (dir->Running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(dir->Running());
}

TEST_F(Directory, StopsWhenTheBrowseCannotStart) {
  fake.FailOperation("browse", kDNSServiceErr_ServiceNotRunning);
  tBJEnum dir(0, nullptr, nullptr, bjIPV4, "_apple-midi._udp", "", fake.BackEnd());
  auto end = std::chrono::steady_clock::now() + 10s;
  while (dir.Running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(dir.Running());
  tBJEnum none(0, nullptr, nullptr, bjIPV4, "_apple-midi._udp", "", nullptr);
  end = std::chrono::steady_clock::now() + 10s;
  while (none.Running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(none.Running());
}

TEST(Registration, ActivateReportsTheOutcome) {
  struct {
    DNSServiceErrorType startError; // the register call itself fails
    bool reply;                     // the back end answers at all
    DNSServiceErrorType replyError;
    const char* replyName;
    DNSServiceErrorType result;
    const char* name;
  } cases[] = {
      {0, true, 0, "Studio (1)", 0, "Studio (1)"},
      {0, true, kDNSServiceErr_NameConflict, "", kDNSServiceErr_NameConflict, "Studio"},
      {kDNSServiceErr_BadParam, false, 0, "", kDNSServiceErr_BadParam, "Studio"},
      {0, false, 0, "", kDNSServiceErr_Unknown, "Studio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    tFakeBackEnd fake;
    fake.FailOperation("register", c.startError);
    tBJInstance instance("Studio", 5004, "local", "_apple-midi._udp", 0, fake.BackEnd());
    auto result = std::async(std::launch::async, [&] { return instance.Activate(300ms); });
    tFakeBackEnd::tRef* ref = nullptr;
    if (!c.startError) {
      ref = fake.WaitFor("register", "Studio");
      ASSERT_TRUE(ref);
      EXPECT_EQ(ntohs(ref->port), 5004);
      if (c.reply) fake.ReplyRegister(ref, c.replyError, c.replyName);
    }
    EXPECT_EQ(result.get(), c.result);
    EXPECT_EQ(instance.Name(), c.name);
    if (ref) {
      EXPECT_EQ(ref->released, !c.reply); // a silent back end's registration is withdrawn
      instance.Destroy();
      EXPECT_TRUE(fake.WaitReleased(ref));
    }
  }
}

// A session's registration must not hold the thread that enables it: Start
// returns before the back end has answered, and the outcome comes later.
TEST(Registration, StartReportsTheOutcomeWithoutWaiting) {
  tFakeBackEnd fake;
  tBJInstance instance("Studio", 5004, "local", "_apple-midi._udp", 0, fake.BackEnd());
  std::promise<DNSServiceErrorType> outcome;
  instance.Start([&](DNSServiceErrorType result) { outcome.set_value(result); });
  tFakeBackEnd::tRef* ref = fake.WaitFor("register", "Studio");
  ASSERT_TRUE(ref);
  fake.ReplyRegister(ref, kDNSServiceErr_NameConflict, "");
  EXPECT_EQ(outcome.get_future().get(), kDNSServiceErr_NameConflict);
  instance.Destroy();
  EXPECT_TRUE(fake.WaitReleased(ref));
}

TEST(ResolvePeer, GivesHostPortAndTheFirstAddress) {
  tFakeBackEnd fake;
  tHostRecord record;
  record.Addresses = {"stale"};
  auto found = std::async(std::launch::async, [&] {
    return ResolvePeer(0, "Studio", "_apple-midi._udp", bjIPV4, 10000, record, "", nullptr,
                       fake.BackEnd());
  });
  ASSERT_TRUE(fake.AnswerResolve("Studio", "hostb.local.", 5008));
  auto* v4 = fake.WaitFor("query", "hostb.local", kDNSServiceType_A);
  ASSERT_TRUE(v4);
  fake.ReplyAddress(v4, kV4a);
  fake.ReplyAddress(v4, kV4b);
  EXPECT_TRUE(found.get());
  EXPECT_EQ(record.Host, "hostb.local");
  EXPECT_EQ(record.Port, 5008);
  EXPECT_EQ(record.Addresses, std::vector<std::string>{"10.77.0.2"});
  EXPECT_EQ(fake.Opened("query"), 1);
  EXPECT_TRUE(fake.WaitReleased(v4));
}

TEST(ResolvePeer, GivesUpAfterTheTimeout) {
  tFakeBackEnd fake;
  tHostRecord record;
  EXPECT_FALSE(ResolvePeer(0, "Studio", "_apple-midi._udp", bjIPBoth, 100, record, "", nullptr,
                           fake.BackEnd()));
  EXPECT_EQ(record.Host, "");
  EXPECT_FALSE(
      ResolvePeer(0, "Studio", "_apple-midi._udp", bjIPBoth, 100, record, "", nullptr, nullptr));
}

TEST(HostRecord, AddressTexts) {
  struct {
    uint16_t type;
    std::vector<uint8_t> data;
    const char* text;
  } cases[] = {
      {kDNSServiceType_A, {192, 168, 0, 1}, "192.168.0.1"},
      {kDNSServiceType_A, {192, 168, 0}, ""},
      {kDNSServiceType_AAAA, kV6, "FE80:0:0:0:211:22FF:FE33:4455"},
      {kDNSServiceType_AAAA, {0xFE, 0x80}, ""},
      {kDNSServiceType_PTR, {10, 0, 0, 1}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddressText(c.type, c.data.data(), static_cast<uint16_t>(c.data.size())), c.text);
  const unsigned char unterminated[] = {'a', 'b', 'c'};
  EXPECT_EQ(TxtText(unterminated, 2), "ab");
}
