// tolvka-cli: the console program (later also the background service and the MCP server).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/serve.hpp"
#include "db/enums.hpp"
#include "platform/dirs.hpp"
#include "program_arguments.hpp"

namespace {

// Serve entry: `[--env E] serve [--follow-parent PID]`, until the console
// grammar routes the sub-command to the runner itself.
std::optional<int> serve_entry(int argc, char** argv) {
    app_lib::daemon::ServeOptions options;
    bool serve = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "serve") {
            serve = true;
        } else if (arg == "--env" && i + 1 < argc) {
            auto environment = app_lib::db::parse_ksef_environment(argv[++i]);
            if (!environment) {
                std::fprintf(stderr, "%s\n", environment.error().message.c_str());
                return 2;
            }
            options.environment = *environment;
        } else if (arg == "--follow-parent" && i + 1 < argc) {
            options.follow_parent = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else {
            return std::nullopt;
        }
    }
    if (!serve) return std::nullopt;
    auto data_dir = app_lib::platform::app_data_dir();
    if (!data_dir) {
        std::fprintf(stderr, "Nie udalo sie okreslic katalogu danych aplikacji\n");
        return 1;
    }
    std::error_code error;
    if (!std::filesystem::is_directory(*data_dir, error)) {
        std::fprintf(stderr, "Katalog danych aplikacji nie istnieje: %s. Uruchom najpierw aplikacje Tolvka.\n",
                     data_dir->c_str());
        return 1;
    }
    options.data_dir = *data_dir;
    auto outcome = app_lib::daemon::run_serve(options);
    if (!outcome.message.empty()) std::fprintf(stderr, "%s\n", outcome.message.c_str());
    return outcome.exit_code;
}

} // namespace

int main(int argc, char** argv) {
    if (auto served = serve_entry(argc, argv)) return *served;
    auto args =
        app_lib::program_arguments::parse({"tolvka-cli", "Tolvka: fakturowanie z KSeF z wiersza poleceń"}, argc, argv);
    if (args.exit_code) return *args.exit_code;
    std::puts(args.help.c_str());
    return 0;
}
