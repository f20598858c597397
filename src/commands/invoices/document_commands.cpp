/*
 * Serves an invoice's XML and PDF to the front end. Handlers resolve the active company, take the
 * database pool and pass both to the cores, so an invoice id counts only within that company. The
 * preview goes further: it renders the PDF, derives a file name, writes the file, opens the viewer
 * and returns the path as text. A failing TRY ends a handler with that error and skips the steps
 * after it.
 */
#include "commands/invoices/document_commands.hpp"

#include "app_state.hpp"
#include "crypto/primitives.hpp"
#include "db/pool.hpp"
#include "invoice_pdf/filename_pattern.hpp"
#include "invoice_pdf/preview_files.hpp"
#include "invoices/documents.hpp"
#include "invoices/files.hpp"
#include "invoices/load.hpp"
#include "ksef/offline_certificate.hpp"
#include "util/log.hpp"

namespace app_lib::commands::invoice_commands {

namespace {

using invoice_pdf::PdfLanguage;

Result<std::string> generate_invoice_xml(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return invoices::generate_invoice_xml_core(*pool, company_id, id);
}

// The stored document as a JSON string, or null.
Result<nlohmann::ordered_json> get_xml_content(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    auto content = TRY(invoices::get_xml_content_core(*pool, company_id, id));
    // Null means the invoice exists but holds no document yet; an id the company does not have has
    // already left as an error from the core.
    if (!content) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(std::move(*content));
}

// The rendered bytes travel as Base64 because the result goes back as text. Nothing is written to
// disk here, unlike in the preview.
Result<std::string> generate_invoice_pdf(const CommandContext& context, std::int64_t id, PdfLanguage language) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return crypto::base64_encode(TRY(invoices::render_invoice_pdf(context.state->data_dir, *pool, company_id, id,
                                                                  language, ksef::offline_certificates(*pool))));
}

// Gathers the steps that end in a written preview file, so that the caller can log a failure of
// whichever step in one place.
Result<std::filesystem::path> preview_invoice_pdf_steps(const CommandContext& context, const db::Pool& pool,
                                                        std::int64_t company_id, std::int64_t id,
                                                        PdfLanguage language) {
    // Asked for first, so a missing cache folder fails before the work of rendering.
    const auto folder = TRY(preview_files::preview_cache_dir());
    const auto pdf = TRY(invoices::render_invoice_pdf(context.state->data_dir, pool, company_id, id, language,
                                                      ksef::offline_certificates(pool)));
    const auto full = TRY(invoices::load_invoice_by_id(pool, company_id, id));
    // No bank account is asked for: only the company is used below, for its environment and its
    // file name pattern.
    const auto loaded = TRY(invoices::load_company_and_bank_account(pool, company_id, std::nullopt));
    const auto& company = loaded.company;
    const auto prefix = filename_pattern::environment_name_prefix(startup::database_environment(pool, company));
    filename_pattern::FilenameFields fields;
    fields.issue_date = full.invoice.issue_date;
    fields.invoice_number = full.invoice.invoice_number;
    // Without a contractor snapshot the name field keeps its default, and the file name is built
    // from the remaining fields.
    if (full.contractor_snapshot) fields.contractor_name = full.contractor_snapshot->name;
    fields.ksef_number = full.invoice.ksef_number;
    fields.direction = full.invoice.direction;
    const auto name =
        filename_pattern::pdf_file_name_with_language(company.download_filename_pattern, fields, prefix, language);
    return preview_files::write_pdf_preview(folder, name, pdf);
}

Result<std::string> preview_invoice_pdf(const CommandContext& context, std::int64_t id, PdfLanguage language) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    auto path = preview_invoice_pdf_steps(context, *pool, company_id, id, language);
    // Covers the steps up to the written file. A viewer that fails to open is returned as an error
    // below without this log entry.
    if (!path) {
        log::error(invoices::documents_log_target, "preview_invoice_pdf id={}: {}", id, path.error().text());
        return fail(std::move(path.error()));
    }
    // The text is only for the answer; the viewer gets the path itself. If opening fails, the
    // caller receives the error instead of the path, though the file has been written.
    auto text = invoices::files::path_text_lossy(*path);
    TRY(invoices::files::open_file_in_viewer_core(context.app.opener, *path));
    return text;
}

} // namespace

// The params follow the order of the handler's arguments after the context, and their names are
// the keys under which the front end passes the values.
std::vector<CommandRow> invoice_document_command_rows() {
    return {
        command("generate_invoice_xml", RunMode::Task, ErrorForm::Text, &generate_invoice_xml,
                param<std::int64_t>("id")),
        command("get_xml_content", RunMode::Task, ErrorForm::Text, &get_xml_content, param<std::int64_t>("id")),
        command("generate_invoice_pdf", RunMode::Task, ErrorForm::Text, &generate_invoice_pdf,
                param<std::int64_t>("id"), param<PdfLanguage>("language")),
        command("preview_invoice_pdf", RunMode::Task, ErrorForm::Text, &preview_invoice_pdf, param<std::int64_t>("id"),
                param<PdfLanguage>("language")),
    };
}

} // namespace app_lib::commands::invoice_commands
