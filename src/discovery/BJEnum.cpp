/*
 * Runs one DNS-SD browse for a service type on a private thread and keeps the instances it hears
 * of as tBJService entries in fServices, in the order they were first found. All constructors end
 * in the full one, which starts the thread; Browse opens the browse reference and hands it to
 * Serve, a poll loop that also drives each entry's resolve steps, at most BJENUM_RESOLVING at
 * once. Browse replies reach OnBrowse through BrowseReply and add, refresh or remove entries under
 * fCritical. Other threads read entries by calling GetEntry between LockEntries and UnlockEntries.
 */
#include "discovery/BJEnum.h"

#include "common/CrashReport.h"
#include "common/Diag.h"
#include "discovery/LocalLink.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>

namespace orvanet {

// Callbacks only: the loop and its task are passed as null, so Notify never posts.
tBJEnum::tBJEnum(uint32_t iface, tRemoveCallback removeCallback, tAddCallback addCallback,
                 bjAddressType addrType, std::string service, std::string domain,
                 std::shared_ptr<const tDnsSdBackEnd> backEnd, size_t limit,
                 tAddressCheck addressCheck)
    : tBJEnum(iface, std::move(removeCallback), std::move(addCallback), nullptr, nullptr, addrType,
              std::move(service), std::move(domain), std::move(backEnd), limit,
              std::move(addressCheck)) {}

// Loop only: the callbacks are null, and limit and address check keep their defaults, BJENUM_LIMIT
// and the local-link test.
tBJEnum::tBJEnum(uint32_t iface, TMessageLoop& loop, TMessageLoop::Task notify,
                 bjAddressType addrType, std::string service, std::string domain,
                 std::shared_ptr<const tDnsSdBackEnd> backEnd)
    : tBJEnum(iface, nullptr, nullptr, &loop, std::move(notify), addrType, std::move(service),
              std::move(domain), std::move(backEnd)) {}

// fLimit is raised to at least 1, so when Evict finds the list at its limit the list is never
// empty and min_element has an entry to pick.
tBJEnum::tBJEnum(uint32_t iface, tRemoveCallback removeCallback, tAddCallback addCallback,
                 TMessageLoop* loop, TMessageLoop::Task notify, bjAddressType addrType,
                 std::string service, std::string domain,
                 std::shared_ptr<const tDnsSdBackEnd> backEnd, size_t limit,
                 tAddressCheck addressCheck)
    : fBackEnd(std::move(backEnd)), fDomain(std::move(domain)), fService(std::move(service)),
      fInterface(iface), fAddressType(addrType), fAddCallback(std::move(addCallback)),
      fRemoveCallback(std::move(removeCallback)), fLoop(loop), fMessage(std::move(notify)),
      fLimit(std::max<size_t>(limit, 1)), fAddressCheck(std::move(addressCheck)) {
  // Started last, after every member is set, because the new thread reads them at once.
  Start();
}

tBJEnum::~tBJEnum() {
  // fRunning falls first, then fStop wakes the poll in Serve, which sees Stopped and returns.
  fRunning = false;
  fStop.Stop();
  // The thread must end before the list is touched, since Serve reads fServices without the lock.
  if (fThread.joinable()) fThread.join();
  // The entries are swapped out under the lock but destroyed after it is released, so nothing they
  // do on destruction runs under fCritical.
  std::vector<std::unique_ptr<tBJService>> services;
  {
    std::lock_guard<std::mutex> lock(fCritical);
    services.swap(fServices);
  }
  services.clear(); // each releases the references it still holds
}

void tBJEnum::Start() {
  fThread = std::thread([this] { Browse(); });
}

void tBJEnum::Browse() {
  NameThisThread("bjEnum::tServiceEnumThread");
  try {
    // Without a back end nothing is browsed and Running reports false at once.
    if (!fBackEnd) {
      fRunning = false;
      return;
    }
    tServiceRef ref(fBackEnd);
    // An empty domain becomes null, letting DNS-SD pick the default domain; `this` comes back as
    // the context of BrowseReply.
    if (fBackEnd->Ops().DNSServiceBrowse(ref.Out(), 0, fInterface, fService.c_str(),
                                         fDomain.empty() ? nullptr : fDomain.c_str(), BrowseReply,
                                         this) != kDNSServiceErr_NoError) {
      fRunning = false;
      return;
    }
    Serve(ref.Get());
  } catch (...) {
    ReportCaughtException("bjEnum::tServiceEnumThread");
  }
  fRunning = false; // stopped, or the back end went away (its daemon ended)
}

// Each pass rebuilds the poll set: fds[0] is the stop, fds[1] the browse, then one entry per
// reference of each active service, with owners[i - 2] naming the service and reference behind
// fds[i].
bool tBJEnum::Serve(DNSServiceRef browse) {
  using tClock = tBJService::tClock;
  const auto& ops = fBackEnd->Ops();
  std::vector<pollfd> fds;
  std::vector<std::pair<tBJService*, DNSServiceRef>> owners;
  while (!fStop.Stopped()) {
    auto now = tClock::now();
    // Resolutions start before the set is built, so their sockets are polled in this same pass.
    StartResolving(now);
    // Only this thread changes the list, so it reads it without the lock.
    fds.assign({{fStop.Fd(), POLLIN, 0}, {ops.DNSServiceRefSockFD(browse), POLLIN, 0}});
    owners.clear();
    // Only the browse, the resolves and the stop wake the thread, when no
    // service has a step to time: an idle directory costs no wake-ups.
    auto wake = tClock::time_point::max();
    for (const auto& s : fServices) {
      // A service waiting for a free place starts when one frees, in this loop.
      if (s->Active() || (s->fStep == tBJService::tStep::Waiting && s->fRetryAt > now))
        wake = std::min(wake, s->Deadline());
      if (!s->Active()) continue;
      for (DNSServiceRef ref : s->Refs()) {
        fds.push_back({ops.DNSServiceRefSockFD(ref), POLLIN, 0});
        owners.emplace_back(s.get(), ref);
      }
    }
    // Example: a deadline 1.2 ms away waits 2 ms after rounding up; a passed deadline gives a
    // negative count, clamped to 0 so poll returns at once; -1 blocks until a socket or the stop
    // fires.
    const int timeout =
        wake == tClock::time_point::max()
            ? -1
            : static_cast<int>(std::clamp<int64_t>(
                  std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, INT32_MAX));
    const int ready = poll(fds.data(), fds.size(), timeout);
    // EINTR leaves ready at -1, skips the replies and starts the next pass; any other poll error
    // ends Serve with false.
    if (ready < 0 && errno != EINTR) return false;
    if (fStop.Stopped()) return true;
    if (ready > 0) {
      if (fds[1].revents & (POLLERR | POLLNVAL)) return false;
      if ((fds[1].revents & (POLLIN | POLLHUP)) &&
          ops.DNSServiceProcessResult(browse) != kDNSServiceErr_NoError)
        return false;
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        tBJService* const service = owners[i - 2].first;
        const DNSServiceRef ref = owners[i - 2].second;
        // The browse replies may have removed it, or an earlier reply ended its step.
        const auto refs =
            std::find_if(fServices.begin(), fServices.end(),
                         [&](const auto& s) { return s.get() == service; }) != fServices.end()
                ? service->Refs()
                : std::vector<DNSServiceRef>{};
        if (std::find(refs.begin(), refs.end(), ref) == refs.end()) continue;
        // A socket error or a failed processing ends the service's current step through Fail,
        // stamped with the current time.
        if ((fds[i].revents & (POLLERR | POLLNVAL)) ||
            ops.DNSServiceProcessResult(ref) != kDNSServiceErr_NoError)
          service->Fail(tClock::now());
      }
    }
    // A fresh time after the replies, so Advance judges the steps' timeouts against the moment
    // they were handled.
    now = tClock::now();
    for (const auto& s : fServices)
      if (s->Active()) s->Advance(now);
  }
  return true;
}

