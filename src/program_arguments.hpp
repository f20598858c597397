// The command line the three programs share: their name and description, the
// version flag (-V, --version) and the help flag (-h, --help).
//
// The argument parser is compiled here, once, instead of in each program's
// main; the mains see only this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app_lib::program_arguments {

struct Program {
    std::string_view name;        // "tolvka-cli"
    std::string_view description; // the first line of the help text
};

struct Parsed {
    // Set when the program ends here: the version or the help was printed
    // (0), or the arguments were refused with a message on standard error.
    std::optional<int> exit_code;
    std::string help; // the help text
};

Parsed parse(const Program& program, int argc, const char* const* argv);

} // namespace app_lib::program_arguments
