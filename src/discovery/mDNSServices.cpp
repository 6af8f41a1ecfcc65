/*
 * Publishes and queries DNS-SD records through the engine of the shared responder. A
 * tmDNSRegistration builds five records under a name and gathers the engine's result for each
 * unique record in PublishResult. After each batch of input its AfterInput tells the owner to
 * keep, rename or give up. TmDNSServiceRegister acts on that answer: it drops the records and
 * rebuilds under the next instance name that no other client of the responder holds. Browse,
 * resolve and record-query references each Ask the responder for one name and type, and pass every
 * answer to their callback in a task handed to Defer.
 */
#include "discovery/mDNSServices.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace orvanet {

// --- registration ----------------------------------------------------------------

namespace {

// RFC 6762, 8.1: after fifteen conflicts within ten seconds, five seconds
// before each further probe.
constexpr int64_t kConflictWindow = 10 * 1000000;
constexpr int kConflictBurst = 15;
constexpr int64_t kProbeWait = 5 * 1000000;

// Turns a timeval into one count of microseconds so conflict times compare as integers; {2,
// 500000} gives 2500000.
int64_t Micros(const timeval& t) {
  return int64_t(t.tv_sec) * 1000000 + t.tv_usec;
}

} // namespace

tmDNSRegistration::tmDNSRegistration(std::string name, std::string regtype, std::string domain,
                                     std::string host, uint16_t port, std::vector<uint8_t> txt,
                                     bool noAutoRename)
    : fHost(std::move(host)), fRegType(std::move(regtype)), fDomain(std::move(domain)),
      fName(std::move(name)), fPort(port), fTxt(std::move(txt)), fNoAutoRename(noAutoRename) {}

// With fretry at 0 the name is used as given; after that, NumberedName numbers the name (without
// its final dot) by fretry. Each part then gets a final dot, so "Studio", "_http._tcp", "local" at
// fretry 0 give "Studio._http._tcp.local.".
std::string tmDNSRegistration::NextInstance() const {
  const std::string name = fretry == 0 ? fName : NumberedName(StripFinalDot(fName), fretry);
  return EnsureFinalDot(name) + EnsureFinalDot(fRegType) + EnsureFinalDot(fDomain);
}

// Both Drop and Withdraw clear fRecords, so a second call does not hand the engine records it has
// already removed.
void tmDNSRegistration::Drop(tmdnsd_struct& d) {
  for (tmdnsdr_struct* r : fRecords) d.MdnsDrop(r);
  fRecords.clear();
}

void tmDNSRegistration::Withdraw(tmdnsd_struct& d) {
  for (tmdnsdr_struct* r : fRecords) d.MdnsWithdraw(r);
  fRecords.clear();
}

void tmDNSRegistration::Build(tmdnsd_struct& d) {
  // Clears the flags so that only results for the records built now count towards OnRegistered.
  fconflict = fpublished2 = fpublished3 = fpublished4 = false;
  const std::string service = EnsureFinalDot(fRegType) + EnsureFinalDot(fDomain);
  const std::string instance = NextInstance();
  // A host given with its domain already is taken as it stands.
  std::string host = EnsureFinalDot(fHost);
  // With domain "local", host "box" becomes "box.local.", while "box.local" ends in ".local." and
  // stays "box.local.".
  const std::string domainSuffix = "." + EnsureFinalDot(fDomain);
  if (host.size() <= domainSuffix.size() ||
      host.compare(host.size() - domainSuffix.size(), domainSuffix.size(), domainSuffix) != 0)
    host += EnsureFinalDot(fDomain);

  // Only SRV, A and TXT report through this. PublishResult takes the type before the owner name.
  auto result = [this](int res, const std::string& owner, uint16_t type) {
    PublishResult(res, type, owner);
  };
  // The service's PTR points at the instance, and r5 lists the service type under the DNS-SD
  // enumeration name. Both are shared records and are not probed.
  auto* r1 = d.MdnsShared(service, QTYPE_PTR, false, 120);
  d.MdnsSetHost(r1, instance);
  auto* r5 = d.MdnsShared("_services._dns-sd._udp.local.", QTYPE_PTR, true, 120);
  d.MdnsSetHost(r5, service);
  auto* r2 = d.MdnsUnique(instance, QTYPE_SRV, 600, result);
  d.MdnsSetSrv(r2, 0, 0, fPort, host);
  auto* r3 = d.MdnsUnique(host, QTYPE_A, 600, result);
  r3->localaddr = true; // each interface publishes its own address
  // The host-order address is stored in network order as the record's four bytes.
  const uint32_t ip = htonl(LocalIPv4Address());
  d.MdnsSetRaw(r3, reinterpret_cast<const uint8_t*>(&ip), 4);
  auto* r4 = d.MdnsUnique(instance, QTYPE_TXT, 600, result);
  // A TXT record may not be empty, so "no data" is sent as a single zero-length string (one zero
  // byte).
  const uint8_t emptyTxt = 0; // no TXT data: one empty string
  if (fTxt.empty())
    d.MdnsSetRaw(r4, &emptyTxt, 1);
  else
    d.MdnsSetRaw(r4, fTxt.data(), fTxt.size());
  fRecords = {r1, r5, r2, r3, r4};
  // Holds the probes back until the time AfterInput set after a run of conflicts.
  d.MdnsProbeNotBefore(fProbeAt);
  // Counts this name as used, so the next Build (after a conflict) or Skip moves on to the next
  // number.
  ++fretry;
}

