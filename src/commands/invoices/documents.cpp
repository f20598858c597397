/*
 * Builds the FA(3) XML of an invoice, stores it and reads it back. Generation loads the invoice,
 * refuses those that may not have a document, adds the company data, builds and validates the XML,
 * and only then updates the row. Reading is a separate single query that never generates anything.
 * The command handlers add just the active company and the pool, and the company loader is also
 * open to other callers.
 */
#include "commands/invoices/documents.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/invoices/load.hpp"
#include "db/enum_columns.hpp"
#include "invoice_xml/builder.hpp"
#include "util/log.hpp"
#include "util/util.hpp"
#include "xml/schema.hpp"

namespace app_lib::commands::invoices {

namespace {

using db::models::CompanyConfig;

// Returned to the user as it stands, so besides refusing it names the action that turns the
// pro-forma into a document that can have XML.
constexpr const char* proforma_refusal_text =
    "Pro-forma nie jest fakturą ustrukturyzowaną, więc nie ma dla niej XML-a w formacie FA(3). Użyj akcji "
    "\"Otrzymano wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową.";

// Lists the allowed statuses rather than the forbidden ones, so a status added to the enum later
// is refused until it is named here.
bool may_generate(db::KsefStatus status) {
    return status == db::KsefStatus::Draft || status == db::KsefStatus::ReadyToSend ||
           status == db::KsefStatus::Rejected;
}

// Reads columns by name, so each name must also stand in the SELECT of load_company_for_documents.
// The first column that fails to read ends the function, and no half-filled company is returned.
Result<CompanyConfig> read_company_row(const db::Row& row) {
    CompanyConfig company;
    company.id = TRY(row.get<std::int64_t>("id"));
    company.company_name = TRY(row.get<std::string>("company_name"));
    company.nip = TRY(row.get<std::string>("nip"));
    company.street = TRY(row.get<std::string>("street"));
    company.building_number = TRY(row.get<std::string>("building_number"));
    company.apartment_number = TRY(row.get<std::optional<std::string>>("apartment_number"));
    company.postal_code = TRY(row.get<std::string>("postal_code"));
    company.city = TRY(row.get<std::string>("city"));
    company.country_code = TRY(row.get<std::string>("country_code"));
    company.address_line1 = TRY(row.get<std::optional<std::string>>("address_line1"));
    company.address_line2 = TRY(row.get<std::optional<std::string>>("address_line2"));
    company.ksef_environment = TRY(db::get_enum_column<db::KsefEnvironment>(row, "ksef_environment"));
    return company;
}

Result<std::string> generate_invoice_xml(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    return generate_invoice_xml_core(*pool, company_id, id);
}

// The stored document as a JSON string, or null.
Result<nlohmann::ordered_json> get_xml_content(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    auto content = TRY(get_xml_content_core(*pool, company_id, id));
    // An empty optional is a valid answer and not an error: the invoice was found, but its
    // xml_content is NULL.
    if (!content) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(std::move(*content));
}

} // namespace

Result<CompanyConfig> load_company_for_documents(const db::Pool& pool, std::int64_t company_id) {
    // The lambda catches the early return of TRY, so a failed acquire and a failed query both land
    // in `loaded` and get the same context and log entry below. With TRY directly in the outer
    // function, a failed acquire would skip both.
    auto loaded = [&]() -> Result<CompanyConfig> {
        auto connection = TRY(pool->acquire());
        return connection->query_one("SELECT id, company_name, nip, street, building_number, apartment_number, "
                                     "postal_code, city, country_code, address_line1, address_line2, "
                                     "ksef_environment FROM company_config WHERE id = ?",
                                     read_company_row, company_id);
    }();
    if (!loaded)
        return fail(util::logged_error(loaded.error().context("Nie udało się załadować konfiguracji firmy")));
    return loaded;
}

// Returns the same text it stores. The checks run from the invoice's own data outwards, so a
// refused invoice costs neither the company query nor a build.
Result<std::string> generate_invoice_xml_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto full = TRY(load_invoice_by_id(pool, company_id, invoice_id));
    const auto& invoice = full.invoice;
    // Tested before the status, because the status alone would not stop it: a pro-forma in Draft
    // passes may_generate.
    if (invoice.document_kind == db::DocumentKind::Proforma) {
        log::warn(documents_log_target, "Odrzucono generowanie XML FA(3) dla pro-formy id={}", invoice_id);
        return fail(proforma_refusal_text);
    }
    // A rejected invoice may be generated again, which replaces the XML stored earlier; one in a
    // status outside the list keeps its document.
    if (!may_generate(invoice.ksef_status))
        return fail("Generowanie XML dozwolone tylko dla faktur w statusie szkic, do wysłania lub odrzucone");
    if (!full.contractor_snapshot) return fail("Faktura musi mieć przypisanego kontrahenta, aby wygenerować XML");
    const auto company = TRY(load_company_for_documents(pool, company_id));
    auto document = TRY(invoice_xml::build_invoice_xml(
        invoice, full.line_items, full.vat_summary, company, full.contractor_snapshot, full.bank_accounts,
        full.advance_links, full.correction_links, full.additional_subjects, full.payment_adjustments));
    // KSeF refuses what the schema refuses: such a document is never stored.
    TRY(xml::require_schema_valid(xml::Schema::Fa3, document));

    // Taken only once the document is ready, so this function holds no connection of its own while
    // the XML is built and validated.
    auto connection = TRY(pool->acquire());
    auto changed = TRY(connection->execute(
        "UPDATE invoices SET xml_content = ?, updated_at = datetime('now') WHERE id = ? AND company_id = ?", document,
        invoice_id, company_id));
    // The invoice was found at the start, so zero changed rows means it no longer matches id and
    // company. The XML is then not returned, since it was not stored.
    if (changed == 0) return fail("Faktura nie istnieje lub nie należy do aktywnej firmy");
    return document;
}

// Has three outcomes: an error when the query fails or no row matches, an empty optional when the
// column is NULL, and otherwise the text. Callers rely on the difference between the first two.
Result<std::optional<std::string>> get_xml_content_core(const db::Pool& pool, std::int64_t company_id,
                                                        std::int64_t invoice_id) {
    auto connection = TRY(pool->acquire().context("Błąd odczytu xml_content"));
    auto statement = connection->prepare("SELECT xml_content FROM invoices WHERE id = ? AND company_id = ?");
    if (!statement) return fail(statement.error().context("Błąd odczytu xml_content"));
    if (auto bound = statement->bind_all(invoice_id, company_id); !bound)
        return fail(bound.error().context("Błąd odczytu xml_content"));
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error().context("Błąd odczytu xml_content"));
    // A step without a row is a successful query with no match, for an unknown id as well as for
    // an invoice of another company; both get the same message.
    if (!*has_row) return fail(fmt::format("Faktura o id {} nie istnieje", invoice_id));
    // Read as an optional so that NULL comes through as a value instead of a read error.
    auto value = statement->row().get_first<std::optional<std::string>>();
    if (!value)
        return fail(value.error().context(fmt::format("Błąd deserializacji xml_content dla faktury {}", invoice_id)));
    return std::move(*value);
}

std::vector<CommandRow> invoice_document_command_rows() {
    return {
        command("generate_invoice_xml", RunMode::Task, ErrorForm::Text, &generate_invoice_xml,
                param<std::int64_t>("id")),
        command("get_xml_content", RunMode::Task, ErrorForm::Text, &get_xml_content, param<std::int64_t>("id")),
    };
}

} // namespace app_lib::commands::invoices
