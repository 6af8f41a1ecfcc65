/*
 * Drives the mDNS engine through GoogleTest on a clock the tests set by hand. Each test publishes
 * records or starts queries, feeds wire-format messages written with Hex through MdnsIn, and
 * collects what MdnsOut would send by parsing each message back. Time moves only through fNow, so
 * a test can check exact schedules by reading MdnsSleep and advancing by that much. The fixture's
 * helpers share the engine d and the publish results in fResults. Tests that need several engines,
 * or a fresh one per case, build their own on the same kind of clock.
 */
#include "discovery/MdnsdStruct.h"

#include "HexBytes.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace orvanet {
namespace {

using test::Hex;

// The instance and service type every test publishes or asks for, in the dotted form the engine
// takes; INSTANCE and TYPE below spell the same names on the wire.
const std::string kInstance = "Studio._apple-midi._udp.local.";
const std::string kType = "_apple-midi._udp.local.";
const uint32_t kPeer = 0x0A000009; // 10.0.0.9

// One message the engine sent, parsed back.
struct tSent {
  // ip and port are where MdnsOut addresses the message, and count is what it returned; the raw
  // bytes, the buffer they were parsed from and the parsed message stay together, so tests can
  // read any of them after Drain.
  uint32_t ip = 0;
  uint16_t port = 0;
  int count = 0;
  std::vector<uint8_t> bytes;
  std::unique_ptr<tmessage> m = std::make_unique<tmessage>();
  tReceiveBuffer buf{};
};

class MdnsEngine : public ::testing::Test {
protected:
  int64_t fNow = int64_t(1700000000) * 1000000; // microseconds
  // d reads fNow through this lambda on every clock call, splitting microseconds into seconds and
  // remainder; fNow is declared first, so it holds its start value before d is built.
  tmdnsd_struct d{1, 1000, [this] {
                    timeval t{};
                    t.tv_sec = static_cast<time_t>(fNow / 1000000);
                    t.tv_usec = static_cast<suseconds_t>(fNow % 1000000);
                    return t;
                  }};
  std::vector<std::pair<int, std::string>> fResults; // publish results

  // At(750) puts fNow 750000 µs past the fixed start, while Advance moves on from wherever the
  // clock is now.
  void At(int64_t ms) { fNow = int64_t(1700000000) * 1000000 + ms * 1000; }
  void Advance(int64_t us) { fNow += us; }
  // The engine's requested wait before it next has something to send, in microseconds; Settle and
  // the schedule tests advance by exactly this.
  int64_t SleepUs() {
    const timeval t = d.MdnsSleep();
    return int64_t(t.tv_sec) * 1000000 + t.tv_usec;
  }

  // Everything the engine sends now.
  std::vector<std::unique_ptr<tSent>> Drain() {
    std::vector<std::unique_ptr<tSent>> out;
    // Caps one drain at 50 messages, so an engine that never runs dry cannot hang a test.
    for (int guard = 0; guard < 50; ++guard) {
      tmessage m;
      auto s = std::make_unique<tSent>();
      s->count = d.MdnsOut(m, s->ip, s->port);
      if (s->count == 0) break;
      const uint8_t* p = MessagePacket(m);
      s->bytes.assign(p, p + MessageLength(m));
      std::memcpy(s->buf.data(), s->bytes.data(), s->bytes.size());
      ParseDatagram(*s->m, s->buf, s->bytes.size());
      out.push_back(std::move(s));
    }
    return out;
  }

  // The defaults model a message from port 5353 of an on-link peer; tests pass another port or
  // onlink=false to reach the legacy and off-link paths.
  void Receive(const std::vector<uint8_t>& bytes, uint16_t port = 5353, uint32_t ip = kPeer,
               bool onlink = true) {
    tReceiveBuffer buf{};
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    auto m = std::make_unique<tmessage>();
    ParseDatagram(*m, buf, bytes.size());
    d.MdnsIn(*m, port, ip, onlink);
  }

