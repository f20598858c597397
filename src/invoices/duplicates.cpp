/*
 * Answers whether an invoice number is already taken, in a loose form for warnings and a strict
 * one for sending. The public functions trim their input, choose the query in the store and have
 * its rows turned into a DuplicateMatch by read_match. ensure_invoice_number_free builds on
 * find_invoice_number_clash and turns a match into a refusal, while check_invoice_duplicate builds
 * on find_duplicate_invoice and adds a suggested number. Functions that take a connection run
 * inside whatever transaction the caller holds; those that take a pool acquire their own
 * connection.
 */
#include "invoices/duplicates.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/enum_columns.hpp"
#include "db/enum_sql.hpp"
#include "invoices/numbering.hpp"
#include "invoices/store_checks.hpp"
#include "registers/store_invoice_refs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {

// Columns are read by name, so a query that uses this reader has to select these six. One
// unreadable value fails the whole match instead of giving a half-filled one; only the
// contractor's name may be null.
Result<DuplicateMatch> read_match(const db::Row& row) {
    DuplicateMatch match;
    match.id = TRY(row.get<std::int64_t>("id"));
    match.invoice_number = TRY(row.get<std::string>("invoice_number"));
    match.issue_date = TRY(row.get<std::string>("issue_date"));
    match.direction = TRY(db::get_enum_column<db::Direction>(row, "direction"));
    match.contractor_name = TRY(row.get<std::optional<std::string>>("contractor_name"));
    match.ksef_status = TRY(db::get_enum_column<db::KsefStatus>(row, "ksef_status"));
    return match;
}

// Makes blank text count as absent, so a form field holding just spaces does not stop the search
// for a NIP in the next place: "  " gives none, " 123 " gives "123".
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = util::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

} // namespace

using records::field;
using records::optional;

// The pointer merely selects the overload and is never read, so a null one will do. The
// description is built on the first call and shared afterwards, which makes the returned reference
// valid for the rest of the run.
const records::RecordDesc& describe(const DuplicateMatch*) {
    using R = DuplicateMatch;
    static const records::RecordDesc desc("DuplicateMatch", {
                                                                field<&R::id>("id"),
                                                                field<&R::invoice_number>("invoice_number"),
                                                                field<&R::issue_date>("issue_date"),
                                                                field<&R::direction>("direction"),
                                                                field<&R::contractor_name>("contractor_name", optional),
                                                                field<&R::ksef_status>("ksef_status"),
                                                            });
    return desc;
}

const records::RecordDesc& describe(const DuplicateCheckResult*) {
    using R = DuplicateCheckResult;
    static const records::RecordDesc desc("DuplicateCheckResult",
                                          {
                                              field<&R::duplicate>("duplicate", optional),
                                              field<&R::suggested_next>("suggested_next", optional),
                                          });
    return desc;
}

// Picks one of three queries by direction and by what is known of the contractor. The document
// kind matters for issued invoices only; the received queries do not take it.
Result<std::optional<DuplicateMatch>> find_duplicate_invoice(db::Connection& connection,
                                                             std::string_view invoice_number, db::Direction direction,
                                                             std::optional<std::string_view> contractor_nip,
                                                             std::optional<std::string_view> contractor_name,
                                                             std::int64_t company_id, db::DocumentKind document_kind,
                                                             std::optional<std::int64_t> exclude_id) {
    const std::string number(util::trim(invoice_number));
    // A blank number matches nothing, so a draft without a number yet is not reported as a
    // duplicate.
    if (number.empty()) return std::nullopt;
    // The seller is the company itself here, so the contractor's NIP and name play no part.
    if (direction == db::Direction::Issued) {
        return store::select_issued_duplicate(connection, number, company_id, document_kind, exclude_id, read_match);
    }
    const std::string nip(contractor_nip ? util::trim(*contractor_nip) : std::string_view{});
    // A given NIP settles the question: when its query finds nothing, the name is not tried, since
    // another contractor may bear the same name.
    if (!nip.empty()) {
        return store::select_received_duplicate_by_nip(connection, number, nip, company_id, exclude_id, read_match);
    }
    const std::string name(contractor_name ? util::trim(*contractor_name) : std::string_view{});
    if (!name.empty()) {
        log::debug(duplicates_log_target,
                   "find_duplicate_invoice: no NIP available, falling back to name match for '{}'", name);
        return store::select_received_duplicate_by_name(connection, number, name, company_id, exclude_id, read_match);
    }
    // The same number from an unknown contractor proves nothing, so the result is "no duplicate",
    // with a warning in the log as the sole trace.
    log::warn(duplicates_log_target, "Skipping duplicate check for received invoice: no contractor NIP or name");
    return std::nullopt;
}

