#pragma once
// The thin layer between the operating system's service control and the
// service application object: start, stop, pause, continue and shutdown, each
// guarded so that an exception only reaches the debugger output and the
// service stays in whatever state it reached.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvanet {

// What the wrapper needs of the service application object.
class IServiceObject {
public:
  virtual ~IServiceObject() = default;
  virtual void SetEnabled(bool enabled) = 0;
};

using tServiceObjectFactory = std::function<std::unique_ptr<IServiceObject>()>;

// Thrown by the service object when it cannot start at all (its control
// socket name is taken, it has no version record): the start fails with this
// reason instead of leaving a service that serves nothing.
class TServiceStartError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TOrvanetService {
public:
  // `report` tells the service manager about state changes ("READY=1",
  // "STATUS=paused", ...); may be empty.
  explicit TOrvanetService(tServiceObjectFactory factory,
                           std::function<void(const char* state)> report = {});
  TOrvanetService(const TOrvanetService&) = delete;
  TOrvanetService& operator=(const TOrvanetService&) = delete;
  // Frees a service object that still exists.
  ~TOrvanetService();

  // Each returns its result flag: true when started, paused, continued. A
  // start refused by a TServiceStartError frees the object and keeps the
  // reason in StartFailure().
  bool ServiceStart();
  void ServiceStop();
  bool ServicePause();
  bool ServiceContinue();
  void ServiceShutdown();

  IServiceObject* Object() const { return fObject.get(); }
  const std::string& StartFailure() const { return fStartFailure; }

private:
  void Free();
  void Report(const char* state) {
    if (fReport) fReport(state);
  }

  tServiceObjectFactory fFactory;
  std::function<void(const char*)> fReport;
  std::unique_ptr<IServiceObject> fObject;
  std::string fStartFailure;
};

} // namespace orvanet
