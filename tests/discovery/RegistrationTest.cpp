// A registration's records on an mDNS engine with a stepped clock: the name
// it ends up published under when other hosts claim its names, before and
// after it was published.
#include "discovery/MdnsdStruct.h"
#include "discovery/mDNSServices.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvanet {
namespace {

constexpr int64_t kStart = int64_t(1700000000) * 1000000; // microseconds
constexpr uint32_t kRival = 0x0A4D0009;                   // 10.77.0.9

// The instance name of a probe the engine built; empty for anything else.
std::string Probed(tmessage& built) {
  const int length = MessageLength(built);
  tReceiveBuffer buf{};
  std::memcpy(buf.data(), MessagePacket(built), static_cast<size_t>(length));
  auto m = std::make_unique<tmessage>();
  ParseDatagram(*m, buf, static_cast<size_t>(length));
  return !m->header.qr && m->nscount ? m->Text(m->ns[0].name) : "";
}

class MdnsRegistration : public ::testing::Test {
protected:
  int64_t fNow = kStart;
  tMdnsClock fClock = [this] {
    return timeval{static_cast<time_t>(fNow / 1000000), static_cast<suseconds_t>(fNow % 1000000)};
  };
  std::unique_ptr<tmdnsd_struct> d = std::make_unique<tmdnsd_struct>(1, 1000, fClock);
  tmDNSRegistration reg{"Studio", "_apple-midi._udp", "local", "host", 5004, {}, false};
  std::vector<std::string> registered;
  std::string probing; // the instance name of the latest probe

  void SetUp() override {
    reg.OnRegistered = [this](const std::string& name) { registered.push_back(name); };
    reg.Build(*d);
  }

  // Runs the engine for `us` microseconds of the stepped clock.
  void Run(int64_t us) {
    const int64_t end = fNow + us;
    while (fNow <= end) {
      tmessage m;
      uint32_t ip;
      uint16_t port;
      while (d->MdnsOut(m, ip, port) > 0) {
        if (std::string name = Probed(m); !name.empty()) probing = name;
        m.Clear();
      }
      const timeval t = d->MdnsSleep();
      fNow += std::max<int64_t>(int64_t(t.tv_sec) * 1000000 + t.tv_usec, 1000);
    }
  }
  // Another host answers for `name` with a record of its own; true when the
  // registration then takes a new name (dropping its records from the engine
  // and building them again, as its owner does).
  bool Claim(const std::string& name, uint16_t type) {
    tmessage m;
    m.header.qr = 1;
    m.header.aa = 1;
    AppendAnswer(m, name.c_str(), type, false, 120, 0x8001);
    if (type == QTYPE_A)
      AppendRdataAddress(m, kRival);
    else
      AppendRdataService(m, 0, 0, 5999, "rival.local.");
    const int length = MessageLength(m);
    tReceiveBuffer buf{};
    std::memcpy(buf.data(), MessagePacket(m), static_cast<size_t>(length));
    auto in = std::make_unique<tmessage>();
    ParseDatagram(*in, buf, static_cast<size_t>(length));
    d->MdnsIn(*in, 5353, kRival, true);
    switch (reg.AfterInput(fClock())) {
    case tmDNSRegistration::kRename:
      reg.Drop(*d);
      reg.Build(*d);
      return true;
    case tmDNSRegistration::kGiveUp:
      ADD_FAILURE() << "gave up";
      return false;
    default:
      return false;
    }
  }
};

const std::string kStudio = "Studio._apple-midi._udp.local.";

TEST_F(MdnsRegistration, ConflictAfterPublishingRenamesAndPublishesAgain) {
  Run(1000000);
  ASSERT_EQ(registered, std::vector<std::string>{kStudio});
  // A rival for the host name once published is not ours to settle by renaming.
  EXPECT_FALSE(Claim("host.local.", QTYPE_A));
  EXPECT_TRUE(Claim(kStudio, QTYPE_SRV));
  Run(1000000);
  EXPECT_EQ(registered, (std::vector<std::string>{kStudio, "Studio (1)._apple-midi._udp.local."}));
  // And again, as often as it happens.
  EXPECT_TRUE(Claim("Studio (1)._apple-midi._udp.local.", QTYPE_TXT));
  Run(1000000);
  ASSERT_EQ(registered.size(), 3u);
  EXPECT_EQ(registered[2], "Studio (2)._apple-midi._udp.local.");
}

// Every name claimed as soon as it is probed: never given up, but from the
// fifteenth conflict in a row each new name waits five seconds.
TEST_F(MdnsRegistration, ConflictSpamSlowsProbingButNeverEndsTheRegistration) {
  for (int i = 0; i < 30; ++i) {
    const int64_t before = fNow;
    probing.clear();
    while (probing.empty() && fNow < before + 10 * 1000000) Run(1000);
    ASSERT_FALSE(probing.empty()) << i;
    const int64_t waited = fNow - before;
    if (i < 15)
      EXPECT_LE(waited, 250000) << i;
    else
      EXPECT_GE(waited, 5000000) << i;
    ASSERT_TRUE(Claim(probing, QTYPE_SRV)) << i;
  }
  EXPECT_TRUE(registered.empty());
  Run(6 * 1000000); // the spam stops
  EXPECT_EQ(registered, std::vector<std::string>{"Studio (30)._apple-midi._udp.local."});
}

// Many registrations of one host on one engine, as the responder of a service
// with many sessions holds them.
class MdnsManyRegistrations : public ::testing::Test {
protected:
  int64_t fNow = kStart;
  tMdnsClock fClock = [this] {
    return timeval{static_cast<time_t>(fNow / 1000000), static_cast<suseconds_t>(fNow % 1000000)};
  };
  tmdnsd_struct d{1, 1000, fClock};
  std::vector<std::unique_ptr<tmDNSRegistration>> regs;
  std::vector<std::string> registered;

