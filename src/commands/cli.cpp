/*
 * Runs the status, install and uninstall operations on the current CLI site and answers each with
 * an installation status as JSON, so the front-end can read all three replies alike. The handlers
 * ignore the command context.
 */
#include "commands/cli.hpp"

#include "daemon/cli_install.hpp"

namespace app_lib::commands::cli {

namespace {

// TRY returns the operation's error at once, so only a successful result is converted to JSON.
Result<nlohmann::ordered_json> status_command(const CommandContext&) {
    return startup::cli_install::write_cli_install_status(
        TRY(startup::cli_install::cli_status(startup::cli_install::current_cli_site())));
}
Result<nlohmann::ordered_json> install_command(const CommandContext&) {
    return startup::cli_install::write_cli_install_status(
        TRY(startup::cli_install::cli_install(startup::cli_install::current_cli_site())));
}
Result<nlohmann::ordered_json> uninstall_command(const CommandContext&) {
    return startup::cli_install::write_cli_install_status(
        TRY(startup::cli_install::cli_uninstall(startup::cli_install::current_cli_site())));
}

} // namespace

std::vector<CommandRow> cli_command_rows() {
    return {
        command("cli_get_status", RunMode::Task, ErrorForm::Text, &status_command),
        command("cli_install", RunMode::Task, ErrorForm::Text, &install_command),
        command("cli_uninstall", RunMode::Task, ErrorForm::Text, &uninstall_command),
    };
}

} // namespace app_lib::commands::cli
