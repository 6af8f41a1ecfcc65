#pragma once
// One reference of the built-in responder: a client of the process's shared
// responder (socket, engine and thread) with a queue of replies for its owner.
// Replies run only when the owner calls ProcessResult, normally after SockFD
// became readable.

#include "discovery/DnsSdApi.h"
#include "discovery/MdnsdStruct.h"
#include "discovery/mDNSResponder.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvanet {

// Name pieces on byte strings: Studio._apple-midi._udp.local. splits into
// Studio, _apple-midi._udp and local.
std::string EnsureFinalDot(const std::string& name);
std::string StripFinalDot(const std::string& name);
std::string FirstLabel(const std::string& name);
std::string MiddleLabels(const std::string& name);
std::string LastLabel(const std::string& name);
// The instance name `base` with the number n: "Studio (n)". An instance name is
// one label of at most 63 bytes: the base gives way to the number, cut at a
// UTF-8 character boundary.
std::string NumberedName(const std::string& base, int n);

// The local host name up to its first dot (empty if unknown), read once.
const std::string& LocalHostName();
// The IPv4 address (host order) peers reach this host at, read anew on every
// call: the address of the interface that traffic to the mDNS group leaves by,
// else the first address of an interface that is up and not loopback; 0 if none.
uint32_t LocalIPv4Address();

class TmDNS : public tDNSServiceObject, protected TmDNSResponder::IClient {
public:
  // Takes the shared responder (throws EmDNSSocketError when it cannot be set
  // up); nothing is asked or published before Start. With a primary reference
  // (a connection, kDNSServiceFlagsShareConnection) the replies wait in its
  // queue and run in its ProcessResult, and this reference has no file of its own.
  explicit TmDNS(void* context, TmDNS* primary = nullptr);
  ~TmDNS() override;
  TmDNS(const TmDNS&) = delete;
  TmDNS& operator=(const TmDNS&) = delete;

  // Joins the responder: Begin runs with its lock held.
  void Start();
  // Readable while replies wait for ProcessResult.
  int SockFD() const { return fPrimary ? fPrimary->fWakeFd : fWakeFd; }
  // Runs the waiting replies on the calling thread. A reply may deallocate
  // this very reference: the object then goes once processing is done.
  DNSServiceErrorType ProcessResult();
  // Leaves the responder (goodbyes for what this reference published) and
  // frees the object. No reply comes after this returns (unless called from
  // one, see ProcessResult).
  static void Deallocate(TmDNS* object);

  void* Context;

protected:
  // Queues `reply` for the owner's next ProcessResult; from any thread, under any lock.
  void Defer(std::function<void()> reply);
  TmDNSResponder& Responder() { return *fResponder; }
  // With the responder's lock held: what the reference publishes and asks.
  virtual void Begin(tmdnsd_struct& engine) = 0;
  // With the responder's lock held, when the reference goes.
  virtual void Withdraw(tmdnsd_struct&) {}
  void AfterInput(tmdnsd_struct&) override {}

private:
  // Leaves the responder and drops the replies still waiting; done before any
  // descendant part goes.
  void Close();

  std::shared_ptr<TmDNSResponder> fResponder;
  TmDNS* const fPrimary;
  bool fStarted = false, fClosed = false;
  int fWakeFd = -1;
  std::mutex fRunning; // held while replies run
  std::mutex fQueueLock;
  std::vector<std::pair<const TmDNS*, std::function<void()>>>
      fPending; // by the reference they are for
  std::atomic<std::thread::id> fProcessingThread{};
  bool fFreeAfterProcessing = false;
};

} // namespace orvanet
