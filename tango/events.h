// Which device shows which view, and the thread that pushes their events.
// Pushing takes a device's Tango monitor, which a client's call may hold, so
// it is never done by the worker, and never while a lock of ours is held
// that a Tango call path (Init, a device's deletion) also takes.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace pelta_tango {

class StageDevice;
class ChainDevice;

class device_registry {
 public:
  // Gives the name of the device that already shows `stage`, or an empty
  // text once `device` shows it.
  std::string claim(int stage, StageDevice *device);
  void claim_chain(ChainDevice *device);
  // The device shows nothing from now on (Init, before it claims again).
  void leave(const void *device);
  // As leave, and waits until no push to it is under way: before it is deleted.
  void leave_for_good(const void *device);

  // Runs `push` for the device that shows the stage or the chain, if any,
  // with no lock of ours held.
  template <typename Push>
  void with_stage(int stage, Push push);
  template <typename Push>
  void with_chain(Push push);

 private:
  void *enter(void *device);
  void done();
  std::mutex mutex_;
  std::condition_variable pushed_;
  std::map<int, StageDevice *> stages_;
  ChainDevice *chain_ = nullptr;
  const void *pushing_ = nullptr;
};

// Changes that come faster than they can be pushed are merged: a device's
// events always show its view as it is now, and each change once.
class event_publisher {
 public:
  explicit event_publisher(device_registry &registry);
  ~event_publisher();
  event_publisher(const event_publisher &) = delete;
  event_publisher &operator=(const event_publisher &) = delete;

  void stage_changed(int stage);
  void chain_changed();
  // Ends the thread; safe to call more than once.
  void stop();

 private:
  void serve();
  device_registry &registry_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<int> stages_;
  bool chain_ = false;
  bool stopping_ = false;
  std::mutex joining_;
  std::thread thread_;
};

template <typename Push>
void device_registry::with_stage(int stage, Push push) {
  StageDevice *device = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = stages_.find(stage);
    if (found == stages_.end()) return;
    device = found->second;
    pushing_ = device;
  }
  push(*device);
  done();
}

template <typename Push>
void device_registry::with_chain(Push push) {
  ChainDevice *device = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!chain_) return;
    device = chain_;
    pushing_ = device;
  }
  push(*device);
  done();
}

}  // namespace pelta_tango
