// Which device shows which view, and the thread that pushes their events.
// Pushing takes a device's Tango monitor, which a client's call may hold, so
// it is never done by the worker, and never while a lock of ours is held
// that a Tango call path (Init, a device's deletion) also takes. Outcomes are
// logged there too: a device's log may send each entry to a log device, a
// Tango client call that the worker may not wait for (service/THREADS.md, 7);
// but the plain log's file takes an outcome's line from the worker at once.
#pragma once

#include "service.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pelta_tango {

// A device that shows a stage's view or the chain's: it judges what changed
// since its last push, and pushes that to whoever listens.
class published_device {
 public:
  virtual void publish() = 0;
  virtual const std::string &shown_name() = 0;
  // Logs how a client's operation ended, in the device's own log.
  virtual void log_outcome(const ended_operation &ended) = 0;

 protected:
  ~published_device() = default;
};

// The chain's own place among the stages'.
constexpr int chain_place = 0;

class device_registry {
 public:
  // Gives the name of the device that already shows `stage`, or an empty
  // text once `device` shows it.
  std::string claim(int stage, published_device *device);
  void claim_chain(published_device *device);
  // The device shows nothing from now on (Init, before it claims again).
  void leave(const published_device *device);
  // As leave, and waits until no push to it is under way: before it is deleted.
  void leave_for_good(const published_device *device);

  // The name of the device that shows `place`, if one does.
  std::optional<std::string> name_of(int place);
  // Has the device that shows `place` (a stage, or chain_place) do `act`, if
  // there is one, with no lock of ours held.
  template <typename Act>
  void with_device(int place, Act act);

 private:
  static void report_failure();
  std::mutex mutex_;
  std::condition_variable pushed_;
  std::map<int, published_device *> shown_;
  const published_device *pushing_ = nullptr;
};

// Changes that come faster than they can be pushed are merged: a device's
// events always show its view as it is now. Nothing wakes for a device that
// nobody listens to; devices say whether anyone does each time they look.
class event_publisher final : public change_listener {
 public:
  explicit event_publisher(device_registry &registry);
  ~event_publisher();
  event_publisher(const event_publisher &) = delete;
  event_publisher &operator=(const event_publisher &) = delete;

  void stage_changed(int stage) override;
  void chain_changed() override;
  void operation_ended(const ended_operation &ended) override;
  // Whether anyone listens to the events of `place`'s device.
  void listened(int place, bool anyone);

  // While it lives, the client's call that the device of `place` serves
  // pushes that place's changes itself before it returns, so that what an
  // operation shows at once wakes no other thread; what the call leaves
  // unpushed (a refusal, a change the worker made meanwhile) the event
  // thread pushes once it ends.
  class pushed_by_the_call {
   public:
    pushed_by_the_call(event_publisher &publisher, int place);
    ~pushed_by_the_call();
    pushed_by_the_call(const pushed_by_the_call &) = delete;
    pushed_by_the_call &operator=(const pushed_by_the_call &) = delete;
    // Whether the place changed and anyone listens; if so, the call pushes it.
    bool take_changes();

   private:
    event_publisher &publisher_;
    int place_;
  };
  // Ends the thread; safe to call more than once.
  void stop();

 private:
  void changed(int place);
  void wake_thread();
  void serve();
  device_registry &registry_;
  std::array<std::atomic<bool>, 256> changed_{};
  std::array<std::atomic<bool>, 256> listened_{};
  std::array<std::atomic<int>, 256> pushed_by_calls_{};  // calls that push the place's changes themselves
  std::mutex mutex_;
  // Outcomes to log, in slots made once; the oldest give way to a flood.
  std::array<ended_operation, 256> ended_{};
  std::size_t ended_first_ = 0, ended_count_ = 0, ended_lost_ = 0;
  std::condition_variable wake_;
  bool woken_ = false;
  bool stopping_ = false;
  std::mutex joining_;
  std::thread thread_;
};

// Nothing may leave the event thread: a device's act that fails (a monitor
// not had in time) is reported, and the next change acts again.
template <typename Act>
void device_registry::with_device(int place, Act act) {
  published_device *device = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = shown_.find(place);
    if (found == shown_.end()) return;
    device = found->second;
    pushing_ = device;
  }
  try {
    act(*device);
  } catch (...) {
    report_failure();
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pushing_ = nullptr;
  }
  pushed_.notify_all();
}

}  // namespace pelta_tango
