/*
 * Loads libcurl at run time and fills the object's function pointers by name. The object counts as
 * loaded only when all eight symbols were found and curl_global_init succeeded. The destructor
 * undoes only what the constructor achieved: global cleanup after a successful init, and dlclose
 * after a successful dlopen.
 */
#include "service/CurlLibrary.h"

#include <dlfcn.h>

namespace orvanet {
namespace {

// Only the first missing symbol is written into `error`, so Error() names that one.
template <typename F> bool Find(void* handle, const char* symbol, F& function, std::string& error) {
  function = reinterpret_cast<F>(dlsym(handle, symbol));
  if (!function && error.empty()) error = std::string(symbol) + " is missing";
  return function != nullptr;
}

} // namespace

TCurlLibrary::TCurlLibrary(const char* name) {
  // Clears any earlier error so the dlerror text read after dlopen belongs to this call.
  dlerror();
  // RTLD_NODELETE is what keeps the library mapped after the destructor's dlclose.
  fHandle = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!fHandle) {
    const char* why = dlerror();
    fError = why ? why : std::string(name) + " could not be loaded";
    return;
  }
  bool all = Find(fHandle, "curl_global_init", global_init, fError);
  // Find comes before `&& all`, so every symbol is still looked up after an earlier one was
  // missing.
  all = Find(fHandle, "curl_global_cleanup", global_cleanup, fError) && all;
  all = Find(fHandle, "curl_easy_init", easy_init, fError) && all;
  all = Find(fHandle, "curl_easy_cleanup", easy_cleanup, fError) && all;
  all = Find(fHandle, "curl_easy_setopt", easy_setopt, fError) && all;
  all = Find(fHandle, "curl_easy_perform", easy_perform, fError) && all;
  all = Find(fHandle, "curl_slist_append", slist_append, fError) && all;
  all = Find(fHandle, "curl_slist_free_all", slist_free_all, fError) && all;
  // Counted by the library: each object's cleanup undoes its own initialisation.
  fLoaded = all && global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (all && !fLoaded) fError = "curl_global_init failed";
}

TCurlLibrary::~TCurlLibrary() {
  if (fLoaded) global_cleanup();
  if (fHandle) dlclose(fHandle);
}

} // namespace orvanet
