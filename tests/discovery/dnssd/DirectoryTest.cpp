// The directory, registration and one-shot resolution against a scripted back
// end: what is pushed to the owner and when, and what each operation is
// asked.

#include "FakeBackEnd.h"
#include "discovery/BJEnum.h"
#include "discovery/BJInstance.h"
#include "discovery/ResolvePeer.h"

#include <arpa/inet.h>
#include <filesystem>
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

int ThreadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    n += !e.path().empty();
  return n;
}

class Directory : public ::testing::Test {
protected:
  // A directory that has started its browse (in `browse`).
  // Addresses of 10.77.0.0/24 and IPv6 count as on the local link.
  std::unique_ptr<tBJEnum> Start(bjAddressType type, const std::string& domain = "",
                                 size_t limit = BJENUM_LIMIT) {
    auto dir = std::make_unique<tBJEnum>(
        0, seen.Remove(), seen.Add(), type, "_apple-midi._udp", domain, fake.BackEnd(), limit,
        [](const std::string& a) { return a.rfind("10.77.0.", 0) == 0 || a.find(':') != a.npos; });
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

  // IPv6 alone is not enough for an IPv4 directory: the first push comes with
  // the first IPv4 address. The addresses of one host come together.
  fake.ReplyAddress(v4, kV6, true, kDNSServiceType_AAAA);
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
  // Once resolved, the service holds no reference.
  EXPECT_TRUE(fake.WaitReleased(v4));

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

// Announcing many services costs no thread and only a few references at a
// time: the directory's one thread resolves them, oldest first.
TEST_F(Directory, ResolvesManyServicesOnItsOneThreadAFewAtATime) {
  const int threads = ThreadCount();
  auto dir = Start(bjIPV4);
  ASSERT_TRUE(browse);
  const int count = 24;
  for (int i = 0; i < count; ++i) fake.ReplyBrowse(browse, true, "S" + std::to_string(i));
  for (int i = 0; i < count; ++i) {
    const std::string name = "S" + std::to_string(i), host = "h" + std::to_string(i) + ".local";
    ASSERT_TRUE(fake.AnswerResolve(name, host, 5004)) << name;
    auto* v4 = fake.WaitFor("query", host, kDNSServiceType_A);
    ASSERT_TRUE(v4) << name;
    fake.ReplyAddress(v4, {10, 77, 0, static_cast<uint8_t>(10 + i)});
    EXPECT_EQ(ThreadCount(), threads + 1);
  }
  EXPECT_EQ(seen.WaitFor(count).size(), size_t(count));
  // The browse and at most BJENUM_RESOLVING services with a reference each
  // (the resolve, or the address query).
  EXPECT_LE(fake.MostOpen(), 1 + int(BJENUM_RESOLVING));
  EXPECT_EQ(fake.Opened("resolve"), count);
  ASSERT_EQ(dir->LockEntries(), count);
  for (int i = 0; i < count; ++i) EXPECT_EQ(dir->GetEntry(i).Name, "S" + std::to_string(i));
  dir->UnlockEntries();
}

// The entry heard of least recently makes room, one without an address first;
// the owner hears of it as of a service that left.
TEST_F(Directory, KeepsAtMostItsLimitOfEntries) {
  auto dir = Start(bjIPV4, "", 3);
  ASSERT_TRUE(browse);
  for (const char* name : {"A", "B"}) {
    fake.ReplyBrowse(browse, true, name);
    ASSERT_TRUE(fake.AnswerResolve(name, std::string(name) + ".local", 5004));
    auto* v4 = fake.WaitFor("query", std::string(name) + ".local", kDNSServiceType_A);
    ASSERT_TRUE(v4);
    fake.ReplyAddress(v4, name[0] == 'A' ? kV4a : kV4b);
  }
  ASSERT_EQ(seen.WaitFor(2).size(), 2u);
  fake.ReplyBrowse(browse, true, "C"); // never answers
  ASSERT_TRUE(fake.WaitFor("resolve", "C"));
  fake.ReplyBrowse(browse, true, "D");
  EXPECT_EQ(seen.WaitFor(3).back(), "remove C@0");
  fake.ReplyBrowse(browse, true, "A"); // A announced again: B is the least recent now
  fake.ReplyBrowse(browse, true, "E");
  EXPECT_EQ(seen.WaitFor(4).back(), "remove D@0");
  ASSERT_TRUE(fake.AnswerResolve("E", "E.local", 5004));
  auto* v4 = fake.WaitFor("query", "E.local", kDNSServiceType_A);
  ASSERT_TRUE(v4);
  fake.ReplyAddress(v4, kV4c);
  ASSERT_EQ(seen.WaitFor(5).size(), 5u);
  fake.ReplyBrowse(browse, true, "F");
  EXPECT_EQ(seen.WaitFor(6).back(), "remove B@0");
  ASSERT_EQ(dir->LockEntries(), 3);
  EXPECT_EQ(dir->GetEntry(0).Name, "A");
  dir->UnlockEntries();
}

// An address off the local link (RFC 6762, section 11) is never taken: a
// service with no other address never reaches the owner.
TEST_F(Directory, TakesOnlyAddressesOnTheLocalLink) {
  auto dir = Start(bjIPV4);
  ASSERT_TRUE(browse);
  fake.ReplyBrowse(browse, true, "Far");
  ASSERT_TRUE(fake.AnswerResolve("Far", "far.local", 5004));
  auto* v4 = fake.WaitFor("query", "far.local", kDNSServiceType_A);
  ASSERT_TRUE(v4);
  fake.ReplyAddress(v4, {192, 0, 2, 7});
  fake.ReplyAddress(v4, kV4a);
  EXPECT_EQ(seen.WaitFor(1), std::vector<std::string>{"add Far@0 far.local:5004 [10.77.0.2]"});

  fake.ReplyBrowse(browse, true, "Faraway");
  ASSERT_TRUE(fake.AnswerResolve("Faraway", "faraway.local", 5004));
  v4 = fake.WaitFor("query", "faraway.local", kDNSServiceType_A);
  ASSERT_TRUE(v4);
  fake.ReplyAddress(v4, {192, 0, 2, 8});
  EXPECT_TRUE(fake.WaitReleased(v4)); // given up after its time
  ASSERT_EQ(dir->LockEntries(), 2);
  EXPECT_EQ(dir->GetEntry(1).Name, "");
  dir->UnlockEntries();
  EXPECT_EQ(seen.WaitFor(1).size(), 1u);
}

// A name from the network reaches the owner cut to 63 bytes and without
// control characters, and leaves by that name too; the back end is asked
// for the name as it gave it.
TEST_F(Directory, NamesReachTheOwnerCleanedButAreResolvedAsGiven) {
  auto dir = Start(bjIPV4);
  ASSERT_TRUE(browse);
  const std::string raw = "Bad\x07Name" + std::string(70, 'x');
  fake.ReplyBrowse(browse, true, raw);
  ASSERT_TRUE(fake.AnswerResolve(raw, "bad.local", 5004));
  auto* v4 = fake.WaitFor("query", "bad.local", kDNSServiceType_A);
  ASSERT_TRUE(v4);
  fake.ReplyAddress(v4, kV4a);
  const std::string clean = "Bad Name" + std::string(55, 'x');
  EXPECT_EQ(seen.WaitFor(1),
            std::vector<std::string>{"add " + clean + "@0 bad.local:5004 [10.77.0.2]"});
  ASSERT_EQ(dir->LockEntries(), 1);
  EXPECT_EQ(dir->GetEntry(0).Name, clean);
  dir->UnlockEntries();
  fake.ReplyBrowse(browse, false, raw);
  EXPECT_EQ(seen.WaitFor(2).back(), "remove " + clean + "@0");
}

TEST_F(Directory, IPv6DirectoryAsksOnlyForAAAAAndPostsToALoop) {
  TMessageLoop loop;
  int posted = 0;
  // Its address counts as on the local link whatever the machine's interfaces.
  tBJEnum dir(
      0, nullptr, nullptr, &loop, [&] { ++posted; }, bjIPV6, "_apple-midi._udp", "", fake.BackEnd(),
      BJENUM_LIMIT, [](const std::string& a) { return a.find(':') != a.npos; });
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
      {0, true, kDNSServiceErr_ServiceNotRunning, "", kDNSServiceErr_ServiceNotRunning, "Studio"},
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

// A back end that reports a conflict, before the registration is done or at
// any time after, sees the registration again under the next name.
TEST(Registration, ConflictRegistersAgainUnderTheNextName) {
  tFakeBackEnd fake;
  tBJInstance instance("Studio", 5004, "local", "_apple-midi._udp", 0, fake.BackEnd());
  auto result = std::async(std::launch::async, [&] { return instance.Activate(10s); });
  auto* first = fake.WaitFor("register", "Studio");
  ASSERT_TRUE(first);
  fake.ReplyRegister(first, kDNSServiceErr_NameConflict, "");
  EXPECT_TRUE(fake.WaitReleased(first));
  auto* second = fake.WaitFor("register", "Studio (2)");
  ASSERT_TRUE(second);
  fake.ReplyRegister(second, 0, "Studio (2)");
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(instance.Name(), "Studio (2)");

  fake.ReplyRegister(second, kDNSServiceErr_NameConflict, "");
  auto* third = fake.WaitFor("register", "Studio (3)");
  ASSERT_TRUE(third);
  EXPECT_TRUE(second->released);
  fake.ReplyRegister(third, 0, "Studio (3)");
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (instance.Name() != "Studio (3)" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(instance.Name(), "Studio (3)");
  EXPECT_EQ(instance.Result(), 0);
  instance.Destroy();
  EXPECT_TRUE(fake.WaitReleased(third));
}

// A session's registration must not hold the thread that enables it: Start
// returns before the back end has answered, and the outcome comes later.
TEST(Registration, StartReportsTheOutcomeWithoutWaiting) {
  tFakeBackEnd fake;
  tBJInstance instance("Studio", 5004, "local", "_apple-midi._udp", 0, fake.BackEnd());
  std::promise<DNSServiceErrorType> outcome;
  auto reported = outcome.get_future();
  instance.Start([&](DNSServiceErrorType result) { outcome.set_value(result); });
  tFakeBackEnd::tRef* ref = fake.WaitFor("register", "Studio");
  ASSERT_TRUE(ref);
  // A conflict is no outcome yet: the next name is tried first.
  fake.ReplyRegister(ref, kDNSServiceErr_NameConflict, "");
  tFakeBackEnd::tRef* next = fake.WaitFor("register", "Studio (2)");
  ASSERT_TRUE(next);
  EXPECT_EQ(reported.wait_for(0s), std::future_status::timeout);
  fake.ReplyRegister(next, 0, "Studio (2)");
  EXPECT_EQ(reported.get(), 0);
  instance.Destroy();
  EXPECT_TRUE(fake.WaitReleased(next));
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