  // Publishes a unique SRV with TTL 600 pointing at host.local.; each result lands in fResults,
  // where 1 has meant published and 0 a conflict in these tests.
  tmdnsdr_struct* UniqueSrv(uint16_t port) {
    auto* r =
        d.MdnsUnique(kInstance, QTYPE_SRV, 600, [this](int res, const std::string& name, uint16_t) {
          fResults.emplace_back(res, name);
        });
    d.MdnsSetSrv(r, 0, 0, port, "host.local.");
    return r;
  }
  // The shared PTR from kType to kInstance with TTL 120, which the known-answer tests look for.
  tmdnsdr_struct* SharedPtr() {
    auto* r = d.MdnsShared(kType, QTYPE_PTR, false, 120);
    d.MdnsSetHost(r, kInstance);
    return r;
  }
  // Lets every announcement go out, so the records answer on demand.
  void Settle() {
    // The first pass uses a sleep of 0, so whatever is due now goes out; the loop ends once the
    // engine asks to wait 10 s or more.
    for (int64_t sleep = 0; sleep < 10 * 1000000; sleep = SleepUs()) {
      Advance(sleep);
      Drain();
    }
  }
};

// Wire fixtures. 06 'Studio' 0B '_apple-midi' ... spells kInstance.
#define INSTANCE "06 'Studio' 0B '_apple-midi' 04 '_udp' 05 'local' 00"
// With INSTANCE right after the 12-byte header, C00C points back to it and C024 (offset 36 = 12 +
// 7 + 12 + 5) to its 'local' label, so 04 'host' C024 spells host.local.
#define TYPE "0B '_apple-midi' 04 '_udp' 05 'local' 00"

TEST_F(MdnsEngine, UniqueRecordProbesThreeTimesThenAnnouncesFourTimes) {
  At(0);
  UniqueSrv(5004);
  std::vector<int64_t> probes, announces;
  int64_t publishedAt = -1;
  for (int step = 0; step < 20; ++step) {
    const int64_t ms = (fNow - int64_t(1700000000) * 1000000) / 1000;
    for (auto& s : Drain()) {
      // Responses are announcements with the cache-flush class 0x8001; queries are probes that
      // carry the proposed SRV as authority.
      if (s->m->header.qr) {
        EXPECT_EQ(s->m->an[0]._class, 0x8001);
        announces.push_back(ms);
      } else {
        ASSERT_EQ(s->m->qdcount, 1);
        ASSERT_EQ(s->m->nscount, 1);
        EXPECT_EQ(s->m->ns[0].known.srv.port, 5004);
        probes.push_back(ms);
      }
    }
    if (publishedAt < 0 && !fResults.empty()) publishedAt = ms;
    const int64_t sleep = SleepUs();
    // A wait of over a minute means the schedule is done, so the loop stops instead of jumping
    // ahead.
    if (sleep > 60 * 1000000) break;
    Advance(sleep);
  }
  // Probes come 250 ms apart, publication follows 250 ms after the last one, and then
  // announcements come 2 s apart.
  EXPECT_EQ(probes, (std::vector<int64_t>{0, 250, 500}));
  EXPECT_EQ(publishedAt, 750);
  EXPECT_EQ(announces, (std::vector<int64_t>{750, 2750, 4750, 6750}));
  ASSERT_EQ(fResults.size(), 1u);
  EXPECT_EQ(fResults[0], std::make_pair(1, kInstance));
}

TEST_F(MdnsEngine, ConflictsWhileProbing) {
  struct Case {
    const char* what;
    std::string bytes;
    bool conflict;
  };
  // SRV rdata: priority 0, weight 0, port 0x138C = 5004 (0x1390 = 5008 below), target host.local.;
  // rdlen 0x0D = 13 = 2 + 2 + 2 + 5 + 2.
  const std::string srv5004 = "0021 0001 00000078 000D 0000 0000 138C 04 'host' C024";
  const std::string srv5008 = "0021 0001 00000078 000D 0000 0000 1390 04 'host' C024";
  // Responses carry flags 8400 and one answer; probes carry one question plus one authority
  // record, whose C00C points back at the question's name.
  const Case cases[] = {
      {"response with other data", "0000 8400 0000 0001 0000 0000" INSTANCE + srv5008, true},
      {"response with our data", "0000 8400 0000 0001 0000 0000" INSTANCE + srv5004, false},
      // Simultaneous probes are settled by tie-break (see SimultaneousProbes), not reported.
      {"probe with later data", "0000 0000 0001 0000 0001 0000" INSTANCE "0021 0001 C00C" + srv5008,
       false},
      {"our own probe looped back",
       "0000 0000 0001 0000 0001 0000" INSTANCE "0021 0001 C00C" + srv5004, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh engine for each case, so one case's message cannot affect the next; this clock keeps
    // whole seconds only.
    tmdnsd_struct engine(1, 1000, [this] { return timeval{fNow / 1000000, 0}; });
    int conflicts = 0;
    auto* r =
        engine.MdnsUnique(kInstance, QTYPE_SRV, 600,
                          [&](int res, const std::string&, uint16_t) { conflicts += res == 0; });
    engine.MdnsSetSrv(r, 0, 0, 5004, "host.local.");
    tmessage out;
    uint32_t ip;
    uint16_t port;
    // The message is fed in only after the first probe has left, so the engine is probing when it
    // arrives.
    ASSERT_GT(engine.MdnsOut(out, ip, port), 0); // first probe
    auto bytes = Hex(c.bytes);
    tReceiveBuffer buf{};
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    auto m = std::make_unique<tmessage>();
    ParseDatagram(*m, buf, bytes.size());
    engine.MdnsIn(*m, 5353, kPeer, true);
    EXPECT_EQ(conflicts, c.conflict ? 1 : 0);
  }
}

// Two engines probing the same name at the same time, each hearing the other.
// The one whose record set is lexicographically later keeps the name; the
// other waits a second and probes again: if the winner is still there, its
// announcement is the conflict, otherwise the name is free.
TEST_F(MdnsEngine, SimultaneousProbesAreSettledByTieBreak) {
  struct Case {
    const char* what;
    bool winnerStays;
    std::vector<int64_t> loserProbes; // ms
    std::vector<std::pair<int64_t, int>> loserResults;
  };
  const Case cases[] = {
      // The winner publishes at 750 ms; its announcement leaves with the next step.
      {"winner stays", true, {0}, {{760, 0}}},
      {"winner goes after its first probe", false, {0, 1000, 1250, 1500}, {{1750, 1}}},
  };
  auto clock = [this] {
    return timeval{static_cast<time_t>(fNow / 1000000), static_cast<suseconds_t>(fNow % 1000000)};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Engine 1 proposes the later port and wins, so engines[0] is the one that may lose; a reset
    // slot stands for a host that has gone.
    std::unique_ptr<tmdnsd_struct> engines[2];
    std::vector<std::pair<int64_t, int>> results[2];
    std::vector<int64_t> loserProbes;
    const uint16_t ports[2] = {5004, 5008}; // 5008 ranks later
    int64_t ms = 0;
    At(0);
    for (int i = 0; i < 2; ++i) {
      engines[i] = std::make_unique<tmdnsd_struct>(1, 1000, clock);
      // The callback reads ms through the captured reference, so each result is stamped with the
      // loop's current time.
      auto* r = engines[i]->MdnsUnique(
          kInstance, QTYPE_SRV, 600,
          [&results = results[i], &ms](int res, const std::string&, uint16_t) {
            results.emplace_back(ms, res);
          });
      engines[i]->MdnsSetSrv(r, 0, 0, ports[i], "host.local.");
    }
    // Engine 0 sends before engine 1 in each 10 ms step, so whatever engine 1 sends reaches engine
    // 0 within the same step.
    for (ms = 0; ms <= 3000; ms += 10) {
      At(ms);
      for (int i = 0; i < 2; ++i) {
        tmessage out;
        uint32_t ip;
        uint16_t port;
        // Each message is parsed back and handed to the other engine, standing in for the shared
        // link; only engine 0's queries count as probes.
        while (engines[i] && engines[i]->MdnsOut(out, ip, port) > 0) {
          if (i == 0 && !out.header.qr) loserProbes.push_back(ms);
          const uint8_t* p = MessagePacket(out);
          tReceiveBuffer buf{};
          std::memcpy(buf.data(), p, static_cast<size_t>(MessageLength(out)));
          auto m = std::make_unique<tmessage>();
          ParseDatagram(*m, buf, static_cast<size_t>(MessageLength(out)));
          if (engines[1 - i]) engines[1 - i]->MdnsIn(*m, 5353, kPeer, true);
        }
      }
      // Without the winner, the loser has lost the tie-break only once: it waits a second, probes
      // again and then finds the name free.
      if (!c.winnerStays && ms == 0) engines[1].reset();
      // The owner of a record in conflict drops it (and takes another name).
      if (!results[0].empty() && results[0].back().second == 0) engines[0].reset();
    }
    EXPECT_EQ(loserProbes, c.loserProbes);
    EXPECT_EQ(results[0], c.loserResults);
    if (c.winnerStays) {
      EXPECT_EQ(results[1], (std::vector<std::pair<int64_t, int>>{{750, 1}}));
    }
  }
}

TEST_F(MdnsEngine, AnnouncesAgainWhenAsked) {
  SharedPtr();
  UniqueSrv(5004);
  // The first announcements are over after Settle, so anything drained next comes from
  // MdnsAnnounceAgain.
  Settle();
  EXPECT_TRUE(Drain().empty());
  d.MdnsAnnounceAgain();
  int announcements = 0;
  for (int round = 0; round < 6; ++round, Advance(2000000))
    for (const auto& sent : Drain()) announcements += sent->m->header.qr && sent->count == 2;
  EXPECT_EQ(announcements, 4);
}

TEST_F(MdnsEngine, KnownAnswersSuppressReplies) {
  SharedPtr();
  Settle();
  // A PTR query with one known answer: C00C names the question, the TTL is 0x1194 = 4500, and
  // rdlen 9 = 1 + 6 + 2 covers 06 'Studio' C00C (8 for 'Other').
  const std::string question = "0000 0000 0001 0001 0000 0000" TYPE "000C 0001";
  // Our own PTR as known answer: nothing to say.
  Receive(Hex(question + "C00C 000C 0001 00001194 0009 06 'Studio' C00C"));
  Advance(1000);
  EXPECT_TRUE(Drain().empty());
  // Only another host's instance as known answer: we answer after a short pause.
  Receive(Hex(question + "C00C 000C 0001 00001194 0008 05 'Other' C00C"));
  EXPECT_GT(SleepUs(), 0);
  Advance(1000);
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  // A query from port 5353 without the unicast bit is answered to the group.
  EXPECT_EQ(sent[0]->ip, MDNS_GROUP);
  EXPECT_STREQ(sent[0]->m->Text(sent[0]->m->an[0].known.ptr.name), kInstance.c_str());
}

TEST_F(MdnsEngine, UnicastRepliesOnlyToLegacyOrQuQueriesOnLink) {
  UniqueSrv(5004);
  // The cases share d; each Drain empties what its own query caused before the next query arrives.
  Settle();
  struct Case {
    const char* what;
    uint16_t port, qclass;
    bool onlink;
    int unicast, multicast;
  };
  const Case cases[] = {
      {"multicast query", 5353, 0x0001, true, 0, 1},
      {"legacy port", 40000, 0x0001, true, 1, 1},
      {"unicast-response bit", 5353, 0x8001, true, 1, 1},
      {"off-link source", 40000, 0x8001, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char q[160];
    // %04X fills in the question class: 0x0001 is plain IN, and 0x8001 sets the unicast-response
    // bit.
    std::snprintf(q, sizeof q, "4242 0000 0001 0000 0000 0000" INSTANCE "0021 %04X", c.qclass);
    Receive(Hex(q), c.port, kPeer, c.onlink);
    int unicast = 0, multicast = 0;
    for (auto& s : Drain()) {
      // Group replies go to port 5353; any other reply must go back to the querier's address and
      // port, echoing ID 0x4242 and the question.
      if (s->ip == MDNS_GROUP) {
        ++multicast;
        EXPECT_EQ(s->port, 5353);
        continue;
      }
      ++unicast;
      EXPECT_EQ(s->ip, kPeer);
      EXPECT_EQ(s->port, c.port);
      EXPECT_EQ(s->m->id, 0x4242);
      ASSERT_EQ(s->m->qdcount, 1);
      ASSERT_EQ(s->m->ancount, 1);
      EXPECT_EQ(s->m->an[0]._class, 1); // no cache-flush bit in unicast replies
      EXPECT_EQ(s->m->an[0].known.srv.port, 5004);
    }
    EXPECT_EQ(unicast, c.unicast);
    EXPECT_EQ(multicast, c.multicast);
  }
}

TEST_F(MdnsEngine, ProbeOfAnotherHostForOurNameIsAnswered) {
  UniqueSrv(5004);
  Settle();
  // Hosts probe with a question of type ANY and their own records as authority.
  Receive(Hex("0000 0000 0001 0000 0001 0000" INSTANCE "00FF 0001"
              "C00C 0021 0001 00000078 000D 0000 0000 1390 04 'host' C024"));
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]->m->ancount, 1);
  EXPECT_EQ(sent[0]->m->an[0].known.srv.port, 5004);
  EXPECT_TRUE(fResults.size() == 1 && fResults[0].first == 1); // no conflict for us
}

// expiry holds whatever number a test checks: a.ttl, which the cache tests show as an absolute
// time in seconds, or the A record's address in the cache-flush test.
struct tAnswer {
  int add;
  uint32_t expiry;
  std::string target;
};

TEST_F(MdnsEngine, CacheLearnsRefreshesAndForgets) {
  At(0);
  std::vector<tAnswer> answers;
  d.MdnsQuery(kType, QTYPE_PTR, [&](const Tmdnsda_struct& a, int add) {
    answers.push_back({add, a.ttl, a.rdname});
    return 0;
  });
  const uint32_t t0 = 1700000000;
  const auto ptr120 =
      Hex("0000 8400 0000 0001 0000 0000" TYPE "000C 0001 00000078 0009 06 'Studio' C00C");
  Receive(ptr120);
  Advance(1000000);
  Receive(ptr120);
  Receive(Hex("0000 8400 0000 0001 0000 0000" TYPE "000C 0001 00000000 0009 06 'Studio' C00C"));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].add, 1);
  EXPECT_EQ(answers[0].expiry, t0 + 68); // half of 120 + 8: asked again in time
  EXPECT_EQ(answers[0].target, kInstance);
  EXPECT_EQ(answers[1].add, 1);
  // A second copy one second later refreshes the entry to a full 120 s from then: t0 + 1 + 120.
  EXPECT_EQ(answers[1].expiry, t0 + 1 + 120);
  EXPECT_EQ(answers[2].add, 0); // goodbye
}

