#include "events.h"

#include "devices.h"
#include "line_worker.h"

namespace pelta_tango {

std::string device_registry::claim(int stage, StageDevice *device) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = stages_.find(stage);
  if (found != stages_.end() && found->second != device) return found->second->get_name();
  stages_[stage] = device;
  return "";
}

void device_registry::claim_chain(ChainDevice *device) {
  const std::lock_guard<std::mutex> lock(mutex_);
  chain_ = device;
}

void device_registry::leave(const void *device) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto at = stages_.begin(); at != stages_.end();) {
    at = at->second == device ? stages_.erase(at) : std::next(at);
  }
  if (chain_ == device) chain_ = nullptr;
}

void device_registry::leave_for_good(const void *device) {
  leave(device);
  std::unique_lock<std::mutex> lock(mutex_);
  pushed_.wait(lock, [&] { return pushing_ != device; });
}

void device_registry::done() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    pushing_ = nullptr;
  }
  pushed_.notify_all();
}

event_publisher::event_publisher(device_registry &registry)
    : registry_(registry), thread_([this] { serve(); }) {}

event_publisher::~event_publisher() { stop(); }

void event_publisher::stage_changed(int stage) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stages_.insert(stage);
  }
  wake_.notify_one();
}

void event_publisher::chain_changed() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    chain_ = true;
  }
  wake_.notify_one();
}

void event_publisher::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  const std::lock_guard<std::mutex> lock(joining_);
  if (thread_.joinable()) thread_.join();
}

// Nothing may leave the thread: a push that fails (a monitor not had in
// time) is reported, and the next change pushes again.
template <typename Device>
void publish_safely(Device &device) {
  try {
    device.publish();
  } catch (const Tango::DevFailed &failure) {
    std::fprintf(stderr, "pelta-tango: an event was not pushed: %s\n",
                 failure.errors.length() ? failure.errors[0].desc.in() : "unknown");
  } catch (...) {
    std::fprintf(stderr, "pelta-tango: an event was not pushed\n");
  }
}

void event_publisher::serve() {
  block_shutdown_signals();
  omni_thread::ensure_self self;  // Tango's locks expect an omniORB thread
  for (;;) {
    std::set<int> stages;
    bool chain = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || chain_ || !stages_.empty(); });
      if (stopping_) break;
      stages.swap(stages_);
      std::swap(chain, chain_);
    }
    for (const int stage : stages) registry_.with_stage(stage, [](StageDevice &device) { publish_safely(device); });
    if (chain) registry_.with_chain([](ChainDevice &device) { publish_safely(device); });
  }
}

}  // namespace pelta_tango