void tBJEnum::StartResolving(tBJService::tClock::time_point now) {
  // Example: with 3 services active and BJENUM_RESOLVING at 4, at most one more starts this pass;
  // a Begin that returns false does not count.
  size_t running = 0;
  for (const auto& s : fServices) running += s->Active();
  // Oldest first: the list is in the order the services were found.
  for (const auto& s : fServices) {
    if (running >= BJENUM_RESOLVING) return;
    if (s->Due(now) && s->Begin(now)) ++running;
  }
}

std::unique_ptr<tBJService> tBJEnum::Evict() {
  // Below the limit nothing is pushed out. Called only from OnBrowse with fCritical held.
  if (fServices.size() < fLimit) return nullptr;
  if (!fToldFull) {
    fToldFull = true;
    DebugOutput("the directory of " + fService + " holds " + std::to_string(fLimit) +
                " services: those heard of least recently make room for new ones");
  }
  // Services without an address of the wanted family rank lowest, then the smallest fSeen: an
  // unresolved entry seen at 5 goes before a resolved one seen at 1.
  auto victim =
      std::min_element(fServices.begin(), fServices.end(), [&](const auto& a, const auto& b) {
        const bool aUsed = a->fHostRecord.HasWanted(fAddressType),
                   bUsed = b->fHostRecord.HasWanted(fAddressType);
        return aUsed != bUsed ? !aUsed : a->fSeen < b->fSeen;
      });
  // The entry is handed back rather than destroyed here, so the caller destroys it after releasing
  // the lock.
  std::unique_ptr<tBJService> gone = std::move(*victim);
  fServices.erase(victim);
  return gone;
}