// RFC 6762, section 11: what comes from off the local link is not learnt,
// answered, or taken as a conflict.
TEST_F(MdnsEngine, MessagesFromOffTheLinkAreIgnored) {
  UniqueSrv(5004);
  Settle();
  std::vector<tAnswer> answers;
  d.MdnsQuery(kType, QTYPE_PTR, [&](const Tmdnsda_struct& a, int add) {
    answers.push_back({add, a.ttl, a.rdname});
    return 0;
  });
  // Clears the question the new query sends.
  Drain();
  const auto ptr =
      Hex("0000 8400 0000 0001 0000 0000" TYPE "000C 0001 00000078 0009 06 'Studio' C00C");
  // A rival SRV for our instance with the cache-flush class and port 5008, which conflicts with
  // our 5004 once it is heard on-link.
  const auto rival = Hex("0000 8400 0000 0001 0000 0000" INSTANCE
                         "0021 8001 00000078 000D 0000 0000 1390 04 'host' C024");
  Receive(ptr, 5353, kPeer, false);
  Receive(rival, 5353, kPeer, false);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(fResults.size(), 1u); // published, no conflict
  Receive(ptr, 5353, kPeer, true);
  Receive(rival, 5353, kPeer, true);
  EXPECT_EQ(answers.size(), 1u);
  ASSERT_EQ(fResults.size(), 2u);
  EXPECT_EQ(fResults[1].first, 0);
}

