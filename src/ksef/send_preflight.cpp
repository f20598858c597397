/*
 * Decides, right before sending, whether a queued invoice can go out, and turns the answer into an
 * outcome for the queue. preflight_queued_document runs check_queued first; when that finds no
 * stored XML, build_and_store_invoice_xml loads the invoice and its company, builds the document
 * and saves it. Failures travel as PreflightError, whose kind picks the ending: company and
 * database failures leave the invoice queued, an invoice defect moves it back to draft. The steps
 * take their connections from the pool separately, so the invoice can change in between, which is
 * why both the save and the return to draft check how many rows they touched.
 */
#include "ksef/send_preflight.hpp"

#include <optional>

#include <fmt/format.h>

#include "companies/store_ksef.hpp"
#include "db/enum_columns.hpp"
#include "db/models/company_row.hpp"
#include "fa3/builder.hpp"
#include "invoices/documents.hpp"
#include "invoices/duplicates.hpp"
#include "invoices/finalize.hpp"
#include "invoices/load.hpp"
#include "invoices/store_status.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::ksef {

namespace {

// A defect of the invoice or the company.
std::unexpected<PreflightError> preflight_fail(PreflightError::Kind kind, std::string text) {
    return std::unexpected(PreflightError{kind, Error(ErrorKind::Invalid, std::move(text))});
}

// Puts the failed step's context on the cause and passes it through util::logged_error. Database
// kind keeps the caller from blaming the invoice, so it is not returned to draft for a passing
// fault.
std::unexpected<PreflightError> database_fail(const Error& error, std::string_view context) {
    return std::unexpected(PreflightError{PreflightError::Kind::Database, util::logged_error(error.context(context))});
}

// Gives the bare PreflightError where preflight_fail gives the std::unexpected around it; the
// callers wrap it themselves.
PreflightError invoice_defect(std::string text) {
    return {PreflightError::Kind::InvoiceData, Error(ErrorKind::Invalid, std::move(text))};
}

// The columns the checks need, copied out of the row inside the visitor. The three enumerations
// stay wrapped in Result so that an unreadable one does not fail the whole row: it can then be
// judged on its own, after the status has been looked at. They start as failures and are
// overwritten when the row is read.
struct QueuedRow {
    std::string invoice_number;
    Result<db::KsefStatus> status = fail("");
    Result<db::Direction> direction = fail("");
    Result<db::InvoiceType> type = fail("");
    std::string issue_date;
    std::string currency_code;
    std::optional<double> exchange_rate;
    std::optional<std::string> xml_content;
};

// What the checks of a queued invoice before its document found.
enum class QueuedCheck { NoDocument, Document, LeftQueue };

// The checks of a queued invoice before its document, in their order.
PreflightResult<QueuedCheck> check_queued(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                          std::string& invoice_number) {
    constexpr std::string_view load_context = "Nie udało się załadować faktury";
    auto connection = pool->acquire();
    if (!connection) return database_fail(connection.error(), load_context);
    std::optional<Result<QueuedRow>> loaded;
    // Two results are kept apart here: `queried` tells whether the query ran, `loaded` whether a
    // row came and could be read. The visitor reports success even when reading fails, so the read
    // error is found in `loaded` afterwards.
    auto queried = invoices::store::visit_company_invoice(
        **connection, invoice_id, company_id, [&](const db::Row& row) -> Result<void> {
            // The inner lambda gives TRY a function to return from, so a column that cannot be
            // read ends up as an error in `loaded` instead of leaving the visitor.
            loaded = [&]() -> Result<QueuedRow> {
                QueuedRow r;
                r.invoice_number = TRY(row.get<std::string>("invoice_number"));
                r.status = db::get_enum_column<db::KsefStatus>(row, "ksef_status");
                r.direction = db::get_enum_column<db::Direction>(row, "direction");
                r.type = db::get_enum_column<db::InvoiceType>(row, "invoice_type");
                r.issue_date = TRY(row.get<std::string>("issue_date"));
                r.currency_code = TRY(row.get<std::string>("currency_code"));
                r.exchange_rate = TRY(row.get<std::optional<double>>("exchange_rate"));
                r.xml_content = TRY(row.get<std::optional<std::string>>("xml_content"));
                return r;
            }();
            return {};
        });
    if (!queried) return database_fail(queried.error(), load_context);
    // No row matched this id and company together. The kind is Database although the error is
    // NotFound, so the caller reports a failure and does not try to return a missing invoice to
    // draft.
    if (!loaded)
        return std::unexpected(
            PreflightError{PreflightError::Kind::Database,
                           Error(ErrorKind::NotFound, fmt::format("Faktura {} nie istnieje lub nie należy do firmy {}",
                                                                  invoice_id, company_id))});
    if (!*loaded) return database_fail(loaded->error(), load_context);
    QueuedRow& row = **loaded;
    // Handed out before the first check that can end in LeftQueue or an invoice defect, because
    // the caller's texts for both name the document.
    invoice_number = row.invoice_number;
    // Withdrawn, sent or edited since the pass listed it: nothing more is done for it.
    if (row.status && *row.status != db::KsefStatus::ReadyToSend) return QueuedCheck::LeftQueue;
    // An unreadable direction or type counts as a defect of the invoice, unlike the columns read
    // with TRY, whose failure is a database failure. Both must hold values before they are
    // dereferenced below.
    if (!row.direction) return std::unexpected(invoice_defect(row.direction.error().text()));
    if (!row.type) return std::unexpected(invoice_defect(row.type.error().text()));

    // Two layers again: an outer error means the links could not be counted, while an inner text
    // is the refusal itself and becomes the reason for the return to draft.
    auto links =
        invoices::count_correction_links(**connection, invoice_id, row.invoice_number, *row.type, *row.direction);
    if (!links) return std::unexpected(PreflightError{PreflightError::Kind::Database, links.error()});
    if (*links) return std::unexpected(invoice_defect(**links));

    // The number check applies to issued invoices; one with another direction goes straight on to
    // the exchange rate.
    if (*row.direction == db::Direction::Issued) {
        // A clash query that fails is a database failure; a refusal is the
        // invoice's defect, in the number check's own words.
        const bool year_readable = row.issue_date.size() >= 4 && util::is_ascii_digits(row.issue_date.substr(0, 4));
        // The clash query needs a year, taken from the first four characters: "2024-05-10" gives
        // "2024", while "10.05.2024" gives "10.0", which is not all digits. Without a year the
        // query is skipped and the number counts as refused, which leaves the verdict and its
        // wording to ensure_invoice_number_free.
        bool refused = !year_readable;
        if (year_readable) {
            auto clash = invoices::find_invoice_number_clash(**connection, company_id, row.invoice_number,
                                                             std::string_view(row.issue_date).substr(0, 4), invoice_id,
                                                             invoices::SendQueueOnly::Yes);
            if (!clash) return std::unexpected(PreflightError{PreflightError::Kind::Database, clash.error()});
            refused = clash->has_value();
        }
        // Reached on a clash or an unreadable year. The refusal stands only if this second check
        // refuses too; if it finds the number free, the checks go on.
        if (refused)
            if (auto free = invoices::ensure_invoice_number_free(**connection, row.invoice_number, row.issue_date,
                                                                 company_id, invoice_id);
                !free)
                return std::unexpected(invoice_defect(free.error().text()));
    }
    if (auto refusal = invoices::missing_rate_refusal(row.currency_code, row.exchange_rate))
        return std::unexpected(PreflightError{PreflightError::Kind::InvoiceData, std::move(*refusal)});
    // An empty stored text counts as no document, so it is built anew.
    return row.xml_content && !row.xml_content->empty() ? QueuedCheck::Document : QueuedCheck::NoDocument;
}

} // namespace

