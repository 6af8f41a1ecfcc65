/*
 * Splits dotted names into their labels and builds numbered instance names. It also runs the life
 * of a reference of the shared responder. A reference without a primary owns an eventfd. Defer
 * queues replies in the primary's queue, or its own, and raises that counter. ProcessResult then
 * runs the queued replies on the owner's thread. Close and Deallocate leave the responder and drop
 * what is still queued. An object deallocated from inside one of its own replies is freed only
 * after processing ends.
 */
#include "discovery/mDNS.h"

#include <algorithm>
#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

namespace orvanet {

// --- name pieces -------------------------------------------------------------------

std::string EnsureFinalDot(const std::string& name) {
  // An empty name becomes ".".
  return !name.empty() && name.back() == '.' ? name : name + ".";
}

std::string StripFinalDot(const std::string& name) {
  return !name.empty() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

std::string FirstLabel(const std::string& name) {
  // With no dot, find gives npos and the whole name is returned.
  return name.substr(0, name.find('.'));
}

std::string MiddleLabels(const std::string& name) {
  const size_t first = name.find('.');
  if (first == std::string::npos) return "";
  // "Studio._apple-midi._udp.local." gives rest "_apple-midi._udp.local", cut at its last dot to
  // "_apple-midi._udp"; "a.b" leaves rest "b" and so "".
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
  // With n = 2 the suffix " (2)" is 4 bytes, so at most 59 bytes of base are kept; the loop steps
  // back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx), so the cut falls
  // before a lead byte.
  size_t keep = std::min(base.size(), 63 - suffix.size());
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return base.substr(0, keep) + suffix;
}

// --- reference ---------------------------------------------------------------------

TmDNS::TmDNS(void* context, TmDNS* primary)
    : Context(context), fResponder(TmDNSResponder::Shared()), fPrimary(primary) {
  // A reference with a primary waits on the primary's file and needs none of its own.
  if (fPrimary) return;
  fWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fWakeFd < 0) throw EmDNSSocketError("Socket could not be created: " + std::to_string(errno));
}

TmDNS::~TmDNS() {
  // Close runs before the file goes; it does nothing when already closed.
  Close();
  if (fWakeFd >= 0) close(fWakeFd);
}

void TmDNS::Start() {
  {
    std::lock_guard<std::mutex> lock(fResponder->Mutex());
    Begin(fResponder->Engine());
    fResponder->Attach(this);
    fStarted = true;
  }
  // Makes the responder thread look at the engine now rather than after its poll timeout.
  fResponder->Wake();
}

void TmDNS::Close() {
  if (fClosed) return;
  fClosed = true;
  // Only a started reference was attached and has anything to withdraw.
  if (fStarted) {
    std::lock_guard<std::mutex> lock(fResponder->Mutex());
    Withdraw(fResponder->Engine());
    fResponder->Detach(this);
  }
  fResponder->Wake(); // the goodbyes go out
  // Removes just this reference's entries from a queue that other references may share.
  TmDNS& queue = fPrimary ? *fPrimary : *this;
  std::lock_guard<std::mutex> lock(queue.fQueueLock);
  std::erase_if(queue.fPending, [this](const auto& pending) { return pending.first == this; });
}

void TmDNS::Defer(std::function<void()> reply) {
  TmDNS& queue = fPrimary ? *fPrimary : *this;
  std::lock_guard<std::mutex> lock(queue.fQueueLock);
  queue.fPending.emplace_back(this, std::move(reply));
  const uint64_t one = 1;
  // Raising the counter makes SockFD readable.
  if (write(queue.fWakeFd, &one, sizeof one) < 0) {
    // Already readable: the counter is far from overflowing, nothing else can fail.
  }
}

DNSServiceErrorType TmDNS::ProcessResult() {
  if (fPrimary) return fPrimary->ProcessResult();
  bool free = false;
  {
    std::lock_guard<std::mutex> running(fRunning);
    // Lets Deallocate tell that it is called from within a reply.
    fProcessingThread = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(fQueueLock);
      uint64_t wakes;
      // The counter is reset before draining, so a reply queued during the loop raises it again
      // and the file stays readable.
      if (read(fWakeFd, &wakes, sizeof wakes) < 0) {
        // Nothing was pending.
      }
    }
    // One at a time, taken under the lock: a reply may deallocate a reference
    // that shares this queue, which drops the replies waiting for it.
    while (!fFreeAfterProcessing) {
      std::function<void()> reply;
      {
        std::lock_guard<std::mutex> lock(fQueueLock);
        if (fPending.empty()) break;
        reply = std::move(fPending.front().second);
        fPending.erase(fPending.begin());
      }
      // Runs without the queue lock, so the reply itself may Defer or deallocate.
      reply();
    }
    fProcessingThread = std::thread::id();
    free = fFreeAfterProcessing;
  }
  // Done after fRunning is released, since that mutex is a member of the object being deleted.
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
    // Locking fRunning waits for a reply running on another thread; the delete follows only after
    // the lock is released, because the mutex belongs to the object.
    object->Close();
  }
  delete object;
}

} // namespace orvanet
