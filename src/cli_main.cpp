// tolvka-cli: the console program (later also the background service and the MCP server).
#include <CLI/CLI.hpp>

#include "version.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Tolvka: fakturowanie z KSeF z wiersza poleceń", "tolvka-cli"};
    app.set_version_flag("-V,--version", std::string("tolvka-cli ") + app_lib::version);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    std::puts(app.help().c_str());
    return 0;
}
