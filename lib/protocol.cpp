/*
 * Packs requests into six bytes, unpacks replies, and decides what a reply means and whether it
 * belongs to a request; no function here keeps state.
 */
#include "protocol.h"

namespace pelta {

frame make_frame(int device, int command_number, long data) {
  // Going through unsigned makes the shifts plain bit moves: -2 becomes FE FF FF FF on the wire.
  const auto field = static_cast<std::uint32_t>(data);
  return {static_cast<std::uint8_t>(device),      static_cast<std::uint8_t>(command_number),
          static_cast<std::uint8_t>(field),       static_cast<std::uint8_t>(field >> 8),
          static_cast<std::uint8_t>(field >> 16), static_cast<std::uint8_t>(field >> 24)};
}

std::int32_t data_field(const frame &reply) {
  return static_cast<std::int32_t>(std::uint32_t{reply[2]} | std::uint32_t{reply[3]} << 8 |
                                   std::uint32_t{reply[4]} << 16 | std::uint32_t{reply[5]} << 24);
}

reply_kind classify(const frame &reply) {
  // Both bytes must be 0: device 5 with command 0 is still an answer here, though the probe below
  // does not count it.
  if (reply[0] == 0 && reply[1] == 0) return reply_kind::none;
  if (reply[1] == commands::error) return reply_kind::error;
  return reply_kind::answer;
}

bool probe_found_a_stage(const frame &reply) { return reply[1] != 0; }

bool matches(const frame &request, const frame &reply, reply_match rule) {
  switch (rule) {
    case reply_match::same_command:
      return reply[0] == request[0] && (reply[1] == request[1] || reply[1] == commands::error);
    case reply_match::any_command:
      return reply[0] == request[0] && reply[1] != 0;
    case reply_match::any_device:
      return reply[0] != 0 && reply[1] != 0;
  }
  // Reached only by a value outside the enumerators.
  return false;
}

}  // namespace pelta
