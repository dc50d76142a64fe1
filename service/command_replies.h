// The replies of the last Commands, each under the operation number that its
// Command returned, so that every client gets its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace pelta_service {

class command_replies {
 public:
  static constexpr std::size_t kept = 1000;

  // A Command queued under `operation`: its reply is waited for.
  void expect(std::int32_t operation);
  // It could not be queued after all.
  void forget(std::int32_t operation);
  // [operation, device, command, data], or [operation] when no reply came.
  void record(std::int32_t operation, std::vector<std::int32_t> words);

  enum class known { reply, waiting, unknown };
  known reply(std::int32_t operation, std::vector<std::int32_t> &words) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::int32_t, std::vector<std::int32_t>> replies_;
  std::set<std::int32_t> waiting_;
};

}  // namespace pelta_service
