/*
 * Builds the FA(3) XML of an invoice, stores it or hands it out, and renders the PDF. The builds
 * here run behind `check_may_generate`; `document_to_send` does not call it, so the functions here
 * that use it check first. An invoice ready to send is treated apart: its stored document is
 * reused where there is one, because the OFFLINE code is a hash of that exact text. Only
 * `generate_invoice_xml_core` stores a document, and only while the invoice still has the status
 * it was loaded with.
 */
#include "invoices/documents.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/companies.hpp"
#include "companies/company_logos.hpp"
#include "companies/store_numbering.hpp"
#include "db/enum_columns.hpp"
#include "db/models/company_row.hpp"
#include "db/pool.hpp"
#include "db/validation.hpp"
#include "fa3/builder.hpp"
#include "invoices/bank_accounts.hpp"
#include "invoices/finalize.hpp"
#include "invoices/load.hpp"
#include "invoices/store.hpp"
#include "registers/bank_accounts.hpp"
#include "registers/store_invoice_refs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {

using db::models::CompanyConfig;
using invoice_pdf::PdfLanguage;

constexpr const char* proforma_refusal_text =
    "Pro-forma nie jest fakturą ustrukturyzowaną, więc nie ma dla niej XML-a w formacie FA(3). Użyj akcji "
    "\"Otrzymano wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową.";

// Any other status is refused, for example Local, even though such an invoice may be deleted.
bool may_generate(db::KsefStatus status) {
    return status == db::KsefStatus::Draft || status == db::KsefStatus::ReadyToSend ||
           status == db::KsefStatus::Rejected;
}

// The pro-forma check comes first because a draft pro-forma would pass the status check; this way
// it gets its own explanation whatever its status is.
Result<void> check_may_generate(const db::models::InvoiceWithDetails& full) {
    const auto& invoice = full.invoice;
    if (invoice.document_kind == db::DocumentKind::Proforma) {
        log::warn(documents_log_target, "Odrzucono generowanie XML FA(3) dla pro-formy id={}", invoice.id);
        return fail(proforma_refusal_text);
    }
    if (!may_generate(invoice.ksef_status))
        return fail("Generowanie XML dozwolone tylko dla faktur w statusie szkic, do wysłania lub odrzucone");
    if (!full.contractor_snapshot) return fail("Faktura musi mieć przypisanego kontrahenta, aby wygenerować XML");
    return {};
}

// The FA(3) document of the invoice's current data, after the checks of generation.
Result<std::string> build_generated_xml(const db::models::InvoiceWithDetails& full, const CompanyConfig& company) {
    TRY(check_may_generate(full));
    return invoice_xml::build_checked_invoice_xml(full, company);
}

// A transfer with no account: the default account of the invoice's currency
// comes into an invoice only when it is saved, so where the company has one
// the advice names it to be chosen, and only where it has none is setting
// one of any help.
Result<void> refuse_without_account(db::Connection& connection, std::int64_t company_id, std::string_view currency) {
    // Ends in a failure on every path: the advice, or the database error of a lookup that failed.
    constexpr std::string_view lead = "Faktura płatna przelewem musi mieć rachunek bankowy: wybierz konto w fakturze";
    // The currency is put in upper case for the lookup, so an invoice in `eur` is matched as
    // `EUR`.
    const auto default_id =
        TRY(registers::default_bank_account_id(connection, company_id, util::to_upper_ascii(currency)));
    if (!default_id) return fail(fmt::format("{} albo ustaw domyślne konto firmy w walucie faktury", lead));
    const auto account = TRY(load_company_bank_account(connection, *default_id, company_id));
    return fail(fmt::format("{}, np. domyślne konto „{}”", lead, account.account_name));
}

} // namespace

