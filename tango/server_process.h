// What the whole process shares: the chain with its worker, the devices'
// registry and the event thread, the plain audit log, and the command line
// it was started with.
// One object owns them, with one stop; a device's init_device and
// delete_device only claim and leave.
#pragma once

#include "events.h"
#include "options.h"
#include "plain_audit.h"
#include "polled_commands.h"
#include "service.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace pelta_tango {

class server_process {
 public:
  // `plain_audit`: none without --audit or the property AuditLog.
  server_process(options given, chain_configuration resolved, std::unique_ptr<plain_audit_log> plain_audit);
  ~server_process();
  server_process(const server_process &) = delete;
  server_process &operator=(const server_process &) = delete;

  // The one of this process, while it lives; none before and after.
  static server_process &current();
  static server_process *running();
  // Stops the current one, if any: for atexit.
  static void stop_current();

  chain_service &chain() { return chain_; }
  device_registry &registry() { return registry_; }
  event_publisher &publisher() { return publisher_; }
  access_rights &access() { return access_; }
  // Who set up the polling of each command, as Tango's polling runs it.
  polled_commands &polling() { return polling_; }
  // Without a database: what clients set for each stage, kept beneath the files folder.
  kept_settings &kept() { return kept_; }
  // The plain audit log, if one is kept: it lives as long as the process's
  // threads that write entries.
  plain_audit_log *plain_audit() { return plain_audit_.get(); }
  // The command line that the server was started with.
  const options &started_with() const { return started_with_; }
  // Once the devices are first made: a device made after that (Init,
  // DevRestart, RestartServer) is made anew, and asks again what start asked.
  void mark_devices_made() { devices_made_ = true; }
  bool devices_were_made() const { return devices_made_; }

  // The line first, so that nothing more goes out, then the events. Once:
  // a second caller, or one that comes meanwhile, waits for the same end.
  void stop();

 private:
  std::unique_ptr<plain_audit_log> plain_audit_;  // first made, last gone: every thread writes it
  options started_with_;
  kept_settings kept_;
  access_rights access_;
  polled_commands polling_;
  device_registry registry_;
  event_publisher publisher_{registry_};
  chain_service chain_;  // after the publisher, which hears it until it is gone
  std::once_flag stopped_;
  std::atomic<bool> devices_made_{false};
};

}  // namespace pelta_tango
