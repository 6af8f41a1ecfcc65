#include "discovery/BJInstance.h"

#include "common/CrashReport.h"
#include "common/Diag.h"
#include "discovery/HostRecord.h"
#include "discovery/mDNS.h"

#include <arpa/inet.h>
#include <poll.h>

namespace orvanet {

tBJInstance::tBJInstance(std::string name, uint16_t port, std::string domain, std::string service,
                         uint32_t interfaceIndex, std::shared_ptr<const tDnsSdBackEnd> backEnd)
    : fBackEnd(std::move(backEnd)), fDomain(std::move(domain)), fService(std::move(service)),
      fInterfaceIndex(interfaceIndex), fPort(port), fName(std::move(name)) {}

tBJInstance::~tBJInstance() {
  Destroy();
}

void tBJInstance::Start(std::function<void(DNSServiceErrorType)> done) {
  Destroy();
  {
    std::lock_guard<std::mutex> lock(fLock);
    fResult = kDNSServiceErr_NoError;
    fSignalled = false;
  }
  fDone = std::move(done);
  fStop = std::make_unique<tServeStop>();
  fThread = std::thread([this] { Register(); });
}

DNSServiceErrorType tBJInstance::Activate(std::chrono::milliseconds wait) {
  Start({});
  std::unique_lock<std::mutex> lock(fLock);
  if (fEvent.wait_for(lock, wait, [this] { return fSignalled; })) return fResult;
  lock.unlock();
  Destroy();
  return kDNSServiceErr_Unknown;
}

void tBJInstance::Destroy() {
  if (fStop) fStop->Stop();
  if (fThread.joinable()) fThread.join();
  fStop.reset();
}

std::string tBJInstance::Name() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fName;
}

DNSServiceErrorType tBJInstance::Result() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fResult;
}

void tBJInstance::Signal(DNSServiceErrorType result, const char* name) {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fResult = result;
    if (name && *name) fName = WithoutFinalDot(name);
    fSignalled = true;
    fEvent.notify_all();
  }
  if (fDone) fDone(result);
}

bool tBJInstance::WaitAfterConflict() {
  const auto now = std::chrono::steady_clock::now();
  fConflicts = fConflicts && now - fLastConflict < std::chrono::seconds(10) ? fConflicts + 1 : 1;
  fLastConflict = now;
  if (fConflicts < 15) return !fStop->Stopped();
  pollfd stop{fStop->Fd(), POLLIN, 0};
  poll(&stop, 1, 5000);
  return !fStop->Stopped();
}

void tBJInstance::Register() {
  NameThisThread("bjEnum::tServiceInstanceThread");
  try {
    if (!fBackEnd) {
      Signal(kDNSServiceErr_ServiceNotRunning, nullptr);
      return;
    }
    const std::string base = Name();
    std::string name = base;
    for (int next = 2;; ++next) {
      tServiceRef ref(fBackEnd);
      fConflict = false;
      DNSServiceErrorType result = fBackEnd->Ops().DNSServiceRegister(
          ref.Out(), 0, fInterfaceIndex, name.c_str(), fService.c_str(),
          fDomain.empty() ? nullptr : fDomain.c_str(), nullptr, htons(fPort), 0, nullptr,
          RegisterReply, this);
      if (result != kDNSServiceErr_NoError) {
        Signal(result, nullptr);
        return;
      }
      ServeReferences(*fBackEnd, ref.Get(), nullptr, *fStop, [this] { return !fConflict; });
      if (!fConflict) return; // stopped, or the back end went away
      DebugOutput("DNS-SD name conflict for " + name + ", registering again under the next name");
      name = NumberedName(base, next);
      if (!WaitAfterConflict()) return;
    }
  } catch (...) {
    ReportCaughtException("bjEnum::tServiceInstanceThread");
  }
}

void tBJInstance::RegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                const char* name, const char*, const char*, void* context) {
  try {
    auto* self = static_cast<tBJInstance*>(context);
    if (error == kDNSServiceErr_NameConflict)
      self->fConflict = true; // settled by the registration thread
    else
      self->Signal(error, name);
  } catch (...) {
    ReportCaughtException("bjEnum register reply");
  }
}

} // namespace orvanet
