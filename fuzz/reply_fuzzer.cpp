// Any bytes as a reply, as many as arrived: the classification follows the
// byte rules, and the decoded data field builds the same frame again.
#include "protocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using pelta::frame;
using pelta::reply_kind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  frame reply{};  // what did not arrive reads as zero
  std::memcpy(reply.data(), data, std::min(size, reply.size()));

  const bool none = reply[0] == 0 && reply[1] == 0;
  const reply_kind kind = pelta::classify(reply);
  if ((kind == reply_kind::none) != none) std::abort();
  if (!none && (kind == reply_kind::error) != (reply[1] == 255)) std::abort();

  const std::int32_t value = pelta::data_field(reply);
  if (pelta::make_frame(reply[0], reply[1], value) != reply) std::abort();

  // Any long into a frame: its low 32 bits come back out.
  if (size >= reply.size() + sizeof(long)) {
    long wide;
    std::memcpy(&wide, data + reply.size(), sizeof wide);
    const frame built = pelta::make_frame(reply[0] + 256, reply[1] - 256, wide);
    if (pelta::data_field(built) != static_cast<std::int32_t>(static_cast<std::uint32_t>(wide))) std::abort();
    if (built[0] != reply[0] || built[1] != reply[1]) std::abort();
  }
  return 0;
}
