// The command line the three programs share: their name and description, the
// version flag (-V, --version) and the help flag (-h, --help); and, for the
// desktop program, the KSeF environment to open (--env), which the tray gives
// so that the window opens on the environment of the service it shows.
//
// Every program refuses its command line in the same Polish words: a refusal
// of the parser is told by what the parse left behind (the option given
// twice, the value missing, the word no command knows), never in the
// parser's own English, and ends the program with exit code 2.
//
// The argument parser is compiled here, once, instead of in each program's
// main; the mains see only this header.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

// The program's main includes this header alone: the enumeration is declared, not its table.
namespace app_lib::db {
enum class KsefEnvironment : std::uint8_t;
}

namespace CLI {
class App;
class Option;
class ParseError;
} // namespace CLI

namespace app_lib::program_arguments {

struct Program {
    std::string_view name;        // "tolvka-cli"
    std::string_view description; // the first line of the help text
    // Offers --env test|demo|production.
    bool environment_option = false;
};

struct Parsed {
    // Set when the program ends here: the version or the help was printed
    // (0), or the arguments were refused with a message on standard error (2).
    std::optional<int> exit_code;
    std::string help; // the help text
    // Given with --env: it stands in for the one "preferences.json" names, for this run.
    std::optional<db::KsefEnvironment> environment;
};

Parsed parse(const Program& program, int argc, const char* const* argv);

// A refused command line on `err`: the message (every value it quotes cut
// short), then "Uruchom z --help, aby zobaczyć pomoc."; gives the exit code, 2.
int refuse(std::ostream& err, std::string_view message);

// Any refusal of the parser in Polish, naming the option or word at fault:
// the program's own readers' texts as they are, the parser's own errors (an
// unknown option or command, a value missing, an option given twice, a
// required argument missing, two that exclude each other) by what the parse
// left behind in `root`, the command whose `parse` threw. `args` are the
// words it was given.
std::string usage_error_text(const CLI::ParseError& error, const CLI::App& root, const std::vector<std::string>& args);

// A parser's refusal as the caller reads it: every value of the command line
// (`args`, or the part after "=" of "--name=value") that it quotes cut as the
// other doors cut a refused value (util::bounded_error_text).
std::string parse_error_text(std::string_view what, const std::vector<std::string>& args);

// "Brak wymaganej opcji --name NAME." (a bare argument: "Brak wymaganego
// argumentu ID."): a missing option with its value name.
std::string missing_option_text(const CLI::Option& option);

// "Opcji --a nie można podać razem z --b." (a bare argument: "Argumentu A ...").
std::string excluded_options_text(const CLI::Option& option, const CLI::Option& other);

// After parsing: a switch (an option that takes no value) of the parsed
// command line written with one, "--draft=false", is refused; the parser
// itself takes "true" or "false" after "=".
Result<void> refuse_switch_values(const CLI::App& app, const std::vector<std::string>& args);

} // namespace app_lib::program_arguments