// Dates the document by the last write of the invoice instead of the clock, so building it twice
// from an unchanged row gives it the same time. A stored `2024-05-01 10:00:00` is parsed as
// `2024-05-01 10:00:00Z`. If the value does not parse, the builder gets an empty time and the
// build still goes on.
Result<std::string> document_to_send(const db::models::InvoiceWithDetails& full, const CompanyConfig& company) {
    // `updated_at` is SQLite's datetime('now'): UTC without its zone.
    const auto written = util::parse_rfc3339(full.invoice.updated_at + "Z");
    if (!written)
        log::warn(documents_log_target, "Invoice {}: updated_at '{}' does not read; its document is dated now",
                  full.invoice.id, full.invoice.updated_at);
    return invoice_xml::build_checked_invoice_xml(full, company, written);
}

// Checks what the user can correct in the invoice or company data, each with its own message,
// before the general generation checks. It reads through the caller's connection, so it sees the
// state of a transaction the caller holds. The document is returned, not stored.
Result<std::string> make_checked_document(db::Connection& connection, std::int64_t company_id,
                                          std::int64_t invoice_id) {
    const auto full = TRY(load_invoice_full(connection, company_id, invoice_id));
    for (const auto& line : full.line_items)
        if (util::is_blank(line.name))
            return fail(fmt::format("Pozycja {}, nazwa: pozycja faktury musi mieć nazwę", line.line_number));
    // An invoice with no payment method counts as paid by transfer and so needs an account too.
    const bool by_transfer = full.invoice.payment_method.value_or("transfer") == "transfer";
    // Only an account of kind `bank` satisfies a transfer; an invoice with accounts of other kinds
    // alone is still refused.
    const bool has_account = std::any_of(full.bank_accounts.begin(), full.bank_accounts.end(),
                                         [](const auto& account) { return account.kind == "bank"; });
    if (by_transfer && !has_account) TRY(refuse_without_account(connection, company_id, full.invoice.currency_code));
    const auto company = TRY(companies::load_company_by_id(connection, company_id));
    TRY(db::check_polish_nip("NIP firmy", {}, company.nip));
    // A buyer identified otherwise than by NIP skips this check. A missing buyer passes here too
    // and is refused by `check_may_generate` just below.
    if (const auto& buyer = full.contractor_snapshot; buyer && buyer->tax_id_type == "NIP")
        TRY(db::check_polish_nip("NIP kontrahenta", {}, buyer->nip));
    TRY(check_may_generate(full));
    return document_to_send(full, company);
}

namespace {

// The document the OFFLINE code of an invoice waiting to be sent hashes:
// the stored one, which is the one its send sends, or the one its send will
// build and store. Nothing is written here.
Result<std::string> document_for_offline_code(const db::models::InvoiceWithDetails& full,
                                              const CompanyConfig& company) {
    // A stored document is returned unchanged and without the generation checks, which run only
    // before a new build. An empty string counts as none.
    if (full.xml_content && !full.xml_content->empty()) return *full.xml_content;
    TRY(check_may_generate(full));
    return document_to_send(full, company);
}

} // namespace

