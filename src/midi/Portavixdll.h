#pragma once
// The binding to the virtual-port driver library libportavix.so.1, loaded by
// name at run time ($ORVANET_PORTAVIX names another file). The library stays
// loaded exactly while at least one port is open. A missing or unusable
// library never throws: results and LastError() report it.

#include "midi/MidiGuid.h"
#include "portavix/portavix.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace orvanet {

class TPortavixDll {
public:
  static constexpr const char* kLibraryName = "libportavix.so.1";
  static constexpr const char* kPathVariable = "ORVANET_PORTAVIX";

  TPortavixDll() = default;
  TPortavixDll(const TPortavixDll&) = delete;
  TPortavixDll& operator=(const TPortavixDll&) = delete;
  ~TPortavixDll();

  // A new port named `name`, or null with the reason in LastError().
  PORTAVIX_PORT* CreatePort(const std::string& name, PORTAVIX_CALLBACK callback, void* instance,
                            uint32_t maxSysex, uint32_t flags, const tGUID& manufacturer,
                            const tGUID& product);
  // The port is gone; no callback for it runs after this returns.
  void ClosePort(PORTAVIX_PORT* port);
  // One complete message towards the applications. False with LastError():
  // 126 without a bound library, 122 when the port's queue is full.
  bool SendData(PORTAVIX_PORT* port, const uint8_t* bytes, uint32_t length);

  // The library's version text; empty (LastError() 126) when it cannot be
  // loaded or has no version.
  std::string GetVersionText();
  // Full path of the library file; empty when it cannot be loaded.
  std::string GetLibraryPath();

  int OpenPortCount();
  bool IsBound();

  // The calling thread's last error code of this binding.
  static uint32_t LastError();
  static void SetLastError(uint32_t code);
  // The text of a library error code in the message language.
  static std::string ErrorText(uint32_t code);

private:
  bool Bind();
  void Release();
  static void* Load();

  std::mutex fLock;
  void* fLibrary = nullptr;
  int fOpenPorts = 0;
  // Read without the lock by SendData.
  std::atomic<decltype(&portavixSendData)> fSendData{nullptr};
  decltype(&portavixCreatePort) fCreatePort = nullptr;
  decltype(&portavixCreatePortEx) fCreatePortEx = nullptr;
  decltype(&portavixCreatePortEx2) fCreatePortEx2 = nullptr;
  decltype(&portavixCreatePortEx3) fCreatePortEx3 = nullptr;
  decltype(&portavixClosePort) fClosePort = nullptr;
  decltype(&portavixGetData) fGetData = nullptr;
  decltype(&portavixGetVersion) fGetVersion = nullptr;
  decltype(&portavixGetProcesses) fGetProcesses = nullptr;
  decltype(&portavixShutdown) fShutdown = nullptr;
  decltype(&portavixLogging) fLogging = nullptr;
};

// The process's binding.
TPortavixDll& Portavixdll();

} // namespace orvanet
