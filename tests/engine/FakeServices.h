#pragma once
// A stand-in for the driver library: ports that a test writes into as the
// application and reads what the engine played. Physical MIDI devices come
// from the MIDI core's own fake (midi/FakeMidiDevices.h).

#include "engine/EngineServices.h"
#include "engine/Packet.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvanet::test {

class FakeDriver : public IVirtualPortDriver {
public:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, tDataCallback> callbacks;    // open ports by name
    std::map<std::string, std::vector<tBytes>> played; // what the engine sent them
    std::vector<std::string> refuse;                   // names that fail with 183
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  class Port : public IPort {
  public:
    Port(std::shared_ptr<State> s, std::string n) : state(std::move(s)), name(std::move(n)) {}
    ~Port() override {
      std::lock_guard lock(state->lock);
      state->callbacks.erase(name);
    }
    bool SendData(const uint8_t* data, size_t length, uint32_t&) override {
      std::lock_guard lock(state->lock);
      state->played[name].emplace_back(data, data + length);
      state->changed.notify_all();
      return true;
    }
    std::shared_ptr<State> state;
    std::string name;
  };

  std::unique_ptr<IPort> CreatePort(const std::string& name, tDataCallback callback, uint32_t,
                                    uint32_t& error) override {
    std::lock_guard lock(state->lock);
    for (const auto& r : state->refuse)
      if (r == name) {
        error = 183;
        return nullptr;
      }
    state->callbacks[name] = std::move(callback);
    return std::make_unique<Port>(state, name);
  }
  std::string GetVersionText() override { return "1.0.0.1"; }
  std::string GetLibraryPath() override { return "/fake/libportavix.so.1"; }
  std::string ErrorText(uint32_t code) override {
    return code == 183 ? "The name for the MIDI-port you specified is already in use!"
                       : "Portavix-Operation failed with errorcode " + std::to_string(code);
  }

  // The application writes to a port.
  bool Write(const std::string& name, const tBytes& bytes) {
    tDataCallback cb;
    {
      std::lock_guard lock(state->lock);
      auto it = state->callbacks.find(name);
      if (it == state->callbacks.end()) return false;
      cb = it->second;
    }
    cb(bytes.data(), bytes.size());
    return true;
  }
  // Waits until the port has been played `count` messages; returns them.
  std::vector<tBytes> WaitPlayed(const std::string& name, size_t count,
                                 std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(state->lock);
    state->changed.wait_for(lock, timeout, [&] { return state->played[name].size() >= count; });
    return state->played[name];
  }
};

} // namespace orvanet::test