// Loads the company and, when an id is given, one of its bank accounts over the same connection.
// Query failures are logged and get a context; a company row that does not read returns the
// reader's own error, unlogged here.
Result<CompanyAndAccount> load_company_and_bank_account(const db::Pool& pool, std::int64_t company_id,
                                                        std::optional<std::int64_t> bank_account_id) {
    auto connection = pool->acquire();
    if (!connection)
        return fail(util::logged_error(connection.error().context("Nie udało się załadować konfiguracji firmy")));
    // A row that cannot be read is the reader's text, not a loading failure.
    std::optional<Result<CompanyConfig>> company;
    // The callback returns true even when the row does not read, so a reading error travels in
    // `company` and `queried` reports only the query. The dereference further down relies on a
    // successful query having called it.
    auto queried = companies::read_company_row_with(**connection, company_id, [&](const db::Row& row) -> Result<bool> {
        company = db::models::read_company_config_row(row);
        return true;
    });
    if (!queried)
        return fail(util::logged_error(queried.error().context("Nie udało się załadować konfiguracji firmy")));
    if (!*company) return fail(company->error());
    CompanyAndAccount loaded{std::move(**company), std::nullopt};
    if (!bank_account_id) return loaded;

    std::optional<db::models::BankAccount> account;
    auto found = registers::select_company_bank_account(
        **connection, *bank_account_id, company_id, [&](const db::Row& row) -> Result<bool> {
            // A row that does not read leaves `account` empty and so ends in the same message as
            // an id with no row.
            if (auto read = registers::bank_accounts::read_bank_account_row(row)) account = std::move(*read);
            return true;
        });
    if (!found) return fail(util::logged_error(found.error().context("Nie udało się załadować konta bankowego")));
    if (!account) return fail(fmt::format("Konto bankowe o ID {} nie zostało znalezione", *bank_account_id));
    loaded.account = std::move(account);
    return loaded;
}

// Loads, builds and stores without one transaction around the steps, so the invoice may change in
// between; the status passed to the store step guards against that.
Result<std::string> generate_invoice_xml_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto full = TRY(load_invoice_by_id(pool, company_id, invoice_id));
    // Runs before the company is loaded and also covers the ReadyToSend branch, where a stored
    // document is returned without further checks.
    TRY(check_may_generate(full));
    const auto company = TRY(load_company_and_bank_account(pool, company_id, std::nullopt)).company;
    // An invoice waiting to be sent keeps the document it was finalised
    // with: its send sends that one, and an OFFLINE code printed from it
    // must match it. Nothing is written.
    if (full.invoice.ksef_status == db::KsefStatus::ReadyToSend) return document_for_offline_code(full, company);
    auto document = TRY(build_generated_xml(full, company));

    auto connection = TRY(pool->acquire());
    // Stored only while the invoice is in the status it was built for: one
    // finalised meanwhile keeps its own document.
    const auto changed =
        TRY(store::store_xml_content(*connection, invoice_id, company_id, full.invoice.ksef_status, document));
    if (changed == 0) {
        // Nothing was stored, and this read tells the two causes apart. A draft finalised after
        // the load still has a status and gives ChangedMeanwhile; a row that is gone gives
        // NotFound. In both cases the built document is dropped.
        if (TRY(store::find_ksef_status(*connection, invoice_id, company_id)))
            return fail(ErrorKind::ChangedMeanwhile, status_changed_meanwhile_text);
        return fail(ErrorKind::NotFound, invoice_not_found_text);
    }
    return document;
}

// Tells a missing invoice from a missing document: no row is a NotFound failure, while a row with
// a NULL column is a success holding an empty optional.
Result<std::optional<std::string>> get_xml_content_core(const db::Pool& pool, std::int64_t company_id,
                                                        std::int64_t invoice_id) {
    auto connection = TRY(pool->acquire().context("Błąd odczytu xml_content"));
    auto statement = store::open_xml_content(*connection, invoice_id, company_id);
    if (!statement) return fail(statement.error().context("Błąd odczytu xml_content"));
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error().context("Błąd odczytu xml_content"));
    if (!*has_row) return fail(ErrorKind::NotFound, fmt::format("Faktura o id {} nie istnieje", invoice_id));
    auto value = statement->row().get_first<std::optional<std::string>>();
    if (!value)
        return fail(value.error().context(fmt::format("Błąd deserializacji xml_content dla faktury {}", invoice_id)));
    return std::move(*value);
}

