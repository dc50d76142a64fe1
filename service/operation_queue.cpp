/*
 * Keeps waiting operations in a fixed ring, where index 0 is the oldest and head_ is its slot. The
 * ring has no lock of its own, so its callers must take turns.
 */
#include "operation_queue.h"

namespace pelta_service {

bool owned_by(owner_id owner, owner_id whose) { return owner == every_owner || owner == whose; }

bool shows_busy(operation_kind kind) {
  switch (kind) {
    case operation_kind::open_port:
    case operation_kind::refresh:
    case operation_kind::ask_position:
    case operation_kind::reconfigure:
      return false;
    default:
      return true;
  }
}

bool operation_ring::push(operation &&next) {
  // A full ring leaves `next` unmoved, so the caller still holds the operation.
  if (count_ == slots_.size()) return false;
  at(count_) = std::move(next);
  ++count_;
  return true;
}

bool operation_ring::push_first(operation &&next) {
  if (count_ == slots_.size()) return false;
  // Adding the size first keeps the unsigned subtraction from wrapping: with 1000 slots, head 0
  // steps back to 999.
  head_ = (head_ + slots_.size() - 1) % slots_.size();
  at(0) = std::move(next);
  ++count_;
  return true;
}

bool operation_ring::pop(operation &into) {
  if (count_ == 0) return false;
  into = std::move(at(0));
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return true;
}

bool operation_ring::holds(owner_id owner, operation_kind kind) const {
  for (std::size_t index = 0; index < count_; ++index) {
    if (at(index).owner == owner && at(index).kind == kind) return true;
  }
  return false;
}

}  // namespace pelta_service