void tmDNSRegistration::PublishResult(int res, uint16_t type, const std::string& name) {
  // Read before the flags change, so OnRegistered fires only on the step to all three published.
  // With SRV, then A, then TXT arriving, it fires on TXT.
  const bool complete = fpublished2 && fpublished3 && fpublished4;
  if (res == 0) {
    // Once published, a rival for the host's name is not settled by another
    // instance name; one for the instance is.
    if (!complete || type != QTYPE_A) fconflict = true;
    return;
  }
  if (type == QTYPE_SRV) {
    fpublished2 = true;
    fullhost = name;
  } else if (type == QTYPE_A) {
    fpublished3 = true;
  } else if (type == QTYPE_TXT) {
    fpublished4 = true;
  }
  // fullhost is the owner name of the SRV result, which is the full instance name.
  if (!complete && fpublished2 && fpublished3 && fpublished4 && !fconflict && OnRegistered)
    OnRegistered(fullhost);
}

tmDNSRegistration::tNext tmDNSRegistration::AfterInput(timeval now) {
  if (!fconflict) return kKeep;
  fconflict = false;
  if (fNoAutoRename) return kGiveUp;
  // Conflicts count while they come less than ten seconds apart; from the
  // fifteenth on, each new name waits.
  const int64_t t = Micros(now);
  // Conflicts at 0 s, 3 s and 8 s count 1, 2, 3. One at 20 s comes 12 s after the last and starts
  // again at 1. A first conflict (count 0) also gives 1.
  fConflicts = fConflicts && t - fLastConflict < kConflictWindow ? fConflicts + 1 : 1;
  fLastConflict = t;
  if (fConflicts >= kConflictBurst) {
    const int64_t at = t + kProbeWait;
    // At t = 30000000 µs the next probe waits until 35000000, which is {35, 0}.
    fProbeAt = {static_cast<time_t>(at / 1000000), static_cast<suseconds_t>(at % 1000000)};
  }
  return kRename;
}

TmDNSServiceRegister::TmDNSServiceRegister(const std::string& name, const std::string& regtype,
                                           const std::string& domain, const std::string& host,
                                           uint16_t port, std::vector<uint8_t> txt,
                                           bool noAutoRename, DNSServiceRegisterReply callback,
                                           void* context, TmDNS* primary, tMdnsClock clock)
    : TmDNS(context, primary), Callback(callback), fRegClock(std::move(clock)),
      fRegistration(name, regtype, domain, host, port, std::move(txt), noAutoRename) {
  // OnRegistered runs inside the engine, so the reply is deferred rather than given to the
  // callback there.
  fRegistration.OnRegistered = [this](const std::string& fullhost) {
    if (Callback) Defer([this, fullhost] { Reply(kDNSServiceErr_NoError, fullhost); });
  };
}

bool TmDNSServiceRegister::Build(tmdnsd_struct& engine) {
  // Another registration of this host under the same name would never hear of
  // the conflict from the link: its own records are not rivals.
  while (Responder().InstanceTaken(fRegistration.NextInstance(), this)) {
    if (fRegistration.NoAutoRename()) {
      // Builds nothing. The conflict reaches the callback in a deferred task.
      Responder().ReleaseInstance(this);
      Defer([this] { Reply(kDNSServiceErr_NameConflict, ""); });
      return false;
    }
    fRegistration.Skip();
  }
  // Held before building, so a registration built after this one skips the name.
  Responder().HoldInstance(fRegistration.NextInstance(), this);
  fRegistration.Build(engine);
  return true;
}

void TmDNSServiceRegister::Begin(tmdnsd_struct& engine) {
  // A false result needs nothing more here; Build has already deferred the NameConflict reply.
  Build(engine);
}

void TmDNSServiceRegister::Withdraw(tmdnsd_struct& engine) {
  fRegistration.Withdraw(engine);
}

