// The stages' protocol: the six-byte frame both ways, the command numbers,
// and what a reply is.
#pragma once

#include <array>
#include <cstdint>

namespace pelta {

// Device number, command number, and a signed 32-bit data field, least
// significant byte first.
using frame = std::array<std::uint8_t, 6>;

namespace commands {
constexpr std::uint8_t reset = 0;
constexpr std::uint8_t home = 1;
constexpr std::uint8_t renumber = 2;
constexpr std::uint8_t move_absolute = 20;
constexpr std::uint8_t move_relative = 21;
constexpr std::uint8_t set_position = 45;
constexpr std::uint8_t return_position = 60;
constexpr std::uint8_t error = 255;  // in a reply only
}  // namespace commands

// Device numbers are one byte wide and 0 addresses every stage, so no chain
// holds more than this.
constexpr int most_stages = 255;

// The low 8 bits of the device and command numbers and the low 32 bits of
// the data, whatever the host's byte order.
frame make_frame(int device, int command_number, long data);

// The data field of a reply, widened with its sign.
std::int32_t data_field(const frame &reply);

enum class reply_kind { none, error, answer };

// No reply when bytes 0 and 1 are both 0, whatever follows; otherwise an
// Error reply when byte 1 is 255; otherwise an answer.
reply_kind classify(const frame &reply);

// Renumber's probe counts a stage by byte 1 of its reply alone: any command
// number but 0, an Error reply included; what classify calls no reply also
// needs byte 0 to be 0.
bool probe_found_a_stage(const frame &reply);

// Which frame counts as the reply to a request. The protocol carries no
// request number, so a late, stray or partial frame would otherwise pass for
// the answer.
enum class reply_match {
  same_command,  // from the addressed device, with the request's command number or 255 (Error)
  any_command,   // from the addressed device, with any command number but 0
  any_device,    // from any stage (a request to device 0), with any command number but 0
};

bool matches(const frame &request, const frame &reply, reply_match rule);

}  // namespace pelta
