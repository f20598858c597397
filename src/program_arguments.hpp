// The command line the three programs share: their name and description, the
// version flag (-V, --version) and the help flag (-h, --help); and, for the
// desktop program, the KSeF environment to open (--env), which the tray gives
// so that the window opens on the environment of the service it shows.
//
// The argument parser is compiled here, once, instead of in each program's
// main; the mains see only this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The program's main includes this header alone: the enumeration is declared, not its table.
namespace app_lib::db {
enum class KsefEnvironment : std::uint8_t;
}

namespace app_lib::program_arguments {

struct Program {
    std::string_view name;        // "tolvka-cli"
    std::string_view description; // the first line of the help text
    // Offers --env test|demo|production.
    bool environment_option = false;
};

struct Parsed {
    // Set when the program ends here: the version or the help was printed
    // (0), or the arguments were refused with a message on standard error.
    std::optional<int> exit_code;
    std::string help; // the help text
    // Given with --env: it stands in for the one "preferences.json" names, for this run.
    std::optional<db::KsefEnvironment> environment;
};

Parsed parse(const Program& program, int argc, const char* const* argv);

} // namespace app_lib::program_arguments
