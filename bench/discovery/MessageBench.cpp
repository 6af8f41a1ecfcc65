// Parse and build rates of a typical mDNS response: the answer to a browse of
// _apple-midi._udp with PTR, SRV, TXT and A records (compressed names).
#include "discovery/MdnsdStruct.h"
#include "discovery/Message.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>

using namespace orvanet;

namespace {

// Owner name of the SRV and TXT answers and the name carried in the PTR answer's data.
const char kInstance[] = "Studio._apple-midi._udp.local.";

// Clear comes first, so every call in the benchmark loop builds the same four-answer message from
// empty. Each AppendAnswer is followed by the rdata of that answer.
void BuildResponse(tmessage& m) {
  m.Clear();
  m.header.qr = m.header.aa = 1;
  AppendAnswer(m, "_apple-midi._udp.local.", QTYPE_PTR, false, 4500, 1);
  AppendRdataName(m, kInstance);
  AppendAnswer(m, kInstance, QTYPE_SRV, false, 120, 0x8001);
  AppendRdataService(m, 0, 0, 5004, "studio-host.local.");
  // A TXT record with no strings is sent as one zero length byte.
  const uint8_t txt = 0;
  AppendAnswer(m, kInstance, QTYPE_TXT, false, 4500, 0x8001);
  AppendRdataRaw(m, &txt, 1);
  AppendAnswer(m, "studio-host.local.", QTYPE_A, false, 120, 0x8001);
  AppendRdataAddress(m, 0xC0A80102);
}

void BM_BuildResponse(benchmark::State& state) {
  auto m = std::make_unique<tmessage>();
  for (auto _ : state) {
    BuildResponse(*m);
    // Keeps the built packet observable, so the build is not optimized away.
    benchmark::DoNotOptimize(MessagePacket(*m));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(MessageLength(*m)) + " bytes");
}
BENCHMARK(BM_BuildResponse);

void BM_ParseResponse(benchmark::State& state) {
  auto built = std::make_unique<tmessage>();
  BuildResponse(*built);
  const int len = MessageLength(*built);
  // The packet is copied into a receive buffer, the form ParseDatagram takes, with the exact built
  // length.
  tReceiveBuffer received{};
  std::memcpy(received.data(), MessagePacket(*built), len);
  auto m = std::make_unique<tmessage>();
  for (auto _ : state) {
    ParseDatagram(*m, received, len);
    // Reads the address of the fourth answer, the A record, so the parse result is used.
    benchmark::DoNotOptimize(m->an[3].known.a.ip);
  }
  // Checked once after timing: a parse that yields fewer than 4 answers marks the run as failed.
  if (m->ancount != 4) state.SkipWithError("the response did not parse");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseResponse);

// One query for the SRV record of a published service in, one answer out: the
// responder's work per query (parse, engine input, engine output, build).
void BM_AnswerQuery(benchmark::State& state) {
  // Microseconds on a simulated clock. The lambda captures now by reference, so raising now
  // advances the responder's time. For example, now % 1000000 gives the tv_usec part.
  int64_t now = int64_t(1700000000) * 1000000;
  tmdnsd_struct d(1, 1000, [&now] {
    timeval t{};
    t.tv_sec = static_cast<time_t>(now / 1000000);
    t.tv_usec = static_cast<suseconds_t>(now % 1000000);
    return t;
  });
  auto* srv = d.MdnsUnique(kInstance, QTYPE_SRV, 600, nullptr);
  d.MdnsSetSrv(srv, 0, 0, 5004, "studio-host.local.");
  auto out = std::make_unique<tmessage>();
  uint32_t ip;
  uint16_t port;
  // 100 steps of 0.5 s advance 50 simulated seconds. After each step, MdnsOut is drained until it
  // returns 0, so probing and announcements are over before timing starts.
  for (int i = 0; i < 100; ++i) { // probe, publish and announce
    now += 500000;
    while (d.MdnsOut(*out, ip, port) > 0) {
    }
  }
  auto query = std::make_unique<tmessage>();
  AppendQuestion(*query, kInstance, QTYPE_SRV, 1);
  tReceiveBuffer received{};
  const int len = MessageLength(*query);
  std::memcpy(received.data(), MessagePacket(*query), len);
  auto in = std::make_unique<tmessage>();
  int answered = 0;
  for (auto _ : state) {
    ParseDatagram(*in, received, len);
    d.MdnsIn(*in, 5353, 0x0A000009, true);
    // The return values are summed. The check after the loop requires the sum to equal the
    // iteration count, one answer per query.
    answered += d.MdnsOut(*out, ip, port);
    benchmark::DoNotOptimize(MessagePacket(*out));
  }
  if (answered != static_cast<int>(state.iterations()))
    state.SkipWithError("a query went unanswered");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerQuery);

} // namespace

BENCHMARK_MAIN();
