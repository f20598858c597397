// tolvka-tray: the notification-area companion of the background service.
#include <CLI/CLI.hpp>

#include "version.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Tolvka: ikona w obszarze powiadomień", "tolvka-tray"};
    app.set_version_flag("-V,--version", std::string("tolvka-tray ") + app_lib::version);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Bad arguments end the tray with exit code 2.
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    return 0;
}
