// tolvka-cli: the console program, the background service and the MCP server.
#include "cli/mod.hpp"

int main(int argc, char** argv) { return tolvka_cli::cli::console_main(argc, argv); }
