// A frame's six bytes as the wire carries them, written out by the tests
// themselves (device, command, data least significant byte first), so that
// they never agree with the library on a wrong encoding.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<std::uint8_t> frame_bytes(int device, int command, std::int32_t data) {
  const auto word = static_cast<std::uint32_t>(data);
  return {static_cast<std::uint8_t>(device),     static_cast<std::uint8_t>(command),
          static_cast<std::uint8_t>(word),       static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}
