#include "strict_exchange.h"

#include <cerrno>
#include <limits>

namespace pelta {
namespace {

// Six bytes in a row, taken off what the line delivers: a frame that does
// not count is dropped a byte at a time, so that a stray or broken piece
// before a reply does not hide it.
struct window {
  frame bytes{};
  std::size_t held = 0;
  bool full() const { return held == bytes.size(); }
  void slide() {
    for (std::size_t at = 1; at < bytes.size(); ++at) bytes[at - 1] = bytes[at];
    held = bytes.size() - 1;
  }
};

// Waiting on the line's own queue costs nothing when it is empty: what a
// flood could keep there is bounded.
constexpr std::size_t most_dropped_at_once = 4096;

}  // namespace

exchange_outcome strict_exchange::exchange(const frame &request, reply_match rule) {
  const line::call call(line_);
  if (!line_.configured()) return {exchange_status::not_configured, reply_kind::none, {}};
  if (line_.stop_requested() || !settled() || !paid_up(request[0])) {
    return {exchange_status::stopped, reply_kind::none, {}};
  }
  // The queue is emptied first: a reply that arrives while this thread is
  // preempted between its write and a flush after it would be lost.
  drop_waiting();
  if (!line_.send(request)) return {exchange_status::stopped, reply_kind::none, {}};
  const deadline due(line_.timings().reply);
  const frame reply = read_matching(request, rule);
  if (line_.stopped()) {
    // The stage got the frame and may still answer it.
    debt &owed = owed_[request[0]];
    if (!owed.open) ++open_debts_;
    owed = {request, rule, due, true};
    return {exchange_status::stopped, reply_kind::none, {}, true};
  }
  const reply_kind kind = classify(reply);
  if (kind == reply_kind::none) let_settle(settle_after_silence);
  return {exchange_status::done, kind, reply, true};
}

void strict_exchange::let_settle(std::chrono::milliseconds span) {
  const deadline until(span);
  if (!settling_ || until.after(quiet_until_)) quiet_until_ = until;
  settling_ = true;
}

bool strict_exchange::owes(int device) const {
  const debt &owed = owed_[static_cast<std::uint8_t>(device)];
  return owed.open && !owed.until.passed();
}

void strict_exchange::forget() {
  for (debt &owed : owed_) owed.open = false;
  open_debts_ = 0;
  settling_ = false;
}

void strict_exchange::close(debt &owed) {
  if (!owed.open) return;
  owed.open = false;
  --open_debts_;
}

bool strict_exchange::pays_a_debt(const frame &candidate) {
  // A request to device 0 may be answered by any stage.
  for (debt *owed : {&owed_[candidate[0]], &owed_[0]}) {
    if (owed->open && matches(owed->request, candidate, owed->rule)) {
      close(*owed);
      return true;
    }
  }
  return false;
}

template <typename Done>
bool strict_exchange::drain(timespec left, std::size_t most, Done done) {
  window taken;
  std::size_t dropped = 0;
  while (!done() && dropped < most) {
    switch (line_.wait_readable(left)) {
      case waited::stopped:
        return false;
      case waited::nothing:
        return true;
      case waited::ready:
        break;
    }
    std::uint8_t piece[64];
    const ssize_t count = line_.read_some(piece, sizeof piece);
    if (count < 0 && errno == EAGAIN) continue;
    if (count <= 0) return !line_.stopped();  // the end of the file, or a failure: nothing more will come
    dropped += static_cast<std::size_t>(count);
    for (ssize_t at = 0; at < count; ++at) {
      taken.bytes[taken.held++] = piece[at];
      if (!taken.full()) continue;
      if (pays_a_debt(taken.bytes)) {
        taken.held = 0;
      } else {
        taken.slide();
      }
    }
  }
  return !line_.stopped();
}

bool strict_exchange::settled() {
  if (!settling_) return true;
  timespec left;
  if (quiet_until_.left(left) && !drain(left, std::numeric_limits<std::size_t>::max(), [] { return false; })) {
    return false;
  }
  settling_ = false;
  return true;
}

bool strict_exchange::wait_out(debt &owed) {
  timespec left;
  if (owed.open && owed.until.left(left) && !drain(left, std::numeric_limits<std::size_t>::max(),
                                                   [&owed] { return !owed.open; })) {
    return false;
  }
  close(owed);  // paid, or its time is over
  return true;
}

bool strict_exchange::paid_up(int device) {
  if (open_debts_ == 0) return true;
  if (device != 0) return wait_out(owed_[device]) && wait_out(owed_[0]);
  for (debt &owed : owed_) {
    if (!wait_out(owed)) return false;
  }
  return true;
}

void strict_exchange::drop_waiting() {
  if (open_debts_ == 0) return line_.flush_input();
  // What waits may be an owed reply: read, not flushed, so that it pays.
  drain({0, 0}, most_dropped_at_once, [] { return false; });
  line_.flush_input();
}

frame strict_exchange::read_matching(const frame &request, reply_match rule) {
  window taken;
  timespec left = as_timespec(line_.timings().reply);
  while (line_.wait_readable(left) == waited::ready) {
    const ssize_t count = line_.read_some(taken.bytes.data() + taken.held, taken.bytes.size() - taken.held);
    if (count < 0 && errno == EAGAIN) continue;
    if (count <= 0) break;  // the end of the file, a failure or a stop: nothing more will come
    taken.held += static_cast<std::size_t>(count);
    if (!taken.full()) continue;
    if (matches(request, taken.bytes, rule)) return taken.bytes;
    if (pays_a_debt(taken.bytes)) {
      taken.held = 0;
    } else {
      taken.slide();
    }
  }
  return frame{};
}

}  // namespace pelta
