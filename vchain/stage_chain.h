// The stages of the virtual chain: what each one does with a frame and what
// it answers, without any notion of time or of the line.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vchain {

using bytes = std::vector<std::uint8_t>;
constexpr std::size_t frame_size = 6;

// The chain reads and writes frames with code of its own, kept apart from the
// library's, so that the two can never agree on a wrong encoding.
struct frame {
  std::uint8_t device = 0;
  std::uint8_t command = 0;
  std::int32_t data = 0;
};
frame parse_frame(const std::uint8_t *six_bytes);
bytes frame_bytes(const frame &f);
// "2 Move Absolute 5000"; a piece that is not a whole frame is only named.
std::string describe(const std::uint8_t *data, std::size_t size);

namespace command {
constexpr std::uint8_t reset = 0;
constexpr std::uint8_t home = 1;
constexpr std::uint8_t renumber = 2;
constexpr std::uint8_t move_absolute = 20;
constexpr std::uint8_t move_relative = 21;
constexpr std::uint8_t set_position = 45;
constexpr std::uint8_t return_position = 60;
constexpr std::uint8_t error = 255;
}  // namespace command

// A reply that reaches the host in two pieces, the second after a gap.
struct split_delivery {
  std::size_t first_bytes = 3;
  double gap_seconds = 0.05;
};

struct stage {
  int number = 0;  // the device number that it answers to
  std::int32_t position = 0;
  std::int32_t minimum = INT32_MIN;
  std::int32_t maximum = INT32_MAX;
  bool silent = false;  // hears nothing, answers nothing
  bool errors = false;  // answers everything with an Error reply
  double late_seconds = 0;
  std::optional<split_delivery> split;
  // Raw replies that take the place of the model's own, one per frame that
  // reaches the stage, until they run out; an empty entry answers nothing.
  std::deque<std::optional<bytes>> script;
  // Loses its position to 0, as a power cycle of its controller would, once
  // it has heard this many frames; none: never.
  std::optional<int> reset_after;
  int heard = 0;
};

struct reply {
  int stage = 0;  // place in the chain, from 1
  bytes data;
  double delay_seconds = 0;  // on top of the line's turnaround
  std::optional<split_delivery> split;
};

class chain {
 public:
  explicit chain(std::vector<stage> stages) : stages_(std::move(stages)) {}

  // Every stage that the frame reaches acts on it; replies in chain order.
  std::vector<reply> receive(const frame &request);
  const std::vector<stage> &stages() const { return stages_; }

 private:
  std::optional<frame> act(std::size_t place, const frame &request);
  std::vector<stage> stages_;
};

// Stages are named by their place in the chain, from 1; a stage answers to
// its place as device number until it is given another or renumbered.
class chain_builder {
 public:
  chain_builder &stages(int count);
  chain_builder &position(int place, std::int32_t value);
  chain_builder &range(int place, std::int32_t minimum, std::int32_t maximum);
  chain_builder &number(int place, int device);
  chain_builder &silent(int place);
  chain_builder &late(int place, double seconds);
  chain_builder &split(int place, std::size_t first_bytes, double gap_seconds);
  chain_builder &errors(int place);
  chain_builder &script(int place, std::vector<std::optional<bytes>> replies);
  chain_builder &reset_after(int place, int frames);
  // Throws std::invalid_argument for a setting of a stage beyond the chain.
  chain build() const;

 private:
  stage &at(int place);
  int count_ = 0;
  std::map<int, stage> stages_;
  std::map<int, int> numbers_;
};

}  // namespace vchain
