#pragma once
// The multicast DNS engine (RFC 6762 on 224.0.0.251:5353, IPv4): published
// records with probing, announcing, answering and goodbyes, a cache of records
// learnt from the network, and running queries. It owns no socket, thread or
// clock: its owner feeds it parsed messages (MdnsIn), takes the messages it
// wants sent (MdnsOut) and asks how long it may sleep (MdnsSleep). Time comes
// from the clock given at creation, read at the start of those three calls.
//
// Not thread-safe: the owner serialises every call. Callbacks (publish results
// and query answers) run inside MdnsIn and MdnsOut and must not call the engine.

#include "discovery/Message.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/time.h>
#include <vector>

namespace orvanet {

inline constexpr int SPRIME = 108;  // buckets of published records and of queries
inline constexpr int LPRIME = 1009; // buckets of the cache
inline constexpr uint16_t MDNS_PORT = 5353;
inline constexpr uint32_t MDNS_GROUP = 0xE00000FB; // 224.0.0.251, host order
// Cached entries no query asks for are not kept beyond this many, so that a
// flood of answers from the link cannot exhaust memory.
inline constexpr size_t MDNS_CACHE_LIMIT = 4096;
// Records (questions included) in one message at most: a parser that keeps
// every record of a datagram with its names expanded, as ours does, has room
// for this many even with the longest instance and host names.
inline constexpr int MDNS_RECORDS_PER_MESSAGE = 16;

// ELF hash of a name's text; buckets are chosen by it modulo their count.
uint32_t NameHash(const std::string& name);

struct TSRV {
  uint16_t prio = 0, weight = 0, port = 0;
};

// One record's data.
struct Tmdnsda_struct {
  std::string name; // owner name, dotted with final dot
  uint16_t _type = 0;
  // Published: TTL in seconds. Cached: absolute expiry second (0 = expired).
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata; // raw record data
  uint32_t ip = 0;            // IPv4 address, host order (A records)
  std::array<uint8_t, 16> ipv6{};
  std::string rdname; // target name of PTR, NS, CNAME, SRV
  TSRV srv;
  uint16_t dontkill = 0; // never send a goodbye for this record
};

// res 1: the unique record finished probing and is published; res 0: conflict.
using tpubresult = std::function<void(int res, const std::string& name, uint16_t type)>;
// AddRecord 1: learnt or refreshed; 0: expired or withdrawn. Returning -1 ends the query.
using TANSWER = std::function<int(const Tmdnsda_struct& answer, int AddRecord)>;
// Wall-clock time; tests give a clock they step.
using tMdnsClock = std::function<timeval()>;
timeval SystemTime();

struct TQUERY;

// A published record. unique: 0 shared, 1-4 probing (1 + probes sent), 5 unique and published.
struct tmdnsdr_struct {
  Tmdnsda_struct rr;
  uint8_t unique = 0;
  int tries = 0; // announcements sent
  tpubresult pubresult;
  // An A record of this host: each copy that leaves carries the address of the
  // interface it leaves by (see MdnsOutAddressAt), and any address of
  // MdnsLocalAddresses counts as its own.
  bool localaddr = false;
};

struct tcached {
  Tmdnsda_struct rr;
  TQUERY* q = nullptr;
};

struct TQUERY {
  std::string name;
  uint16_t _type = 0;
  uint32_t nexttry = 0; // second at which to ask next; 0 = not scheduled
  int tries = 0;
  TANSWER Answer;
  bool answered_cached = false;
};

struct tunicast {
  uint16_t id = 0;
  uint32_t _to = 0; // host order
  uint16_t port = 0;
  tmdnsdr_struct* r = nullptr;
};

class tmdnsd_struct {
public:
  // MdnsNew: the owner uses class 1 and a frame of 1000 bytes.
  tmdnsd_struct(uint16_t _class, int frame, tMdnsClock clock = SystemTime);
  // MdnsFree: frees every record, cached entry, unicast reply and query.
  ~tmdnsd_struct();
  tmdnsd_struct(const tmdnsd_struct&) = delete;
  tmdnsd_struct& operator=(const tmdnsd_struct&) = delete;

  // Records stay owned by the engine and live until it is freed (or their goodbye went out).
  tmdnsdr_struct* MdnsShared(const std::string& name, uint16_t type, bool dontkill, uint32_t ttl);
  tmdnsdr_struct* MdnsUnique(const std::string& name, uint16_t type, uint32_t ttl,
                             tpubresult pubresult);
  void MdnsSetRaw(tmdnsdr_struct* r, const uint8_t* data, size_t length);
  void MdnsSetHost(tmdnsdr_struct* r, const std::string& name);
  void MdnsSetSrv(tmdnsdr_struct* r, uint16_t priority, uint16_t weight, uint16_t port,
                  const std::string& name);
  // Removes a record at once, without a goodbye (its name belongs to another host).
  void MdnsDrop(tmdnsdr_struct* r);
  // Withdraws a record with a goodbye, unless it was never announced or the
  // engine publishes the same record for another owner; it then goes at once.
  // Its result callback is not called again.
  void MdnsWithdraw(tmdnsdr_struct* r);
  // Starts or updates a query; an empty callback ends it.
  void MdnsQuery(const std::string& name, uint16_t type, TANSWER answer);

