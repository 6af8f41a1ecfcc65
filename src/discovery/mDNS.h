#pragma once
// One object of the built-in responder: a UDP socket on 5353 in the group
// 224.0.0.251, an mDNS engine and a thread that sends what the engine wants
// sent. Input is read only when the owner of the reference calls
// ProcessResult, normally after its socket became readable. Several objects,
// each with its own socket, coexist; every datagram to the group reaches all.

#include "discovery/DnsSdApi.h"
#include "discovery/MdnsdStruct.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvanet {

// A step of the socket set-up failed; the text names the step and the error number.
class EmDNSSocketError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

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

class TmDNS : public tDNSServiceObject {
public:
  // Sets up the socket (throws EmDNSSocketError) and the engine; the thread
  // starts with StartThread.
  explicit TmDNS(void* context, tMdnsClock clock = SystemTime);
  ~TmDNS() override;
  TmDNS(const TmDNS&) = delete;
  TmDNS& operator=(const TmDNS&) = delete;

  void StartThread();
  // Readable when ProcessResult has something to do: a datagram arrived or a
  // reply is pending.
  int SockFD() const { return fPollFd; }
  // Reads every waiting datagram into the engine; reply callbacks run on the
  // calling thread only. A callback may deallocate this very reference: the
  // object then goes once processing is done.
  DNSServiceErrorType ProcessResult();
  // Stops the thread, sends the goodbyes, frees the object. No callback comes
  // after this returns (unless called from one, see ProcessResult).
  static void Deallocate(TmDNS* object);

  void* Context;

protected:
  // Runs `reply` on the owner's thread in its next ProcessResult (and makes
  // SockFD readable so that it comes). Called with the lock held.
  void Defer(std::function<void()> reply);
  // Runs under the lock after a batch of input, on the owner's thread.
  virtual void AfterInput() {}
  tmdnsd_struct& Engine() { return *fmDNS; }
  // Replaces the engine without goodbyes (a registration taking a new name).
  void RenewEngine();

private:
  // Ends the thread and sends the goodbyes; done before any descendant part goes.
  void Close();
  void ThreadBody();
  void SendAll();
  // Multicast goes out on every interface, each copy with that interface's
  // address in our A records; unicast on the interface of the destination's subnet.
  bool SendMessage(tmessage& m, uint32_t ip, uint16_t port);
  // Whether `source` is on a subnet of the interface a datagram came in on.
  bool OnLink(uint32_t source, int ifindex);
  // Reads the interfaces again (at most every two seconds unless forced),
  // joins the group on those that are new and tells the engine our addresses.
  void ReadInterfaces(bool force = false);

  int fJoinError = 0; // declared before fmDNSSocket, whose set-up fills it in
  bool fShutdown = false;
  bool fSignalled = false; // the event
  int fmDNSSocket = -1;
  int fWakeFd = -1; // eventfd: a reply waits for ProcessResult
  int fPollFd = -1; // epoll set of the socket and fWakeFd
  tMdnsClock fClock;
  std::unique_ptr<tmdnsd_struct> fmDNS;
  std::mutex fCritical;
  std::condition_variable fEvent;
  std::thread fThread;
  std::atomic<std::thread::id> fProcessingThread{};
  bool fFreeAfterProcessing = false;
  std::vector<std::function<void()>> fPending;
  struct tSubnet {
    int ifindex;
    uint32_t ip, mask;
    bool multicast; // up, multicast-capable, not loopback
  };
  std::vector<tSubnet> fSubnets;
  std::vector<int> fJoined; // interfaces whose group membership we hold
  std::chrono::steady_clock::time_point fSubnetsRead{};
  tReceiveBuffer buf{};
  std::unique_ptr<tmessage> _message = std::make_unique<tmessage>();
  std::unique_ptr<tmessage> fOut = std::make_unique<tmessage>();
};

} // namespace orvanet
