/*
 * Answers one command by reading an invoice's stored UPO columns and pairing the XML with a file
 * name built from its KSeF number. The handler gives each way of having nothing to return its own
 * message: a failed read, no such invoice, or an invoice without a UPO. The command table binds
 * the handler to its name, and the record description supplies the field names of the reply.
 */
#include "commands/upo_file.hpp"

#include "app_state.hpp"
#include "invoices/store.hpp"
#include "ksef/upo_messages.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::commands::upo_file {

namespace {

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

Result<UpoFile> get_invoice_upo_file(const CommandContext& context, std::int64_t invoice_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    constexpr std::string_view load_context = "Nie udało się załadować faktury";
    auto connection = pool->acquire();
    if (!connection) return fail(util::logged_error(connection.error().context(load_context)));
    auto read = invoices::store::read_upo_columns(**connection, invoice_id, company_id);
    if (!read) return fail(util::logged_error(read.error().context(load_context)));
    auto& stored = *read;
    // The lookup takes the company id as well, so an invoice of another company ends here like one
    // that does not exist.
    if (!stored) {
        log::warn(log_target, "get_invoice_upo_file: invoice {} not found for company {}", invoice_id, company_id);
        return fail(ErrorKind::NotFound, "Faktura nie istnieje lub nie należy do aktywnej firmy");
    }
    // A document of whitespace alone counts as none, so the front-end is not handed an empty file
    // to save.
    if (!stored->upo_xml || blank(*stored->upo_xml)) {
        log::warn(log_target, "get_invoice_upo_file: invoice {} has no stored UPO XML", invoice_id);
        return fail("Aplikacja nie ma zapisanej treści UPO tej faktury (data przyjęcia pochodzi z innego źródła, np. "
                    "z kopii zapasowej albo importu konfiguracji), więc nie ma czego zapisać.");
    }
    return UpoFile{invoices::upo_file_name(stored->ksef_number), std::move(*stored->upo_xml)};
}

} // namespace

const records::RecordDesc& describe(const UpoFile*) {
    using R = UpoFile;
    // Built on the first call and shared afterwards; the pointer argument only selects the
    // overload and is not read.
    static const records::RecordDesc desc("UpoFile", {
                                                         records::field<&R::file_name>("file_name"),
                                                         records::field<&R::xml>("xml"),
                                                     });
    return desc;
}

std::vector<CommandRow> upo_file_command_rows() {
    return {command("get_invoice_upo_file", RunMode::Task, ErrorForm::Text, &get_invoice_upo_file,
                    param<std::int64_t>("invoiceId"))};
}

} // namespace app_lib::commands::upo_file
