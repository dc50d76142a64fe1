#include "strict_exchange.h"

#include <algorithm>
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
constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

bool same_data(const frame &one, const frame &other) {
  return std::equal(one.begin() + 2, one.end(), other.begin() + 2);
}

// Whether a reply to `request` could be taken for the one `owed` waits for.
// Under the exact rule, a reply names its command (or is an Error), and a
// stage answers its frames in order: another command number, or the same
// one with other data, tells the two apart.
bool confusable(const frame &owed, reply_match owed_rule, const frame &request, reply_match rule, bool data_known) {
  if (owed_rule != reply_match::same_command || rule != reply_match::same_command) return true;
  return owed[1] == request[1] && (!data_known || same_data(owed, request));
}

}  // namespace

exchange_outcome strict_exchange::exchange(const frame &request, reply_match rule) {
  const line::call call(line_);
  if (!line_.configured()) return {exchange_status::not_configured, reply_kind::none, {}};
  if (line_.stop_requested() || !settled() || !paid_up(request, rule)) {
    return {exchange_status::stopped, reply_kind::none, {}};
  }
  // The queue is emptied first: a reply that arrives while this thread is
  // preempted between its write and a flush after it would be lost.
  drop_waiting();
  if (!line_.send(request)) return {exchange_status::stopped, reply_kind::none, {}};
  const deadline due(line_.timings().reply);
  const frame reply = read_matching(request, rule);
  const bool stopped = line_.stopped();
  const reply_kind kind = stopped ? reply_kind::none : classify(reply);
  // The stages got the frame and may still answer it: a frame for every
  // stage is owed by each, but the one whose reply was taken.
  if (request[0] == 0) {
    for (int stage = 1; stage <= stages_; ++stage) {
      if (kind != reply_kind::none && reply[0] == stage) continue;
      frame owed = request;
      owed[0] = static_cast<std::uint8_t>(stage);
      owe(stage, owed, reply_match::any_command, due);
    }
  } else if (stopped) {
    owe(request[0], request, rule, due);
  }
  if (stopped) return {exchange_status::stopped, reply_kind::none, {}, true};
  if (kind == reply_kind::none) let_settle(settle_after_silence);
  return {exchange_status::done, kind, reply, true};
}

void strict_exchange::let_settle(std::chrono::milliseconds span) {
  const deadline until(span);
  if (!settling_ || until.after(quiet_until_)) quiet_until_ = until;
  settling_ = true;
}

bool strict_exchange::must_wait(const frame &request, reply_match rule, bool data_known) {
  close_expired();
  if (open_debts_ == 0) return false;
  if (request[0] == 0) return true;
  debts &of = owed_[request[0]];
  for (std::size_t index = 0; index < of.count; ++index) {
    if (confusable(of.at(index).request, of.at(index).rule, request, rule, data_known)) return true;
  }
  return false;
}

bool strict_exchange::owes_any() {
  close_expired();
  return open_debts_ > 0;
}

bool strict_exchange::owes(int device) {
  close_expired();
  return owed_[static_cast<std::uint8_t>(device)].count > 0;
}

bool strict_exchange::wait_for_a_debt() {
  const line::call call(line_);
  close_expired();
  if (open_debts_ == 0) return true;
  const deadline first = first_debt_end(0);
  timespec left;
  const std::size_t before = open_debts_;
  if (first.left(left) && !drain(left, unbounded, [&] { return open_debts_ < before; })) return false;
  close_expired();
  return !line_.stopped();
}

void strict_exchange::forget() {
  for (debts &of : owed_) of.count = 0;
  open_debts_ = 0;
  settling_ = false;
}

void strict_exchange::owe(int device, const frame &request, reply_match rule, const deadline &until) {
  debts &of = owed_[static_cast<std::uint8_t>(device)];
  if (of.count == of.owed.size()) close_first(of);  // the oldest gives way
  of.at(of.count++) = {request, rule, until};
  ++open_debts_;
}

void strict_exchange::close_first(debts &of) {
  of.first = (of.first + 1) % of.owed.size();
  --of.count;
  --open_debts_;
}

// The replies owed come in the order of their frames: one whose time is over
// will not come, nor will any before it.
void strict_exchange::close_expired() {
  if (open_debts_ == 0) return;
  for (debts &of : owed_) {
    while (of.count && of.at(0).until.passed()) close_first(of);
  }
}

deadline strict_exchange::first_debt_end(int device) {
  deadline first;
  bool any = false;
  for (std::size_t each = 0; each < owed_.size(); ++each) {
    debts &of = owed_[each];
    if ((device != 0 && static_cast<int>(each) != device) || !of.count) continue;
    if (!any || first.after(of.at(0).until)) first = of.at(0).until;
    any = true;
  }
  return first;
}

// A stage answers its frames in order: a reply that matches one it owes
// pays that one, and every older one, which will not come now; unless it
// is rather the reply to `asked`, which echoes its data and not the owed
// frame's.
bool strict_exchange::pays_a_debt(const frame &candidate, const frame *asked, reply_match rule) {
  debts &of = owed_[candidate[0]];
  for (std::size_t index = 0; index < of.count; ++index) {
    const debt paid = of.at(index);
    if (!matches(paid.request, candidate, paid.rule)) continue;
    if (asked && matches(*asked, candidate, rule) && same_data(candidate, *asked) &&
        !same_data(candidate, paid.request)) {
      return false;
    }
    for (std::size_t closed = 0; closed <= index; ++closed) close_first(of);
    if (paid_) paid_(paid_context_, paid.request, candidate);
    return true;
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
        drop_first(taken);
      }
    }
  }
  return !line_.stopped();
}

bool strict_exchange::settled() {
  if (!settling_) return true;
  timespec left;
  if (quiet_until_.left(left) && !drain(left, unbounded, [] { return false; })) return false;
  settling_ = false;
  return true;
}

// Waits for each owed reply that could be taken for this request's, until
// it came or its time is over.
bool strict_exchange::paid_up(const frame &request, reply_match rule) {
  while (must_wait(request, rule)) {
    const deadline first = first_debt_end(request[0]);
    timespec left;
    if (first.left(left) && !drain(left, unbounded, [&] { return !must_wait(request, rule); })) return false;
  }
  return true;
}

void strict_exchange::drop_waiting() {
  if (open_debts_ == 0) return line_.flush_input();
  // What waits may be an owed reply: read, not flushed, so that it pays.
  drain({0, 0}, most_dropped_at_once, [] { return false; });
  line_.flush_input();
}

template <typename Window>
void strict_exchange::drop_first(Window &taken) {
  if (dropped_) dropped_(dropped_context_, taken.bytes[0]);
  taken.slide();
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
    // An owed reply comes before this frame's own, from the same stage.
    if (pays_a_debt(taken.bytes, &request, rule)) {
      taken.held = 0;
    } else if (matches(request, taken.bytes, rule)) {
      return taken.bytes;
    } else {
      drop_first(taken);
    }
  }
  return frame{};
}

}  // namespace pelta
