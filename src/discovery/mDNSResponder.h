#pragma once
// The built-in responder of the process: one UDP socket on 5353 in the group
// 224.0.0.251, one mDNS engine and one thread that reads, answers and sends.
// Every reference of the built-in DNS-SD operations is a client of it: their
// records and questions share the engine, so any number of registrations,
// browses and resolves costs no socket or thread each, and the probes of many
// registrations leave together, several records to a packet.

#include "discovery/MdnsdStruct.h"

#include <chrono>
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

class TmDNSResponder {
public:
  // A user of the engine.
  class IClient {
  public:
    virtual ~IClient() = default;
    // After a batch of input, on the responder's thread, with the lock held.
    virtual void AfterInput(tmdnsd_struct& engine) = 0;
  };

  // Sets up the socket (throws EmDNSSocketError), the engine and the thread.
  explicit TmDNSResponder(tMdnsClock clock = SystemTime);
  // Stops the thread and sends the goodbyes of what is still published.
  ~TmDNSResponder();
  TmDNSResponder(const TmDNSResponder&) = delete;
  TmDNSResponder& operator=(const TmDNSResponder&) = delete;

  // The process's responder on the calling thread's network namespace, made on
  // first use and kept while a reference holds it. A set-up failure is thrown to every caller but
  // logged once, until a set-up succeeds or fails for another reason.
  static std::shared_ptr<TmDNSResponder> Shared();

  // Guards the engine, the clients and the queries.
  std::mutex& Mutex() { return fLock; }
  // With the lock held.
  tmdnsd_struct& Engine() { return *fEngine; }
  void Attach(IClient* client);
  // Ends the client's queries too; no call reaches it once this returns.
  void Detach(IClient* client);
  // Asks for (name, type) on behalf of a client; several clients may ask the
  // same, each hears every answer (those in the cache at once, from the
  // responder's thread). With the lock held.
  void Ask(IClient* client, const std::string& name, uint16_t type, TANSWER answer);
  // Whether another client than `client` holds a registration under `instance`.
  bool InstanceTaken(const std::string& instance, const IClient* client) const;
  void HoldInstance(const std::string& instance, const IClient* client);
  void ReleaseInstance(const IClient* client);
  // Makes the thread look at the engine again (after a change); any lock state.
  void Wake();

private:
  void ThreadBody();
  void ReadInput();
  void SendAll();
  // Multicast goes out on every interface, each copy with that interface's
  // address in our A records; unicast on the interface of the destination's subnet.
  bool SendMessage(tmessage& m, uint32_t ip, uint16_t port);
  // Whether `source` is on a subnet of the interface a datagram came in on.
  bool OnLink(uint32_t source, int ifindex);
  // Reads the interfaces again (at most every two seconds unless forced),
  // joins the group on those that are new and tells the engine our addresses.
  void ReadInterfaces(bool force = false);

  struct tAsker {
    IClient* client;
    std::string name;
    uint16_t type;
    TANSWER answer;
  };
  struct tSubnet {
    int ifindex;
    uint32_t ip, mask;
    bool multicast; // up, multicast-capable, not loopback
  };

  int fJoinError = 0; // declared before fSocket, whose set-up fills it in
  int fSocket = -1;
  int fWakeFd = -1;
  bool fShutdown = false;
  std::mutex fLock;
  std::unique_ptr<tmdnsd_struct> fEngine;
  std::vector<IClient*> fClients;
  std::vector<tAsker> fAskers;
  std::vector<std::pair<std::string, const IClient*>> fInstances;
  std::vector<tSubnet> fSubnets;
  std::vector<int> fJoined; // interfaces whose group membership we hold
  std::chrono::steady_clock::time_point fSubnetsRead{};
  tReceiveBuffer fBuffer{};
  std::unique_ptr<tmessage> fIn = std::make_unique<tmessage>();
  std::unique_ptr<tmessage> fOut = std::make_unique<tmessage>();
  std::thread fThread;
};

} // namespace orvanet
