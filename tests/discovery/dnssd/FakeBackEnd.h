#pragma once
// A scripted DNS-SD back end for tests of the directory, registration and
// resolution: every operation opens a reference that the test finds with
// WaitFor and answers with the Reply* calls. Replies are delivered the way a
// real back end does: the reference's socket becomes readable and
// DNSServiceProcessResult runs the callback on the serving thread.

#include "discovery/DnsSd.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvanet::test {

class tFakeBackEnd {
public:
  struct tRef : tDNSServiceObject {
    std::string op; // "register", "browse", "resolve", "query"
    std::string name;
    uint16_t rrtype = 0;
    uint16_t port = 0; // network order, as given to register
    void* callback = nullptr;
    void* context = nullptr;
    bool released = false;
    bool broken = false; // DNSServiceProcessResult fails from now on
    int fds[2] = {-1, -1};
    std::deque<std::function<void(tRef&)>> pending;
    ~tRef() override;
  };

  tFakeBackEnd();
  ~tFakeBackEnd();

  // The back end to hand to the code under test.
  std::shared_ptr<const tDnsSdBackEnd> BackEnd() const { return fBackEnd; }
  // Operations that fail from now on with this code (0: none).
  void FailOperation(const std::string& op, DNSServiceErrorType error);

  // Waits for an open reference of the operation with the name (host name for
  // queries) and record type (queries only); nullptr after the timeout.
  tRef* WaitFor(const std::string& op, const std::string& name, uint16_t rrtype = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Number of references of the operation ever opened.
  int Opened(const std::string& op) const;
  // The most references open at the same time so far (all operations).
  int MostOpen() const;
  // Waits until the reference is released.
  bool WaitReleased(tRef* ref, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void ReplyBrowse(tRef* ref, bool added, const std::string& name, uint32_t iface = 0,
                   const std::string& type = "_apple-midi._udp.",
                   const std::string& domain = "local.");
  void ReplyResolve(tRef* ref, const std::string& host, uint16_t port, const std::string& txt = "",
                    DNSServiceErrorType error = 0);
  // The record type is the query's unless given (a responder may answer an A
  // query with an AAAA record it has at hand).
  // Waits for the resolve of `name` and answers it; false when none came.
  bool AnswerResolve(const std::string& name, const std::string& host, uint16_t port);
  void ReplyAddress(tRef* ref, const std::vector<uint8_t>& address, bool added = true,
                    uint16_t rrtype = 0);
  void ReplyRegister(tRef* ref, DNSServiceErrorType error, const std::string& name);
  // The daemon behind the reference goes away.
  void Break(tRef* ref);

private:
  void Push(tRef* ref, std::function<void(tRef&)> reply);

  static tFakeBackEnd* gCurrent;
  static DNSServiceErrorType Open(DNSServiceRef* out, const char* op, const char* name,
                                  uint16_t rrtype, uint16_t port, void* callback, void* context);
  static int SockFD(DNSServiceRef ref);
  static DNSServiceErrorType Process(DNSServiceRef ref);
  static void Deallocate(DNSServiceRef ref);
  static DNSServiceErrorType Register(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                      const char*, const char*, const char*, uint16_t, uint16_t,
                                      const void*, DNSServiceRegisterReply, void*);
  static DNSServiceErrorType Browse(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                    const char*, DNSServiceBrowseReply, void*);
  static DNSServiceErrorType Resolve(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                     const char*, const char*, DNSServiceResolveReply, void*);
  static DNSServiceErrorType Query(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*, uint16_t,
                                   uint16_t, DNSServiceQueryRecordReply, void*);

  mutable std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<std::unique_ptr<tRef>> fRefs;
  int fOpen = 0, fMostOpen = 0;
  std::vector<std::pair<std::string, DNSServiceErrorType>> fFailing;
  std::shared_ptr<const tDnsSdBackEnd> fBackEnd;
};

} // namespace orvanet::test
