// tolvka-cli: the console program (later also the background service and the MCP server).
#include <cstdio>

#include "program_arguments.hpp"

int main(int argc, char** argv) {
    auto args = app_lib::program_arguments::parse(
        {"tolvka-cli", "Tolvka: fakturowanie z KSeF z wiersza poleceń"}, argc, argv);
    if (args.exit_code) return *args.exit_code;
    std::puts(args.help.c_str());
    return 0;
}
