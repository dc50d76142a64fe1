// The operations that wait for the line: clients' ones in the order they
// came, and the server's own questions behind them. Each is a record, not a
// closure, kept in slots made once: queueing a move allocates nothing.
#pragma once

#include "client.h"
#include "coordinates.h"
#include "views.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelta_service {

// Whose an operation is: a stage's number, or the chain's.
using owner_id = int;
constexpr owner_id chain_owner = 0;
// Stop and Abort of the chain reach every operation, whoever's it is.
constexpr owner_id every_owner = -1;

enum class posted { queued, queue_full, stopping };

// A client's operation, or one the server makes on its own (asking where the
// stages are), which gives way: it runs only when no client's op waits.
enum class priority { client, background };

enum class operation_kind : std::uint8_t {
  open_port,
  move_absolute,
  move_relative,
  define_position,
  home,
  refresh,       // a client's question where the stage is
  ask_position,  // the server's own
  restart,
  renumber,
  save_positions,
  recall_positions,
  index_positions,
  command,
  reconfigure,  // settings read anew: the folder, the stages served, the device
};

// The server's own operations, and a client's Refresh, show no stage busy.
bool shows_busy(operation_kind kind);

// What an operation is, apart from the file it names: the record that an
// operation's outcome is told with too.
struct operation_record {
  operation_kind kind = operation_kind::refresh;
  owner_id owner = chain_owner;
  int stage = 0;
  std::int32_t value = 0;   // in steps: a target, a position, a Command's data
  double asked = 0;         // in user units, as the client said it: a target, a relative move's
                            // distance (from where the stage stands when it runs), a position
  coordinates asked_in;     // the coordinates it was asked in: a relative move's distance is in them
  int number = 0;           // a Command's command number
  std::int32_t ticket = 0;  // a Renumber's or a Command's operation number
  client who;               // the client that asked for it
};

struct operation : operation_record {
  std::string name;  // a file name
};

// What ended, for the audit log: the operation without its file name,
// whether it did what it was asked, and what its device showed at its end
// (an operation queued after it changes none of this).
struct ended_operation : operation_record {
  bool done = false;
  shown_state state = shown_state::on;
  std::optional<double> position;  // a stage's, in user units, where known
  std::string status;              // what went wrong, or the chain's message; empty: the state says it all
};

// What a chain operation does with a position file.
enum class file_use { save, recall, index };

bool owned_by(owner_id owner, owner_id whose);

// A bounded queue in slots made once: the oldest first.
class operation_ring {
 public:
  explicit operation_ring(std::size_t capacity) : slots_(capacity) {}
  bool push(operation &&next);
  // Ahead of all that waits: for what must come next.
  bool push_first(operation &&next);
  bool pop(operation &into);
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // Takes out, in order, every operation of `owner`, handing each to `out`.
  template <typename Out>
  void take_out(owner_id owner, Out out);
  bool holds(owner_id owner, operation_kind kind) const;
  // Takes out the first operation that `would_wait` says would not wait, and
  // that no operation of its owner's, nor of the chain's, comes before: a
  // stage owed a reply keeps the others waiting no longer than their own
  // turn. False when each would wait.
  template <typename WouldWait>
  bool pop_first_ready(operation &into, WouldWait would_wait);

 private:
  operation &at(std::size_t index) { return slots_[(head_ + index) % slots_.size()]; }
  const operation &at(std::size_t index) const { return slots_[(head_ + index) % slots_.size()]; }
  std::vector<operation> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <typename WouldWait>
bool operation_ring::pop_first_ready(operation &into, WouldWait would_wait) {
  if (count_ == 0) return false;
  if (!would_wait(at(0))) return pop(into);
  if (at(0).owner == chain_owner) return false;
  std::bitset<256> passed;  // owners with an operation before: theirs keep their order
  passed.set(static_cast<std::size_t>(at(0).owner));
  for (std::size_t index = 1; index < count_; ++index) {
    const operation &next = at(index);
    if (next.owner == chain_owner) break;
    const auto owner = static_cast<std::size_t>(next.owner);
    if (passed.test(owner) || would_wait(next)) {
      passed.set(owner);
      continue;
    }
    into = std::move(at(index));
    for (std::size_t later = index; later + 1 < count_; ++later) at(later) = std::move(at(later + 1));
    --count_;
    return true;
  }
  return false;
}

template <typename Out>
void operation_ring::take_out(owner_id owner, Out out) {
  std::size_t kept = 0;
  for (std::size_t index = 0; index < count_; ++index) {
    operation &next = at(index);
    if (owned_by(owner, next.owner)) {
      out(std::move(next));
    } else {
      if (kept != index) at(kept) = std::move(next);
      ++kept;
    }
  }
  count_ = kept;
}

}  // namespace pelta_service
