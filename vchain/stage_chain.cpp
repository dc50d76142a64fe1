/*
 * Models a chain of stages in memory and works out its replies to a six-byte frame. A builder
 * gathers settings by place, then checks them and makes the stages, which from then on change only
 * through received frames. Each frame is offered to the stages in chain order: a stage it reaches
 * acts on it first, and an entry left in its script then replaces the answer. Delays and splits
 * are only noted on the reply; nothing here waits.
 */
#include "stage_chain.h"

#include <cstdio>
#include <stdexcept>

namespace vchain {

// Six readable bytes must stand behind the pointer. Each is widened to unsigned 32 bits before its
// shift, so a high top byte cannot overflow a signed int: 136, 19, 0, 0 gives 136 + 19 * 256 =
// 5000.
frame parse_frame(const std::uint8_t *six_bytes) {
  const std::uint32_t data = std::uint32_t{six_bytes[2]} | std::uint32_t{six_bytes[3]} << 8 |
                             std::uint32_t{six_bytes[4]} << 16 | std::uint32_t{six_bytes[5]} << 24;
  return {six_bytes[0], six_bytes[1], static_cast<std::int32_t>(data)};
}

bytes frame_bytes(const frame &f) {
  const auto data = static_cast<std::uint32_t>(f.data);
  return {f.device,
          f.command,
          static_cast<std::uint8_t>(data),
          static_cast<std::uint8_t>(data >> 8),
          static_cast<std::uint8_t>(data >> 16),
          static_cast<std::uint8_t>(data >> 24)};
}

namespace {

std::string command_name(std::uint8_t number) {
  switch (number) {
    case command::reset:
      return "Reset";
    case command::home:
      return "Home";
    case command::renumber:
      return "Renumber";
    case command::move_absolute:
      return "Move Absolute";
    case command::move_relative:
      return "Move Relative";
    case command::set_position:
      return "Set Current Position";
    case command::return_position:
      return "Return Current Position";
    case command::error:
      return "Error";
    default:
      return "command " + std::to_string(number);
  }
}

// Both ends belong to the range. The target has 64 bits so that a relative move past the 32-bit
// limits, such as 2147483647 + 1, is refused rather than wrapped.
bool in_range(const stage &s, std::int64_t target) { return target >= s.minimum && target <= s.maximum; }

}  // namespace

std::string describe(const std::uint8_t *data, std::size_t size) {
  if (size != frame_size) return std::to_string(size) + " bytes";
  const frame f = parse_frame(data);
  return std::to_string(f.device) + " " + command_name(f.command) + " " + std::to_string(f.data);
}

std::optional<frame> chain::act(std::size_t place, const frame &request) {
  stage &s = stages_[place];
  // Reads the number at each call, so the answer to a renumber carries the new number, while the
  // refusal below keeps the earlier one.
  const auto number = [&s] { return static_cast<std::uint8_t>(s.number); };
  // The data of a refusal is the command refused: a bad absolute move gives command 255 with data
  // 20.
  const frame refusal{number(), command::error, request.command};
  std::optional<frame> answer;
  switch (request.command) {
    case command::home:
      s.position = 0;
      answer = frame{number(), command::home, 0};
      break;
    case command::renumber:
      s.number = static_cast<int>(place) + 1;
      answer = frame{number(), command::renumber, s.number};
      break;
    case command::move_absolute:
    case command::move_relative:
    case command::set_position: {
      const std::int64_t target = request.command == command::move_relative ? std::int64_t{s.position} + request.data
                                                                            : std::int64_t{request.data};
      if (!in_range(s, target)) return refusal;
      s.position = static_cast<std::int32_t>(target);
      answer = frame{number(), request.command, s.position};
      break;
    }
    case command::return_position:
      answer = frame{number(), command::return_position, s.position};
      break;
    default:
      answer = request;  // an echo of the frame as it came
      break;
  }
  // Stands after the switch, so a stage in this mode still carries out the command that it answers
  // with an error.
  if (s.errors) return refusal;
  return answer;
}

std::vector<reply> chain::receive(const frame &request) {
  std::vector<reply> replies;
  for (std::size_t place = 0; place < stages_.size(); ++place) {
    stage &s = stages_[place];
    if (s.silent) continue;
    if (request.device != 0 && request.device != static_cast<std::uint8_t>(s.number)) continue;
    // Runs even when a script supplies the reply, so the position follows the commands either way.
    std::optional<frame> answer = act(place, request);
    std::optional<bytes> data;
    if (!s.script.empty()) {
      // An empty entry is used up too and leaves no reply; the model's answer does not step in for
      // it.
      data = s.script.front();
      s.script.pop_front();
    } else if (answer) {
      data = frame_bytes(*answer);
    }
    if (data) replies.push_back({static_cast<int>(place) + 1, *data, s.late_seconds, s.split});
    // Counted after the reply is formed, so the frame that reaches the limit is still answered
    // from the old position. Equality holds at one count, so later frames cause no further loss.
    if (s.reset_after && ++s.heard == *s.reset_after) s.position = 0;
  }
  return replies;
}

chain_builder &chain_builder::stages(int count) {
  if (count < 0 || count > 255) throw std::invalid_argument("a chain holds 0 to 255 stages");
  count_ = count;
  return *this;
}

// Makes the entry if the place is new, which lets build() see it. The upper bound waits until
// then, as stages() may be called later.
stage &chain_builder::at(int place) {
  if (place < 1) throw std::invalid_argument("stages are counted from 1");
  return stages_[place];
}

chain_builder &chain_builder::position(int place, std::int32_t value) {
  at(place).position = value;
  return *this;
}

chain_builder &chain_builder::range(int place, std::int32_t minimum, std::int32_t maximum) {
  if (minimum > maximum) throw std::invalid_argument("a range runs from its minimum to its maximum");
  at(place).minimum = minimum;
  at(place).maximum = maximum;
  return *this;
}

chain_builder &chain_builder::number(int place, int device) {
  if (device < 0 || device > 255) throw std::invalid_argument("a device number is 0 to 255");
  at(place);
  // Kept apart from the stage because 0 is a number that can be chosen, and the stage's default of
  // 0 would look the same.
  numbers_[place] = device;
  return *this;
}

chain_builder &chain_builder::silent(int place) {
  at(place).silent = true;
  return *this;
}

chain_builder &chain_builder::late(int place, double seconds) {
  if (seconds < 0) throw std::invalid_argument("a stage cannot answer early");
  at(place).late_seconds = seconds;
  return *this;
}

chain_builder &chain_builder::split(int place, std::size_t first_bytes, double gap_seconds) {
  if (gap_seconds < 0) throw std::invalid_argument("a gap cannot be negative");
  at(place).split = split_delivery{first_bytes, gap_seconds};
  return *this;
}

chain_builder &chain_builder::errors(int place) {
  at(place).errors = true;
  return *this;
}

chain_builder &chain_builder::script(int place, std::vector<std::optional<bytes>> replies) {
  auto &script = at(place).script;
  script.insert(script.end(), replies.begin(), replies.end());
  return *this;
}

chain_builder &chain_builder::reset_after(int place, int frames) {
  if (frames < 1) throw std::invalid_argument("a stage is reset after 1 frame or more");
  at(place).reset_after = frames;
  return *this;
}

chain chain_builder::build() const {
  std::vector<stage> stages;
  for (int place = 1; place <= count_; ++place) {
    const auto set = stages_.find(place);
    stage s = set == stages_.end() ? stage{} : set->second;
    const auto number = numbers_.find(place);
    s.number = number == numbers_.end() ? place : number->second;
    stages.push_back(std::move(s));
  }
  // The map is ordered and at() admits no place below 1, so its last key is enough: with 2 stages,
  // a setting for place 3 throws.
  if (!stages_.empty() && stages_.rbegin()->first > count_) {
    throw std::invalid_argument("stage " + std::to_string(stages_.rbegin()->first) + " is beyond a chain of " +
                                std::to_string(count_));
  }
  return chain(std::move(stages));
}

}  // namespace vchain
