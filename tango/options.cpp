/*
 * Turns the command line into an options value, checking each number's form and range on the way.
 * Whatever is wrong leaves as std::invalid_argument, which main() answers with the usage text and
 * status 2. Arguments meant for Tango are not interpreted, only collected in their order. A
 * single-valued option given twice keeps its last value.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace pelta_tango {

// Three adjacent literals joined, so PELTA_DEVICE must be a string literal macro. The parenthesis
// right after the second opening is text: it closes "(default". A closing parenthesis followed by
// a double quote would end the raw text early.
const char usage[] = R"(usage: pelta-tango --stages N --port P [--listen ADDRESS] [options]
       pelta-tango [options] INSTANCE [Tango arguments...]

Serves a chain of motorised stages as Tango devices: PeltaChain pelta/chain/1
and PeltaStage pelta/stage/1 to pelta/stage/N.

  --stages N           stages in the chain (default 3)
  --port P             run without a database, on TCP port P (0: a free one)
  --listen ADDRESS     the address to listen on (default: without a database
                       127.0.0.1, this machine only; with one, every address
                       of this host, the host's own published in the database)
  --device PATH        the serial device (default )" PELTA_DEVICE R"()
  --files DIR          the folder of position files and settings (default:
                       /var/lib/pelta-tango/INSTANCE as root, else
                       ~/.local/state/pelta-tango/INSTANCE; made when needed)
  --limits S=MIN:MAX   stage S never goes, nor is set, outside steps MIN..MAX, in
                       the stage's own steps; clients narrow it in user units
                       with Position's min_value and max_value (repeatable)
  --refresh SECONDS    ask every stage where it is once the line was idle that long
                       (default 5; 0: never)

With a database, the chain device's properties Device, Stages, Files and
RefreshPeriod stand in for the options that are not given. Without one,
clients' settings are kept in DIR/.pelta-tango.settings.
)";

long whole_number(const std::string &text, long lowest, long highest, const std::string &what) {
  // Written in full: digits, after a minus sign where the number may be
  // negative; no blank, no plus sign, nothing after.
  const std::size_t digits = !text.empty() && text.front() == '-' && lowest < 0 ? 1 : 0;
  // Refuses an empty text and a lone minus sign, and "-5" where lowest is 0, as the sign then
  // counts as a wrong digit. strtol alone would let leading blanks and a plus sign through.
  const bool written_in_full =
      text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would refuse a
  // good number.
  errno = 0;
  const long value = written_in_full ? std::strtol(text.c_str(), &end, 10) : 0;
  // The order matters: end is still null when the text was not written in full, and must not be
  // read then.
  if (!written_in_full || *end || errno || value < lowest || value > highest) {
    throw std::invalid_argument(what + " must be a whole number from " + std::to_string(lowest) + " to " +
                                std::to_string(highest));
  }
  return value;
}

namespace {

// S=MIN:MAX, each a whole number, MIN not above MAX.
void add_limits(const std::string &text, std::map<int, position_limits> &limits) {
  // "3=-500:2000" has equals at 1 and colon at 6: stage "3", MIN the 4 characters from 2, MAX all
  // from 7. A second colon lands in MAX's text and is refused there. Without an equals sign npos +
  // 1 wraps to 0, which does no harm, as the next test throws.
  const auto equals = text.find('='), colon = text.find(':', text.find('=') + 1);
  if (equals == std::string::npos || colon == std::string::npos)
    throw std::invalid_argument("--limits takes S=MIN:MAX");
  const int stage = static_cast<int>(whole_number(text.substr(0, equals), 1, 255, "--limits' stage"));
  // The int32 bounds here keep the casts below from changing a value.
  const auto minimum = whole_number(text.substr(equals + 1, colon - equals - 1), INT32_MIN, INT32_MAX, "--limits' MIN");
  const auto maximum = whole_number(text.substr(colon + 1), INT32_MIN, INT32_MAX, "--limits' MAX");
  if (minimum > maximum) throw std::invalid_argument("--limits' MIN must not be above its MAX");
  // A stage named again replaces its earlier limits; MIN equal to MAX is accepted.
  limits[stage] = {static_cast<std::int32_t>(minimum), static_cast<std::int32_t>(maximum)};
}

}  // namespace

options parse_options(int argc, char **argv) {
  options chosen;
  for (int at = 1; at < argc; ++at) {
    const std::string option = argv[at];
    // Steps at past the value, so the loop does not take it for an option. Values come only as a
    // separate argument: "--port=10000" matches no name and is refused as unknown.
    const auto value = [&]() -> std::string {
      if (at + 1 >= argc) throw std::invalid_argument(option + " needs a value");
      return argv[++at];
    };
    if (option == "--help") {
      // Parsing goes on, so a wrong argument after --help is still an error.
      chosen.help = true;
    } else if (option == "--stages") {
      // At most 255, as the event thread's 256 places hold the chain at 0 and stages from 1.
      chosen.stages = static_cast<int>(whole_number(value(), 0, 255, "--stages"));
    } else if (option == "--port") {
      chosen.port = whole_number(value(), 0, 65535, "--port");
    } else if (option == "--listen") {
      chosen.listen = value();
    } else if (option == "--device") {
      chosen.device = value();
    } else if (option == "--files") {
      chosen.files = value();
    } else if (option == "--limits") {
      add_limits(value(), chosen.limits);
    } else if (option == "--refresh") {
      chosen.refresh = whole_number(value(), 0, 86400, "--refresh");
    } else if (!option.empty() && option.front() == '-' && !tangos_own(option)) {
      throw std::invalid_argument("unknown option " + option);  // a typo must not start a server without it
    } else {
      // The instance name lands here too, and so does the value after an option such as
      // -ORBendPoint; keeping the order keeps such pairs together.
      chosen.tango.push_back(option);
    }
  }
  return chosen;
}

bool tangos_own(const std::string &option) {
  // The length test guards option[1]. Two dashes are never Tango's, so a mistyped long option is
  // refused.
  if (option.size() < 2 || option[0] != '-' || option[1] == '-') return false;
  const auto starts = [&](const char *prefix) { return option.rfind(prefix, 0) == 0; };
  // One digit at most: "-v3" passes, "-v10" does not. Likewise a bare "-ORB" fails the length test
  // below.
  const bool verbosity = option == "-v" || (option.size() == 3 && starts("-v") && option[2] >= '0' && option[2] <= '9');
  return verbosity || option == "-nodb" || option == "-dlist" || option == "-h" || option == "-?" || starts("-file=") ||
         (starts("-ORB") && option.size() > 4);
}

}  // namespace pelta_tango
