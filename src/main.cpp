// tolvka-app: the desktop program.
#include <CLI/CLI.hpp>

#include "version.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Tolvka: fakturowanie z KSeF", "tolvka-app"};
    app.set_version_flag("-V,--version", std::string("tolvka-app ") + app_lib::version);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return 0;
}
