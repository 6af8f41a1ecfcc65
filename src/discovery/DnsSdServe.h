#pragma once
// Serving DNS-SD references: the loop that waits for a reference's socket and
// lets the back end run the reply callbacks on the calling thread, the owner
// of one reference, and the stop signal of a thread that serves.

#include "discovery/DnsSd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvanet {

// Wakes a serving loop at once; once stopped, stays stopped.
class tServeStop {
public:
  tServeStop();
  ~tServeStop();
  tServeStop(const tServeStop&) = delete;
  tServeStop& operator=(const tServeStop&) = delete;

  void Stop();
  bool Stopped() const { return fStopped.load(); }
  int Fd() const { return fFd; }

private:
  std::atomic<bool> fStopped{false};
  int fFd;
};

// One open reference of a back end, deallocated when the owner goes.
class tServiceRef {
public:
  explicit tServiceRef(std::shared_ptr<const tDnsSdBackEnd> backEnd)
      : fBackEnd(std::move(backEnd)) {}
  ~tServiceRef() { Release(); }
  tServiceRef(const tServiceRef&) = delete;
  tServiceRef& operator=(const tServiceRef&) = delete;

  // Where an operation stores the new reference.
  DNSServiceRef* Out() { return &fRef; }
  DNSServiceRef Get() const { return fRef; }
  void Release();

private:
  std::shared_ptr<const tDnsSdBackEnd> fBackEnd;
  DNSServiceRef fRef = nullptr;
};

// Waits up to 200 ms at a time for a socket of `a` or `b` (either may be
// null) to become readable and then processes its results, which runs the
// reply callbacks on this thread. Repeats while `more()` holds (when given),
// the stop signal is not given and, with timeoutMs other than 0, until that
// time has passed. Ends on a wait error or a failed DNSServiceProcessResult.
void ServeReferences(const tDnsSdBackEnd& backEnd, DNSServiceRef a, DNSServiceRef b,
                     const tServeStop& stop, const std::function<bool()>& more,
                     uint32_t timeoutMs = 0);

// Names the calling thread for debuggers (the last part of a qualified name,
// cut to the system's limit).
void NameThisThread(const char* name);

} // namespace orvanet