std::string left_queue_text(std::string_view invoice_number, std::int64_t invoice_id) {
    return fmt::format("Dokument {} (id={}) opuścił kolejkę przed wysyłką", invoice_number, invoice_id);
}

QueuedDocumentOutcome preflight_queued_document(const db::Pool& pool, std::int64_t company_id,
                                                std::int64_t invoice_id) {
    // Filled by check_queued. It stays empty if the row could not be read, but those failures are
    // of kind Database and end below in an outcome that does not use it.
    std::string invoice_number;
    // A stored document is trusted; the company is not looked at again.
    auto checked = check_queued(pool, company_id, invoice_id, invoice_number);
    // A default-constructed result is a success, so a stored document passes through the branches
    // below untouched and ends as QueuedReady. Failures of the checks and of the build both land
    // here and share one handling.
    PreflightResult<void> built;
    if (!checked)
        built = std::unexpected(std::move(checked.error()));
    else if (*checked == QueuedCheck::LeftQueue)
        return QueuedLeftQueue{left_queue_text(invoice_number, invoice_id)};
    else if (*checked == QueuedCheck::NoDocument)
        if (auto document = build_and_store_invoice_xml(pool, company_id, invoice_id); !document)
            built = std::unexpected(std::move(document.error()));
    if (built) return QueuedReady{};
    auto& error = built.error();
    // These two kinds return before the unqueue step, so the invoice keeps its place in the queue.
    // What remains after them is InvoiceData.
    if (error.kind == PreflightError::Kind::CompanyData) return QueuedBlockedByCompany{std::move(error.error.text())};
    if (error.kind == PreflightError::Kind::Database) return QueuedFailed{std::move(error.error.text())};
    const std::string& reason = error.error.text();
    // Refers to the text inside `built`, which lives until the function returns. The same reason
    // is stored with the draft and reported in the event.
    auto returned = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return invoices::store::unqueue_to_draft(*connection, invoice_id, company_id, reason);
    }();
    // The defect is known but could not be recorded, so the text carries both the database failure
    // and the reason that still has to be saved.
    if (!returned)
        return QueuedFailed{fmt::format(
            "{}; dokument {} (id={}) zostaje w kolejce, przyczyna do zapisania: {}",
            util::logged_error(returned.error().context("Nie udało się cofnąć dokumentu z kolejki do szkicu")).text(),
            invoice_number, invoice_id, reason)};
    // Zero rows means the invoice was no longer queued. A document withdrawn during the build
    // arrives here: storing its XML changes no row, that comes back as an InvoiceData defect, and
    // the unqueue then finds nothing to return.
    if (*returned == 0)
        return QueuedLeftQueue{fmt::format("Dokument {} (id={}) opuścił kolejkę przed cofnięciem do szkicu: {}",
                                           invoice_number, invoice_id, reason)};
    return core_events::ReturnedToDraft{invoice_id, invoice_number, reason};
}

