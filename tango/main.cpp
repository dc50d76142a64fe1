// pelta-tango: the chain of stages as Tango devices, pelta/chain/1 and
// pelta/stage/1 to N, served by one worker that owns the line.
//
//   pelta-tango --stages N --port P [--listen ADDRESS] [options]
//       no database: the devices on 127.0.0.1:P (0: a free port), and
//       "ready 127.0.0.1:PORT" on standard output once they are exported
//   pelta-tango [options] INSTANCE [Tango's own arguments]
//       as any Tango server, with the database that TANGO_HOST names; the
//       chain device's properties Device, Stages, Files and RefreshPeriod
//       stand in for options not given

#include "options.h"
#include "server_process.h"

#include <tango.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A port that nothing listens on now: the kernel's choice for a socket bound
// to port 0, given back for the server to take.
long free_port(const std::string &address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) throw std::invalid_argument("--listen takes an IPv4 address");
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
  std::vector<std::string> arguments = {"pelta", "-nodb", "-dlist", devices, "-ORBendPoint",
                                        "giop:tcp:" + chosen.listen + ":" + std::to_string(port)};
  arguments.insert(arguments.end(), chosen.tango.begin(), chosen.tango.end());
  return arguments;
}

std::string absolute(const std::string &folder) {
  if (!folder.empty() && folder.front() == '/') return folder;
  char here[4096];
  if (!getcwd(here, sizeof here)) throw std::system_error(errno, std::generic_category(), "no working directory");
  return std::string(here) + "/" + folder;
}

// With a database: the chain device's properties, for the options not given.
struct chain_properties {
  std::optional<std::string> device, files;
  std::optional<long> stages, refresh;
};

chain_properties read_chain_properties(Tango::Util &tango) {
  chain_properties found;
  Tango::Database *database = tango.get_database();
  std::string server_name = tango.get_ds_name(), chain_class = "PeltaChain";
  Tango::DbDatum chains = database->get_device_name(server_name, chain_class);
  std::vector<std::string> names;
  chains >> names;
  if (names.empty()) return found;
  Tango::DbData data = {Tango::DbDatum("Device"), Tango::DbDatum("Stages"), Tango::DbDatum("Files"),
                        Tango::DbDatum("RefreshPeriod")};
  database->get_device_property(names.front(), data);
  std::string text;
  if (!data[0].is_empty() && (data[0] >> text)) found.device = text;
  if (!data[1].is_empty() && (data[1] >> text)) {
    found.stages = pelta_tango::whole_number(text, 0, 255, "The property Stages");
  }
  if (!data[2].is_empty() && (data[2] >> text)) found.files = text;
  if (!data[3].is_empty() && (data[3] >> text)) {
    found.refresh = pelta_tango::whole_number(text, 0, 86400, "The property RefreshPeriod");
  }
  return found;
}

int serve(const options &chosen, const char *program) {
  const bool embedded = chosen.port >= 0;
  const long port = embedded && chosen.port == 0 ? free_port(chosen.listen) : chosen.port;
  std::vector<std::string> arguments = embedded ? embedded_arguments(chosen, chosen.stages.value_or(3), port) : chosen.tango;
  if (arguments.empty()) arguments.push_back("pelta");
  // With the database too, the server listens where --listen says (loopback
  // unless a person asks for more), unless Tango's own endpoint is given.
  if (!embedded && std::find(arguments.begin(), arguments.end(), "-ORBendPoint") == arguments.end()) {
    arguments.insert(arguments.end(), {"-ORBendPoint", "giop:tcp:" + chosen.listen + ":"});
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
    const chain_properties properties = embedded ? chain_properties{} : read_chain_properties(*tango);
    pelta_tango::chain_control::settings settings;
    settings.stages = chosen.stages ? *chosen.stages : static_cast<int>(properties.stages.value_or(3));
    settings.files = absolute(chosen.files ? *chosen.files : properties.files.value_or("positions"));
    settings.device = chosen.device ? *chosen.device : properties.device.value_or(PELTA_DEVICE);
    settings.refresh = std::chrono::seconds(chosen.refresh ? *chosen.refresh : properties.refresh.value_or(0));
    process.emplace(settings, chosen.limits);
    tango->server_init(false);
    process->chain().start();
    if (embedded) std::printf("ready %s:%ld\n", chosen.listen.c_str(), port);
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
