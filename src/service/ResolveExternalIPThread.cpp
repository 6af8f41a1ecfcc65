/*
 * Polls a web page for this computer's external address on a worker thread. The constructor
 * compiles the pattern once. Start runs Execute, which fetches the page with Get in each round,
 * cuts out the first match with FindIPAddress, and hands a changed value to the owner. It then
 * sleeps for the interval on fEvent. fStop is guarded by fLock: StopThread sets it, OnProgress
 * reads it to abort a transfer, and Execute reads it to leave its loop.
 */
#include "service/ResolveExternalIPThread.h"

#include "common/CrashReport.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <mutex>
#include <pcre2.h>
#include <pthread.h>

namespace orvanet {

struct TOrvanetResolveExternalIPThread::tRegEx {
  pcre2_code* code = nullptr;
  ~tRegEx() { pcre2_code_free(code); }
};

namespace {

const char kUserAgent[] =
    "Mozilla/5.0 (compatible; MSIE 7.0; Windows NT 5.2; WOW64; .NET CLR 2.0.50727)";

struct tTransfer {
  std::string* body;
  const bool* stop;
  std::mutex* lock;
};

// A write callback that returns less than size*count makes curl end the transfer with an error.
// Example: with 1,048,000 bytes held and a 1,000-byte chunk, 1,049,000 exceeds kMaxBody
// (1,048,576), so 0 is returned and Get reports failure.
size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<tTransfer*>(user);
  size_t n = size * count;
  if (t->body->size() + n > TOrvanetResolveExternalIPThread::kMaxBody)
    return 0; // makes curl fail the transfer
  t->body->append(data, n);
  return n;
}

// Curl calls this during the transfer because Get turns progress reporting on. Taking fLock pairs
// with StopThread, so a stop aborts a running request instead of waiting for its timeout.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<tTransfer*>(user);
  std::lock_guard g(*t->lock);
  return *t->stop ? 1 : 0; // non-zero aborts the transfer
}

} // namespace

TOrvanetResolveExternalIPThread::TOrvanetResolveExternalIPThread(std::string URL,
                                                                 const std::string& RegExp,
                                                                 std::chrono::milliseconds interval,
                                                                 tExternalAddressOwner owner)
    : fOwner(std::move(owner)), fCurl(std::make_unique<TCurlLibrary>()), fURL(std::move(URL)),
      fInterval(interval) {
  // A pattern that fails to compile does not throw: fRegEx stays null, fRegExError keeps the
  // message and position for Execute to log, and every match comes back empty.
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(RegExp.data()), RegExp.size(), 0,
                                   &error, &offset, nullptr);
  if (code) {
    fRegEx = std::make_unique<tRegEx>();
    fRegEx->code = code;
  } else {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    fRegExError =
        std::string(reinterpret_cast<char*>(text)) + " at offset " + std::to_string(offset);
  }
}

// StopThread must come first: the loop only ends on fStop, so joining without it would block
// forever.
TOrvanetResolveExternalIPThread::~TOrvanetResolveExternalIPThread() {
  StopThread();
  WaitFor();
}

void TOrvanetResolveExternalIPThread::Start() {
  if (!fThread.joinable()) fThread = std::thread([this] { Execute(); });
}

void TOrvanetResolveExternalIPThread::StopThread() {
  std::lock_guard g(fLock);
  fStop = true;
  fEvent.notify_all();
}

void TOrvanetResolveExternalIPThread::WaitFor() {
  if (fThread.joinable()) fThread.join();
}

std::string TOrvanetResolveExternalIPThread::FindIPAddress(const std::string& data) const {
  if (!fRegEx) return {};
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(fRegEx->code, nullptr);
  if (!match) return {};
  std::string found;
  int rc = pcre2_match(fRegEx->code, reinterpret_cast<PCRE2_SPTR>(data.data()), data.size(), 0, 0,
                       match, nullptr);
  if (rc >= 0) {
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    if (ovector[1] >= ovector[0]) found = data.substr(ovector[0], ovector[1] - ovector[0]);
  }
  pcre2_match_data_free(match);
  return found;
}

// Uses a fresh easy handle per request, and the handle and header list are freed by their
// unique_ptrs after easy_perform returns. Returns true only for CURLE_OK; FAILONERROR turns an
// HTTP error status into a failure.
bool TOrvanetResolveExternalIPThread::Get(std::string& body) {
  body.clear();
  if (!fCurl->Loaded()) return false;
  const TCurlLibrary& lib = *fCurl;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(lib.easy_init(), lib.easy_cleanup);
  if (!curl) return false;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      lib.slist_append(nullptr, "Accept: */*"), lib.slist_free_all);
  tTransfer transfer{&body, &fStop, &fLock};
  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_URL, fURL.c_str());
  // Only web pages: a file:// or other URL must not expose local data.
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(c, CURLOPT_MAXREDIRS, 15L);
  lib.easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib.easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  lib.easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Progress reporting must be on, or curl never calls OnProgress and a stop cannot abort a
  // transfer.
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  return lib.easy_perform(c) == CURLE_OK;
}

void TOrvanetResolveExternalIPThread::Execute() {
  ::pthread_setname_np(::pthread_self(), "OrvanetResolve");
  try {
    Log(DIAG_INFO, "External-IP-Resolve-Thread started");
    if (!fRegEx) Log(DIAG_ERROR, "Regular expression could not be compiled: " + fRegExError);
    if (!fCurl->Loaded()) Log(DIAG_ERROR, "libcurl could not be loaded: " + fCurl->Error());
    std::string candidate;
    std::string body;
    for (;;) {
      if (Get(body)) {
        candidate = FindIPAddress(body);
        if (candidate.empty())
          Log(DIAG_WARNING, "Regular expression could not retrieve ip-address from HTTP-response");
      } else {
        // With fStop set, a failed request ends the loop without a warning; this covers the abort
        // from OnProgress.
        std::lock_guard g(fLock);
        if (fStop) break;
        Log(DIAG_WARNING, "Could not retrieve external ip-address from HTTP-server");
      }
      // After a failed request, candidate keeps the last found value, so nothing changes. After a
      // page without a match it is empty, and a non-empty current address is cleared.
      if (fOwner.get && fOwner.set && candidate != fOwner.get()) {
        fOwner.set(candidate);
        Log(DIAG_INFO, "New external IP-Address: " + candidate);
      }
      std::unique_lock g(fLock);
      // The predicate is checked before waiting, so a stop set during the request ends the loop at
      // once. Otherwise wait_for returns false after fInterval and the next round begins.
      if (fEvent.wait_for(g, fInterval, [this] { return fStop; })) break;
    }
    Log(DIAG_INFO, "External-IP-Resolve-Thread stopped");
  } catch (...) {
    ReportCaughtException("TOrvanetResolveExternalIPThread::Execute");
  }
}

std::unique_ptr<TOrvanetResolveExternalIPThread>
StartExternalIPResolver(bool enabled, const std::string& URL, const std::string& RegExp,
                        uint16_t intervalSeconds, tExternalAddressOwner owner) {
  // Returns nullptr with no thread when resolving is disabled or either string is empty. Example:
  // intervalSeconds 30 becomes 60, and 300 stays 300.
  if (!enabled || URL.empty() || RegExp.empty()) return nullptr;
  uint16_t seconds = std::max(intervalSeconds, kMinResolveIntervalSeconds);
  auto thread = std::make_unique<TOrvanetResolveExternalIPThread>(
      URL, RegExp, std::chrono::seconds(seconds), std::move(owner));
  thread->Start();
  return thread;
}

} // namespace orvanet