TEST_F(MdnsEngine, CacheFlushReplacesTheWholeSet) {
  std::vector<tAnswer> answers;
  d.MdnsQuery("host.local.", QTYPE_A, [&](const Tmdnsda_struct& a, int add) {
    answers.push_back({add, a.ip, ""});
    return 0;
  });
  Receive(Hex(
      "0000 8400 0000 0001 0000 0000 04 'host' 05 'local' 00 0001 8001 00000078 0004 0A000001"));
  Receive(Hex(
      "0000 8400 0000 0001 0000 0000 04 'host' 05 'local' 00 0001 8001 00000078 0004 0A000002"));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].add, 1);
  EXPECT_EQ(answers[0].expiry, 0x0A000001u);
  EXPECT_EQ(answers[1].add, 0);
  EXPECT_EQ(answers[1].expiry, 0x0A000001u);
  EXPECT_EQ(answers[2].add, 1);
  EXPECT_EQ(answers[2].expiry, 0x0A000002u);
}

TEST_F(MdnsEngine, FloodOfAnswersIsNotKeptBeyondTheLimit) {
  std::vector<uint8_t> answer = Hex("0000 8400 0000 0001 0000 0000"
                                    "05 'h0000' 05 'local' 00 0001 0001 00000078 0004 0A000001");
  for (size_t i = 0; i < MDNS_CACHE_LIMIT + 100; ++i) {
    char label[6];
    std::snprintf(label, sizeof label, "%05zu", i);
    // The label's five characters start at offset 13, after the header and the length byte 05; i =
    // 42 makes the name 00042.local., so every answer is a new name.
    std::memcpy(answer.data() + 13, label, 5);
    Receive(answer);
  }
  // The 100 names beyond the limit are not kept.
  EXPECT_EQ(d.CacheSize(), MDNS_CACHE_LIMIT);
  // What a query asks for is still learnt.
  int learnt = 0, gone = 0;
  d.MdnsQuery("wanted.local.", QTYPE_A, [&](const Tmdnsda_struct&, int add) {
    ++(add ? learnt : gone);
    return 0;
  });
  Receive(Hex("0000 8400 0000 0001 0000 0000 06 'wanted' 05 'local' 00 0001 0001 00000078 0004 "
              "0A000002"));
  EXPECT_EQ(learnt, 1);
  // Once they have expired (at 68 s), they make room for the next.
  Advance(int64_t(70) * 1000000);
  Receive(answer);
  EXPECT_EQ(d.CacheSize(), 1u);
  EXPECT_EQ(gone, 1); // "wanted" went too, and its query was told
}

