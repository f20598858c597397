// tolvka-app: the desktop program.
#include "program_arguments.hpp"

int main(int argc, char** argv) {
    auto args = app_lib::program_arguments::parse({"tolvka-app", "Tolvka: fakturowanie z KSeF"}, argc, argv);
    if (args.exit_code) return *args.exit_code;
    return 0;
}
