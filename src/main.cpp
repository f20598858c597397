// tolvka-app: the desktop program.
#include "desktop/app.hpp"
#include "program_arguments.hpp"

// Parses the arguments, ends at once when they yield an exit code, and otherwise runs the desktop
// app.
int main(int argc, char** argv) {
    auto args = app_lib::program_arguments::parse({"tolvka-app", "Tolvka: fakturowanie z KSeF", true}, argc, argv);
    if (args.exit_code) return *args.exit_code;
    return app_lib::desktop::run_desktop_app(argc, argv, args.environment);
}
