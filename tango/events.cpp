/*
 * Keeps the map from places to the devices that show them, and runs the one thread that publishes
 * their changes and logs their outcomes. Callers only set a place's flag or fill a slot of a ring,
 * then wake the thread. serve() copies slots out under mutex_, clears flags by atomic exchange,
 * and reaches devices through with_device(), so that no lock held here spans a device's work.
 */
#include "events.h"

#include "audit.h"
#include "service.h"

#include <cstdio>

#include <tango.h>

namespace pelta_tango {

// Claiming again by the same device succeeds; another device's entry is left as it was and its
// name returned.
std::string device_registry::claim(int stage, published_device *device) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = shown_.find(stage);
  if (found != shown_.end() && found->second != device) return found->second->shown_name();
  shown_[stage] = device;
  return "";
}

void device_registry::claim_chain(published_device *device) {
  const std::lock_guard<std::mutex> lock(mutex_);
  shown_[chain_place] = device;
}

void device_registry::leave(const published_device *device) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto at = shown_.begin(); at != shown_.end();) {
    at = at->second == device ? shown_.erase(at) : std::next(at);
  }
}

// The entry goes first, so no new act can find the device; one already begun set pushing_ under
// the lock of its lookup, and is waited for. Calling this from within an act on the same device
// would wait forever.
void device_registry::leave_for_good(const published_device *device) {
  leave(device);
  std::unique_lock<std::mutex> lock(mutex_);
  pushed_.wait(lock, [&] { return pushing_ != device; });
}

std::optional<std::string> device_registry::name_of(int place) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = shown_.find(place);
  if (found == shown_.end()) return std::nullopt;
  // Copied under the lock, so the text outlives the device. shown_name() must not call back into
  // the registry: mutex_ is not recursive.
  return found->second->shown_name();
}

// Rethrows the exception being handled to learn its type, so it may be called only inside a catch
// block; elsewhere the bare throw ends the process.
void device_registry::report_failure() {
  try {
    throw;
  } catch (const Tango::DevFailed &failure) {
    std::fprintf(stderr, "pelta-tango: an event was not pushed: %s\n",
                 failure.errors.length() ? failure.errors[0].desc.in() : "unknown");
  } catch (...) {
    std::fprintf(stderr, "pelta-tango: an event was not pushed\n");
  }
}

// thread_ is declared last, so all that serve() uses is made before the thread starts.
event_publisher::event_publisher(device_registry &registry) : registry_(registry), thread_([this] { serve(); }) {}

event_publisher::~event_publisher() { stop(); }

void event_publisher::stage_changed(int stage) { changed(stage); }

void event_publisher::chain_changed() { changed(chain_place); }

void event_publisher::changed(int place) {
  // A place indexes arrays of 256: 0 to 255.
  const auto at = static_cast<std::size_t>(place);
  // Set before the calls are counted, and a call's end counts before it
  // looks: either the call that ends sees this change, or this sees it gone.
  changed_[at].store(true);
  if (!listened_[at].load() || pushed_by_calls_[at].load() > 0) return;
  wake_thread();
}

void event_publisher::wake_thread() {
  {
    // Set under the lock, or the wake could fall between the thread's test and its sleep and be
    // lost.
    const std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_one();
}

event_publisher::pushed_by_the_call::pushed_by_the_call(event_publisher &publisher, int place)
    : publisher_(publisher), place_(place) {
  // A negative place means none and counts nothing. A counter, not a flag, because calls on one
  // place may overlap.
  if (place_ >= 0) ++publisher_.pushed_by_calls_[static_cast<std::size_t>(place_)];
}

event_publisher::pushed_by_the_call::~pushed_by_the_call() {
  if (place_ < 0) return;
  const auto at = static_cast<std::size_t>(place_);
  --publisher_.pushed_by_calls_[at];
  if (publisher_.listened_[at].load() && publisher_.changed_[at].load()) publisher_.wake_thread();
}

bool event_publisher::pushed_by_the_call::take_changes() {
  const auto at = static_cast<std::size_t>(place_);
  // The exchange lets either this call or the event thread take a change, not both. Without a
  // listener the flag stays set.
  return place_ >= 0 && publisher_.listened_[at].load() && publisher_.changed_[at].exchange(false);
}

namespace {

int place_of(const ended_operation &ended) { return ended.owner == chain_owner ? chain_place : ended.owner; }

}  // namespace

void event_publisher::operation_ended(const ended_operation &ended) {
  // On the worker: the plain log's file takes the line here, and no thread
  // is woken for an outcome that nothing else takes.
  if (plain_outcomes_at_once()) {
    if (const std::optional<std::string> device = registry_.name_of(place_of(ended))) {
      audit_outcome_at_once(*device, ended);
    }
    if (ended.done && !ended.who.successes_logged_off_the_worker) return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Full with the first at 255: the first becomes 0, the count 255, and the new outcome goes to
    // slot (0 + 255) % 256 = 255, the one just given up.
    if (ended_count_ == ended_.size()) {
      ended_first_ = (ended_first_ + 1) % ended_.size();
      --ended_count_;
      ++ended_lost_;
    }
    ended_[(ended_first_ + ended_count_++) % ended_.size()] = ended;
    woken_ = true;
  }
  wake_.notify_one();
}

void event_publisher::listened(int place, bool anyone) { listened_[static_cast<std::size_t>(place)].store(anyone); }

void event_publisher::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Taken after mutex_ is released, since serve() needs that one to see stopping_; a second caller
  // waits here until the join is done.
  const std::lock_guard<std::mutex> lock(joining_);
  if (thread_.joinable()) thread_.join();
}

void event_publisher::serve() {
  block_shutdown_signals();
  omni_thread::ensure_self self;  // Tango's locks expect an omniORB thread
  for (;;) {
    std::array<ended_operation, 16> ended;
    std::size_t count = 0, lost = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || woken_; });
      if (stopping_) break;
      // At most 16 a round, so pushes get their turn during a flood: 40 waiting outcomes take
      // rounds of 16, 16 and 8.
      for (; count < ended.size() && ended_count_; ++count, --ended_count_) {
        ended[count] = ended_[ended_first_];
        ended_first_ = (ended_first_ + 1) % ended_.size();
      }
      std::swap(lost, ended_lost_);
      woken_ = ended_count_ > 0;  // more outcomes wait: come back at once
    }
    for (std::size_t place = 0; place < changed_.size(); ++place) {
      // Cleared before publishing, so a change that arrives during the push sets it again and is
      // not lost.
      if (!listened_[place].load() || !changed_[place].exchange(false)) continue;
      registry_.with_device(static_cast<int>(place), [](published_device &device) { device.publish(); });
    }
    if (lost) std::fprintf(stderr, "pelta-tango: %zu outcomes came faster than they were logged\n", lost);
    for (std::size_t at = 0; at < count; ++at) {
      registry_.with_device(place_of(ended[at]), [&](published_device &device) { device.log_outcome(ended[at]); });
    }
  }
}

}  // namespace pelta_tango