  // One parsed message received from ip:port (both host order). `onlink` says
  // whether the source is on a subnet of the receiving interface: a message
  // from anywhere else is ignored (RFC 6762, section 11), so the engine never
  // answers off-link hosts, nor learns from them or takes their word for a conflict.
  void MdnsIn(const tmessage& m, uint16_t port, uint32_t ip, bool onlink);
  // Fills `m` with the next message to send and its destination (host order);
  // returns the number of records written, 0 when nothing is due.
  int MdnsOut(tmessage& m, uint32_t& ip, uint16_t& port);
  // Time until MdnsOut may have something to send.
  timeval MdnsSleep();
  // Calls `each` with every cached answer to (name, type) that has not expired.
  void MdnsCached(const std::string& name, uint16_t type,
                  const std::function<void(const Tmdnsda_struct&)>& each);
  // Queues goodbyes for everything published and ignores input from then on.
  void MdnsShutdown();

  // This host's IPv4 addresses (host order). A received A record carrying one
  // of them is not a conflict with a record marked `localaddr`.
  void MdnsLocalAddresses(std::vector<uint32_t> addresses) { fLocal = std::move(addresses); }
  // Records still probing send their next probe no earlier than `t` (the
  // wait after many conflicts, RFC 6762 section 8.1).
  void MdnsProbeNotBefore(timeval t);
  // Announces every published record again (4 times, as at first), e.g. when
  // an interface came up; records still probing are announced once they are done.
  void MdnsAnnounceAgain();
  // Packet offsets of the 4 data bytes of `localaddr` records in the message
  // the last MdnsOut built; the owner writes the sending interface's address there.
  const std::vector<int>& MdnsOutAddressAt() const { return fAddressAt; }

  bool IsShutdown() const { return shutdown; }
  size_t CacheSize() const { return fCached; }

private:
  using tRecordList = std::vector<tmdnsdr_struct*>;

  // Type 255 (ANY, as other hosts probe) matches every type.
  tmdnsdr_struct* NextPublished(tmdnsdr_struct* after, const std::string& name, uint16_t type);
  TQUERY* FindQuery(const std::string& name, uint16_t type);
  void Publish(tmdnsdr_struct* r);
  void SendRecord(tmdnsdr_struct* r);
  void Conflict(tmdnsdr_struct* r);
  void FreeRecord(tmdnsdr_struct* r);
  void Cache(const tmessage& m, const tresource& r);
  void Sweep(int bucket);
  void Tell(TQUERY* q, const Tmdnsda_struct& rr, int AddRecord);
  void EndQuery(TQUERY* q);
  void EndQueriesThatAsked();
  void ResetQuery(TQUERY* q);
  int WriteList(tmessage& m, tRecordList& list);
  void WriteRecord(tmessage& m, const tmdnsdr_struct* r);
  // Writes a published record's data, noting where a `localaddr` address sits.
  void WriteOwn(tmessage& m, const tmdnsdr_struct* r);
  void WriteQueries(tmessage& m, int& ret);
  bool Fits(const tmessage& m, const Tmdnsda_struct& rr) const;
  bool Due(const timeval& t) const;
  bool Ours(const tresource& a, const tmessage& m, const tmdnsdr_struct* r) const;
  void TieBreak(const tmessage& m);

  tMdnsClock fClock;
  bool shutdown = false;
  uint32_t expireall = 0;
  uint32_t checkqlist = 0;
  timeval now{}, sleep{};
  timeval pause{}, probe{}, publish{};
  uint16_t _class;
  int frame;
  std::array<std::vector<std::unique_ptr<tcached>>, LPRIME> cache;
  std::array<std::vector<std::unique_ptr<tmdnsdr_struct>>, SPRIME> _published;
  tRecordList probing, a_now, a_pause, a_publish;
  tRecordList fProbeRound;    // records of the current probing round not sent yet
  tRecordList fAnnounceRound; // likewise for announcing
  std::vector<tunicast> uanswers;
  std::array<std::vector<TQUERY*>, SPRIME> queries;
  std::vector<std::unique_ptr<TQUERY>> qlist;
  size_t fCached = 0;
  // Queries whose callback returned -1; ended once the current call is done with them.
  std::vector<TQUERY*> fEnding;
  std::vector<uint32_t> fLocal;
  std::vector<int> fAddressAt;
};

} // namespace orvanet
