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

#include "server.h"

#include <tango.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef PELTA_DEVICE
#define PELTA_DEVICE "/dev/ttyS0"
#endif

namespace {

const char usage[] = R"(usage: pelta-tango --stages N --port P [--listen ADDRESS] [options]
       pelta-tango [options] INSTANCE [Tango arguments...]

Serves a chain of motorised stages as Tango devices: PeltaChain pelta/chain/1
and PeltaStage pelta/stage/1 to pelta/stage/N.

  --stages N           stages in the chain (default 3)
  --port P             run without a database, on TCP port P (0: a free one)
  --listen ADDRESS     the address to listen on (default 127.0.0.1: this machine only)
  --device PATH        the serial device (default )" PELTA_DEVICE R"()
  --files DIR          the folder that clients' position-file names are taken in
                       (default: positions, under the working directory, made
                       by the first save)
  --limits S=MIN:MAX   stage S's Position takes no value outside MIN..MAX (repeatable)
  --refresh SECONDS    ask every stage where it is once the line was idle that long
                       (default 0: never)

With a database, the chain device's properties Device, Stages, Files and
RefreshPeriod stand in for the options that are not given.
)";

struct options {
  std::optional<int> stages;
  long port = -1;  // none: run with the database
  std::string listen = "127.0.0.1";
  std::optional<std::string> device;
  std::optional<std::string> files;
  std::optional<long> refresh;
  std::map<int, pelta_tango::position_limits> limits;
  std::vector<std::string> tango;  // Tango's own arguments
};

[[noreturn]] void fail(const std::string &message) {
  std::fprintf(stderr, "pelta-tango: %s\n%s", message.c_str(), usage);
  std::exit(2);
}

long whole(const std::string &text, long lowest, long highest, const std::string &what) {
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || value < lowest || value > highest) {
    fail(what + " must be a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest));
  }
  return value;
}

// S=MIN:MAX, each a whole number, MIN not above MAX.
void add_limits(const std::string &text, std::map<int, pelta_tango::position_limits> &limits) {
  const auto equals = text.find('='), colon = text.find(':', text.find('=') + 1);
  if (equals == std::string::npos || colon == std::string::npos) fail("--limits takes S=MIN:MAX");
  const int stage = static_cast<int>(whole(text.substr(0, equals), 1, 255, "--limits' stage"));
  const auto minimum = whole(text.substr(equals + 1, colon - equals - 1), INT32_MIN, INT32_MAX, "--limits' MIN");
  const auto maximum = whole(text.substr(colon + 1), INT32_MIN, INT32_MAX, "--limits' MAX");
  if (minimum > maximum) fail("--limits' MIN must not be above its MAX");
  limits[stage] = {static_cast<std::int32_t>(minimum), static_cast<std::int32_t>(maximum)};
}

options parse(int argc, char **argv) {
  options chosen;
  for (int at = 1; at < argc; ++at) {
    const std::string option = argv[at];
    auto value = [&]() -> std::string {
      if (at + 1 >= argc) fail(option + " needs a value");
      return argv[++at];
    };
    if (option == "--help") {
      std::fputs(usage, stdout);
      std::exit(0);
    } else if (option == "--stages") {
      chosen.stages = static_cast<int>(whole(value(), 0, 255, "--stages"));
    } else if (option == "--port") {
      chosen.port = whole(value(), 0, 65535, "--port");
    } else if (option == "--listen") {
      chosen.listen = value();
    } else if (option == "--device") {
      chosen.device = value();
    } else if (option == "--files") {
      chosen.files = value();
    } else if (option == "--limits") {
      add_limits(value(), chosen.limits);
    } else if (option == "--refresh") {
      chosen.refresh = whole(value(), 0, 86400, "--refresh");
    } else {
      chosen.tango.push_back(option);
    }
  }
  return chosen;
}

// A port that nothing listens on now: the kernel's choice for a socket bound
// to port 0, given back for the server to take.
long free_port(const std::string &address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) fail("--listen takes an IPv4 address");
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof where;
  if (probe < 0 || bind(probe, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr *>(&where), &length) != 0) {
    fail(std::string("no free port on ") + address + ": " + std::strerror(errno));
  }
  close(probe);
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
  if (!getcwd(here, sizeof here)) fail(std::string("no working directory: ") + std::strerror(errno));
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
  if (!data[1].is_empty() && (data[1] >> text)) found.stages = whole(text, 0, 255, "The property Stages");
  if (!data[2].is_empty() && (data[2] >> text)) found.files = text;
  if (!data[3].is_empty() && (data[3] >> text)) found.refresh = whole(text, 0, 86400, "The property RefreshPeriod");
  return found;
}

}  // namespace

int main(int argc, char **argv) {
  const options chosen = parse(argc, argv);
  const bool embedded = chosen.port >= 0;
  const int embedded_stages = chosen.stages.value_or(3);
  const long port = embedded && chosen.port == 0 ? free_port(chosen.listen) : chosen.port;
  std::vector<std::string> arguments = embedded ? embedded_arguments(chosen, embedded_stages, port) : chosen.tango;
  if (arguments.empty()) arguments.push_back("pelta");
  // With the database too, the server listens where --listen says (loopback
  // unless a person asks for more), unless Tango's own endpoint is given.
  if (!embedded && std::find(arguments.begin(), arguments.end(), "-ORBendPoint") == arguments.end()) {
    arguments.insert(arguments.end(), {"-ORBendPoint", "giop:tcp:" + chosen.listen + ":"});
  }
  arguments.insert(arguments.begin(), argv[0]);
  std::vector<char *> tango_argv;
  for (std::string &argument : arguments) tango_argv.push_back(argument.data());
  tango_argv.push_back(nullptr);

  // Tango ends the process itself on SIGTERM, SIGINT and Kill, by exit():
  // the line stops first (a device deleted at shutdown stops it too).
  std::optional<pelta_tango::pelta_server> server;
  std::atexit(pelta_tango::pelta_server::stop_current);
  try {
    Tango::Util *tango = Tango::Util::init(static_cast<int>(tango_argv.size()) - 1, tango_argv.data());
    const chain_properties properties = embedded ? chain_properties{} : read_chain_properties(*tango);
    pelta_tango::chain_server::settings settings;
    settings.stages = chosen.stages ? *chosen.stages : static_cast<int>(properties.stages.value_or(3));
    settings.files = absolute(chosen.files ? *chosen.files : properties.files.value_or("positions"));
    settings.device = chosen.device ? *chosen.device : properties.device.value_or(PELTA_DEVICE);
    settings.refresh = std::chrono::seconds(chosen.refresh ? *chosen.refresh : properties.refresh.value_or(0));
    server.emplace(settings, chosen.limits);
    server->chain().log_messages_to([](const std::string &message) {
      Tango::Util::instance()->get_dserver_device()->get_logger()->info(message);
    });
    tango->server_init(false);
    server->chain().start();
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