bool tBJEnum::OnLink(const std::string& address, const std::string& name) {
  // A check given by the owner replaces the local-link test; the diagnostic goes out for the first
  // refused address only.
  if (fAddressCheck ? fAddressCheck(address) : AddressOnLocalLink(address)) return true;
  if (!fToldOffLink) {
    fToldOffLink = true;
    DebugOutput("addresses off the local link are not taken into the directory of " + fService +
                ", first: " + address + " of " + name);
  }
  return false;
}

// Runs on the directory thread, inside DNSServiceProcessResult for the browse.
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
    // An add matches on name and interface alone; a removal must also match the service type.
    auto it = std::find_if(fServices.begin(), fServices.end(), [&](const auto& s) {
      return s->fName == friendlyName && s->fInterface == iface &&
             ((flags & kDNSServiceFlagsAdd) || s->fService == service);
    });
    if (flags & kDNSServiceFlagsAdd) {
      if (it != fServices.end()) {
        // Announced again: heard of now, and resolved again if that had failed.
        (*it)->fSeen = ++fEvents;
        // A service resolved without a wanted address is put back to Waiting with no attempts
        // counted, so StartResolving tries it again.
        if ((*it)->fStep == tBJService::tStep::Done &&
            !(*it)->fHostRecord.HasWanted(fAddressType)) {
          (*it)->fStep = tBJService::tStep::Waiting;
          (*it)->fAttempts = 0;
          (*it)->fRetryAt = {};
        }
        // A repeated announcement leaves fChanged unset and tells no one.
        return;
      }
      fChanged = true;
      // Evicting before push_back keeps the list at fLimit entries or fewer.
      removed = Evict();
      fServices.push_back(std::make_unique<tBJService>(
          *this, friendlyName, service, WithoutFinalDot(domain), iface, fAddressType));
      fServices.back()->fSeen = ++fEvents;
    } else {
      if (it == fServices.end()) return;
      fChanged = true;
      removed = std::move(*it);
      fServices.erase(it);
    }
  }
  // A new entry that pushed nothing out is reported later, through PushAdded once it has an
  // address.
  if (!removed) return;
  // An evicted entry is reported to the owner as removed, just like one that left; the callback
  // and Notify run with the lock released.
  if (fRemoveCallback) fRemoveCallback(*this, removed->fInterface, removed->fFriendlyName);
  Notify();
  removed.reset(); // releases what it still holds
}

// Called by tBJService without the lock; it posts the notification after the callback, whichever
// of the two is set.
void tBJEnum::PushAdded(uint32_t iface, uint16_t port, const std::vector<std::string>& addresses,
                        const std::string& host, const std::string& name) {
  if (fAddCallback) fAddCallback(*this, iface, port, addresses, host, name);
  Notify();
}

void tBJEnum::Notify() {
  if (fLoop && fMessage) fLoop->Post(fMessage);
}

// Returns with fCritical held; the same thread must call UnlockEntries, as std::mutex is released
// only by its owner.
int tBJEnum::LockEntries() {
  fCritical.lock();
  return static_cast<int>(fServices.size());
}

// Takes no lock of its own and relies on the one LockEntries holds; an empty Name tells the caller
// to skip the entry.
tBJEntry tBJEnum::GetEntry(int index) const {
  tBJEntry entry;
  if (index < 0 || index >= static_cast<int>(fServices.size())) return entry;
  const tBJService& s = *fServices[static_cast<size_t>(index)];
  if (!s.fHostRecord.HasWanted(fAddressType)) return entry;
  entry.Name = s.fFriendlyName;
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

// Locks fCritical, which is not recursive, so it must not be called between LockEntries and
// UnlockEntries on the same thread.
bool tBJEnum::Changed() const {
  std::lock_guard<std::mutex> lock(fCritical);
  return fChanged;
}

void tBJEnum::BrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t iface,
                          DNSServiceErrorType error, const char* name, const char* type,
                          const char* domain, void* context) {
  // The context is the directory passed to DNSServiceBrowse; the catch keeps exceptions from
  // crossing the DNS-SD library's callback.
  try {
    static_cast<tBJEnum*>(context)->OnBrowse(flags, iface, error, name, type, domain);
  } catch (...) {
    ReportCaughtException("bjEnum browse reply");
  }
}

} // namespace orvanet
