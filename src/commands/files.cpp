/*
 * Handles the front-end's requests about the attachments folder and attached files, and lists them
 * in the table that the dispatcher receives. The handlers stay thin: they take the pool from the
 * shared state and pass it with the data folder to invoices::files, which does the work. Those
 * that touch an invoice's attachment first require an active company, whose id goes along with the
 * request. Only setting the folder has logic of its own here.
 */
#include "commands/files.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app_state.hpp"
#include "db/app_preferences.hpp"
#include "invoices/files.hpp"
#include "util/util.hpp"

namespace app_lib::commands::files {

namespace {

namespace fs = std::filesystem;

Result<std::string> get_attachments_dir(const CommandContext& context) {
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::files::path_text_lossy(
        TRY(invoices::files::resolve_attachments_dir(*pool, context.state->data_dir)));
}

// Accepts an absolute path to a folder, creating it with its missing parents when nothing is
// there. A relative path such as "faktury/pliki" is refused before the disk is touched.
Result<void> set_attachments_dir(const CommandContext& context, std::string dir) {
    const fs::path path(dir);
    if (!path.is_absolute()) return fail("Ścieżka musi być bezwzględna");
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Absence is told by the type, not by `ec`, as a missing path is an expected case here.
    if (status.type() == fs::file_type::not_found) {
        fs::create_directories(path, ec);
        if (ec) return fail(fmt::format("Nie udało się utworzyć katalogu: {}", util::os_error_text(ec.value())));
    } else if (!fs::is_directory(status)) {
        return fail("Podana ścieżka nie jest katalogiem");
    }
    auto pool = app_state::read_db_pool(*context.state);
    // Written last, so a folder that could not be created is never recorded as the preference.
    auto stored = db::set_preference(*pool, db::preference_keys::attachments_dir, dir);
    if (!stored) return fail(fmt::format("Nie udało się zapisać ustawienia: {}", stored.error().text()));
    return {};
}

Result<void> open_file_in_viewer(const CommandContext& context, std::string path) {
    return invoices::files::open_file_in_viewer_core(context.app.opener, fs::path(path));
}

Result<db::models::InvoiceAttachment> attach_file_to_invoice(const CommandContext& context, std::int64_t invoice_id,
                                                             std::string source_path) {
    // Without an active company the command ends here, before the pool is taken.
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::files::attach_file_to_invoice_core(*pool, context.state->data_dir, company_id, invoice_id,
                                                        source_path);
}

Result<void> open_attachment(const CommandContext& context, std::int64_t attachment_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::files::open_attachment_core(*pool, context.state->data_dir, context.app.opener, company_id,
                                                 attachment_id);
}

Result<void> remove_attachment(const CommandContext& context, std::int64_t attachment_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::files::remove_attachment_core(*pool, context.state->data_dir, company_id, attachment_id);
}

} // namespace

// The parameters of a row stand in the order of its handler's arguments after the context.
// Attaching is the one command here that reports its errors as AppError instead of text.
std::vector<CommandRow> file_command_rows() {
    return {
        command("get_attachments_dir", RunMode::Task, ErrorForm::Text, &get_attachments_dir),
        command("set_attachments_dir", RunMode::Task, ErrorForm::Text, &set_attachments_dir,
                path_param<std::string>("dir")),
        command("open_file_in_viewer", RunMode::Inline, ErrorForm::Text, &open_file_in_viewer,
                path_param<std::string>("path")),
        command("attach_file_to_invoice", RunMode::Task, ErrorForm::AppError, &attach_file_to_invoice,
                param<std::int64_t>("invoiceId"), path_param<std::string>("sourcePath")),
        command("open_attachment", RunMode::Task, ErrorForm::Text, &open_attachment,
                param<std::int64_t>("attachmentId")),
        command("remove_attachment", RunMode::Task, ErrorForm::Text, &remove_attachment,
                param<std::int64_t>("attachmentId")),
    };
}

} // namespace app_lib::commands::files
