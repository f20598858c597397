/*
 * Decides whether a draft may join the KSeF send queue, moves it there, and takes it back out on
 * request. Finalising loads the invoice once, passes it through a fixed sequence of checks on one
 * connection, then changes the status, stores the document and claims the number before a single
 * commit. A return before that commit gives up the whole attempt. Withdrawing is lighter: one read
 * to choose the refusal and one guarded write that decides. Neither transition emits the status
 * event; emit_status_changed is a separate call for when the database work is done.
 */
#include "invoices/finalize.hpp"

#include <fmt/format.h>

#include "db/enum_columns.hpp"
#include "invoices/documents.hpp"
#include "invoices/duplicates.hpp"
#include "invoices/numbering.hpp"
#include "invoices/store.hpp"
#include "invoices/store_edit.hpp"
#include "invoices/store_status.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {

using db::KsefStatus;
using db::Row;

constexpr std::string_view finalize_target = "app_lib::commands::invoices::finalize";
constexpr std::string_view proformas_target = "app_lib::commands::proformas";

// A database failure of this module: logged at ERROR, returned as it is.
Error logged(Error error) {
    // Wraps failed database calls; a refusal the user can act on goes through plain fail and is
    // not logged at this level.
    log::error(finalize_target, "{}", error.text());
    return error;
}

// The three enum columns stay wrapped in their Result, so an unreadable value does not fail the
// load. Its error comes out only when finalize_invoice_core unwraps that column, which keeps the
// refusals in their intended order.
struct FinalizeRow {
    Result<KsefStatus> status;
    Result<db::Direction> direction;
    Result<db::InvoiceType> type;
    std::optional<std::string> contractor_name;
    std::string invoice_number;
    std::string issue_date;
    std::string currency_code;
    std::optional<double> exchange_rate;
};

} // namespace

// Returns a bare optional because nothing here can fail: none means the invoice may go on. The
// test is whether a rate is present, not what number it holds.
std::optional<Error> missing_rate_refusal(std::string_view currency_code, std::optional<double> exchange_rate) {
    // Upper-casing makes "pln" count as PLN, and the refusal show "EUR" for a stored "eur".
    const std::string currency = util::to_upper_ascii(currency_code);
    if (currency == "PLN" || exchange_rate) return std::nullopt;
    Error refusal(ErrorKind::Invalid,
                  fmt::format("Faktura w {} nie ma kursu wymiany, a bez niego nie może trafić do KSeF. Pobierz kurs "
                              "przyciskiem „Pobierz kurs NBP” na stronie faktury.",
                              currency));
    refusal.field = missing_rate_field;
    return refusal;
}

// Without a sender the shorter text is used, as in refuse_while_being_sent, which knows the status
// but not who is sending.
std::string being_sent_text(std::string_view invoice_number, std::optional<std::string_view> sender) {
    if (sender)
        return fmt::format("Faktura {} jest właśnie wysyłana do KSeF przez {} — poczekaj na wynik wysyłki.",
                           invoice_number, *sender);
    return fmt::format("Faktura {} jest właśnie wysyłana do KSeF — poczekaj na wynik wysyłki.", invoice_number);
}

// The returned optional carries two facts: whether the invoice is being sent, and under which
// number. The number is read only once the status matches.
Result<std::optional<std::string>> number_while_being_sent(db::Connection& connection, std::int64_t invoice_id,
                                                           std::int64_t company_id) {
    const auto status = TRY(store::read_text_column(connection, invoice_id, company_id, store::TextColumn::KsefStatus));
    // An absent status compares unequal to the text, so it also ends here as "not being sent".
    if (status != db::to_text(KsefStatus::Sending)) return std::nullopt;
    // An absent number becomes an empty string, not none: none would tell the caller that the
    // invoice is not being sent and let it pass.
    return TRY(store::read_text_column(connection, invoice_id, company_id, store::TextColumn::InvoiceNumber))
        .value_or("");
}