// Tries the payload's own NIP, then its tax identifier, then the stored contractor, and stops at
// the first that is not blank. None is a normal answer and makes the duplicate check fall back to
// the name; only a failed database query is an error.
Result<std::optional<std::string>> resolve_contractor_nip(db::Connection& connection,
                                                          const db::models::CreateInvoicePayload& payload,
                                                          std::int64_t company_id) {
    if (auto nip = trimmed_non_empty(payload.contractor_nip)) return nip;
    // An identifier without a type is taken as a NIP. One of another type is passed over, as it
    // must not be compared with NIPs.
    if (!payload.contractor_tax_id_type || *payload.contractor_tax_id_type == "NIP") {
        if (auto value = trimmed_non_empty(payload.contractor_tax_id_value)) return value;
    }
    if (!payload.contractor_id) return std::nullopt;
    const auto contractor_id = *payload.contractor_id;
    // The row is kept apart from the read of its column: an unreadable nip is no failure.
    auto looked_up = registers::select_contractor_nip(
        connection, contractor_id, company_id, [](const db::Row& row) -> Result<Result<std::optional<std::string>>> {
            return row.get_first<std::optional<std::string>>();
        });
    if (!looked_up) return fail(looked_up.error().context("Nie udało się pobrać NIP kontrahenta"));
    // Three outcomes are told apart from here: no such contractor in this company, a row whose
    // column cannot be read, and a column that was read. The first two are logged and give none,
    // so the caller can still go on without a NIP.
    if (!*looked_up) {
        log::warn(duplicates_log_target, "resolve_contractor_nip: contractor_id={} not found for company_id={}",
                  contractor_id, company_id);
        return std::nullopt;
    }
    auto& nip = **looked_up;
    if (!nip) {
        log::warn(duplicates_log_target, "Failed to read NIP from contractors for id {}: {}", contractor_id,
                  nip.error().text());
        return std::nullopt;
    }
    // This may itself be none, when the column is null. The text is not trimmed here;
    // find_duplicate_invoice trims what it is given.
    return *nip;
}

namespace {

// Only a database failure gets the context; an unreadable stored value keeps the reader's text.
Result<std::optional<DuplicateMatch>> one_match(Result<std::optional<Result<DuplicateMatch>>> found) {
    // The nesting has three levels: the outer result is the query, the optional is whether a row
    // came back, and the inner result is the reading of that row.
    if (!found)
        return fail(util::logged_error(found.error().context("Nie udało się sprawdzić, czy numer faktury jest wolny")));
    if (!*found) return std::nullopt;
    return TRY(std::move(**found));
}

// Wrapping the result makes a reading failure a value of the query instead of a failure of it,
// which is what lets one_match tell the two apart.
Result<Result<DuplicateMatch>> read_match_apart(const db::Row& row) { return read_match(row); }

} // namespace

// The year is compared as the text the caller passes. A caller checking a stored invoice has to
// give its id as the excluded one, or the invoice may be found as its own clash.
Result<std::optional<DuplicateMatch>>
find_invoice_number_clash(db::Connection& connection, std::int64_t company_id, std::string_view invoice_number,
                          std::string_view issue_year, std::optional<std::int64_t> exclude_id, SendQueueOnly statuses) {
    const std::string number(util::trim(invoice_number));
    if (number.empty()) return std::nullopt;
    return one_match(
        store::select_number_clash(connection, company_id, number, issue_year, exclude_id, statuses, read_match_apart));
}

Result<std::optional<DuplicateMatch>> find_number_holder(db::Connection& connection, std::int64_t company_id,
                                                         std::string_view invoice_number) {
    const std::string number(util::trim(invoice_number));
    // None also comes back for a blank number, so it does not prove that the number can be used.
    if (number.empty()) return std::nullopt;
    return one_match(store::select_number_holder(connection, company_id, number, read_match_apart));
}

Result<void> ensure_invoice_number_free(db::Connection& connection, std::string_view invoice_number,
                                        std::string_view issue_date, std::int64_t company_id, std::int64_t invoice_id) {
    // The length is tested first, because substr and the digit test need four characters to be
    // there. Only the year is judged: "2024-05-31" gives "2024", while "24-5" is refused as its
    // third character is no digit.
    if (issue_date.size() < 4 || !util::is_ascii_digits(issue_date.substr(0, 4))) {
        log::error(duplicates_log_target,
                   "Faktura id={}: nieczytelna data wystawienia '{}' — nie da się sprawdzić, czy numer '{}' jest wolny",
                   invoice_id, issue_date, invoice_number);
        return fail(
            fmt::format("Faktura {} ma nieprawidłową datę wystawienia \"{}\" — popraw ją w edycji przed wysyłką",
                        invoice_number, issue_date));
    }
    auto clash = TRY(find_invoice_number_clash(connection, company_id, invoice_number, issue_date.substr(0, 4),
                                               invoice_id, SendQueueOnly::Yes));
    if (!clash) return {};
    log::warn(duplicates_log_target,
              "Faktura id={}: numer '{}' ma już faktura id={} (status {}) — zatrzymano przed wysyłką", invoice_id,
              invoice_number, clash->id, db::to_text(clash->ksef_status));
    // The Duplicate kind lets a caller tell a taken number from the unreadable date refused above,
    // which carries no such kind.
    return fail(ErrorKind::Duplicate,
                number_taken_message(clash->invoice_number, clash->id, clash->issue_date, clash->ksef_status));
}

