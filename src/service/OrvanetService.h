#pragma once
// The thin layer between the operating system's service control and the
// service application object: start, stop, pause, continue and shutdown, each
// guarded so that an exception only reaches the debugger output and the
// service stays in whatever state it reached.

#include <functional>
#include <memory>

namespace orvanet {

// What the wrapper needs of the service application object.
class IServiceObject {
public:
  virtual ~IServiceObject() = default;
  virtual void SetEnabled(bool enabled) = 0;
};

using tServiceObjectFactory = std::function<std::unique_ptr<IServiceObject>()>;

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

  // Each returns its result flag: true when started, paused, continued.
  bool ServiceStart();
  void ServiceStop();
  bool ServicePause();
  bool ServiceContinue();
  void ServiceShutdown();

  IServiceObject* Object() const { return fObject.get(); }

private:
  void Free();
  void Report(const char* state) {
    if (fReport) fReport(state);
  }

  tServiceObjectFactory fFactory;
  std::function<void(const char*)> fReport;
  std::unique_ptr<IServiceObject> fObject;
};

} // namespace orvanet