// Meant for the branch where a caller's own status test has already failed: it swaps the general
// refusal for the more exact one, and passes when sending is not the cause.
Result<void> refuse_while_being_sent(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id) {
    if (const auto number = TRY(number_while_being_sent(connection, invoice_id, company_id)))
        return fail(being_sent_text(*number));
    return {};
}

// The look-up answers in three layers, peeled in order: the query may fail, the row may be absent,
// and the stored kind may be unreadable. Each dereference below relies on the test before it.
Result<void> refuse_proforma(db::Connection& connection, std::int64_t invoice_id, std::int64_t company_id) {
    auto kind = store::find_document_kind(connection, invoice_id, company_id);
    if (!kind) return fail(util::logged_error(kind.error().context("Nie udało się sprawdzić rodzaju dokumentu")));
    if (!*kind) return {};
    // An unreadable kind stops the operation, since it cannot be shown that the document is not a
    // pro-forma.
    if (!**kind) {
        log::error(proformas_target, "Invoice {}: {}", invoice_id, (**kind).error().text());
        return fail((**kind).error());
    }
    if (***kind == db::DocumentKind::Proforma) {
        log::warn(proformas_target, "Odrzucono operację KSeF na pro-formie id={}", invoice_id);
        return fail("Pro-forma nie jest dokumentem księgowym i nie może zostać wysłana do KSeF. Użyj akcji \"Otrzymano "
                    "wpłatę\", aby przekształcić ją w fakturę VAT lub zaliczkową.");
    }
    return {};
}

namespace {

Result<void> transition_to_ready(db::Connection& connection, std::int64_t company_id, std::int64_t invoice_id,
                                 const OfflineCertificateCount& offline_certificates);

} // namespace

// Despite its name it hands back no count: the value is a refusal text, and only zero links
// produce one. A correction with one link passes just like one with five.
Result<std::optional<std::string>> count_correction_links(db::Connection& connection, std::int64_t invoice_id,
                                                          const std::string& invoice_number, db::InvoiceType type,
                                                          db::Direction direction) {
    // Received invoices and types that correct nothing need no link, so they pass without a query.
    if (direction != db::Direction::Issued || !db::is_correcting(type)) return std::nullopt;
    auto count = store::count_corrected_links(connection, invoice_id);
    if (!count)
        return fail(
            logged(count.error().context(fmt::format("Nie udało się sprawdzić powiązań korekty {}", invoice_id))));
    if (*count == 0)
        return fmt::format("Korekta {} nie wskazuje faktury korygowanej. Otwórz ją do edycji i wybierz fakturę w polu "
                           "\"Korygowane faktury\", bo bez niej KSeF nie przyjmie korekty",
                           invoice_number);
    return std::nullopt;
}

