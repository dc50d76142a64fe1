/*
 * Holds the newest views of the chain and its stages behind one mutex and hands out copies. News
 * travels in two steps: an update under the lock marks a stage bit or the chain flag, and
 * tell_changes() later takes the marks and calls the listener with the lock released. The list of
 * stages in trouble is not stored but worked out at each reading of the chain. A flag and a
 * condition variable carry the outcome of opening the port to the threads that wait for it.
 */
#include "chain_state.h"

namespace pelta_service {

chain_state::chain_state(const chain_configuration &chosen) : in_force_(chosen), stages_(chosen.stages) {
  // A stage's number is its index, so place 0 belongs to no stage and keeps its defaults.
  for (std::size_t stage = 1; stage < stage_views_.size(); ++stage) {
    stage_views_[stage].failure = not_asked_status(static_cast<int>(stage));
  }
  chain_view_.stage_count = chosen.stages;
}

void chain_state::listen(change_listener *listener) {
  const std::lock_guard<std::mutex> lock(mutex_);
  listener_ = listener;
}

stage_view chain_state::stage(int number) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return number >= 1 && number <= 255 ? stage_views_[static_cast<std::size_t>(number)] : stage_view{};
}

chain_view chain_state::chain() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return chain_locked();
}

// The caller holds mutex_, which one thread cannot lock twice; tell_ended(), which has it already,
// calls this and not chain(). With 3 stages served, a fault left in the view of stage 4 is not
// listed.
chain_view chain_state::chain_locked() const {
  chain_view view = chain_view_;
  view.stages_in_trouble.clear();
  for (int stage = 1; stage <= stages(); ++stage) {
    const stage_view &each = stage_views_[static_cast<std::size_t>(stage)];
    const shown_state state = state_of(each);
    if (state == shown_state::alarm || state == shown_state::fault) {
      view.stages_in_trouble.push_back({stage, state == shown_state::fault, failure_of(each)});
    }
  }
  return view;
}

void chain_state::set_stages(int count) {
  stages_ = count;
  const std::lock_guard<std::mutex> lock(mutex_);
  in_force_.stages = count;
  chain_view_.stage_count = count;
  chain_changed_ = true;
}

std::string chain_state::files() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return in_force_.files;
}

void chain_state::set_files(const std::string &folder) {
  const std::lock_guard<std::mutex> lock(mutex_);
  in_force_.files = folder;
}

std::string chain_state::device() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return in_force_.device;
}

void chain_state::set_device(const std::string &path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  in_force_.device = path;
}

std::chrono::milliseconds chain_state::refresh() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return in_force_.refresh;
}

void chain_state::set_refresh(std::chrono::milliseconds period) {
  const std::lock_guard<std::mutex> lock(mutex_);
  in_force_.refresh = period;
}

void chain_state::busy(const operation_record &work, int step) {
  // The kind decides for +1 and -1 alike, so the count balances: two queued and one ended leave
  // pending at 1.
  if (!shows_busy(work.kind)) return;
  if (work.owner == chain_owner) {
    return update_chain([step](chain_view &view) {
      view.pending += step;
      if (step > 0) view.note.clear();
    });
  }
  update_stage(work.owner, [step](stage_view &view) {
    view.pending += step;
    if (step > 0) view.note.clear();
    return true;
  });
}

void chain_state::tell_changes() {
  std::bitset<256> stages;
  bool chain = false;
  change_listener *listener = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (changed_stages_.none() && !chain_changed_) return;
    // Copied and cleared under one lock, so a change that comes while the listener is being told
    // is marked afresh for the next call. The marks are cleared with no listener too, and whoever
    // listens later does not hear of them.
    stages = changed_stages_;
    changed_stages_.reset();
    std::swap(chain, chain_changed_);
    listener = listener_;
  }
  if (!listener) return;
  for (std::size_t stage = 1; stage < stages.size(); ++stage) {
    if (stages.test(stage)) listener->stage_changed(static_cast<int>(stage));
  }
  if (chain) listener->chain_changed();
}

// Every client operation that failed is told of, and those that succeeded
// when their client's successes are logged.
void chain_state::tell_ended(const operation_record &work, std::optional<bool> done,
                             const stage_coordinates &coordinates) {
  if (work.kind == operation_kind::ask_position || work.kind == operation_kind::open_port ||
      work.kind == operation_kind::reconfigure) {
    return;
  }
  change_listener *listener = nullptr;
  ended_operation ended;
  static_cast<operation_record &>(ended) = work;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    listener = listener_;
    if (!listener) return;
    // Without a `done` from the caller the view decides: a stage whose trouble is none counts as
    // done.
    if (work.owner == chain_owner) {
      const chain_view now = chain_locked();
      ended.done = done.value_or(now.outcome == chain_outcome::done);
      ended.state = settled_state_of(now);
      ended.status = chain_message(now);
    } else {
      const stage_view &now = stage_views_[static_cast<std::size_t>(work.owner)];
      ended.done = done.value_or(now.trouble == stage_trouble::none);
      ended.state = settled_state_of(now);
      // The coordinates' own mutex is taken here inside mutex_; taking the two in the other order
      // elsewhere could deadlock.
      if (now.position) ended.position = coordinates.of(work.owner).user(*now.position);
      if (now.trouble != stage_trouble::none || !now.lost.empty()) ended.status = failure_of(now);
    }
  }
  if (ended.done && !work.who.successes_logged) return;
  listener->operation_ended(ended);
}

void chain_state::port_tried(const port_opening &how) {
  const std::lock_guard<std::mutex> lock(mutex_);
  port_opening_ = how;
  port_was_tried_ = true;
  port_tried_.notify_all();
}

port_opening chain_state::wait_for_port() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag is never reset, so a thread that comes after the port was tried returns at once; a
  // spurious wake goes back to waiting.
  port_tried_.wait(lock, [this] { return port_was_tried_; });
  return port_opening_;
}

void chain_state::no_port_to_come() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // port_opening_ stays as it is, so waiters get its defaults if no port was tried.
  port_was_tried_ = true;
  port_tried_.notify_all();
}

}  // namespace pelta_service