Result<DuplicateNumberSet> find_duplicate_invoice_numbers(const db::Pool& pool, std::int64_t company_id,
                                                          const std::vector<std::string>* only_numbers) {
    // Numbers are asked about a batch at a time: one statement text for every
    // full batch, well within SQLite's bound values, each number looked up
    // in the company's number index.
    constexpr std::size_t batch = 500;
    // A null pointer and an empty list mean opposite things: null asks about all the company's
    // numbers, an empty list about none, which needs no connection.
    if (only_numbers && only_numbers->empty()) return DuplicateNumberSet{};
    // The lambda gathers the failures of acquiring and of querying in one place, so that both get
    // the same context below.
    auto pairs = [&]() -> Result<DuplicateNumberSet> {
        auto connection = TRY(pool->acquire());
        DuplicateNumberSet out;
        if (!only_numbers) {
            const auto all = TRY(store::repeated_issued_numbers(*connection, company_id, nullptr));
            return DuplicateNumberSet(all.begin(), all.end());
        }
        // With 1200 numbers the batches are 0-500, 500-1000 and 1000-1200, the end being cut to
        // the size of the list.
        for (std::size_t from = 0; from < only_numbers->size(); from += batch) {
            const auto to = std::min(only_numbers->size(), from + batch);
            const std::vector<std::string> part(only_numbers->begin() + from, only_numbers->begin() + to);
            // A number listed in two batches is reported by both, and the set keeps its pair once.
            for (auto& pair : TRY(store::repeated_issued_numbers(*connection, company_id, &part)))
                out.insert(std::move(pair));
        }
        return out;
    }();
    if (!pairs) return fail(pairs.error().context("Nie udało się sprawdzić powtórzonych numerów faktur"));
    return std::move(*pairs);
}

// Looks among documents of the invoice kind. The duplicate and the suggestion come over the same
// connection, one after the other, and the suggested number is not reserved by anything here.
Result<DuplicateCheckResult> check_invoice_duplicate(const db::Pool& pool, std::int64_t company_id,
                                                     std::string_view invoice_number, db::Direction direction,
                                                     std::optional<std::string> contractor_nip,
                                                     std::optional<std::string> contractor_name,
                                                     std::optional<std::int64_t> exclude_id,
                                                     std::optional<db::InvoiceType> invoice_type) {
    auto connection = TRY(pool->acquire());
    DuplicateCheckResult result;
    result.duplicate = TRY(find_duplicate_invoice(*connection, invoice_number, direction, contractor_nip,
                                                  contractor_name, company_id, db::DocumentKind::Invoice, exclude_id));
    if (result.duplicate && direction == db::Direction::Issued) {
        // The suggestion is a convenience, so a failure to compute it is logged and the duplicate
        // is still returned. Without an invoice type the number is taken from the VAT invoice
        // numbering.
        auto next = allocate_auto_invoice_number(*connection, company_id, invoice_type.value_or(db::InvoiceType::Vat));
        if (next) {
            result.suggested_next = std::move(*next);
        } else {
            log::error(duplicates_log_target,
                       "check_invoice_duplicate: failed to compute suggested_next for company {}: {} — dialog will "
                       "render without bumper",
                       company_id, next.error().text());
        }
    }
    return result;
}

Result<std::vector<DuplicateMatch>> get_invoice_number_clashes(const db::Pool& pool, std::int64_t company_id,
                                                               std::int64_t invoice_id) {
    constexpr std::string_view context = "Nie udało się sprawdzić powtórzonych numerów faktur";
    auto connection = pool->acquire();
    if (!connection) return fail(util::logged_error(connection.error().context(context)));
    std::vector<DuplicateMatch> matches;
    // The statement runs on the connection acquired above; being declared later, it is destroyed
    // first, before the connection is given back.
    auto statement = store::open_number_clashes(**connection, invoice_id, company_id);
    if (!statement) return fail(util::logged_error(statement.error().context(context)));
    while (true) {
        auto more = statement->step();
        if (!more) return fail(util::logged_error(more.error().context(context)));
        if (!*more) break;
        // An unreadable row ends the call with the reader's own text and drops the matches
        // gathered so far, so a shortened list is never passed off as the full one.
        matches.push_back(TRY(read_match(statement->row())));
    }
    return matches;
}

} // namespace app_lib::invoices
