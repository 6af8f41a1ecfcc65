#pragma once
// Watches for changes of the sound devices and tells the service thread. With
// udev running it listens to udev's events of the "sound" subsystem; without
// udev it watches the device directory (/dev/snd) with inotify. A burst of
// events while one notice is still waiting on the loop gives one notice.

#include "common/Diag.h"
#include "platform/MessageLoop.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvanet {

class TDeviceChangeMonitor {
public:
  enum class Mode { Auto, Udev, Directory };
  struct tOptions {
    Mode mode = Mode::Auto;
    std::string directory = "/dev/snd"; // watched without udev; its parent when it is missing
  };

  // `onChange` runs on `loop`'s thread. A monitor that cannot watch anything
  // reports that through `diag` and stays idle.
  TDeviceChangeMonitor(TMessageLoop& loop, std::function<void()> onChange, const tDiagOutput& diag,
                       tOptions options);
  TDeviceChangeMonitor(TMessageLoop& loop, std::function<void()> onChange, const tDiagOutput& diag)
      : TDeviceChangeMonitor(loop, std::move(onChange), diag, tOptions()) {}
  TDeviceChangeMonitor(const TDeviceChangeMonitor&) = delete;
  TDeviceChangeMonitor& operator=(const TDeviceChangeMonitor&) = delete;
  // Destroy on the loop's thread: no notice runs after this returns, also one
  // that was already posted.
  ~TDeviceChangeMonitor();

  // What is watched: "udev", "inotify" or "none".
  const char* Watching() const { return fWatching; }

private:
  struct tSources;
  void Watch();
  void Notice();

  TMessageLoop& fLoop;
  std::function<void()> fOnChange;
  std::shared_ptr<std::atomic<bool>> fPending;
  std::unique_ptr<tSources> fSources;
  const char* fWatching = "none";
  std::thread fThread;
};

} // namespace orvanet
