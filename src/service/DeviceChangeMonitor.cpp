/*
 * A background thread polls two descriptors: an eventfd that asks it to stop, and either a udev
 * monitor or an inotify descriptor. When the source reports a sound-device change, Notice posts
 * one callback to the message loop, and a shared pending flag merges bursts of changes into it.
 * Construction picks the source by mode: udev first unless the mode is Directory, then inotify
 * unless the mode is Udev. The destructor signals the eventfd and joins the thread before the
 * sources are released.
 */
#include "service/DeviceChangeMonitor.h"

#include "common/CrashReport.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace orvanet {

struct TDeviceChangeMonitor::tSources {
  int stopFd = -1;
  int watchFd = -1; // the udev monitor's or the inotify descriptor
  udev* udevContext = nullptr;
  udev_monitor* monitor = nullptr;
  std::string inotifyName; // when watching the parent: only this entry counts

  // watchFd is closed here only for inotify; for udev it belongs to the monitor and goes with
  // udev_monitor_unref.
  ~tSources() {
    if (monitor)
      udev_monitor_unref(monitor);
    else if (watchFd >= 0)
      ::close(watchFd);
    if (udevContext) udev_unref(udevContext);
    if (stopFd >= 0) ::close(stopFd);
  }

  bool OpenUdev() {
    if (::access("/run/udev/control", F_OK) != 0)
      return false; // no udev daemon: its monitor would never hear anything
    udevContext = udev_new();
    if (!udevContext) return false;
    monitor = udev_monitor_new_from_netlink(udevContext, "udev");
    // Only events of the "sound" subsystem reach this monitor, so Drain counts every device it
    // receives.
    if (!monitor ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "sound", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
      if (monitor) udev_monitor_unref(monitor);
      monitor = nullptr;
      return false;
    }
    watchFd = udev_monitor_get_fd(monitor);
    return true;
  }

  static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
  std::string directory;
  int directoryWd = -1;
  int parentWd = -1;

  bool OpenInotify(const std::string& dir) {
    directory = dir;
    // IN_NONBLOCK lets Drain read until the queue is empty without blocking.
    watchFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watchFd < 0) return false;
    // The parent tells when the directory comes (with the first sound device) or goes.
    std::filesystem::path path(dir);
    std::string parent = path.has_parent_path() ? path.parent_path().string() : ".";
    inotifyName = path.filename().string();
    parentWd = ::inotify_add_watch(watchFd, parent.c_str(), kMask);
    directoryWd = ::inotify_add_watch(watchFd, dir.c_str(), kMask);
    // Either watch suffices. When /dev/snd is missing only the parent watch succeeds, and
    // directoryWd stays -1 until Drain adds it as the directory appears.
    return parentWd >= 0 || directoryWd >= 0;
  }

  // Reads what arrived; true when it concerns sound devices.
  bool Drain() {
    if (monitor) {
      bool any = false;
      // Receives until no device is returned, so one wake-up takes the whole burst.
      while (udev_device* d = udev_monitor_receive_device(monitor)) {
        any = true;
        udev_device_unref(d);
      }
      return any;
    }
    alignas(inotify_event) char buf[4096];
    bool relevant = false;
    for (;;) {
      ssize_t n = ::read(watchFd, buf, sizeof buf);
      // With the nonblocking descriptor, read fails once the queue is empty, which ends the drain
      // with what was seen.
      if (n <= 0) return relevant;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->wd == directoryWd && directoryWd >= 0) {
          relevant = true;
        } else if (e->wd == parentWd && e->len && inotifyName == e->name) {
          relevant = true;
          if (e->mask & (IN_CREATE | IN_MOVED_TO))
            directoryWd = ::inotify_add_watch(watchFd, directory.c_str(), kMask);
        }
        // Each record is the header plus e->len bytes of padded name.
        p += sizeof(inotify_event) + e->len;
      }
    }
  }
};

TDeviceChangeMonitor::TDeviceChangeMonitor(TMessageLoop& loop, std::function<void()> onChange,
                                           const tDiagOutput& diag, tOptions options)
    : fLoop(loop), fOnChange(std::move(onChange)),
      fPending(std::make_shared<std::atomic<bool>>(false)), fSources(std::make_unique<tSources>()) {
  fSources->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool udevOk = options.mode != Mode::Directory && fSources->OpenUdev();
  if (udevOk) {
    fWatching = "udev";
  } else if (options.mode != Mode::Udev && fSources->OpenInotify(options.directory)) {
    fWatching = "inotify";
  } else {
    if (diag)
      diag(DIAG_WARNING,
           "device changes cannot be watched: the MIDI ports are checked periodically");
    return;
  }
  // Without the eventfd the thread could not be told to stop, so it is started only when that
  // descriptor exists.
  if (fSources->stopFd >= 0) fThread = std::thread([this] { Watch(); });
}

TDeviceChangeMonitor::~TDeviceChangeMonitor() {
  if (fThread.joinable()) {
    uint64_t one = 1;
    // The write wakes poll in Watch, which returns on fds[0]. Joining before the members go keeps
    // fSources alive while the thread uses it.
    [[maybe_unused]] ssize_t n = ::write(fSources->stopFd, &one, sizeof one);
    fThread.join();
  }
  // A notice still queued on the loop finds the flag gone and does nothing.
}

void TDeviceChangeMonitor::Notice() {
  // exchange returns the old value, so while a notice is still queued further changes post
  // nothing. The posted task clears the flag before calling onChange, so a change during onChange
  // posts a new notice.
  if (fPending->exchange(true)) return;
  // The notice holds the flag weakly, never the monitor: once the monitor is
  // gone, the flag is gone and the notice does nothing.
  std::weak_ptr<std::atomic<bool>> pending = fPending;
  // The callback is copied into the task so the task never touches the monitor.
  auto onChange = fOnChange;
  fLoop.Post([pending, onChange] {
    auto flag = pending.lock();
    if (!flag) return;
    flag->store(false);
    if (onChange) onChange();
  });
}

void TDeviceChangeMonitor::Watch() {
  ::pthread_setname_np(::pthread_self(), "OrvanetDevices");
  try {
    pollfd fds[2] = {{fSources->stopFd, POLLIN, 0}, {fSources->watchFd, POLLIN, 0}};
    for (;;) {
      // Retries on EINTR. Any other poll error ends the thread, and no further notices come.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop request is checked first, so it wins over pending device events.
      if (fds[0].revents) return;
      if (fds[1].revents && fSources->Drain()) Notice();
    }
  } catch (...) {
    ReportCaughtException("TDeviceChangeMonitor::Watch");
  }
}

} // namespace orvanet