// No problem with the logo stops the PDF: each one is logged and gives an empty result. A company
// without a logo name returns at once with no log line.
std::optional<invoice_pdf::PdfLogo> load_company_logo(const CompanyConfig& company,
                                                      const std::filesystem::path& data_dir) {
    if (!company.logo_filename) return std::nullopt;
    const std::string& name = *company.logo_filename;
    // The format comes from the file name alone, so an unknown extension is turned down before the
    // disk is touched.
    const auto format = companies::logo_format_from_name(name);
    if (!format) {
        log::error(documents_log_target,
                   "Company {} logo_filename='{}' has unrecognized extension; generating PDF without logo", company.id,
                   name);
        return std::nullopt;
    }
    const auto path = companies::logo_file_path(data_dir, name);
    if (!path) {
        log::warn(documents_log_target,
                  "Company {} logo_filename='{}' is not a plain file name; generating PDF without logo", company.id,
                  name);
        return std::nullopt;
    }
    // Two layers come back: a failed result means the file could not be read, an empty optional
    // inside a good result means it is not there. The first is logged as an error, the second as a
    // warning.
    auto bytes = companies::read_stored_logo(*path);
    if (!bytes) {
        log::error(documents_log_target,
                   "Company {} logo_filename='{}' could not be read ({}: {}); generating PDF without logo", company.id,
                   name, error_kind_text(bytes.error().kind), bytes.error().text());
        return std::nullopt;
    }
    if (!*bytes) {
        log::warn(documents_log_target, "Company {} logo_filename='{}' not found on disk; generating PDF without logo",
                  company.id, name);
        return std::nullopt;
    }
    return invoice_pdf::PdfLogo{std::move(**bytes), *format};
}

// Gathers the invoice, company, logo and switches into one request for the template. Only an
// invoice ready to send also needs a certificate and an FA(3) document; for other statuses
// `xml_content` stays as it was loaded.
Result<std::string> render_invoice_pdf(const std::filesystem::path& data_dir, const db::Pool& pool,
                                       std::int64_t company_id, std::int64_t invoice_id, PdfLanguage language,
                                       const OfflineCertificateLookup& offline_certificate) {
    auto full = TRY(load_invoice_by_id(pool, company_id, invoice_id));
    // A contractor without its snapshot would leave the PDF without buyer data, so it is refused.
    // An invoice with no contractor at all passes this check.
    if (full.invoice.contractor_id && !full.contractor_snapshot) {
        log::error(documents_log_target, "Invoice {} has contractor_id but no contractor snapshot", invoice_id);
        return fail(fmt::format(
            "Faktura {} ma kontrahenta, ale brakuje danych migawki \u2014 nie można wygenerować PDF", invoice_id));
    }
    const auto company = TRY(load_company_and_bank_account(pool, company_id, std::nullopt)).company;

    invoice_pdf::PdfRequest request;
    request.language = language;
    request.environment = startup::database_environment(pool, company);
    if (full.invoice.ksef_status == db::KsefStatus::ReadyToSend) {
        // The lookup is called only in this branch, so PDFs of invoices in other statuses never
        // ask for a certificate.
        request.certificate = offline_certificate(company_id);
        // The OFFLINE code hashes the document: a PDF without it would be a
        // ready invoice that cannot be verified, so the failure is the answer.
        auto document = document_for_offline_code(full, company);
        if (!document) {
            log::error(invoice_pdf::generator_log_target, "Invoice {}: failed to generate XML for OFFLINE QR: {}",
                       invoice_id, document.error().text());
            return fail(document.error().context("Nie można przygotować PDF z kodem QR KSeF, bo nie powstaje "
                                                 "dokument FA(3) faktury"));
        }
        // Puts the document into the local copy that the template receives, so the code is made
        // from the stored text or the one just built. The database row is not changed.
        full.xml_content = std::move(*document);
    }
    // Cannot fail the rendering: without a usable logo the field stays empty.
    request.logo = load_company_logo(company, data_dir);
    request.payment_qr =
        company.payment_qr_on_pdf ? invoice_pdf::PaymentQrSwitch::On : invoice_pdf::PaymentQrSwitch::Off;
    return invoice_pdf::compile_pdf_template(full, company, request);
}

} // namespace app_lib::invoices