TEST_F(MdnsEngine, QueryAsksAtZeroOneThreeAndAgainBeforeExpiry) {
  At(0);
  std::vector<int> adds;
  d.MdnsQuery(kType, QTYPE_PTR, [&](const Tmdnsda_struct&, int add) {
    adds.push_back(add);
    return 0;
  });
  std::vector<int64_t> asked;
  std::vector<int> knownAnswers;
  // The only answer arrives at 500 ms; each drained message must be a query with one question.
  for (int64_t ms = 0; ms <= 80000; ms += 500) {
    At(ms);
    if (ms == 500)
      Receive(Hex("0000 8400 0000 0001 0000 0000" TYPE "000C 0001 00000078 0009 06 'Studio' C00C"));
    for (auto& s : Drain()) {
      ASSERT_EQ(s->m->header.qr, 0);
      ASSERT_EQ(s->m->qdcount, 1);
      asked.push_back(ms);
      knownAnswers.push_back(s->m->ancount);
    }
  }
  // Learnt at 0.5 s with TTL 120, so kept until 68 s and asked for again from
  // 61 s; known answers only while they live more than 8 s longer.
  ASSERT_GE(asked.size(), 6u);
  // Asks at 0, 1 s and 3 s (gaps of 1 s and 2 s), then again with the same gaps from 61 s.
  EXPECT_EQ(std::vector<int64_t>(asked.begin(), asked.begin() + 6),
            (std::vector<int64_t>{0, 1000, 3000, 61000, 62000, 64000}));
  EXPECT_EQ(std::vector<int>(knownAnswers.begin(), knownAnswers.begin() + 6),
            (std::vector<int>{0, 1, 1, 0, 0, 0}));
  // Nobody answered: the entry is swept and reported gone.
  EXPECT_EQ(adds, (std::vector<int>{1, 0}));
}

