// What the whole process shares: the chain server with its worker, the
// devices' registry and the event thread. One object owns them, with one
// stop; a device's init_device and delete_device only claim and leave.
#pragma once

#include "chain_server.h"
#include "events.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace pelta_tango {

// A stage's Position limits, which Tango checks before a write is queued.
struct position_limits {
  std::int32_t minimum;
  std::int32_t maximum;
};

class pelta_server {
 public:
  explicit pelta_server(chain_server::settings chosen, std::map<int, position_limits> limits = {});
  ~pelta_server();
  pelta_server(const pelta_server &) = delete;
  pelta_server &operator=(const pelta_server &) = delete;

  // The one of this process, while it lives; none before and after.
  static pelta_server &current();
  static pelta_server *running();
  // Stops the current one, if any: for atexit.
  static void stop_current();

  chain_server &chain() { return chain_; }
  // The limits given for the stage, if any.
  const position_limits *limits_of(int stage) const;
  device_registry &registry() { return registry_; }

  // The line first, so that nothing more goes out, then the events. Once:
  // a second caller, or one that comes meanwhile, waits for the same end.
  void stop();

 private:
  device_registry registry_;
  chain_server chain_;
  event_publisher publisher_;
  std::map<int, position_limits> limits_;
  std::once_flag stopped_;
};

}  // namespace pelta_tango
