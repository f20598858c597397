#include "ksef/send_preflight.hpp"

#include <optional>

#include <fmt/format.h>

#include "commands/invoices/load.hpp"
#include "db/models/company_row.hpp"
#include "invoice_xml/builder.hpp"
#include "util/log.hpp"
#include "util/util.hpp"
#include "xml/schema.hpp"

namespace app_lib::ksef {

namespace {

std::unexpected<PreflightError> preflight_fail(PreflightError::Kind kind, std::string text) {
    return std::unexpected(PreflightError{kind, std::move(text)});
}

std::unexpected<PreflightError> database_fail(const Error& error, std::string_view context) {
    return preflight_fail(PreflightError::Kind::Database, util::logged_error(error.context(context)).message);
}

} // namespace

PreflightResult<db::models::CompanyConfig> load_company_config_for_send(const db::Pool& pool, std::int64_t company_id) {
    constexpr std::string_view context = "Nie udało się załadować konfiguracji firmy";
    auto connection = pool->acquire();
    if (!connection) return database_fail(connection.error(), context);
    std::optional<Result<db::models::CompanyConfig>> company;
    auto queried = (*connection)
                       ->query_optional(
                           "SELECT * FROM company_config WHERE id = ?",
                           [&](const db::Row& row) -> Result<bool> {
                               company = db::models::read_company_config_row(row);
                               return true;
                           },
                           company_id);
    if (!queried) return database_fail(queried.error(), context);
    if (!company)
        return preflight_fail(PreflightError::Kind::CompanyData,
                              fmt::format("Firma, do której należy dokument (id {}), nie istnieje. Sprawdź listę firm "
                                          "w Ustawieniach.",
                                          company_id));
    if (!*company)
        return preflight_fail(PreflightError::Kind::CompanyData,
                              fmt::format("Nie udało się odczytać danych firmy ({}). Sprawdź dane firmy w Ustawieniach "
                                          "i zapisz je ponownie.",
                                          company->error().message));
    if (auto address = invoice_xml::check_company_address(**company); !address)
        return preflight_fail(PreflightError::Kind::CompanyData, address.error().message);
    return std::move(**company);
}

PreflightResult<std::string> build_and_store_invoice_xml(const db::Pool& pool, std::int64_t company_id,
                                                         std::int64_t invoice_id) {
    auto loaded = commands::invoices::load_invoice_by_id(pool, company_id, invoice_id);
    if (!loaded) return preflight_fail(PreflightError::Kind::Database, loaded.error().message);
    const auto& full = *loaded;
    if (!full.contractor_snapshot) {
        if (full.invoice.contractor_id) {
            log::error(send_preflight_log_target, "Invoice {} has contractor_id but snapshot data is NULL", invoice_id);
            return preflight_fail(PreflightError::Kind::InvoiceData,
                                  "Dane kontrahenta na fakturze są niekompletne. Edytuj fakturę i zapisz ponownie.");
        }
        return preflight_fail(PreflightError::Kind::InvoiceData,
                              "Faktura musi mieć przypisanego kontrahenta, aby wysłać do KSeF");
    }
    auto company = TRY(load_company_config_for_send(pool, company_id));
    auto document = invoice_xml::build_invoice_xml(
        full.invoice, full.line_items, full.vat_summary, company, full.contractor_snapshot, full.bank_accounts,
        full.advance_links, full.correction_links, full.additional_subjects, full.payment_adjustments);
    if (!document) return preflight_fail(PreflightError::Kind::InvoiceData, document.error().message);
    // KSeF refuses what the schema refuses: such a document is never stored.
    if (auto valid = xml::require_schema_valid(xml::Schema::Fa3, *document); !valid)
        return preflight_fail(PreflightError::Kind::InvoiceData, valid.error().message);

    constexpr std::string_view store_context = "Nie udało się zapisać XML";
    auto connection = pool->acquire();
    if (!connection) return database_fail(connection.error(), store_context);
    auto stored =
        (*connection)
            ->execute(
                "UPDATE invoices SET xml_content = ?, updated_at = datetime('now') WHERE id = ? AND company_id = ?",
                *document, invoice_id, company_id);
    if (!stored) return database_fail(stored.error(), store_context);
    return std::move(*document);
}

} // namespace app_lib::ksef
