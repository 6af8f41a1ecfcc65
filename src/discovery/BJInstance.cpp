/*
 * Registers one service instance, doing all DNS-SD work on a tBJRegistrar's thread. Start posts a
 * task that resets the name state and calls Register, which uses the registrar's shared connection
 * when one exists and otherwise an own reference the registrar watches. RegisterReply either
 * signals the outcome, waking Activate and calling fDone, or on a name conflict posts Renew, which
 * releases the reference and registers under the next numbered name. Destroy runs synchronously on
 * that thread, dropping pending tasks, watches and the reference.
 */
#include "discovery/BJInstance.h"

#include "common/CrashReport.h"
#include "common/Diag.h"
#include "discovery/HostRecord.h"
#include "discovery/mDNS.h"

#include <arpa/inet.h>

namespace orvanet {

tBJInstance::tBJInstance(std::string name, uint16_t port, std::string domain, std::string service,
                         uint32_t interfaceIndex, std::shared_ptr<const tDnsSdBackEnd> backEnd,
                         std::shared_ptr<tBJRegistrar> registrar)
    : fBackEnd(std::move(backEnd)),
      fRegistrar(registrar ? std::move(registrar) : std::make_shared<tBJRegistrar>()),
      fDomain(std::move(domain)), fService(std::move(service)), fInterfaceIndex(interfaceIndex),
      fPort(port), fName(std::move(name)) {}

tBJInstance::~tBJInstance() {
  Destroy();
}

void tBJInstance::Start(std::function<void(DNSServiceErrorType)> done) {
  // Withdraws an earlier registration and its pending tasks first; fSignalled is reset under the
  // lock so Activate cannot see an old outcome.
  Destroy();
  {
    std::lock_guard<std::mutex> lock(fLock);
    fResult = kDNSServiceErr_NoError;
    fSignalled = false;
  }
  fDone = std::move(done);
  fRegistrar->Post(this, [this] {
    // The base is the current Name, which may already be a name the back end returned; fNext 2
    // makes the first conflict try "(2)".
    fBase = fTrying = Name();
    fNext = 2;
    Register();
  });
}

DNSServiceErrorType tBJInstance::Activate(std::chrono::milliseconds wait) {
  Start({});
  std::unique_lock<std::mutex> lock(fLock);
  // The predicate covers a signal that came before the wait began.
  if (fEvent.wait_for(lock, wait, [this] { return fSignalled; })) return fResult;
  lock.unlock();
  Destroy();
  return kDNSServiceErr_Unknown;
}

void tBJInstance::Destroy() {
  // Run waits for the task, or runs it at once when already on the registrar's thread, such as
  // inside a reply.
  fRegistrar->Run([this] {
    fRegistrar->Forget(this);
    Release();
  });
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
  // fDone is called after the lock is released, so it may call Name or Result.
  if (fDone) fDone(result);
}

void tBJInstance::Release() {
  if (!fRef) return;
  // Shared references were never watched; only an own reference has a watch to drop.
  if (!fShared) fRegistrar->Unwatch(fRef);
  fBackEnd->Ops().DNSServiceRefDeallocate(fRef);
  fRef = nullptr;
}

void tBJInstance::Register() {
  if (!fBackEnd) {
    Signal(kDNSServiceErr_ServiceNotRunning, nullptr);
    return;
  }
  // With kDNSServiceFlagsShareConnection, DNSServiceRegister takes the connection in ref and
  // replaces it with the new reference; htons puts the port in network order.
  DNSServiceRef ref = fRegistrar->Connection(fBackEnd);
  fShared = ref != nullptr;
  const DNSServiceErrorType result = fBackEnd->Ops().DNSServiceRegister(
      &ref, fShared ? kDNSServiceFlagsShareConnection : 0, fInterfaceIndex, fTrying.c_str(),
      fService.c_str(), fDomain.empty() ? nullptr : fDomain.c_str(), nullptr, htons(fPort), 0,
      nullptr, RegisterReply, this);
  if (result != kDNSServiceErr_NoError) {
    Signal(result, nullptr);
    return;
  }
  fRef = ref;
  if (fShared) return;
  // The back end went away (its daemon ended): the registration ends with it.
  fRegistrar->Watch(this, fBackEnd, fRef, [this] {
    fBackEnd->Ops().DNSServiceRefDeallocate(fRef);
    fRef = nullptr;
  });
}

void tBJInstance::Renew() {
  Release();
  DebugOutput("DNS-SD name conflict for " + fTrying + ", registering again under the next name");
  fTrying = NumberedName(fBase, fNext++);
  const auto now = std::chrono::steady_clock::now();
  // Example: conflicts 3 s apart keep counting up; a gap of 10 s or more starts over at 1. From
  // the fifteenth, each attempt waits five seconds.
  fConflicts = fConflicts && now - fLastConflict < std::chrono::seconds(10) ? fConflicts + 1 : 1;
  fLastConflict = now;
  fRegistrar->Post(
      this, [this] { Register(); }, fConflicts < 15 ? now : now + std::chrono::seconds(5));
}

void tBJInstance::RegisterReply(DNSServiceRef ref, DNSServiceFlags, DNSServiceErrorType error,
                                const char* name, const char*, const char*, void* context) {
  try {
    auto* self = static_cast<tBJInstance*>(context);
    if (error == kDNSServiceErr_NameConflict)
      // Not from inside the reference's own reply: the next task releases it.
      self->fRegistrar->Post(self, [self, ref] {
        // A reply for a reference already released or replaced is ignored.
        if (self->fRef == ref) self->Renew();
      });
    else
      self->Signal(error, name);
  } catch (...) {
    ReportCaughtException("bjEnum register reply");
  }
}

} // namespace orvanet
