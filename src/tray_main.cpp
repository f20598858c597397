// tolvka-tray: the notification-area companion of the background service.
#include "program_arguments.hpp"

int main(int argc, char** argv) {
    auto args = app_lib::program_arguments::parse({"tolvka-tray", "Tolvka: ikona w obszarze powiadomień"}, argc, argv);
    // Bad arguments end the tray with exit code 2.
    if (args.exit_code) return *args.exit_code == 0 ? 0 : 2;
    return 0;
}