TEST_F(MdnsEngine, QueryEndsWhenItsCallbackSaysSoOrItIsCancelled) {
  At(0);
  int ptrAnswers = 0, srvAnswers = 0;
  // Returning -1 ends the PTR query after its first answer; the SRV callback returns 0 to keep
  // going.
  d.MdnsQuery(kType, QTYPE_PTR, [&](const Tmdnsda_struct&, int) { return ++ptrAnswers, -1; });
  d.MdnsQuery(kInstance, QTYPE_SRV, [&](const Tmdnsda_struct&, int) { return ++srvAnswers, 0; });
  EXPECT_EQ(Drain().size(), 1u); // both questions in one message
  const auto ptr =
      Hex("0000 8400 0000 0001 0000 0000" TYPE "000C 0001 00000078 0009 06 'Studio' C00C");
  Receive(ptr);
  Receive(Hex("0000 8400 0000 0001 0000 0000" TYPE "000C 0001 00000078 0008 05 'Other' C00C"));
  EXPECT_EQ(ptrAnswers, 1); // it asked to end after the first
  // A null callback cancels the SRV query, so the matching answer below reaches nobody.
  d.MdnsQuery(kInstance, QTYPE_SRV, nullptr);
  Receive(Hex("0000 8400 0000 0001 0000 0000" INSTANCE
              "0021 8001 00000078 000D 0000 0000 138C 04 'host' C024"));
  EXPECT_EQ(srvAnswers, 0);
  // Neither asks again.
  for (int64_t ms = 500; ms <= 10000; ms += 500) {
    At(ms);
    EXPECT_TRUE(Drain().empty()) << ms;
  }
}

