#include "discovery/mDNSServices.h"

#include <arpa/inet.h>
#include <cstring>

namespace orvanet {

// --- registration ----------------------------------------------------------------

TmDNSServiceRegister::TmDNSServiceRegister(const std::string& name, const std::string& regtype,
                                           const std::string& domain, const std::string& host,
                                           uint16_t port, std::vector<uint8_t> txt,
                                           bool noAutoRename, DNSServiceRegisterReply callback,
                                           void* context, tMdnsClock clock)
    : TmDNS(context, std::move(clock)), Callback(callback), fHost(host), fRegType(regtype),
      fDomain(domain), fName(name), fPort(port), fTxt(std::move(txt)), fNoAutoRename(noAutoRename) {
}

bool TmDNSServiceRegister::BrowseName() {
  fconflict = fpublished2 = fpublished3 = fpublished4 = fReplyPending = false;
  if (fretry > MDNS_MAX_RENAMES) return false;
  const std::string name =
      fretry == 0 ? fName : StripFinalDot(fName) + " (" + std::to_string(fretry) + ")";
  const std::string service = EnsureFinalDot(fRegType) + EnsureFinalDot(fDomain);
  const std::string instance = EnsureFinalDot(name) + service;
  // A host given with its domain already is taken as it stands.
  std::string host = EnsureFinalDot(fHost);
  const std::string domainSuffix = "." + EnsureFinalDot(fDomain);
  if (host.size() <= domainSuffix.size() ||
      host.compare(host.size() - domainSuffix.size(), domainSuffix.size(), domainSuffix) != 0)
    host += EnsureFinalDot(fDomain);

  tmdnsd_struct& d = Engine();
  auto result = [this](int res, const std::string& owner, uint16_t type) {
    PublishResult(res, type, owner);
  };
  r1 = d.MdnsShared(service, QTYPE_PTR, false, 120);
  d.MdnsSetHost(r1, instance);
  r5 = d.MdnsShared("_services._dns-sd._udp.local.", QTYPE_PTR, true, 120);
  d.MdnsSetHost(r5, service);
  r2 = d.MdnsUnique(instance, QTYPE_SRV, 600, result);
  d.MdnsSetSrv(r2, 0, 0, fPort, host);
  r3 = d.MdnsUnique(host, QTYPE_A, 600, result);
  r3->localaddr = true; // each interface publishes its own address
  const uint32_t ip = htonl(LocalIPv4Address());
  d.MdnsSetRaw(r3, reinterpret_cast<const uint8_t*>(&ip), 4);
  r4 = d.MdnsUnique(instance, QTYPE_TXT, 600, result);
  const uint8_t emptyTxt = 0; // no TXT data: one empty string
  if (fTxt.empty())
    d.MdnsSetRaw(r4, &emptyTxt, 1);
  else
    d.MdnsSetRaw(r4, fTxt.data(), fTxt.size());
  ++fretry;
  return true;
}

void TmDNSServiceRegister::PublishResult(int res, uint16_t type, const std::string& name) {
  const bool complete = fpublished2 && fpublished3 && fpublished4;
  if (res == 0) {
    if (!complete) fconflict = true; // later conflicts are not ours to settle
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
  if (!complete && fpublished2 && fpublished3 && fpublished4 && !fconflict && Callback)
    Defer([this] { Reply(kDNSServiceErr_NoError); });
}

void TmDNSServiceRegister::Reply(DNSServiceErrorType error) {
  if (!Callback) return;
  if (error != kDNSServiceErr_NoError) {
    Callback(this, 0, error, "", "", "", Context);
    return;
  }
  const std::string name = FirstLabel(fullhost), regtype = MiddleLabels(fullhost),
                    domain = LastLabel(fullhost);
  Callback(this, 0, error, name.c_str(), regtype.c_str(), domain.c_str(), Context);
}

void TmDNSServiceRegister::AfterInput() {
  if (!fconflict) return;
  // The records we probed belong to someone else: drop them without goodbyes.
  RenewEngine();
  if (fNoAutoRename || !BrowseName()) {
    fconflict = false;
    Defer([this] { Reply(kDNSServiceErr_NameConflict); });
  }
}

// --- browse, resolve, query ----------------------------------------------------------

TmDNSServiceBrowse::TmDNSServiceBrowse(const std::string& regtype, const std::string& domain,
                                       DNSServiceBrowseReply callback, void* context,
                                       tMdnsClock clock)
    : TmDNS(context, std::move(clock)), Callback(callback) {
  Engine().MdnsQuery(EnsureFinalDot(regtype) + EnsureFinalDot(domain), QTYPE_PTR,
                     [this](const Tmdnsda_struct& a, int add) {
                       Defer([this, target = a.rdname, add] {
                         if (!Callback) return;
                         const std::string name = FirstLabel(target),
                                           regtype = MiddleLabels(target),
                                           domain = LastLabel(target);
                         Callback(this, add ? kDNSServiceFlagsAdd : 0, 0, 0, name.c_str(),
                                  regtype.c_str(), domain.c_str(), Context);
                       });
                       return 0;
                     });
}

TmDNSServiceResolve::TmDNSServiceResolve(const std::string& fullname,
                                         DNSServiceResolveReply callback, void* context,
                                         tMdnsClock clock)
    : TmDNS(context, std::move(clock)), Callback(callback) {
  Engine().MdnsQuery(fullname, QTYPE_SRV, [this](const Tmdnsda_struct& a, int) {
    Defer([this, name = a.name, host = a.rdname, port = a.srv.port] {
      if (Callback)
        Callback(this, 0, 0, 0, name.c_str(), host.c_str(), htons(port), 0, nullptr, Context);
    });
    return 0;
  });
}

TmDNSServiceQueryRecord::TmDNSServiceQueryRecord(const std::string& fullname, uint16_t rrtype,
                                                 DNSServiceQueryRecordReply callback, void* context,
                                                 tMdnsClock clock)
    : TmDNS(context, std::move(clock)), Callback(callback) {
  Engine().MdnsQuery(fullname, rrtype, [this](const Tmdnsda_struct& a, int) {
    std::vector<uint8_t> data;
    if (a._type == QTYPE_A) {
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
