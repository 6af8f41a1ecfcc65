// Feeds arbitrary datagrams to an engine that publishes, probes and queries,
// then drains what it wants to send: every message it builds must parse back
// whole, and time keeps moving so probing, announcing and the cache all run.
#include "discovery/MdnsdStruct.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace orvanet;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void DrainAndCheck(tmdnsd_struct& d) {
  static auto out = std::make_unique<tmessage>();
  static auto back = std::make_unique<tmessage>();
  static tReceiveBuffer buf;
  for (int guard = 0; guard < 64; ++guard) {
    uint32_t ip;
    uint16_t port;
    if (d.MdnsOut(*out, ip, port) == 0) return;
    const int len = MessageLength(*out);
    Check(len <= MAX_PACKET_LEN);
    std::memcpy(buf.data(), MessagePacket(*out), len);
    ParseDatagram(*back, buf, len);
    Check(back->qdcount == out->qdcount && back->ancount == out->ancount &&
          back->nscount == out->nscount);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int64_t now = int64_t(1700000000) * 1000000;
  tmdnsd_struct d(1, 1000, [&now] {
    timeval t{};
    t.tv_sec = static_cast<time_t>(now / 1000000);
    t.tv_usec = static_cast<suseconds_t>(now % 1000000);
    return t;
  });
  auto* srv = d.MdnsUnique("Studio._apple-midi._udp.local.", QTYPE_SRV, 600, nullptr);
  d.MdnsSetSrv(srv, 0, 0, 5004, "host.local.");
  auto* ptr = d.MdnsShared("_apple-midi._udp.local.", QTYPE_PTR, false, 120);
  d.MdnsSetHost(ptr, "Studio._apple-midi._udp.local.");
  int reported = 0;
  d.MdnsQuery("_apple-midi._udp.local.", QTYPE_PTR,
              [&reported](const Tmdnsda_struct&, int) { return ++reported > 8 ? -1 : 0; });

  // First byte: the source port and link; second: how far each step moves the clock.
  const uint16_t port = (data[0] & 1) ? 5353 : 40000;
  const bool onlink = data[0] & 2;
  const int64_t step = int64_t(data[1]) * 40000;
  data += 2;
  size = std::min<size_t>(size - 2, MAX_PACKET_LEN);
  static tReceiveBuffer buf;
  static auto m = std::make_unique<tmessage>();
  for (int round = 0; round < 4; ++round) {
    std::memcpy(buf.data(), data, size);
    ParseDatagram(*m, buf, size);
    d.MdnsIn(*m, port, 0x0A000009, onlink);
    DrainAndCheck(d);
    now += step;
    DrainAndCheck(d);
  }
  d.MdnsShutdown();
  DrainAndCheck(d);
  return 0;
}