TEST_F(MdnsEngine, ShutdownSendsGoodbyesExceptForDontkill) {
  SharedPtr();
  // The goodbye must leave out the record published with true, so only the PTR and the SRV go out
  // with TTL 0.
  d.MdnsSetHost(d.MdnsShared("_services._dns-sd._udp.local.", QTYPE_PTR, true, 120), kType);
  UniqueSrv(5004);
  Settle();
  d.MdnsShutdown();
  // The goodbye is due at once, with no wait.
  EXPECT_EQ(SleepUs(), 0);
  auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  const tmessage& m = *sent[0]->m;
  ASSERT_EQ(m.ancount, 2);
  for (int i = 0; i < m.ancount; ++i) {
    EXPECT_EQ(m.an[i].ttl, 0u);
    EXPECT_STRNE(m.Text(m.an[i].name), "_services._dns-sd._udp.local.");
  }
  // Input is ignored from now on; nothing is left to send.
  Receive(Hex("0000 0000 0001 0000 0000 0000" INSTANCE "0021 8001"), 40000);
  EXPECT_TRUE(Drain().empty());
}

TEST(MdnsHash, ElfHashOfNames) {
  // Each character is added to the hash shifted four bits left: "ab" gives (0x61 << 4) + 0x62 =
  // 0x672.
  EXPECT_EQ(NameHash(""), 0u);
  EXPECT_EQ(NameHash("a"), 0x61u);
  EXPECT_EQ(NameHash("ab"), 0x672u);
  // Long names fold their top bits back in: a value computed independently.
  EXPECT_EQ(NameHash("_apple-midi._udp.local."), 0x0F1493EEu);
}

} // namespace
} // namespace orvanet
