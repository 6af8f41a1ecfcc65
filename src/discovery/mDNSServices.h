#pragma once
// The kinds of reference behind the built-in DNS-SD operations: a
// registration (probes, announces and answers its records, takes the next
// name on a conflict), a browse, a resolve, a record query and a connection
// that others share.

#include "discovery/mDNS.h"

#include <functional>
#include <string>
#include <vector>

namespace orvanet {

// The records of one registration and the name they go under, apart from any
// socket: the instance's PTR, SRV and TXT records, the host's A record and
// the service type's entry in "_services._dns-sd._udp". A conflict over the
// instance's records, while probing or at any time after, takes the next name
// ("Studio (1)", "Studio (2)", ...) and probes again (RFC 6762, section 9); a
// conflict over the host's A record renames only while probing. From the
// fifteenth conflict in a row (each within ten seconds of the one before),
// each new name waits five seconds before it is probed (section 8.1). With noAutoRename a conflict
// ends the registration.
class tmDNSRegistration {
public:
  // Host and domain as given; port in host order; txt: the TXT record's data
  // (length-prefixed strings), empty for none.
  tmDNSRegistration(std::string name, std::string regtype, std::string domain, std::string host,
                    uint16_t port, std::vector<uint8_t> txt, bool noAutoRename);

  // Builds the five records in the engine under the next name.
  void Build(tmdnsd_struct& d);
  // The instance name the next Build publishes under, and passing it over
  // (another registration of this host holds it).
  std::string NextInstance() const;
  void Skip() { ++fretry; }
  // Removes the records built last: at once (they belong to someone else) or
  // with goodbyes (the registration ends).
  void Drop(tmdnsd_struct& d);
  void Withdraw(tmdnsd_struct& d);
  bool NoAutoRename() const { return fNoAutoRename; }
  // After a batch of input to the engine: what the owner does about conflicts.
  enum tNext { kKeep, kRename, kGiveUp };
  // kRename: the records belong to someone else; the owner drops them (no
  // goodbyes) and calls Build, which uses the next name.
  tNext AfterInput(timeval now);

  // Called (from inside the engine) each time the records under a name have
  // been probed and are published, with the full instance name.
  std::function<void(const std::string& fullhost)> OnRegistered;
  const std::string& FullHost() const { return fullhost; }

private:
  void PublishResult(int res, uint16_t type, const std::string& name);

  std::string fHost, fRegType, fDomain, fName;
  uint16_t fPort;
  std::vector<uint8_t> fTxt;
  bool fNoAutoRename;
  bool fconflict = false;
  bool fpublished2 = false, fpublished3 = false, fpublished4 = false;
  int fretry = 0;
  std::string fullhost;      // the instance name as published in the SRV record
  int fConflicts = 0;        // conflicts in a row, each within ten seconds of the one before
  int64_t fLastConflict = 0; // microseconds
  timeval fProbeAt{};        // a name built now is probed no earlier than this
  std::vector<tmdnsdr_struct*> fRecords; // built last, owned by the engine
};

class TmDNSServiceRegister : public TmDNS {
public:
  // Host and domain as given (defaults are filled in by DNSServiceRegister); port in host
  // order; txt: the TXT record's data (length-prefixed strings), empty for none.
  TmDNSServiceRegister(const std::string& name, const std::string& regtype,
                       const std::string& domain, const std::string& host, uint16_t port,
                       std::vector<uint8_t> txt, bool noAutoRename,
                       DNSServiceRegisterReply callback, void* context, TmDNS* primary = nullptr,
                       tMdnsClock clock = SystemTime);

protected:
  void Begin(tmdnsd_struct& engine) override;
  void Withdraw(tmdnsd_struct& engine) override;
  void AfterInput(tmdnsd_struct& engine) override;

private:
  // Builds the records under the next name no other registration of this host
  // holds; false (and the conflict reported) when the name may not change.
  bool Build(tmdnsd_struct& engine);
  void Reply(DNSServiceErrorType error, const std::string& fullhost);

  DNSServiceRegisterReply Callback;
  tMdnsClock fRegClock;
  tmDNSRegistration fRegistration;
};

// A connection (DNSServiceCreateConnection): asks and publishes nothing itself;
// the references made on it share its file and its ProcessResult.
class TmDNSConnection : public TmDNS {
public:
  TmDNSConnection() : TmDNS(nullptr) {}

protected:
  void Begin(tmdnsd_struct&) override {}
};

class TmDNSServiceBrowse : public TmDNS {
public:
  TmDNSServiceBrowse(const std::string& regtype, const std::string& domain,
                     DNSServiceBrowseReply callback, void* context, TmDNS* primary = nullptr);

protected:
  void Begin(tmdnsd_struct& engine) override;

private:
  const std::string fService;
  DNSServiceBrowseReply Callback;
};

class TmDNSServiceResolve : public TmDNS {
public:
  TmDNSServiceResolve(const std::string& fullname, DNSServiceResolveReply callback, void* context,
                      TmDNS* primary = nullptr);

protected:
  void Begin(tmdnsd_struct& engine) override;

private:
  const std::string fFullName;
  DNSServiceResolveReply Callback;
};

class TmDNSServiceQueryRecord : public TmDNS {
public:
  TmDNSServiceQueryRecord(const std::string& fullname, uint16_t rrtype,
                          DNSServiceQueryRecordReply callback, void* context,
                          TmDNS* primary = nullptr);

protected:
  void Begin(tmdnsd_struct& engine) override;

private:
  const std::string fFullName;
  const uint16_t fType;
  DNSServiceQueryRecordReply Callback;
};

} // namespace orvanet
