// What the service knows of the chain now, for any thread, under one lock:
// the views of the chain and of each stage, what changed of them since the
// listener was last told, the listener, and the configuration that clients
// read. Nothing here waits for the line; the lock is held only to copy or
// change a view, never while a listener is told or a Tango monitor taken.
#pragma once

#include "chain_configuration.h"
#include "coordinates.h"
#include "operation_queue.h"
#include "views.h"

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelta_service {

// Told, on whichever thread changed them, that views may have changed; what
// a device shows of them is for it to judge. Neither may wait.
class change_listener {
 public:
  virtual void stage_changed(int stage) = 0;
  virtual void chain_changed() = 0;
  // A client's operation ended (on the worker, or on the thread of a Stop).
  virtual void operation_ended(const ended_operation &ended) = 0;

 protected:
  ~change_listener() = default;
};

// How the port came up: why it could not be opened, if it could not, and
// whether another process holds it.
struct port_opening {
  bool held = false;
  std::vector<pid_t> holders;  // the processes that hold it, where they can be found
  std::string path;            // the port
  std::string trouble;
};

class chain_state {
 public:
  explicit chain_state(const chain_configuration &chosen);

  // Whoever listens from now on; nullptr: nobody.
  void listen(change_listener *listener);

  stage_view stage(int number) const;
  // With the stages that show trouble of their own: the chain is ALARM while
  // any is ALARM or FAULT.
  chain_view chain() const;

  // The stages served, 1 to this.
  int stages() const { return stages_.load(); }
  void set_stages(int count);
  // What clients' file names are taken in, the port, the idle line's period.
  std::string files() const;
  void set_files(const std::string &folder);
  std::string device() const;
  void set_device(const std::string &path);
  std::chrono::milliseconds refresh() const;
  void set_refresh(std::chrono::milliseconds period);

  // A view changes; the listener hears of it at the next tell_changes().
  // `change` returns whether it changed anything.
  template <typename Change>
  void update_stage(int stage, Change change);
  template <typename Change>
  void update_chain(Change change);
  // A client's operation that shows its device busy is queued (+1), or has
  // ended or been dropped (-1); one that comes takes the place of what a
  // Stop or an Abort said.
  void busy(const operation_record &work, int step);
  // Tells the listener, with no lock held, which views changed since the last time.
  void tell_changes();
  // Tells the listener how a client's operation ended, as its end left its
  // device; `done` when it is known already (a dropped one was not).
  void tell_ended(const operation_record &work, std::optional<bool> done, const stage_coordinates &coordinates);

  // How the port came up, from the worker that opened it to whoever waits.
  void port_tried(const port_opening &how);
  port_opening wait_for_port();
  // Nobody waits for a port that will never be tried.
  void no_port_to_come();

 private:
  chain_view chain_locked() const;

  mutable std::mutex mutex_;
  chain_configuration in_force_;  // its files, device and refresh as clients see them now
  std::atomic<int> stages_;
  std::array<stage_view, 256> stage_views_;
  chain_view chain_view_;
  std::bitset<256> changed_stages_;  // not yet told of
  bool chain_changed_ = false;
  change_listener *listener_ = nullptr;
  std::condition_variable port_tried_;
  bool port_was_tried_ = false;
  port_opening port_opening_;
};

template <typename Change>
inline void chain_state::update_stage(int stage, Change change) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!change(stage_views_[static_cast<std::size_t>(stage)])) return;
  changed_stages_.set(static_cast<std::size_t>(stage));
  chain_changed_ = true;  // the chain shows its stages' trouble too
}

template <typename Change>
inline void chain_state::update_chain(Change change) {
  const std::lock_guard<std::mutex> lock(mutex_);
  change(chain_view_);
  chain_changed_ = true;
}

}  // namespace pelta_service
