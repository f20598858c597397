#include "program_arguments.hpp"

#include <CLI/CLI.hpp>

#include "version.hpp"

namespace app_lib::program_arguments {

Parsed parse(const Program& program, int argc, const char* const* argv) {
    CLI::App app{std::string(program.description), std::string(program.name)};
    app.set_version_flag("-V,--version", std::string(program.name) + " " + app_lib::version);
    Parsed parsed;
    std::string environment_text;
    CLI::Option* environment = nullptr;
    if (program.environment_option)
        environment = app.add_option("--env", environment_text, "Środowisko KSeF (test|demo|production)")
                          ->type_name("ENV")
                          ->check(CLI::Validator(
                              [](std::string& text) -> std::string {
                                  auto parsed = db::parse_ksef_environment(text);
                                  return parsed ? std::string() : parsed.error().text();
                              },
                              ""));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        parsed.exit_code = app.exit(e);
    }
    if (environment && environment->count() > 0)
        if (auto chosen = db::parse_ksef_environment(environment_text)) parsed.environment = *chosen;
    parsed.help = app.help();
    return parsed;
}

} // namespace app_lib::program_arguments
