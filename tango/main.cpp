// pelta-tango: the chain of stages as Tango devices, pelta/chain/1 and
// pelta/stage/1 to N, served by one worker that owns the line.
//
//   pelta-tango --stages N --port P [--listen ADDRESS] [options]
//       no database: the devices on 127.0.0.1:P (0: a free port), and
//       "ready 127.0.0.1:PORT" on standard output once they are exported
//   pelta-tango [options] INSTANCE [Tango's own arguments]
//       as any Tango server, with the database that TANGO_HOST names; the
//       chain device's properties Device, Stages, Files, RefreshPeriod and
//       AuditLog stand in for options not given

#include "configuration_sources.h"
#include "options.h"
#include "server_process.h"

#include <tango.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using pelta_tango::options;

// Without a database, the server is this machine's alone unless a person asks for more.
constexpr const char loopback[] = "127.0.0.1";

// A port that nothing listens on now: the kernel's choice for a socket bound
// to port 0, given back for the server to take.
long free_port(const std::string &address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
    throw std::invalid_argument("--listen takes an IPv4 address");
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof where;
  const bool bound = probe >= 0 && bind(probe, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 &&
                     getsockname(probe, reinterpret_cast<sockaddr *>(&where), &length) == 0;
  const int error = errno;
  if (probe >= 0) close(probe);
  if (!bound) throw std::system_error(error, std::generic_category(), "no free port on " + address);
  return ntohs(where.sin_port);
}

// Without a database: the devices, their names and the endpoint on the command line.
std::vector<std::string> embedded_arguments(const options &chosen, int stages, long port) {
  std::string devices = "PeltaChain::pelta/chain/1";
  for (int stage = 1; stage <= stages; ++stage) {
    devices += (stage == 1 ? ",PeltaStage::pelta/stage/" : ",pelta/stage/") + std::to_string(stage);
  }
  std::vector<std::string> arguments = {
      "pelta", "-nodb",        "-dlist",
      devices, "-ORBendPoint", "giop:tcp:" + chosen.listen.value_or(loopback) + ":" + std::to_string(port)};
  arguments.insert(arguments.end(), chosen.tango.begin(), chosen.tango.end());
  return arguments;
}

// With a database: the first chain device of this server's, whose
// properties stand in for options not given.
std::string chain_device_of(Tango::Util &tango) {
  std::string server_name = tango.get_ds_name(), chain_class = "PeltaChain";
  Tango::DbDatum chains = tango.get_database()->get_device_name(server_name, chain_class);
  std::vector<std::string> names;
  chains >> names;
  return names.empty() ? "" : names.front();
}

// A server that stops before it served ends at once, its own threads
// stopped: Tango's and omniORB's, started by Tango's init, are not made to
// race the process's static teardown.
[[noreturn]] void end_before_serving(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int serve(const options &chosen, const char *program) {
  const bool embedded = chosen.port >= 0;
  const std::string listen = chosen.listen.value_or(loopback);
  const long port = embedded && chosen.port == 0 ? free_port(listen) : chosen.port;
  std::vector<std::string> arguments =
      embedded ? embedded_arguments(chosen, chosen.stages.value_or(3), port) : chosen.tango;
  if (arguments.empty()) arguments.push_back("pelta");
  // With a database the server listens as Tango servers do, on every
  // address of the host, and publishes the host's own; --listen narrows that,
  // unless Tango's own endpoint is given.
  if (!embedded && chosen.listen && std::find(arguments.begin(), arguments.end(), "-ORBendPoint") == arguments.end()) {
    arguments.insert(arguments.end(), {"-ORBendPoint", "giop:tcp:" + *chosen.listen + ":"});
  }
  arguments.insert(arguments.begin(), program);
  std::vector<char *> tango_argv;
  for (std::string &argument : arguments) tango_argv.push_back(argument.data());
  tango_argv.push_back(nullptr);

  // Tango ends the process itself on SIGTERM, SIGINT and Kill, by exit():
  // the line stops first (a device deleted at shutdown stops it too).
  std::optional<pelta_tango::server_process> process;
  std::atexit(pelta_tango::server_process::stop_current);
  try {
    Tango::Util *tango = Tango::Util::init(static_cast<int>(tango_argv.size()) - 1, tango_argv.data());
    pelta_service::chain_configuration configuration;
    std::optional<std::string> audit_destination;
    try {
      const std::string chain_device = embedded ? "" : chain_device_of(*tango);
      const pelta_tango::chain_properties found =
          chain_device.empty() ? pelta_tango::chain_properties{}
                               : pelta_tango::read_chain_properties(*tango->get_database(), chain_device);
      configuration = pelta_tango::resolve_configuration(chosen, found, tango->get_ds_inst_name());
      pelta_tango::check_limits(configuration);
      audit_destination = pelta_tango::audit_destination(chosen, found);
    } catch (const std::invalid_argument &problem) {
      std::fprintf(stderr, "pelta-tango: %s\n%s", problem.what(), pelta_tango::usage);
      end_before_serving(2);
    }
    // An audit log asked for and not kept would leave operations untold: no start without it.
    std::unique_ptr<pelta_tango::plain_audit_log> plain_audit;
    try {
      if (audit_destination) plain_audit = std::make_unique<pelta_tango::plain_audit_log>(*audit_destination);
    } catch (const std::system_error &problem) {
      std::fprintf(stderr, "pelta-tango: %s\n", problem.what());
      end_before_serving(1);
    }
    pelta_tango::plain_audit_log *hangups_reopen = plain_audit.get();
    process.emplace(chosen, configuration, std::move(plain_audit));
    // Without a database, the stages' settings from before, or the defaults; never a damaged file's guess.
    bool settings_found = false;
    if (embedded) {
      const std::string damaged = process->kept().load(settings_found);
      if (!damaged.empty()) {
        std::fprintf(stderr, "pelta-tango: %s\n", damaged.c_str());
        process->stop();
        end_before_serving(1);
      }
    }
    // The port is this server's alone: held elsewhere, the server does not start.
    const pelta_tango::port_opening opening = process->chain().start();
    if (opening.held) {
      const std::string holder = pelta::holders_text(opening.holders);
      std::fprintf(stderr,
                   "pelta-tango: the serial port %s is held by %s (another pelta-tango, or a script): "
                   "stop it, then start this server again\n",
                   opening.path.c_str(), holder.c_str());
      process->stop();
      end_before_serving(1);
    }
    std::fprintf(stderr, "pelta-tango: position files%s in %s\n", embedded ? " and the stages' settings" : "",
                 configuration.files.c_str());
    if (embedded && !settings_found) {
      std::fprintf(stderr, "pelta-tango: no settings file %s yet: every stage starts with the default settings\n",
                   process->kept().path().c_str());
    }
    tango->server_init(false);
    process->mark_devices_made();
    // Every thread but this one is made by now, SIGHUP blocked in each.
    if (hangups_reopen) hangups_reopen->take_hangups_on_this_thread();
    if (embedded) std::printf("ready %s:%ld\n", listen.c_str(), port);
    std::fflush(stdout);
    tango->server_run();
    tango->server_cleanup();
  } catch (const CORBA::Exception &failure) {
    Tango::Except::print_exception(failure);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    const options chosen = pelta_tango::parse_options(argc, argv);
    if (chosen.help) {
      std::fputs(pelta_tango::usage, stdout);
      return 0;
    }
    return serve(chosen, argv[0]);
  } catch (const std::invalid_argument &problem) {
    std::fprintf(stderr, "pelta-tango: %s\n%s", problem.what(), pelta_tango::usage);
    return 2;
  } catch (const std::exception &problem) {
    std::fprintf(stderr, "pelta-tango: %s\n", problem.what());
    return 1;
  }
}
