#pragma once
// The four kinds of responder object behind the built-in DNS-SD operations:
// a registration (probes, announces and answers its records, takes the next
// name on a conflict), a browse, a resolve and a record query.

#include "discovery/mDNS.h"

#include <string>
#include <vector>

namespace orvanet {

// Names tried at most: the name itself, then "Name (1)" to "Name (20)".
inline constexpr int MDNS_MAX_RENAMES = 20;

class TmDNSServiceRegister : public TmDNS {
public:
  // Host and domain as given (defaults are filled in by DNSServiceRegister); port in host
  // order; txt: the TXT record's data (length-prefixed strings), empty for none.
  TmDNSServiceRegister(const std::string& name, const std::string& regtype,
                       const std::string& domain, const std::string& host, uint16_t port,
                       std::vector<uint8_t> txt, bool noAutoRename,
                       DNSServiceRegisterReply callback, void* context,
                       tMdnsClock clock = SystemTime);

  // Builds the five records under the next name; false once more than 20 names were tried.
  bool BrowseName();

  std::string fullhost; // the instance name as published in the SRV record

protected:
  void AfterInput() override;

private:
  void PublishResult(int res, uint16_t type, const std::string& name);
  void Reply(DNSServiceErrorType error);

  DNSServiceRegisterReply Callback;
  tmdnsdr_struct *r1 = nullptr, *r2 = nullptr, *r3 = nullptr, *r4 = nullptr, *r5 = nullptr;
  bool fconflict = false;
  bool fpublished2 = false, fpublished3 = false, fpublished4 = false;
  bool fReplyPending = false; // published: the reply goes out in the owner's next ProcessResult
  int fretry = 0;
  std::string fHost, fRegType, fDomain, fName;
  uint16_t fPort;
  std::vector<uint8_t> fTxt;
  bool fNoAutoRename;
};

class TmDNSServiceBrowse : public TmDNS {
public:
  TmDNSServiceBrowse(const std::string& regtype, const std::string& domain,
                     DNSServiceBrowseReply callback, void* context, tMdnsClock clock = SystemTime);

private:
  DNSServiceBrowseReply Callback;
};

class TmDNSServiceResolve : public TmDNS {
public:
  TmDNSServiceResolve(const std::string& fullname, DNSServiceResolveReply callback, void* context,
                      tMdnsClock clock = SystemTime);

private:
  DNSServiceResolveReply Callback;
};

class TmDNSServiceQueryRecord : public TmDNS {
public:
  TmDNSServiceQueryRecord(const std::string& fullname, uint16_t rrtype,
                          DNSServiceQueryRecordReply callback, void* context,
                          tMdnsClock clock = SystemTime);

private:
  DNSServiceQueryRecordReply Callback;
};

} // namespace orvanet
