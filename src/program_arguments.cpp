#include "program_arguments.hpp"

#include <CLI/CLI.hpp>

#include "version.hpp"

namespace app_lib::program_arguments {

Parsed parse(const Program& program, int argc, const char* const* argv) {
    CLI::App app{std::string(program.description), std::string(program.name)};
    app.set_version_flag("-V,--version", std::string(program.name) + " " + app_lib::version);
    Parsed parsed;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        parsed.exit_code = app.exit(e);
    }
    parsed.help = app.help();
    return parsed;
}

} // namespace app_lib::program_arguments