// The first failing check is the one reported, so the order is part of the behaviour. A EUR draft
// with neither a rate nor any lines hears about the rate, because transition_to_ready counts lines
// only afterwards.
Result<void> finalize_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id,
                                   const OfflineCertificateCount& offline_certificates) {
    // The checks, the status change and the claim run in one write
    // transaction: no other invoice can take the number between the clash
    // check and the claim, and a failed step leaves nothing behind.
    auto connection = pool->acquire();
    if (!connection)
        return fail(logged(connection.error().context(fmt::format("Nie udało się załadować faktury {}", invoice_id))));
    auto& c = **connection;
    // Immediate takes the write lock before the first read. A deferred transaction would take it
    // only at the first write, after the checks had already read their answers.
    auto transaction = db::Transaction::begin(c, db::Begin::Immediate);
    if (!transaction)
        return fail(logged(transaction.error().context(
            fmt::format("Nie udało się rozpocząć transakcji zatwierdzenia faktury {}", invoice_id))));
    // Stays empty when the visitor is never called, which separates "no such invoice in this
    // company" from a failed load.
    std::optional<FinalizeRow> found;
    auto loaded = store::visit_finalize_header(c, invoice_id, company_id, [&](const Row& row) -> Result<void> {
        // TRY here returns from the lambda, so an unreadable plain column comes out as the error
        // in loaded, while the enum columns keep theirs for later.
        found.emplace(FinalizeRow{
            db::get_enum_column<KsefStatus>(row, "ksef_status"), db::get_enum_column<db::Direction>(row, "direction"),
            db::get_enum_column<db::InvoiceType>(row, "invoice_type"),
            TRY(row.get<std::optional<std::string>>("contractor_name")), TRY(row.get<std::string>("invoice_number")),
            TRY(row.get<std::string>("issue_date")), TRY(row.get<std::string>("currency_code")),
            TRY(row.get<std::optional<double>>("exchange_rate"))});
        return {};
    });
    if (!loaded)
        return fail(logged(loaded.error().context(fmt::format("Nie udało się załadować faktury {}", invoice_id))));
    if (!found) return fail(ErrorKind::NotFound, invoice_not_found_text);
    const auto& row = *found;
    // Runs before the status is unwrapped, so a pro-forma gets its own explanation whatever its
    // status column holds.
    TRY(refuse_proforma(c, invoice_id, company_id));
    const auto status = TRY(Result<KsefStatus>(row.status));
    const auto direction = TRY(Result<db::Direction>(row.direction));
    // A document being sent gets the text that says so; other statuses that are not draft share
    // the general refusal.
    if (status != KsefStatus::Draft) {
        TRY(refuse_while_being_sent(c, invoice_id, company_id));
        return fail("Tylko faktury w statusie szkic mogą być zatwierdzone do wysyłki");
    }
    if (direction != db::Direction::Issued) return fail("Tylko faktury wystawione mogą być zatwierdzone do wysyłki");
    // Unwrapped only now, so an unreadable type does not hide a refusal over status or direction.
    const auto type = TRY(Result<db::InvoiceType>(row.type));
    if (auto refusal = TRY(count_correction_links(c, invoice_id, row.invoice_number, type, direction)))
        return fail(std::move(*refusal));
    TRY(ensure_invoice_number_free(c, row.invoice_number, row.issue_date, company_id, invoice_id));
    // The outcome of claim_invoice_number is not examined further down, so a claim that must be
    // refused has to be caught here, before anything is written.
    TRY(ensure_claim_within_bound(c, company_id, type, row.invoice_number));
    // A null name and a blank one are refused alike.
    if (!row.contractor_name || util::is_blank(*row.contractor_name)) return fail("Faktura musi mieć dane kontrahenta");
    if (auto refusal = missing_rate_refusal(row.currency_code, row.exchange_rate)) return fail(std::move(*refusal));
    // Changes the status before the document exists; that is sound only because both belong to the
    // same uncommitted transaction.
    TRY(transition_to_ready(c, company_id, invoice_id, offline_certificates));
    // Last, so the refusals above keep their order: what a ready invoice could not be sent as. The
    // document is stored with the transition: the one its OFFLINE code hashes and its send sends.
    const auto document = TRY(make_checked_document(c, company_id, invoice_id));
    // Passes the status that transition_to_ready has just set, so this write has to follow it.
    auto stored = store::store_xml_content(c, invoice_id, company_id, KsefStatus::ReadyToSend, document);
    if (!stored)
        return fail(
            logged(stored.error().context(fmt::format("Nie udało się zatwierdzić faktury {} do wysyłki", invoice_id))));
    // Leaving here skips the commit, so the approval made above is dropped as well.
    if (*stored == 0) return fail(status_changed_meanwhile_text);
    // The claim logs its own failures; the transition stands whatever happens there.
    claim_invoice_number(c, row.invoice_number, "finalize", company_id, invoice_id);
    // Status, document and claim take effect together here; until this succeeds the invoice is
    // still a draft to other connections.
    if (auto committed = transaction->commit(); !committed)
        return fail(logged(
            committed.error().context(fmt::format("Nie udało się zatwierdzić faktury {} do wysyłki", invoice_id))));
    return {};
}

