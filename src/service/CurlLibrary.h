#pragma once
// libcurl, opened by the one object that fetches web pages instead of linked
// into the service: it brings some thirty libraries (TLS, Kerberos, LDAP, SSH)
// whose pages, megabytes of them, would be resident in every service process,
// though most never fetch a page. Once opened it stays mapped: its TLS
// libraries keep process-wide state and exit handlers.

#include <curl/curl.h>
#include <string>

namespace orvanet {

class TCurlLibrary {
public:
  static constexpr const char* kDefaultName = "libcurl.so.4";

  // Opens the library `name` (a file name or path) and initialises it.
  explicit TCurlLibrary(const char* name = kDefaultName);
  ~TCurlLibrary();
  TCurlLibrary(const TCurlLibrary&) = delete;
  TCurlLibrary& operator=(const TCurlLibrary&) = delete;

  // Whether the library and every function below were found; else Error() says why.
  bool Loaded() const { return fLoaded; }
  const std::string& Error() const { return fError; }

  // The functions of the same names, to be called only when Loaded().
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;

private:
  CURLcode (*global_init)(long) = nullptr;
  void (*global_cleanup)() = nullptr;
  void* fHandle = nullptr;
  bool fLoaded = false;
  std::string fError;
};

} // namespace orvanet
