#include "discovery/BJEnum.h"

#include "common/CrashReport.h"
#include "common/Diag.h"

#include <algorithm>

namespace orvanet {

tBJEnum::tBJEnum(uint32_t iface, tRemoveCallback removeCallback, tAddCallback addCallback,
                 bjAddressType addrType, std::string service, std::string domain,
                 std::shared_ptr<const tDnsSdBackEnd> backEnd)
    : tBJEnum(iface, std::move(removeCallback), std::move(addCallback), nullptr, nullptr, addrType,
              std::move(service), std::move(domain), std::move(backEnd)) {}

tBJEnum::tBJEnum(uint32_t iface, TMessageLoop& loop, TMessageLoop::Task notify,
                 bjAddressType addrType, std::string service, std::string domain,
                 std::shared_ptr<const tDnsSdBackEnd> backEnd)
    : tBJEnum(iface, nullptr, nullptr, &loop, std::move(notify), addrType, std::move(service),
              std::move(domain), std::move(backEnd)) {}

tBJEnum::tBJEnum(uint32_t iface, tRemoveCallback removeCallback, tAddCallback addCallback,
                 TMessageLoop* loop, TMessageLoop::Task notify, bjAddressType addrType,
                 std::string service, std::string domain,
                 std::shared_ptr<const tDnsSdBackEnd> backEnd)
    : fBackEnd(std::move(backEnd)), fDomain(std::move(domain)), fService(std::move(service)),
      fInterface(iface), fAddressType(addrType), fAddCallback(std::move(addCallback)),
      fRemoveCallback(std::move(removeCallback)), fLoop(loop), fMessage(std::move(notify)) {
  Start();
}

tBJEnum::~tBJEnum() {
  fRunning = false;
  fStop.Stop();
  if (fThread.joinable()) fThread.join();
  std::vector<std::unique_ptr<tBJService>> services;
  {
    std::lock_guard<std::mutex> lock(fCritical);
    services.swap(fServices);
  }
  services.clear(); // each stops its resolve thread
}

void tBJEnum::Start() {
  fThread = std::thread([this] { Browse(); });
}

void tBJEnum::Browse() {
  NameThisThread("bjEnum::tServiceEnumThread");
  try {
    if (!fBackEnd) {
      fRunning = false;
      return;
    }
    tServiceRef ref(fBackEnd);
    if (fBackEnd->Ops().DNSServiceBrowse(ref.Out(), 0, fInterface, fService.c_str(),
                                         fDomain.empty() ? nullptr : fDomain.c_str(), BrowseReply,
                                         this) != kDNSServiceErr_NoError) {
      fRunning = false;
      return;
    }
    ServeReferences(*fBackEnd, ref.Get(), nullptr, fStop, nullptr);
  } catch (...) {
    ReportCaughtException("bjEnum::tServiceEnumThread");
  }
  fRunning = false; // stopped, or the back end went away (its daemon ended)
}

void tBJEnum::OnBrowse(DNSServiceFlags flags, uint32_t iface, DNSServiceErrorType error,
                       const char* name, const char* type, const char* domain) {
  if (error != kDNSServiceErr_NoError) {
    DebugOutput("browsing " + fService + " failed: " + std::to_string(error));
    return;
  }
  std::string friendlyName = WithoutFinalDot(name), service = WithoutFinalDot(type);
  std::unique_ptr<tBJService> removed;
  {
    std::lock_guard<std::mutex> lock(fCritical);
    auto it = std::find_if(fServices.begin(), fServices.end(), [&](const auto& s) {
      return s->fName == friendlyName && s->fInterface == iface &&
             ((flags & kDNSServiceFlagsAdd) || s->fService == service);
    });
    if (flags & kDNSServiceFlagsAdd) {
      if (it != fServices.end()) return;
      fChanged = true;
      fServices.push_back(std::make_unique<tBJService>(
          *this, friendlyName, service, WithoutFinalDot(domain), iface, fAddressType));
      fServices.back()->Start();
      return;
    }
    if (it == fServices.end()) return;
    fChanged = true;
    removed = std::move(*it);
    fServices.erase(it);
  }
  if (fRemoveCallback) fRemoveCallback(*this, iface, friendlyName);
  Notify();
  removed.reset(); // stops its resolve thread
}

void tBJEnum::PushAdded(uint32_t iface, uint16_t port, const std::vector<std::string>& addresses,
                        const std::string& host, const std::string& name) {
  if (fAddCallback) fAddCallback(*this, iface, port, addresses, host, name);
  Notify();
}

void tBJEnum::Notify() {
  if (fLoop && fMessage) fLoop->Post(fMessage);
}

int tBJEnum::LockEntries() {
  fCritical.lock();
  return static_cast<int>(fServices.size());
}

tBJEntry tBJEnum::GetEntry(int index) const {
  tBJEntry entry;
  if (index < 0 || index >= static_cast<int>(fServices.size())) return entry;
  const tBJService& s = *fServices[static_cast<size_t>(index)];
  if (!s.fHostRecord.HasWanted(fAddressType)) return entry;
  entry.Name = s.fName;
  entry.Host = s.fHostRecord.Host;
  entry.Port = s.fHostRecord.Port;
  entry.Addresses = s.fHostRecord.Addresses;
  entry.Text = s.fHostRecord.Text;
  entry.InterfaceIndex = s.fInterface;
  return entry;
}

void tBJEnum::UnlockEntries() {
  fChanged = false;
  fCritical.unlock();
}

bool tBJEnum::Changed() const {
  std::lock_guard<std::mutex> lock(fCritical);
  return fChanged;
}

void tBJEnum::BrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t iface,
                          DNSServiceErrorType error, const char* name, const char* type,
                          const char* domain, void* context) {
  try {
    static_cast<tBJEnum*>(context)->OnBrowse(flags, iface, error, name, type, domain);
  } catch (...) {
    ReportCaughtException("bjEnum browse reply");
  }
}

} // namespace orvanet