  void Add(int count) {
    for (int i = 0; i < count; ++i) {
      auto reg = std::make_unique<tmDNSRegistration>(
          "S" + std::to_string(regs.size()), "_apple-midi._udp", "local", "host",
          static_cast<uint16_t>(20000 + 2 * i), std::vector<uint8_t>{}, false);
      reg->OnRegistered = [this](const std::string& name) { registered.push_back(name); };
      reg->Build(d);
      regs.push_back(std::move(reg));
    }
  }
  // Sends what is due for `us` microseconds of the stepped clock; `each` sees
  // every message parsed back.
  template <class F> void Run(int64_t us, F each) {
    const int64_t end = fNow + us;
    while (fNow <= end) {
      for (;;) {
        tmessage m;
        uint32_t ip;
        uint16_t port;
        if (d.MdnsOut(m, ip, port) == 0) break;
        const int length = MessageLength(m);
        tReceiveBuffer buf{};
        std::memcpy(buf.data(), MessagePacket(m), static_cast<size_t>(length));
        auto in = std::make_unique<tmessage>();
        ParseDatagram(*in, buf, static_cast<size_t>(length));
        each(m, *in);
      }
      const timeval t = d.MdnsSleep();
      fNow += std::max<int64_t>(int64_t(t.tv_sec) * 1000000 + t.tv_usec, 1000);
    }
  }
  // Records in a parsed message with this owner name and type, and how many of them say goodbye.
  static std::pair<int, int> Count(const tmessage& m, const std::string& name, uint16_t type) {
    int n = 0, goodbyes = 0;
    for (int i = 0; i < m.ancount + m.nscount; ++i) {
      const tresource& r = i < m.ancount ? m.an[i] : m.ns[i - m.ancount];
      if (r._type != type || m.Text(r.name) != name) continue;
      ++n;
      goodbyes += r.ttl == 0;
    }
    return {n, goodbyes};
  }
};

// 300 registrations probe together, several to a packet, and are published
// and announced after the three rounds a single one takes; every message stays
// small enough for our own parser to read whole, and the host's address, which
// each registration publishes, goes once per message.
TEST_F(MdnsManyRegistrations, ProbeTogetherInMessagesAPeerReadsWhole) {
  Add(300);
  int messages = 0;
  std::set<std::string> announced;
  Run(1500000, [&](const tmessage& built, const tmessage& parsed) {
    ++messages;
    for (int i = 0; parsed.header.qr && i < parsed.ancount; ++i)
      if (parsed.an[i]._type == QTYPE_PTR)
        announced.insert(parsed.Text(parsed.an[i].known.ptr.name));
    EXPECT_LE(built.qdcount + built.ancount + built.nscount, MDNS_RECORDS_PER_MESSAGE);
    EXPECT_EQ(parsed.qdcount, built.qdcount);
    EXPECT_EQ(parsed.ancount, built.ancount);
    EXPECT_EQ(parsed.nscount, built.nscount);
    EXPECT_LE(Count(parsed, "host.local.", QTYPE_A).first, 1);
  });
  EXPECT_EQ(registered.size(), 300u);
  EXPECT_EQ(announced.size(), 300u + 1); // and the service type's entry
  // Probes and first announcements: a message per registration or two, not one per record.
  EXPECT_LT(messages, 2 * 300);
}

// One registration of two withdrawn: goodbyes for its own records, none for
// the host's address the other still publishes; that goes with the last one.
TEST_F(MdnsManyRegistrations, WithdrawingOneKeepsTheSharedHostAddress) {
  Add(2);
  Run(10000000, [](const tmessage&, const tmessage&) {});
  ASSERT_EQ(registered.size(), 2u);
  const std::string s0 = "S0._apple-midi._udp.local.";
  std::pair<int, int> srv{}, host{};
  auto count = [&](const tmessage&, const tmessage& m) {
    const auto a = Count(m, s0, QTYPE_SRV), b = Count(m, "host.local.", QTYPE_A);
    srv = {srv.first + a.first, srv.second + a.second};
    host = {host.first + b.first, host.second + b.second};
  };
  regs[0]->Withdraw(d);
  Run(1000000, count);
  EXPECT_EQ(srv, std::make_pair(1, 1));
  EXPECT_EQ(host.second, 0);
  regs[1]->Withdraw(d);
  Run(1000000, count);
  EXPECT_EQ(host, std::make_pair(1, 1));
}

TEST(MdnsRegistrationNames, LongNameGivesWayToTheNumberAtACharacterBoundary) {
  int64_t now = kStart;
  tMdnsClock clock = [&] { return timeval{static_cast<time_t>(now / 1000000), 0}; };
  // 61 bytes: 59 of 'x' and one two-byte character.
  const std::string name = std::string(59, 'x') + "\xC3\xA4";
  tmDNSRegistration reg(name, "_apple-midi._udp", "local", "host", 5004, {}, false);
  auto first = std::make_unique<tmdnsd_struct>(1, 1000, clock);
  reg.Build(*first);
  auto second = std::make_unique<tmdnsd_struct>(1, 1000, clock);
  reg.Build(*second);
  std::string probed;
  for (int i = 0; i < 3 && probed.empty(); ++i) {
    tmessage m;
    uint32_t ip;
    uint16_t port;
    second->MdnsOut(m, ip, port);
    probed = Probed(m);
  }
  EXPECT_EQ(probed, std::string(59, 'x') + " (1)._apple-midi._udp.local.");
}

} // namespace
} // namespace orvanet
