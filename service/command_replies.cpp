/*
 * Keeps each operation number either as waiting or with its reply, under one mutex: expect() comes
 * first, then record() or forget().
 */
#include "command_replies.h"

namespace pelta_service {

void command_replies::expect(std::int32_t operation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  waiting_.insert(operation);
}

void command_replies::forget(std::int32_t operation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  waiting_.erase(operation);
}

void command_replies::record(std::int32_t operation, std::vector<std::int32_t> words) {
  const std::lock_guard<std::mutex> lock(mutex_);
  waiting_.erase(operation);
  // The loop below drops the lowest numbers first: a 1001st reply pushes out the lowest, which
  // then reads as unknown.
  replies_[operation] = std::move(words);
  while (replies_.size() > kept) replies_.erase(replies_.begin());
}

command_replies::known command_replies::reply(std::int32_t operation, std::vector<std::int32_t> &words) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Looked at first, so a number in use again does not give its older reply.
  if (waiting_.count(operation)) return known::waiting;
  const auto found = replies_.find(operation);
  if (found == replies_.end()) return known::unknown;
  words = found->second;
  return known::reply;
}

}  // namespace pelta_service