namespace {

// Steps 11 to 13: lines, the offline certificate, then the guarded UPDATE.
Result<void> transition_to_ready(db::Connection& connection, std::int64_t company_id, std::int64_t invoice_id,
                                 const OfflineCertificateCount& offline_certificates) {
    // The count is by invoice id alone; the caller has already found that invoice under this
    // company.
    auto lines = store::count_line_items(connection, invoice_id);
    if (!lines)
        return fail(
            logged(lines.error().context(fmt::format("Nie udało się sprawdzić pozycji faktury {}", invoice_id))));
    if (*lines == 0) return fail("Faktura musi mieć co najmniej jedną pozycję");
    // The callback receives this connection, so its count is read inside the same transaction,
    // with the write lock held.
    auto certificates = offline_certificates(connection, company_id);
    if (!certificates)
        return fail(logged(certificates.error().context(
            fmt::format("Nie udało się sprawdzić certyfikatu offline dla firmy {}", company_id))));
    if (*certificates == 0)
        return fail_field(
            "certificate",
            "Finalizacja faktury wymaga aktywnego certyfikatu offline (typ 2). Wgraj certyfikat w Ustawieniach.");

    // Comes after the refusals of this function, and its changed-row count is the guard's answer:
    // zero means the invoice was not moved.
    auto changed = store::approve_draft(connection, invoice_id, company_id);
    if (!changed)
        return fail(logged(
            changed.error().context(fmt::format("Nie udało się zatwierdzić faktury {} do wysyłki", invoice_id))));
    if (*changed == 0) return fail(status_changed_meanwhile_text);
    return {};
}

} // namespace

// Opens no explicit transaction. The status read first serves to pick a fitting refusal, and
// withdraw_approval is the one write.
Result<void> unfinalize_invoice_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto connection = TRY(pool->acquire());
    auto loaded = store::find_ksef_status(*connection, invoice_id, company_id);
    if (!loaded)
        return fail(logged(loaded.error().context(fmt::format("Nie udało się załadować faktury {}", invoice_id))));
    if (!*loaded) return fail(ErrorKind::NotFound, invoice_not_found_text);
    const auto status = TRY(Result<KsefStatus>(**loaded));
    if (status != KsefStatus::ReadyToSend) {
        TRY(refuse_while_being_sent(*connection, invoice_id, company_id));
        return fail("Cofnięcie do szkicu możliwe tylko dla faktur zatwierdzonych do wysyłki");
    }
    // The guarded statement decides: a send that took the invoice after the read keeps it.
    auto changed = store::withdraw_approval(*connection, invoice_id, company_id);
    if (!changed)
        return fail(
            logged(changed.error().context(fmt::format("Nie udało się cofnąć faktury {} do szkicu", invoice_id))));
    // Suppose the read saw ready_to_send and a send then set sending: the update changes no row,
    // and the second look finds the send and names it. Any other change in between gets the
    // general race text.
    if (*changed == 0) {
        TRY(refuse_while_being_sent(*connection, invoice_id, company_id));
        return fail(status_changed_meanwhile_text);
    }
    return {};
}

// The three KSeF fields are null whichever statuses are passed, and are present as keys rather
// than left out.
nlohmann::json status_changed_payload(std::int64_t invoice_id, KsefStatus old_status, KsefStatus new_status) {
    return nlohmann::json{
        {"invoice_id", invoice_id}, {"old_status", db::to_text(old_status)}, {"new_status", db::to_text(new_status)},
        {"ksef_number", nullptr},   {"ksef_reference_number", nullptr},      {"ksef_send_error", nullptr}};
}

// Returns nothing, so a missing sink is logged and cannot turn a finished status change into a
// failure.
void emit_status_changed(core_events::EventSink* sink, std::int64_t invoice_id, KsefStatus old_status,
                         KsefStatus new_status) {
    if (!sink) {
        log::error(finalize_target, "Invoice {}: failed to emit invoice:status-changed ({}->{}): {}", invoice_id,
                   db::to_text(old_status), db::to_text(new_status), "no event sink");
        return;
    }
    sink->emit(core_events::CoreEvent::InvoiceStatusChanged,
               status_changed_payload(invoice_id, old_status, new_status));
}

} // namespace app_lib::invoices