// Reads the company and checks that its address can be used in the document. A connection or query
// that fails is of kind Database; a missing row, an unreadable row and a refused address are of
// kind CompanyData, since the user can mend them in the settings. The send-queue blocker calls
// this as well, to find out whether a company's data is in order again.
PreflightResult<db::models::CompanyConfig> load_company_config_for_send(const db::Pool& pool, std::int64_t company_id) {
    constexpr std::string_view context = "Nie udało się załadować konfiguracji firmy";
    auto connection = pool->acquire();
    if (!connection) return database_fail(connection.error(), context);
    std::optional<Result<db::models::CompanyConfig>> company;
    auto queried = companies::select_company_with(**connection, company_id, [&](const db::Row& row) -> Result<bool> {
        company = db::models::read_company_config_row(row);
        return true;
    });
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
                                          company->error().text()));
    if (auto address = invoice_xml::check_company_address(**company); !address)
        return preflight_fail(PreflightError::Kind::CompanyData, address.error().text());
    return std::move(**company);
}

// The order matters: the contractor is checked before the company is loaded, so an invoice lacking
// one is reported as an invoice defect even when the company's data is defective too.
PreflightResult<std::string> build_and_store_invoice_xml(const db::Pool& pool, std::int64_t company_id,
                                                         std::int64_t invoice_id) {
    auto loaded = invoices::load_invoice_by_id(pool, company_id, invoice_id);
    if (!loaded) return std::unexpected(PreflightError{PreflightError::Kind::Database, loaded.error()});
    const auto& full = *loaded;
    // The snapshot is what counts, not the id. An id without a snapshot is inconsistent data and
    // is logged as an error; having neither is an ordinary omission and gets its own message.
    if (!full.contractor_snapshot) {
        if (full.invoice.contractor_id) {
            log::error(send_preflight_log_target, "Invoice {} has contractor_id but snapshot data is NULL", invoice_id);
            return preflight_fail(PreflightError::Kind::InvoiceData,
                                  "Dane kontrahenta na fakturze są niekompletne. Edytuj fakturę i zapisz ponownie.");
        }
        return preflight_fail(PreflightError::Kind::InvoiceData,
                              "Faktura musi mieć przypisanego kontrahenta, aby wysłać do KSeF");
    }
    // TRY passes the PreflightError on with its kind unchanged, so a company defect does not turn
    // into an invoice defect here.
    auto company = TRY(load_company_config_for_send(pool, company_id));
    // The document a reading door drew the OFFLINE code of, had it none stored.
    auto document = invoices::document_to_send(full, company);
    if (!document) return preflight_fail(PreflightError::Kind::InvoiceData, document.error().text());

    constexpr std::string_view store_context = "Nie udało się zapisać XML";
    // Acquired after the build, so no connection of this function is held while the document is
    // made.
    auto connection = pool->acquire();
    if (!connection) return database_fail(connection.error(), store_context);
    // Kept only while the invoice is in the status it was built for.
    auto stored =
        invoices::store::store_xml_content(**connection, invoice_id, company_id, full.invoice.ksef_status, *document);
    if (!stored) return database_fail(stored.error(), store_context);
    // No row changed: the status differs from the loaded one, and the new document is dropped
    // rather than kept for a state it was not built for.
    if (*stored == 0)
        return std::unexpected(
            PreflightError{PreflightError::Kind::InvoiceData,
                           Error(ErrorKind::ChangedMeanwhile, invoices::status_changed_meanwhile_text)});
    return std::move(*document);
}

} // namespace app_lib::ksef
