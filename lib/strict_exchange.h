// The exchange of a program that serves many clients on one line, and so must
// never take one request's reply for another's. The protocol carries no
// request number: a late, stray or partial frame would pass for the answer.
// So only six bytes in a row that match the request count; a reply that a
// stopped exchange still owes is waited for (or its time let pass) before
// the same stage is asked again; and after silence, or a broadcast that
// nobody reads, the line is let settle before the next frame.
#pragma once

#include "line.h"

#include <array>
#include <chrono>

namespace pelta {

enum class exchange_status {
  done,            // the frame went out and the reply, or its absence, is in
  not_configured,  // no port: nothing was sent
  stopped,         // the call was stopped or cancelled
};

struct exchange_outcome {
  exchange_status status;
  reply_kind kind;   // no reply, Error reply or answer; none unless done
  frame reply;       // the reply taken, zeros when none came
  bool sent = false;  // the frame went out (a stopped exchange's too, whose reply is then owed)
};

class strict_exchange {
 public:
  explicit strict_exchange(line &on) : line_(on) {}

  // Waits until the line has settled and no reply is owed by the addressed
  // stage (by any stage, for device 0), drops what waits, writes the frame,
  // then takes the first six bytes in a row that match, within one reply
  // timeout from the write. Whatever else arrives is dropped, and pays what
  // it pays of the replies owed. No reply in time: the line settles.
  exchange_outcome exchange(const frame &request, reply_match rule);

  // Replies that nobody will read may still come: what arrives in the next
  // `span` is dropped before the next frame goes out.
  void let_settle(std::chrono::milliseconds span);

  // Whether a stopped exchange with `device` still waits for its reply.
  bool owes(int device) const;

  // A new port: nothing that was owed on the old one can come.
  void forget();

  // After a stage did not answer in time its reply may still come.
  static constexpr std::chrono::milliseconds settle_after_silence{100};

 private:
  struct debt {
    frame request{};
    reply_match rule = reply_match::same_command;
    deadline until;
    bool open = false;
  };

  bool settled();
  bool paid_up(int device);
  bool wait_out(debt &owed);
  void drop_waiting();
  bool pays_a_debt(const frame &candidate);
  void close(debt &owed);
  // Reads and drops what arrives for the time `left`, each frame checked
  // against the debts, until `done` holds; at most `most` bytes. False when
  // the call stopped.
  template <typename Done>
  bool drain(timespec left, std::size_t most, Done done);
  frame read_matching(const frame &request, reply_match rule);

  line &line_;
  std::array<debt, 256> owed_{};
  int open_debts_ = 0;
  bool settling_ = false;
  deadline quiet_until_;
};

}  // namespace pelta
