/*
 * Stands in for the DNS-SD library. Every operation opened through the table records a tRef
 * holding its kind, name, record type, port, callback and context, plus a nonblocking pipe whose
 * read end is the socket the code under test waits on. Tests queue replies with Push, one pipe
 * byte per reply, and each Process call by the code under test reads a byte and runs the oldest
 * queued reply, which calls the stored callback. The static table functions reach the instance
 * only through gCurrent, so one fake at a time may exist, and it must outlive all use of its
 * table.
 */
#include "FakeBackEnd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

namespace orvanet::test {

// Set by the constructor and cleared by the destructor; the static callbacks have no other way to
// reach the instance.
tFakeBackEnd* tFakeBackEnd::gCurrent = nullptr;

// Closes both pipe ends. Refs stay in fRefs until the fake itself is destroyed, so a released ref
// keeps its pipe open until then.
tFakeBackEnd::tRef::~tRef() {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

tFakeBackEnd::tFakeBackEnd() {
  gCurrent = this;
  tDnsSdOperations ops;
  ops.DNSServiceRefSockFD = SockFD;
  ops.DNSServiceProcessResult = Process;
  ops.DNSServiceRefDeallocate = Deallocate;
  ops.DNSServiceRegister = Register;
  ops.DNSServiceBrowse = Browse;
  ops.DNSServiceResolve = Resolve;
  ops.DNSServiceQueryRecord = Query;
  fBackEnd = std::make_shared<const tDnsSdBackEnd>(DNSSD_LIBRARY, ops);
}

tFakeBackEnd::~tFakeBackEnd() {
  gCurrent = nullptr;
}

// Entries are never removed, so the failure applies to every later open of that operation; an
// entry with error 0 has no effect.
void tFakeBackEnd::FailOperation(const std::string& op, DNSServiceErrorType error) {
  std::lock_guard<std::mutex> lock(fLock);
  fFailing.emplace_back(op, error);
}

// A scripted failure returns before any ref is made, leaving *out untouched; a failed pipe2 also
// discards the ref. fOpen counts refs not yet released and fMostOpen keeps its peak.
DNSServiceErrorType tFakeBackEnd::Open(DNSServiceRef* out, const char* op, const char* name,
                                       uint16_t rrtype, uint16_t port, void* callback,
                                       void* context) {
  tFakeBackEnd* self = gCurrent;
  std::lock_guard<std::mutex> lock(self->fLock);
  for (const auto& [failing, error] : self->fFailing)
    if (failing == op && error != 0) return error;
  auto ref = std::make_unique<tRef>();
  ref->op = op;
  ref->name = name ? name : "";
  ref->rrtype = rrtype;
  ref->port = port;
  ref->callback = callback;
  ref->context = context;
  if (pipe2(ref->fds, O_CLOEXEC | O_NONBLOCK) != 0) return kDNSServiceErr_Unknown;
  *out = ref.get();
  self->fRefs.push_back(std::move(ref));
  self->fMostOpen = std::max(self->fMostOpen, ++self->fOpen);
  self->fChanged.notify_all();
  return kDNSServiceErr_NoError;
}

int tFakeBackEnd::SockFD(DNSServiceRef ref) {
  return static_cast<tRef*>(ref)->fds[0];
}

// The read fails harmlessly on an empty nonblocking pipe. The reply runs outside the lock because
// its callback may call Deallocate or Open, which take the same non-recursive mutex. Once a Break
// reply has run, every later call returns ServiceNotRunning.
DNSServiceErrorType tFakeBackEnd::Process(DNSServiceRef r) {
  auto* ref = static_cast<tRef*>(r);
  std::function<void(tRef&)> reply;
  {
    std::lock_guard<std::mutex> lock(gCurrent->fLock);
    char byte;
    if (read(ref->fds[0], &byte, 1) != 1 || ref->pending.empty()) return kDNSServiceErr_NoError;
    reply = std::move(ref->pending.front());
    ref->pending.pop_front();
  }
  reply(*ref);
  return ref->broken ? kDNSServiceErr_ServiceNotRunning : kDNSServiceErr_NoError;
}

// Nothing is freed: the ref only turns released, and fOpen drops just once even if this is called
// twice, so tests can still read the ref afterwards.
void tFakeBackEnd::Deallocate(DNSServiceRef r) {
  std::lock_guard<std::mutex> lock(gCurrent->fLock);
  if (!static_cast<tRef*>(r)->released) --gCurrent->fOpen;
  static_cast<tRef*>(r)->released = true;
  gCurrent->fChanged.notify_all();
}

// The port is stored as given, in network order, which is why tests read it through ntohs.
DNSServiceErrorType tFakeBackEnd::Register(DNSServiceRef* out, DNSServiceFlags, uint32_t,
                                           const char* name, const char*, const char*, const char*,
                                           uint16_t port, uint16_t, const void*,
                                           DNSServiceRegisterReply cb, void* context) {
  return Open(out, "register", name, 0, port, reinterpret_cast<void*>(cb), context);
}

DNSServiceErrorType tFakeBackEnd::Browse(DNSServiceRef* out, DNSServiceFlags, uint32_t,
                                         const char* type, const char*, DNSServiceBrowseReply cb,
                                         void* context) {
  return Open(out, "browse", type, 0, 0, reinterpret_cast<void*>(cb), context);
}

DNSServiceErrorType tFakeBackEnd::Resolve(DNSServiceRef* out, DNSServiceFlags, uint32_t,
                                          const char* name, const char*, const char*,
                                          DNSServiceResolveReply cb, void* context) {
  return Open(out, "resolve", name, 0, 0, reinterpret_cast<void*>(cb), context);
}

DNSServiceErrorType tFakeBackEnd::Query(DNSServiceRef* out, DNSServiceFlags, uint32_t,
                                        const char* fullname, uint16_t rrtype, uint16_t,
                                        DNSServiceQueryRecordReply cb, void* context) {
  return Open(out, "query", fullname, rrtype, 0, reinterpret_cast<void*>(cb), context);
}

// Only refs not yet released match, and since the scan keeps the last match, the newest such ref
// wins; returns null if none appears before the timeout.
tFakeBackEnd::tRef* tFakeBackEnd::WaitFor(const std::string& op, const std::string& name,
                                          uint16_t rrtype, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(fLock);
  tRef* found = nullptr;
  fChanged.wait_for(lock, timeout, [&] {
    for (const auto& ref : fRefs)
      if (!ref->released && ref->op == op && ref->name == name && ref->rrtype == rrtype)
        found = ref.get();
    return found != nullptr;
  });
  return found;
}

// Counts every ref ever opened for the operation, released ones included.
int tFakeBackEnd::Opened(const std::string& op) const {
  std::lock_guard<std::mutex> lock(fLock);
  return static_cast<int>(
      std::count_if(fRefs.begin(), fRefs.end(), [&](const auto& r) { return r->op == op; }));
}

int tFakeBackEnd::MostOpen() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fMostOpen;
}

bool tFakeBackEnd::WaitReleased(tRef* ref, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(fLock);
  return fChanged.wait_for(lock, timeout, [&] { return ref->released; });
}

// The reply is queued before its byte is written, so a Process woken by the byte always finds a
// pending reply.
void tFakeBackEnd::Push(tRef* ref, std::function<void(tRef&)> reply) {
  std::lock_guard<std::mutex> lock(fLock);
  ref->pending.push_back(std::move(reply));
  char byte = 1;
  ssize_t ignored = write(ref->fds[1], &byte, 1);
  (void)ignored;
}

void tFakeBackEnd::ReplyBrowse(tRef* ref, bool added, const std::string& name, uint32_t iface,
                               const std::string& type, const std::string& domain) {
  Push(ref, [=](tRef& r) {
    reinterpret_cast<DNSServiceBrowseReply>(r.callback)(&r, added ? kDNSServiceFlagsAdd : 0, iface,
                                                        0, name.c_str(), type.c_str(),
                                                        domain.c_str(), r.context);
  });
}

// The full name is fixed, the port is converted to network order as the library delivers it, and
// the TXT length is cut to 16 bits.
void tFakeBackEnd::ReplyResolve(tRef* ref, const std::string& host, uint16_t port,
                                const std::string& txt, DNSServiceErrorType error) {
  Push(ref, [=](tRef& r) {
    reinterpret_cast<DNSServiceResolveReply>(r.callback)(
        &r, 0, 0, error, "x._apple-midi._udp.local.", host.c_str(), htons(port),
        static_cast<uint16_t>(txt.size()), reinterpret_cast<const unsigned char*>(txt.data()),
        r.context);
  });
}

bool tFakeBackEnd::AnswerResolve(const std::string& name, const std::string& host, uint16_t port) {
  tRef* ref = WaitFor("resolve", name);
  if (ref) ReplyResolve(ref, host, port);
  return ref != nullptr;
}

// An rrtype of 0 answers with the query's own type; a nonzero one lets a test send, for example,
// an AAAA record to an A query. The TTL is always 120.
void tFakeBackEnd::ReplyAddress(tRef* ref, const std::vector<uint8_t>& address, bool added,
                                uint16_t rrtype) {
  Push(ref, [=](tRef& r) {
    reinterpret_cast<DNSServiceQueryRecordReply>(r.callback)(
        &r, added ? kDNSServiceFlagsAdd : 0, 0, 0, r.name.c_str(), rrtype ? rrtype : r.rrtype,
        kDNSServiceClass_IN, static_cast<uint16_t>(address.size()), address.data(), 120, r.context);
  });
}

void tFakeBackEnd::ReplyRegister(tRef* ref, DNSServiceErrorType error, const std::string& name) {
  Push(ref, [=](tRef& r) {
    reinterpret_cast<DNSServiceRegisterReply>(r.callback)(&r, 0, error, name.c_str(),
                                                          "_apple-midi._udp.", "local.", r.context);
  });
}

} // namespace orvanet::test

namespace orvanet::test {

// Marks the ref broken only when this reply is processed, after any replies queued before it.
void tFakeBackEnd::Break(tRef* ref) {
  Push(ref, [](tRef& r) { r.broken = true; });
}

} // namespace orvanet::test
