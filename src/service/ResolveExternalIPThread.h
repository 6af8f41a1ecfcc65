#pragma once
// Learns this computer's public IPv4 address: asks a web page at a fixed
// interval and cuts the address out of its body with a regular expression.

#include "common/Diag.h"
#include "service/CurlLibrary.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvanet {

// The service object as the resolver sees it.
struct tExternalAddressOwner {
  std::function<std::string()> get;                    // current external address
  std::function<void(const std::string& address)> set; // a new one (may be empty)
  tDiagOutput diag;
};

class TOrvanetResolveExternalIPThread {
public:
  // The thread starts with Start(); the first request goes out at once.
  TOrvanetResolveExternalIPThread(std::string URL, const std::string& RegExp,
                                  std::chrono::milliseconds interval, tExternalAddressOwner owner);
  TOrvanetResolveExternalIPThread(const TOrvanetResolveExternalIPThread&) = delete;
  TOrvanetResolveExternalIPThread& operator=(const TOrvanetResolveExternalIPThread&) = delete;
  // Stops the thread and waits for it.
  ~TOrvanetResolveExternalIPThread();

  void Start();
  // Sets the stop event; a request in progress is abandoned.
  void StopThread();
  // Waits until the thread has ended.
  void WaitFor();

  // The first match of the pattern in `data`, or empty.
  std::string FindIPAddress(const std::string& data) const;
  std::chrono::milliseconds Interval() const { return fInterval; }
  bool PatternValid() const { return fRegEx != nullptr; }

  // The longest body read; a longer page counts as a failed request.
  static constexpr size_t kMaxBody = 1 << 20;

private:
  struct tRegEx;
  void Execute();
  bool Get(std::string& body);
  void Log(DiagLevel level, const std::string& line) const {
    if (fOwner.diag) fOwner.diag(level, line);
  }

  tExternalAddressOwner fOwner;
  // Opened with the resolver, so that a service that never resolves never maps it.
  std::unique_ptr<TCurlLibrary> fCurl;
  std::unique_ptr<tRegEx> fRegEx;
  std::string fRegExError;
  std::string fURL;
  std::chrono::milliseconds fInterval;
  std::mutex fLock;
  std::condition_variable fEvent;
  bool fStop = false;
  std::thread fThread;
};

// Starts the resolver when resolving is enabled and URL and pattern are both
// non-empty, with the interval in seconds raised to at least 60; else nullptr.
std::unique_ptr<TOrvanetResolveExternalIPThread>
StartExternalIPResolver(bool enabled, const std::string& URL, const std::string& RegExp,
                        uint16_t intervalSeconds, tExternalAddressOwner owner);

inline constexpr uint16_t kMinResolveIntervalSeconds = 60;

} // namespace orvanet