void TmDNSServiceRegister::Reply(DNSServiceErrorType error, const std::string& fullhost) {
  if (!Callback) return;
  if (error != kDNSServiceErr_NoError) {
    Callback(this, 0, error, "", "", "", Context);
    return;
  }
  // Splits "Studio._http._tcp.local." into its first label, its middle labels and its last label
  // for the three callback strings.
  const std::string name = FirstLabel(fullhost), regtype = MiddleLabels(fullhost),
                    domain = LastLabel(fullhost);
  Callback(this, 0, error, name.c_str(), regtype.c_str(), domain.c_str(), Context);
}

void TmDNSServiceRegister::AfterInput(tmdnsd_struct& engine) {
  switch (fRegistration.AfterInput(fRegClock())) {
  case tmDNSRegistration::kKeep:
    return;
  case tmDNSRegistration::kRename:
    // The records we probed or published belong to someone else: drop them
    // without goodbyes, which would tell the other host's peers to forget its records.
    fRegistration.Drop(engine);
    // fRegistration returns kRename only when noAutoRename is off, so here Build only skips held
    // names and never gives up.
    Build(engine);
    return;
  case tmDNSRegistration::kGiveUp:
    fRegistration.Drop(engine); // nothing of ours stays on the link
    Responder().ReleaseInstance(this);
    Defer([this] { Reply(kDNSServiceErr_NameConflict, ""); });
    return;
  }
}

// --- browse, resolve, query ----------------------------------------------------------

TmDNSServiceBrowse::TmDNSServiceBrowse(const std::string& regtype, const std::string& domain,
                                       DNSServiceBrowseReply callback, void* context,
                                       TmDNS* primary)
    : TmDNS(context, primary), fService(EnsureFinalDot(regtype) + EnsureFinalDot(domain)),
      Callback(callback) {}

void TmDNSServiceBrowse::Begin(tmdnsd_struct&) {
  Responder().Ask(this, fService, QTYPE_PTR, [this](const Tmdnsda_struct& a, int add) {
    // The target is copied into the task, because the answer passed in is only known to last for
    // this call. A zero add reports a removal (no Add flag).
    Defer([this, target = a.rdname, add] {
      if (!Callback) return;
      const std::string name = FirstLabel(target), regtype = MiddleLabels(target),
                        domain = LastLabel(target);
      Callback(this, add ? kDNSServiceFlagsAdd : 0, 0, 0, name.c_str(), regtype.c_str(),
               domain.c_str(), Context);
    });
    return 0;
  });
}

TmDNSServiceResolve::TmDNSServiceResolve(const std::string& fullname,
                                         DNSServiceResolveReply callback, void* context,
                                         TmDNS* primary)
    : TmDNS(context, primary), fFullName(fullname), Callback(callback) {}

void TmDNSServiceResolve::Begin(tmdnsd_struct&) {
  Responder().Ask(this, fFullName, QTYPE_SRV, [this](const Tmdnsda_struct& a, int) {
    Defer([this, name = a.name, host = a.rdname, port = a.srv.port] {
      if (Callback)
        Callback(this, 0, 0, 0, name.c_str(), host.c_str(), htons(port), 0, nullptr, Context);
    });
    return 0;
  });
}

TmDNSServiceQueryRecord::TmDNSServiceQueryRecord(const std::string& fullname, uint16_t rrtype,
                                                 DNSServiceQueryRecordReply callback, void* context,
                                                 TmDNS* primary)
    : TmDNS(context, primary), fFullName(fullname), fType(rrtype), Callback(callback) {}

void TmDNSServiceQueryRecord::Begin(tmdnsd_struct&) {
  Responder().Ask(this, fFullName, fType, [this](const Tmdnsda_struct& a, int) {
    std::vector<uint8_t> data;
    // Only A, AAAA and PTR answers reach the callback; other types are dropped before anything is
    // deferred.
    if (a._type == QTYPE_A) {
      // The A address is passed as its four bytes in network order.
      const uint32_t ip = htonl(a.ip);
      data.assign(reinterpret_cast<const uint8_t*>(&ip), reinterpret_cast<const uint8_t*>(&ip) + 4);
    } else if (a._type == QTYPE_AAAA) {
      data.assign(a.ipv6.begin(), a.ipv6.end());
    } else if (a._type == QTYPE_PTR) {
      data = a.rdata; // the target in label form
    } else {
      return 0;
    }
    Defer([this, name = a.name, type = a._type, data = std::move(data), ttl = a.ttl] {
      if (Callback)
        Callback(this, 0, 0, 0, name.c_str(), type, 0, static_cast<uint16_t>(data.size()),
                 data.data(), ttl, Context);
    });
    return 0;
  });
}

} // namespace orvanet
