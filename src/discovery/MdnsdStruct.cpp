/*
 * Runs a multicast DNS responder and querier as a state machine with no sockets of its own. MdnsIn
 * takes each parsed message, MdnsOut fills one outgoing message per call, and MdnsSleep says how
 * long the caller may wait before the next MdnsOut. Published records live in hash buckets and
 * move through lists: unique records probe three times, 250 ms apart, then join shared records in
 * a_publish for four announcements two seconds apart, while answers wait in a_now, a_pause or the
 * unicast list. Heard records fill a cache whose entries link to the query that wants them.
 * MdnsIn, MdnsOut and MdnsSleep read the injected clock into now.
 */
#include "discovery/MdnsdStruct.h"

#include <algorithm>
#include <cstring>

namespace orvanet {

namespace {

// Times are compared as 64-bit microsecond counts, so a tv_usec above one second's worth, as
// SendRecord can leave it, still orders correctly.
constexpr int64_t USEC = 1000000;

int64_t Micros(const timeval& t) {
  return int64_t(t.tv_sec) * USEC + t.tv_usec;
}
timeval FromMicros(int64_t us) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(us / USEC);
  t.tv_usec = static_cast<suseconds_t>(us % USEC);
  return t;
}

// Whole seconds cut to 32 bits; cache expiries and query times use this unit.
uint32_t Seconds(const timeval& t) {
  return static_cast<uint32_t>(t.tv_sec);
}

bool Same(const tresource& a, const tmessage& m, const std::string& name, uint16_t type) {
  return a._type == type && name == m.Text(a.name);
}

// Whether received record `a` carries the same data as `rr`.
bool Match(const tresource& a, const tmessage& m, const Tmdnsda_struct& rr) {
  if (!Same(a, m, rr.name, rr._type)) return false;
  // SRV and name-carrying types compare parsed fields, so a received name that was compressed
  // still matches our plain copy; when these differ, or for other types, raw rdata is compared
  // byte for byte, and two empty rdata count as equal.
  if (a._type == QTYPE_SRV && rr.rdname == m.Text(a.known.srv.name) &&
      a.known.srv.port == rr.srv.port && a.known.srv.weight == rr.srv.weight &&
      a.known.srv.priority == rr.srv.prio)
    return true;
  if ((a._type == QTYPE_PTR || a._type == QTYPE_NS || a._type == QTYPE_CNAME) &&
      rr.rdname == m.Text(a.known.ptr.name))
    return true;
  return a.rdlength == rr.rdata.size() &&
         (a.rdlength == 0 || std::memcmp(m.Bytes(a.rdata), rr.rdata.data(), a.rdlength) == 0);
}

// E.g. "a.bc" becomes 01 'a' 02 'b' 'c' 00; an empty name gives only the zero byte, and a final
// dot adds no empty label.
void PutLabels(std::vector<uint8_t>& out, const std::string& name) {
  for (size_t start = 0; start < name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// A record as simultaneous probes are ranked (RFC 6762, 8.2): class, type,
// then the uncompressed data, byte by byte.
struct tRank {
  uint16_t cls = 0, type = 0;
  std::vector<uint8_t> data;
  // The defaulted ordering compares class, then type, then data bytes; vectors of ranks then
  // compare element by element, as the tie-break needs.
  auto operator<=>(const tRank&) const = default;
};

std::vector<uint8_t> WireData(const Tmdnsda_struct& rr) {
  std::vector<uint8_t> out;
  // Stored raw rdata wins, so a record set with MdnsSetRaw ranks and twins by exactly those bytes.
  if (!rr.rdata.empty()) return rr.rdata;
  if (rr.ip) Put32(out, rr.ip);
  if (rr._type == QTYPE_SRV) {
    Put16(out, rr.srv.prio);
    Put16(out, rr.srv.weight);
    Put16(out, rr.srv.port);
    PutLabels(out, rr.rdname);
  } else if (!rr.rdname.empty()) {
    PutLabels(out, rr.rdname);
  }
  return out;
}

// Builds the same layout from a parsed record, so received and own ranks compare byte for byte.
std::vector<uint8_t> WireData(const tresource& a, const tmessage& m) {
  std::vector<uint8_t> out;
  switch (a._type) {
  case QTYPE_A:
    Put32(out, a.known.a.ip);
    return out;
  case QTYPE_SRV:
    Put16(out, a.known.srv.priority);
    Put16(out, a.known.srv.weight);
    Put16(out, a.known.srv.port);
    PutLabels(out, m.Text(a.known.srv.name));
    return out;
  case QTYPE_PTR:
  case QTYPE_NS:
  case QTYPE_CNAME:
    PutLabels(out, m.Text(a.known.ptr.name));
    return out;
  default:
    if (a.rdata && a.rdlength) out.assign(m.Bytes(a.rdata), m.Bytes(a.rdata) + a.rdlength);
    return out;
  }
}

// Drops every copy of item; an absent item leaves the list unchanged.
template <class T> void Remove(std::vector<T*>& list, T* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Keeps each list free of duplicates, so a record is written at most once per pass.
template <class T> void Push(std::vector<T*>& list, T* item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Two published records with the same name, type and data: several owners
// (registrations on one host) publish the host's address and the service
// type's entry each; the link hears them once.
bool Twins(const tmdnsdr_struct* a, const tmdnsdr_struct* b) {
  // a != b keeps a record from being its own twin; HasTwin adds that case itself.
  return a != b && a->rr._type == b->rr._type && a->rr.name == b->rr.name &&
         WireData(a->rr) == WireData(b->rr);
}

bool HasTwin(const std::vector<tmdnsdr_struct*>& list, const tmdnsdr_struct* r) {
  return std::any_of(list.begin(), list.end(),
                     [r](const tmdnsdr_struct* p) { return p == r || Twins(p, r); });
}

} // namespace

// E.g. "ab" gives 97, then (97 << 4) + 98 = 1650; bits reaching the top nibble are folded back and
// cleared, so h stays below 2^28.
uint32_t NameHash(const std::string& name) {
  uint32_t h = 0;
  for (unsigned char c : name) {
    h = (h << 4) + c;
    if (const uint32_t g = h & 0xF0000000u) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h;
}

timeval SystemTime() {
  timeval t{};
  gettimeofday(&t, nullptr);
  return t;
}

tmdnsd_struct::tmdnsd_struct(uint16_t _class, int frame, tMdnsClock clock)
    : fClock(std::move(clock)), _class(_class), frame(frame) {
  now = fClock();
  // The first full cache sweep is due a day after construction.
  expireall = Seconds(now) + 86400;
}

tmdnsd_struct::~tmdnsd_struct() = default;

// --- published records -------------------------------------------------------

tmdnsdr_struct* tmdnsd_struct::NextPublished(tmdnsdr_struct* after, const std::string& name,
                                             uint16_t type) {
  // Resumes just after `after` in its bucket; a null `after` starts at the front, and an `after`
  // no longer in the bucket gives null.
  auto& bucket = _published[NameHash(name) % SPRIME];
  bool passed = after == nullptr;
  for (auto& r : bucket) {
    if (!passed) {
      passed = r.get() == after;
      continue;
    }
    if ((type == QTYPE_ANY || r->rr._type == type) && r->rr.name == name) return r.get();
  }
  return nullptr;
}

tmdnsdr_struct* tmdnsd_struct::MdnsShared(const std::string& name, uint16_t type, bool dontkill,
                                          uint32_t ttl) {
  // The bucket owns the record; the returned pointer stays valid until FreeRecord erases it.
  auto r = std::make_unique<tmdnsdr_struct>();
  r->rr.name = name;
  r->rr._type = type;
  r->rr.ttl = ttl;
  r->rr.dontkill = dontkill ? 1 : 0;
  auto* raw = r.get();
  _published[NameHash(name) % SPRIME].push_back(std::move(r));
  return raw;
}

tmdnsdr_struct* tmdnsd_struct::MdnsUnique(const std::string& name, uint16_t type, uint32_t ttl,
                                          tpubresult pubresult) {
  auto* r = MdnsShared(name, type, false, ttl);
  r->pubresult = std::move(pubresult);
  // unique counts probes: 1 before the first, 4 after the third, 5 once published; 0 marks a
  // shared record.
  r->unique = 1;
  // Records added while others probe join the next round, so that no record's
  // probes come closer together than a round.
  if (probing.empty()) probe = now;
  Push(probing, r);
  return r;
}

void tmdnsd_struct::MdnsSetRaw(tmdnsdr_struct* r, const uint8_t* data, size_t length) {
  r->rr.rdata.assign(data, data + length);
  Publish(r);
}

void tmdnsd_struct::MdnsSetHost(tmdnsdr_struct* r, const std::string& name) {
  r->rr.rdname = name;
  Publish(r);
}

void tmdnsd_struct::MdnsSetSrv(tmdnsdr_struct* r, uint16_t priority, uint16_t weight, uint16_t port,
                               const std::string& name) {
  r->rr.srv = {priority, weight, port};
  MdnsSetHost(r, name);
}

void tmdnsd_struct::Publish(tmdnsdr_struct* r) {
  // A unique record still probing is published by MdnsOut when it reaches 5.
  if (r->unique && r->unique < 5) return;
  if (HasTwin(a_publish, r)) { // its twin announces it; queries are answered at once
    r->tries = 4;
    return;
  }
  // tries counts four announcements; publish = now makes the first one due at once.
  r->tries = 0;
  publish = now;
  Push(a_publish, r);
}

void tmdnsd_struct::MdnsProbeNotBefore(timeval t) {
  // Only ever moves the first probe later.
  if (Micros(t) > Micros(probe)) probe = t;
}

void tmdnsd_struct::MdnsAnnounceAgain() {
  // Records still probing and goodbyes (ttl 0) are left alone.
  for (auto& bucket : _published)
    for (auto& r : bucket)
      if ((r->unique == 0 || r->unique == 5) && r->rr.ttl) Publish(r.get());
}

void tmdnsd_struct::SendRecord(tmdnsdr_struct* r) {
  if (r->tries < 4) { // still being announced: bring the next announcement forward
    publish = now;
    return;
  }
  // HasTwin also finds r itself, so a record already queued, or its twin, is not queued twice.
  if (HasTwin(a_now, r) || HasTwin(a_pause, r)) return;
  if (r->unique) {
    Push(a_now, r);
    return;
  }
  // Shared records wait briefly so answers of several hosts spread out.
  pause = now;
  // Adds 20 to 119 microseconds, e.g. tv_usec 500037 gives 500094; each new shared answer moves
  // pause for all waiting ones.
  pause.tv_usec += (now.tv_usec % 100) + 20;
  Push(a_pause, r);
}

bool tmdnsd_struct::Ours(const tresource& a, const tmessage& m, const tmdnsdr_struct* r) const {
  if (Match(a, m, r->rr)) return true;
  // A localaddr record also owns any A record carrying one of our addresses, so our answer heard
  // on another interface is not taken for a rival's.
  return r->localaddr && a._type == QTYPE_A && a.rdlength == 4 &&
         std::find(fLocal.begin(), fLocal.end(), a.known.a.ip) != fLocal.end();
}

// Another host probes a name we are probing too. The lexicographically later
// record set wins; the loser waits a second and probes again. By then the
// winner answers for the name, and that answer is the conflict.
void tmdnsd_struct::TieBreak(const tmessage& m) {
  // Distinct names from the authority section, where a probe carries the records it wants.
  std::vector<std::string> names;
  for (int j = 0; j < m.nscount; ++j) {
    std::string name = m.Text(m.ns[j].name);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const std::string& name : names) {
    tRecordList mine;
    std::vector<tRank> ours, theirs;
    for (tmdnsdr_struct* r : probing)
      if (r->rr.name == name) {
        mine.push_back(r);
        ours.push_back({_class, r->rr._type, WireData(r->rr)});
      }
    if (mine.empty()) continue;
    for (int j = 0; j < m.nscount; ++j) {
      const tresource& a = m.ns[j];
      if (m.Text(a.name) != name) continue;
      // The cache-flush bit is stripped so that a rival's class ranks like ours.
      tRank rank{static_cast<uint16_t>(a._class & ~CLASS_TOP_BIT), a._type, WireData(a, m)};
      for (tmdnsdr_struct* r : mine)
        if (Ours(a, m, r)) rank.data = WireData(r->rr); // our own probe, sent on another interface
      theirs.push_back(std::move(rank));
    }
    std::sort(ours.begin(), ours.end());
    ours.erase(std::unique(ours.begin(), ours.end()), ours.end()); // twins count once
    std::sort(theirs.begin(), theirs.end());
    // Equal sets, or ours later, keep probing; only a strictly earlier set loses.
    if (!(ours < theirs)) continue;
    for (tmdnsdr_struct* r : mine) r->unique = 1;
    // Losing restarts the three probes, none sooner than one second from now, or later if probe
    // already was.
    probe = FromMicros(std::max(Micros(probe), Micros(now) + USEC));
  }
}

void tmdnsd_struct::Conflict(tmdnsdr_struct* r) {
  // Result 0 reports losing the name; MdnsOut passes 1 when probing succeeds.
  if (r->pubresult) r->pubresult(0, r->rr.name, r->rr._type);
}

void tmdnsd_struct::MdnsDrop(tmdnsdr_struct* r) {
  // Frees the record without a goodbye.
  FreeRecord(r);
}

void tmdnsd_struct::MdnsWithdraw(tmdnsdr_struct* r) {
  // No result callback is made for this record from here on.
  r->pubresult = nullptr;
  bool twin = false;
  for (const auto& p : _published[NameHash(r->rr.name) % SPRIME])
    twin = twin || (Twins(p.get(), r) && p->rr.ttl != 0);
  // Never announced, kept without goodbyes, or still published by another owner.
  if ((r->unique && r->unique < 5) || r->rr.dontkill || twin || shutdown) {
    FreeRecord(r);
    return;
  }
  Remove(probing, r);
  Remove(a_pause, r);
  Remove(a_publish, r);
  Remove(fAnnounceRound, r);
  // ttl 0 turns the record into a goodbye, and WriteList frees it once written.
  r->rr.ttl = 0;
  Push(a_now, r);
}

// Unlinks r from every schedule and unicast reply before its bucket's unique_ptr destroys it; r
// must not be used afterwards.
void tmdnsd_struct::FreeRecord(tmdnsdr_struct* r) {
  Remove(fProbeRound, r);
  Remove(fAnnounceRound, r);
  Remove(probing, r);
  Remove(a_now, r);
  Remove(a_pause, r);
  Remove(a_publish, r);
  std::erase_if(uanswers, [r](const tunicast& u) { return u.r == r; });
  std::erase_if(_published[NameHash(r->rr.name) % SPRIME],
                [r](const std::unique_ptr<tmdnsdr_struct>& p) { return p.get() == r; });
}

// --- cache and queries ---------------------------------------------------------

TQUERY* tmdnsd_struct::FindQuery(const std::string& name, uint16_t type) {
  for (TQUERY* q : queries[NameHash(name) % SPRIME])
    if (q->_type == type && q->name == name) return q;
  return nullptr;
}

void tmdnsd_struct::Tell(TQUERY* q, const Tmdnsda_struct& rr, int AddRecord) {
  // A query already set to end gets no more answers.
  if (!q || !q->Answer || std::find(fEnding.begin(), fEnding.end(), q) != fEnding.end()) return;
  // A callback returns -1 to stop; EndQueriesThatAsked ends the query later, so it is not
  // destroyed while Cache or Sweep is still using it.
  if (q->Answer(rr, AddRecord) == -1) fEnding.push_back(q);
}

void tmdnsd_struct::Sweep(int bucket) {
  auto& entries = cache[bucket];
  for (size_t i = 0; i < entries.size();) {
    // rr.ttl holds the absolute expiry second; entries at or past it go.
    if (Seconds(now) < entries[i]->rr.ttl) {
      ++i;
      continue;
    }
    std::unique_ptr<tcached> gone = std::move(entries[i]);
    entries.erase(entries.begin() + static_cast<long>(i));
    --fCached;
    // ttl 0 with AddRecord 0 tells the query the record went away.
    gone->rr.ttl = 0;
    Tell(gone->q, gone->rr, 0);
  }
}

void tmdnsd_struct::Cache(const tmessage& m, const tresource& a) {
  const std::string name = m.Text(a.name);
  const int bucket = static_cast<int>(NameHash(name) % LPRIME);
  auto& entries = cache[bucket];

  // Every entry of this name and type expires, Sweep removes them and tells their queries, and the
  // code below then adds the flushing record as new.
  if (a._class == (_class | CLASS_TOP_BIT)) { // cache flush: the sender holds the whole set
    for (auto& c : entries)
      if (c->rr._type == a._type && c->rr.name == name) c->rr.ttl = 0;
    Sweep(bucket);
  }

  if (a.ttl == 0) { // goodbye
    for (size_t i = 0; i < entries.size(); ++i)
      if (Match(a, m, entries[i]->rr)) {
        entries[i]->rr.ttl = 0;
        Sweep(bucket);
        // Sweep may have erased several entries, so the scan restarts at 0; the -1 wraps to 0 on
        // ++i.
        i = static_cast<size_t>(-1);
      }
    return;
  }

  TQUERY* q = FindQuery(name, a._type);
  for (auto& c : entries)
    if (Match(a, m, c->rr)) {
      // A record heard again gets a new expiry and is told to its query again.
      c->rr.ttl = Seconds(now) + a.ttl;
      c->q = q;
      Tell(q, c->rr, 1);
      return;
    }

  // When full, expired entries are cleared first; if still full, only a record some query waits
  // for is kept.
  if (fCached >= MDNS_CACHE_LIMIT) {
    for (int b = 0; b < LPRIME; ++b) Sweep(b);
    if (fCached >= MDNS_CACHE_LIMIT && !q) return;
  }
  auto c = std::make_unique<tcached>();
  Tmdnsda_struct& rr = c->rr;
  rr.name = name;
  rr._type = a._type;
  // Expires just after half its life, so that a query asks again in time.
  rr.ttl = Seconds(now) + a.ttl / 2 + 8;
  if (a.rdata) rr.rdata.assign(m.Bytes(a.rdata), m.Bytes(a.rdata) + a.rdlength);
  switch (a._type) {
  case QTYPE_A:
    rr.ip = a.known.a.ip;
    break;
  case QTYPE_NS:
  case QTYPE_CNAME:
  case QTYPE_PTR:
    rr.rdname = m.Text(a.known.ptr.name);
    break;
  case QTYPE_AAAA:
    std::memcpy(rr.ipv6.data(), a.known.aaaa.ipv6, 16);
    break;
  case QTYPE_SRV:
    rr.rdname = m.Text(a.known.srv.name);
    rr.srv = {a.known.srv.priority, a.known.srv.weight, a.known.srv.port};
    break;
  }
  c->q = q;
  tcached* raw = c.get();
  // The newest entries go to the front of the bucket.
  entries.insert(entries.begin(), std::move(c));
  ++fCached;
  Tell(q, raw->rr, 1);
}

void tmdnsd_struct::ResetQuery(TQUERY* q) {
  q->nexttry = 0;
  q->tries = 0;
  // Asks again 7 seconds before the earliest expiry of its cached answers, e.g. at 1061 for the
  // 1068 above; without cached answers nexttry stays 0.
  for (auto& c : cache[NameHash(q->name) % LPRIME])
    if (c->q == q && c->rr.ttl > 7 && (q->nexttry == 0 || c->rr.ttl - 7 < q->nexttry))
      q->nexttry = c->rr.ttl - 7;
  // checkqlist holds the earliest second at which any query is due.
  if (q->nexttry && (checkqlist == 0 || q->nexttry < checkqlist)) checkqlist = q->nexttry;
}

void tmdnsd_struct::MdnsQuery(const std::string& name, uint16_t type, TANSWER answer) {
  TQUERY* q = FindQuery(name, type);
  if (!answer) {
    if (q) EndQuery(q);
    return;
  }
  if (!q) {
    auto owned = std::make_unique<TQUERY>();
    q = owned.get();
    q->name = name;
    q->_type = type;
    // The buckets index queries by name, while qlist owns the objects.
    queries[NameHash(name) % SPRIME].push_back(q);
    qlist.push_back(std::move(owned));
    // Cached answers heard before the query now belong to it.
    for (auto& c : cache[NameHash(name) % LPRIME])
      if (c->rr._type == type && c->rr.name == name) c->q = q;
    ResetQuery(q);
    // A new query is due at once, overriding the time ResetQuery chose.
    q->nexttry = checkqlist = Seconds(now);
  }
  // An existing query keeps its schedule and only gets the new callback.
  q->Answer = std::move(answer);
}

void tmdnsd_struct::EndQuery(TQUERY* q) {
  for (auto& c : cache[NameHash(q->name) % LPRIME])
    if (c->q == q) c->q = nullptr;
  Remove(queries[NameHash(q->name) % SPRIME], q);
  Remove(fEnding, q);
  // Destroyed last, after the bucket and fEnding have dropped their pointers.
  std::erase_if(qlist, [q](const std::unique_ptr<TQUERY>& p) { return p.get() == q; });
}

void tmdnsd_struct::EndQueriesThatAsked() {
  while (!fEnding.empty()) EndQuery(fEnding.back());
}

// --- input -----------------------------------------------------------------------

void tmdnsd_struct::MdnsIn(const tmessage& m, uint16_t port, uint32_t ip, bool onlink) {
  // Nothing is taken in after shutdown or from off the link.
  if (shutdown || !onlink) return;
  now = fClock();

  // In a response, each answer is checked against our unique names and then cached.
  if (m.header.qr) {
    for (int i = 0; i < m.ancount; ++i) {
      const tresource& a = m.an[i];
      // Every owner of the name hears of the conflict. A callback may drop
      // records only after MdnsIn returns, so the walk stays valid.
      for (tmdnsdr_struct* r = NextPublished(nullptr, m.Text(a.name), a._type); r;
           r = NextPublished(r, m.Text(a.name), a._type))
        if (r->unique && !Ours(a, m, r)) Conflict(r);
      Cache(m, a);
    }
    EndQueriesThatAsked();
    return;
  }

  // Tie-breaks are settled before any question is answered.
  if (m.nscount) TieBreak(m);
  for (int i = 0; i < m.qdcount; ++i) {
    const tquestion& q = m.qd[i];
    const std::string name = m.Text(q.name);
    // Class is compared without the unicast-response bit.
    if ((q._class & ~CLASS_TOP_BIT) != _class) continue;
    tmdnsdr_struct* r = NextPublished(nullptr, name, q._type);
    if (!r) continue;
    // A question from a source port other than MDNS_PORT, or with the unicast-response bit, also
    // gets one direct reply carrying the first matching record.
    if (port != MDNS_PORT || (q._class & CLASS_TOP_BIT)) uanswers.push_back({m.id, ip, port, r});
    for (; r; r = NextPublished(r, name, q._type)) {
      if (r->unique && r->unique < 5) continue; // probing: settled by TieBreak
      bool known = false;
      // Known-answer suppression: a record the asker already listed is not sent.
      for (int j = 0; j < m.ancount && !known; ++j) known = Match(m.an[j], m, r->rr);
      if (!known) SendRecord(r);
    }
  }
}

// --- output ----------------------------------------------------------------------

bool tmdnsd_struct::Due(const timeval& t) const {
  return Micros(t) <= Micros(now);
}

// The first record always goes in, so that no record can be too large to ever leave.
bool tmdnsd_struct::Fits(const tmessage& m, const Tmdnsda_struct& rr) const {
  if (m.ancount + m.nscount == 0) return true;
  // All three sections count against MDNS_RECORDS_PER_MESSAGE.
  if (m.qdcount + m.ancount + m.nscount >= MDNS_RECORDS_PER_MESSAGE) return false;
  // The estimate adds 12 bytes per record, and 6 more for PTR, to the data; the total must stay
  // below frame.
  int size = 12 + static_cast<int>(rr.rdata.size() + rr.rdname.size());
  if (rr.ip) size += 4;
  if (rr._type == QTYPE_PTR) size += 6;
  return MessageLength(m) + size < frame;
}

static void WriteData(tmessage& m, const Tmdnsda_struct& rr) {
  // Stored raw rdata wins over the parsed fields.
  if (!rr.rdata.empty()) return AppendRdataRaw(m, rr.rdata.data(), rr.rdata.size());
  if (rr.ip) AppendRdataAddress(m, rr.ip);
  if (rr._type == QTYPE_SRV)
    AppendRdataService(m, rr.srv.prio, rr.srv.weight, rr.srv.port, rr.rdname.c_str());
  else if (!rr.rdname.empty())
    AppendRdataName(m, rr.rdname.c_str());
  else if (!rr.ip)
    AppendRdataRaw(m, nullptr, 0);
}

void tmdnsd_struct::WriteOwn(tmessage& m, const tmdnsdr_struct* r) {
  // For an own address record, keeps the offset two past the old end, but only if WriteData added
  // exactly 6 bytes, so the offset points at the last 4 of them.
  const int at = MessageLength(m) + 2;
  WriteData(m, r->rr);
  if (r->localaddr && r->rr.rdata.size() == 4 && MessageLength(m) == at + 4)
    fAddressAt.push_back(at);
}

void tmdnsd_struct::WriteRecord(tmessage& m, const tmdnsdr_struct* r) {
  // Unique records carry the cache-flush bit in their class.
  const uint16_t cls = r->unique ? (_class | CLASS_TOP_BIT) : _class;
  AppendAnswer(m, r->rr.name.c_str(), r->rr._type, r->rr.dontkill, r->rr.ttl, cls);
  // A goodbye of a dontkill record is written without data.
  if (!(r->rr.dontkill && r->rr.ttl == 0)) WriteOwn(m, r);
}

int tmdnsd_struct::WriteList(tmessage& m, tRecordList& list) {
  int ret = 0;
  while (!list.empty() && Fits(m, list.front()->rr)) {
    tmdnsdr_struct* r = list.front();
    list.erase(list.begin());
    // ret counts what was written, except data-less dontkill goodbyes.
    if (!(r->rr.dontkill && r->rr.ttl == 0)) ++ret;
    WriteRecord(m, r);
    // A goodbye is freed once it is written.
    if (r->rr.ttl == 0) FreeRecord(r);
  }
  return ret;
}

void tmdnsd_struct::WriteQueries(tmessage& m, int& ret) {
  uint32_t nextbest = 0;
  const uint32_t sec = Seconds(now);
  auto better = [&nextbest](uint32_t t) {
    if (t && (nextbest == 0 || t < nextbest)) nextbest = t;
  };
  // Every query due with fewer than three tries gets a question; the rest only offer their next
  // time.
  for (auto& q : qlist)
    if (q->nexttry > 0 && q->nexttry <= sec && q->tries < 3)
      AppendQuestion(m, q->name.c_str(), q->_type, _class);
    else
      better(q->nexttry);

  std::vector<TQUERY*> reset;
  for (auto& owned : qlist) {
    TQUERY* q = owned.get();
    if (q->nexttry == 0 || q->nexttry > sec) continue;
    // After three tries its stale answers are swept, and the query then waits as ResetQuery
    // decides.
    if (q->tries == 3) {
      Sweep(static_cast<int>(NameHash(q->name) % LPRIME));
      reset.push_back(q);
      continue;
    }
    ++ret;
    // Tries come 1, 2 and 3 seconds apart: asked at 100, then at 101 and 103, and reset at 106.
    q->nexttry = sec + ++q->tries;
    better(q->nexttry);
    // On its first ask a query is told its cached answers.
    const bool first = !q->answered_cached;
    q->answered_cached = true;
    for (auto& c : cache[NameHash(q->name) % LPRIME]) {
      if (c->rr.name != q->name || (q->_type != QTYPE_ANY && c->rr._type != q->_type)) continue;
      // Cached answers with more than 8 seconds left go out as known answers, with their remaining
      // ttl.
      if (c->rr.ttl <= sec + 8) continue;
      if (first) Tell(q, c->rr, 1);
      if (!Fits(m, c->rr)) continue;
      AppendAnswer(m, q->name.c_str(), c->rr._type, false, c->rr.ttl - sec, _class);
      WriteData(m, c->rr);
    }
  }
  checkqlist = nextbest;
  // A query that has asked three times waits for its answers' half-life; it
  // must count here, or its records would never be asked for again.
  for (TQUERY* q : reset) {
    ResetQuery(q);
    better(q->nexttry);
  }
  // Includes the times the resets chose; 0 means no query is waiting.
  checkqlist = nextbest;
}

// Builds at most one message and returns how many records or questions it holds, 0 when nothing is
// due; ip and port start as the multicast group.
int tmdnsd_struct::MdnsOut(tmessage& m, uint32_t& ip, uint16_t& port) {
  now = fClock();
  m.Clear();
  fAddressAt.clear();
  ip = MDNS_GROUP;
  port = MDNS_PORT;
  m.header.qr = 1;
  m.header.aa = 1;

  // A unicast reply goes alone, one per call, with the asker's message id.
  if (!uanswers.empty()) {
    const tunicast u = uanswers.back();
    uanswers.pop_back();
    ip = u._to;
    port = u.port;
    m.id = u.id;
    AppendQuestion(m, u.r->rr.name.c_str(), u.r->rr._type, _class);
    AppendAnswer(m, u.r->rr.name.c_str(), u.r->rr._type, false, u.r->rr.ttl, _class);
    WriteOwn(m, u.r);
    return 1;
  }

  // Immediate answers and goodbyes go first.
  int ret = WriteList(m, a_now);

  if (!a_publish.empty() && Due(publish)) {
    // A round announces every record once, in as many messages as it takes,
    // back to back; the next round comes two seconds later.
    if (fAnnounceRound.empty()) fAnnounceRound = a_publish;
    tRecordList gone;
    while (!fAnnounceRound.empty() && Fits(m, fAnnounceRound.front()->rr)) {
      tmdnsdr_struct* r = fAnnounceRound.front();
      fAnnounceRound.erase(fAnnounceRound.begin());
      if (!(r->rr.dontkill && r->rr.ttl == 0)) ++ret;
      WriteRecord(m, r);
      // A record leaves a_publish after its fourth announcement.
      ++r->tries;
      if (r->rr.ttl == 0)
        gone.push_back(r);
      else if (r->tries >= 4)
        Remove(a_publish, r);
    }
    for (tmdnsdr_struct* r : gone) FreeRecord(r);
    // The next round starts two seconds after the last part of this one.
    if (fAnnounceRound.empty() && !a_publish.empty()) publish = FromMicros(Micros(now) + 2 * USEC);
  }

  // During shutdown only goodbyes go out.
  if (shutdown) return ret;

  if (!a_pause.empty() && Due(pause)) ret += WriteList(m, a_pause);
  // Any answer makes this a response; otherwise the message becomes a query below.
  if (ret) return ret;

  m.header.qr = 0;
  m.header.aa = 0;
  if (!probing.empty() && Due(probe)) {
    if (fProbeRound.empty()) { // a new round: records probed three times are published
      tRecordList done;
      for (tmdnsdr_struct* r : probing)
        if (r->unique == 4) done.push_back(r);
      for (tmdnsdr_struct* r : done) {
        Remove(probing, r);
        r->unique = 5;
        Publish(r);
        // Probing succeeded, so 1 reports the name as ours.
        if (r->pubresult) r->pubresult(1, r->rr.name, r->rr._type);
      }
      fProbeRound = probing;
    }
    // A round probes every record once, several to a packet (RFC 6762, 8.1);
    // what does not fit one packet follows at once in the next.
    tRecordList batch;
    // 12 counts the message header.
    int size = 12, records = 0;
    for (tmdnsdr_struct* r : fProbeRound) {
      const bool twin = HasTwin(batch, r);
      // A twin adds nothing; any other record counts its name twice, for the question and the
      // authority record, plus 18 fixed bytes and its data.
      const int more = twin ? 0
                            : 2 * static_cast<int>(r->rr.name.size()) + 18 +
                                  static_cast<int>(WireData(r->rr).size());
      // The first record always goes in, however large.
      if (!batch.empty() && (size + more >= frame || records + 2 > MDNS_RECORDS_PER_MESSAGE)) break;
      batch.push_back(r);
      size += more;
      records += twin ? 0 : 2; // its question and its record
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const tmdnsdr_struct* r = batch[i];
      const bool asked = std::any_of(
          batch.begin(), batch.begin() + static_cast<long>(i), [r](const tmdnsdr_struct* p) {
            return p->rr._type == r->rr._type && p->rr.name == r->rr.name;
          });
      // One question per name and type.
      if (!asked) AppendQuestion(m, r->rr.name.c_str(), r->rr._type, _class);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      tmdnsdr_struct* r = batch[i];
      // Every probe sent counts, twins included.
      ++r->unique;
      Remove(fProbeRound, r);
      if (HasTwin(tRecordList(batch.begin(), batch.begin() + static_cast<long>(i)), r)) continue;
      AppendAuthority(m, r->rr.name.c_str(), r->rr._type, r->rr.ttl, _class);
      WriteOwn(m, r);
      ++ret;
    }
    // Rounds follow 250 ms apart; the round after the third probe publishes.
    if (fProbeRound.empty()) probe = FromMicros(Micros(now) + 250000);
    if (ret) return ret;
  }

  // Queries go out only in a message without answers or probes.
  if (checkqlist && checkqlist <= Seconds(now)) WriteQueries(m, ret);

  if (Seconds(now) > expireall) {
    // Once a day every cache bucket is swept.
    for (int b = 0; b < LPRIME; ++b) Sweep(b);
    expireall = Seconds(now) + 86400;
  }
  // Queries whose callbacks asked to stop during this call end now.
  EndQueriesThatAsked();
  return ret;
}

timeval tmdnsd_struct::MdnsSleep() {
  now = fClock();
  int64_t wait = 0;
  // The first non-empty schedule in this order decides the wait.
  if (!uanswers.empty() || !a_now.empty())
    wait = 0;
  else if (!a_pause.empty())
    wait = Micros(pause) - Micros(now);
  else if (!probing.empty())
    wait = Micros(probe) - Micros(now);
  else if (!a_publish.empty())
    wait = Micros(publish) - Micros(now);
  else if (checkqlist)
    wait = (int64_t(checkqlist) - now.tv_sec) * USEC;
  else
    wait = (int64_t(expireall) - now.tv_sec) * USEC;
  // A past deadline gives 0; e.g. checkqlist 1061 at tv_sec 1060 gives one second.
  sleep = FromMicros(std::max<int64_t>(wait, 0));
  return sleep;
}

void tmdnsd_struct::MdnsCached(const std::string& name, uint16_t type,
                               const std::function<void(const Tmdnsda_struct&)>& each) {
  // Reads its own clock and leaves now unchanged.
  const uint32_t sec = Seconds(fClock());
  for (auto& c : cache[NameHash(name) % LPRIME])
    if (c->rr.ttl > sec && c->rr.name == name && (type == QTYPE_ANY || c->rr._type == type))
      each(c->rr);
}

// Every published record becomes a goodbye in a_now, which WriteList sends and frees; once
// shutdown is set, MdnsIn ignores input and MdnsWithdraw frees without a goodbye.
void tmdnsd_struct::MdnsShutdown() {
  fProbeRound.clear();
  fAnnounceRound.clear();
  probing.clear();
  a_pause.clear();
  a_publish.clear();
  a_now.clear();
  for (auto& bucket : _published)
    for (auto& r : bucket) {
      r->rr.ttl = 0;
      a_now.push_back(r.get());
    }
  shutdown = true;
}

} // namespace orvanet
