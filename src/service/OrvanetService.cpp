/*
 * Wraps the service object's life in guarded handlers for the service manager's requests. Start
 * builds the object through the factory when none exists and enables it. Pause and continue toggle
 * it. Stop, shutdown and destruction free it. Each handler catches everything, routing the text to
 * the debugger output. Only a TServiceStartError makes start free the object and record its
 * reason.
 */
#include "service/OrvanetService.h"

#include "common/Diag.h"

#include <exception>
#include <string>

namespace orvanet {
namespace {

// Rethrows the exception being handled in order to name it. The function must be called only from
// inside a catch block, since a bare throw with none active calls std::terminate.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

} // namespace

TOrvanetService::TOrvanetService(tServiceObjectFactory factory,
                                 std::function<void(const char*)> report)
    : fFactory(std::move(factory)), fReport(std::move(report)) {}

TOrvanetService::~TOrvanetService() {
  try {
    // The object's destructor may throw, so freeing it is guarded here as well.
    fObject.reset();
  } catch (...) {
    DebugOutput("OrvanetSvc: exception finalize: " + CurrentExceptionText());
  }
}

bool TOrvanetService::ServiceStart() {
  try {
    fStartFailure.clear();
    // Reuses an object that already exists. After a stop or a failed start, fObject is null and
    // the factory builds a new one.
    if (!fObject) fObject = fFactory();
    fObject->SetEnabled(true);
    Report("READY=1\nSTATUS=running");
    return true;
  } catch (const TServiceStartError& e) {
    // Keeps the reason and frees the half-started object. Any other exception leaves the object in
    // place and StartFailure() empty.
    fStartFailure = e.what();
    try {
      Free();
    } catch (...) {
      DebugOutput("OrvanetSvc: exception during start: " + CurrentExceptionText());
    }
    return false;
  } catch (...) {
    DebugOutput("OrvanetSvc: exception during start: " + CurrentExceptionText());
    return false;
  }
}

void TOrvanetService::Free() {
  // The reference is cleared first: nothing reaches the object while it goes.
  std::unique_ptr<IServiceObject> object = std::move(fObject);
  object.reset();
}

void TOrvanetService::ServiceStop() {
  try {
    Report("STOPPING=1");
    Free();
  } catch (...) {
    DebugOutput("OrvanetSvc: exception during stop: " + CurrentExceptionText());
  }
}

bool TOrvanetService::ServicePause() {
  try {
    // Returns false with no object, that is before a start or after a stop.
    if (!fObject) return false;
    fObject->SetEnabled(false);
    Report("STATUS=paused");
    return true;
  } catch (...) {
    DebugOutput("OrvanetSvc: exception during pause: " + CurrentExceptionText());
    return false;
  }
}

bool TOrvanetService::ServiceContinue() {
  try {
    if (!fObject) return false;
    fObject->SetEnabled(true);
    Report("STATUS=running");
    return true;
  } catch (...) {
    DebugOutput("OrvanetSvc: exception during continue: " + CurrentExceptionText());
    return false;
  }
}

void TOrvanetService::ServiceShutdown() {
  try {
    Report("STOPPING=1");
    Free();
  } catch (...) {
    DebugOutput("OrvanetSvc: exception during shutdown: " + CurrentExceptionText());
  }
}

} // namespace orvanet
