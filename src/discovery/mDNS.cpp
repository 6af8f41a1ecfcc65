#include "discovery/mDNS.h"

#include <algorithm>
#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orvanet {

// --- name pieces -------------------------------------------------------------------

std::string EnsureFinalDot(const std::string& name) {
  return !name.empty() && name.back() == '.' ? name : name + ".";
}

std::string StripFinalDot(const std::string& name) {
  return !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

std::string FirstLabel(const std::string& name) {
  return name.substr(0, name.find('.'));
}

std::string MiddleLabels(const std::string& name) {
  const size_t first = name.find('.');
  if (first == std::string::npos) return "";
  const std::string rest = StripFinalDot(name.substr(first + 1));
  const size_t last = rest.rfind('.');
  return last == std::string::npos ? "" : rest.substr(0, last);
}

std::string LastLabel(const std::string& name) {
  const std::string text = StripFinalDot(name);
  const size_t last = text.rfind('.');
  return last == std::string::npos ? text : text.substr(last + 1);
}

std::string NumberedName(const std::string& base, int n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  size_t keep = std::min(base.size(), 63 - suffix.size());
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return base.substr(0, keep) + suffix;
}

// --- reference ---------------------------------------------------------------------

TmDNS::TmDNS(void* context) : Context(context), fResponder(TmDNSResponder::Shared()) {
  fWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fWakeFd < 0) throw EmDNSSocketError("Socket could not be created: " + std::to_string(errno));
}

TmDNS::~TmDNS() {
  Close();
  close(fWakeFd);
}

void TmDNS::Start() {
  {
    std::lock_guard<std::mutex> lock(fResponder->Mutex());
    Begin(fResponder->Engine());
    fResponder->Attach(this);
    fStarted = true;
  }
  fResponder->Wake();
}

void TmDNS::Close() {
  if (fClosed) return;
  fClosed = true;
  if (fStarted) {
    std::lock_guard<std::mutex> lock(fResponder->Mutex());
    Withdraw(fResponder->Engine());
    fResponder->Detach(this);
  }
  fResponder->Wake(); // the goodbyes go out
}

void TmDNS::Defer(std::function<void()> reply) {
  std::lock_guard<std::mutex> lock(fQueueLock);
  fPending.push_back(std::move(reply));
  const uint64_t one = 1;
  if (write(fWakeFd, &one, sizeof one) < 0) {
    // Already readable: the counter is far from overflowing, nothing else can fail.
  }
}

DNSServiceErrorType TmDNS::ProcessResult() {
  bool free = false;
  {
    std::lock_guard<std::mutex> running(fRunning);
    fProcessingThread = std::this_thread::get_id();
    std::vector<std::function<void()>> replies;
    {
      std::lock_guard<std::mutex> lock(fQueueLock);
      uint64_t wakes;
      if (read(fWakeFd, &wakes, sizeof wakes) < 0) {
        // Nothing was pending.
      }
      replies.swap(fPending);
    }
    for (size_t i = 0; i < replies.size() && !fFreeAfterProcessing; ++i) replies[i]();
    fProcessingThread = std::thread::id();
    free = fFreeAfterProcessing;
  }
  if (free) {
    Close();
    delete this;
  }
  return kDNSServiceErr_NoError;
}

void TmDNS::Deallocate(TmDNS* object) {
  if (!object) return;
  // Called from a reply inside ProcessResult: it frees the object when done.
  if (object->fProcessingThread.load() == std::this_thread::get_id()) {
    object->fFreeAfterProcessing = true;
    return;
  }
  {
    // A reply running on another thread finishes first.
    std::lock_guard<std::mutex> running(object->fRunning);
    object->Close();
  }
  delete object;
}

} // namespace orvanet
