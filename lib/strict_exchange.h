// The exchange of a program that serves many clients on one line, and so must
// never take one request's reply for another's. The protocol carries no
// request number: a late, stray or partial frame would pass for the answer.
// So only six bytes in a row that match the request count; a reply that a
// stage still owes (to an exchange that was cut, or to a frame for every
// stage) is paid by that stage's own reply or its time, and holds back only
// a request whose reply could be taken for it; and after silence, or a
// broadcast that nobody reads, the line is let settle before the next frame.
#pragma once

#include "line.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace pelta {

enum class exchange_status {
  done,            // the frame went out and the reply, or its absence, is in
  not_configured,  // no port: nothing was sent
  stopped,         // the call was stopped or cancelled
};

struct exchange_outcome {
  exchange_status status;
  reply_kind kind;    // no reply, Error reply or answer; none unless done
  frame reply;        // the reply taken, zeros when none came
  bool sent = false;  // the frame went out (a stopped exchange's too, whose reply is then owed)
};

class strict_exchange {
 public:
  // Told of each owed reply that arrives, on the exchange's thread: a stage's
  // late answer is news (where it stands), not noise.
  using paid_listener = void (*)(void *context, const frame &request, const frame &reply);

  // Told of each byte that no reply took and that is dropped, on the
  // exchange's thread: a face that logs the line says what was noise.
  using dropped_listener = void (*)(void *context, std::uint8_t byte);

  explicit strict_exchange(line &on) : line_(on) {}

  // The stages that a frame to device 0 reaches, 1 to `count`: each owes its reply.
  void set_stages(int count) { stages_ = count; }
  void on_paid(paid_listener listener, void *context) {
    paid_ = listener;
    paid_context_ = context;
  }
  void on_dropped(dropped_listener listener, void *context) {
    dropped_ = listener;
    dropped_context_ = context;
  }

  // Waits until the line has settled and no stage owes a reply that could
  // be taken for this request's, drops what waits, writes the frame, then
  // takes the first six bytes in a row that match, within one reply timeout
  // from the write. An owed reply that arrives meanwhile pays its debt
  // first, as a stage answers its frames in order; whatever else arrives is
  // dropped. No reply in time: the line settles.
  exchange_outcome exchange(const frame &request, reply_match rule);

  // Replies that nobody will read may still come: what arrives in the next
  // `span` is dropped before the next frame goes out.
  void let_settle(std::chrono::milliseconds span);

  // Whether the request would wait for a reply still owed: one that could be
  // taken for its own (the same device, a rule that takes any command, the
  // same command with the same data, or any data where it is not known yet;
  // a request to device 0, any owed reply).
  bool must_wait(const frame &request, reply_match rule, bool data_known = true);
  // Whether any stage still owes a reply, or `device` does.
  bool owes_any();
  bool owes(int device);
  // Reads and drops what arrives until an owed reply came or the first one's
  // time is over; false when the call was stopped meanwhile.
  bool wait_for_a_debt();

  // A new port: nothing that was owed on the old one can come.
  void forget();

  // After a stage did not answer in time its reply may still come.
  static constexpr std::chrono::milliseconds settle_after_silence{100};
  // The replies that one stage may owe at a time; an older one gives way.
  static constexpr std::size_t most_owed_by_a_stage = 4;

 private:
  struct debt {
    frame request{};
    reply_match rule = reply_match::same_command;
    deadline until;
  };
  // A stage's owed replies, the oldest first.
  struct debts {
    std::array<debt, most_owed_by_a_stage> owed{};
    std::size_t first = 0, count = 0;
    debt &at(std::size_t index) { return owed[(first + index) % owed.size()]; }
  };

  bool settled();
  bool paid_up(const frame &request, reply_match rule);
  void owe(int device, const frame &request, reply_match rule, const deadline &until);
  void drop_waiting();
  bool pays_a_debt(const frame &candidate, const frame *asked = nullptr, reply_match rule = reply_match::same_command);
  void close_first(debts &of);
  void close_expired();
  // When the first reply owed by `device` (0: by any stage) is no longer waited for.
  deadline first_debt_end(int device);
  // Reads and drops what arrives for the time `left`, each frame checked
  // against the debts, until `done` holds; at most `most` bytes. False when
  // the call stopped.
  template <typename Done>
  bool drain(timespec left, std::size_t most, Done done);
  frame read_matching(const frame &request, reply_match rule);
  // Slides the window by a byte, which is dropped.
  template <typename Window>
  void drop_first(Window &taken);

  line &line_;
  int stages_ = 0;
  paid_listener paid_ = nullptr;
  void *paid_context_ = nullptr;
  dropped_listener dropped_ = nullptr;
  void *dropped_context_ = nullptr;
  std::array<debts, 256> owed_{};  // by device number
  std::size_t open_debts_ = 0;
  bool settling_ = false;
  deadline quiet_until_;
};

}  // namespace pelta
