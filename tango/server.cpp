/*
 * Holds the chain server and its event publisher as the process's one server, found through an
 * atomic pointer that the constructor sets and the destructor clears after stop().
 */
#include "server.h"

#include <atomic>
#include <cassert>

namespace pelta_tango {
namespace {

std::atomic<pelta_server *> the_server{nullptr};

}  // namespace

pelta_server::pelta_server(chain_server::settings chosen, std::map<int, position_limits> limits)
    : chain_(std::move(chosen)), publisher_(registry_), limits_(std::move(limits)) {
  pelta_server *none = nullptr;
  const bool first = the_server.compare_exchange_strong(none, this);
  assert(first && "one pelta_server per process");
  (void)first;
  chain_.listen([this](int stage) { publisher_.stage_changed(stage); }, [this] { publisher_.chain_changed(); });
}

pelta_server::~pelta_server() {
  stop();
  the_server = nullptr;
}

pelta_server &pelta_server::current() { return *the_server.load(); }

pelta_server *pelta_server::running() { return the_server.load(); }

const position_limits *pelta_server::limits_of(int stage) const {
  const auto found = limits_.find(stage);
  return found == limits_.end() ? nullptr : &found->second;
}

void pelta_server::stop_current() {
  if (pelta_server *server = the_server.load()) server->stop();
}

void pelta_server::stop() {
  std::call_once(stopped_, [this] {
    chain_.stop();
    // The callbacks use publisher_, which is declared after chain_ and so destroyed before it;
    // they are taken back while both still live.
    chain_.listen(nullptr, nullptr);
    publisher_.stop();
  });
}

}  // namespace pelta_tango
