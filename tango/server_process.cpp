#include "server_process.h"

#include "access_service.h"

#include <atomic>
#include <cassert>

namespace pelta_tango {
namespace {

std::atomic<server_process *> the_process{nullptr};

}  // namespace

server_process::server_process(options given, chain_configuration resolved,
                               std::unique_ptr<plain_audit_log> plain_audit)
    : plain_audit_(std::move(plain_audit)),
      started_with_(std::move(given)),
      kept_(resolved.files),
      access_(tango_access_service(), this_hosts_addresses()),
      chain_(std::move(resolved)) {
  server_process *none = nullptr;
  const bool first = the_process.compare_exchange_strong(none, this);
  assert(first && "one server_process per process");
  (void)first;
  chain_.listen(&publisher_);
}

server_process::~server_process() {
  stop();
  the_process = nullptr;
}

server_process &server_process::current() { return *the_process.load(); }

server_process *server_process::running() { return the_process.load(); }

void server_process::stop_current() {
  if (server_process *process = the_process.load()) process->stop();
}

void server_process::stop() {
  std::call_once(stopped_, [this] {
    chain_.stop();
    chain_.listen(nullptr);
    publisher_.stop();
    access_.stop();
  });
}

}  // namespace pelta_tango
