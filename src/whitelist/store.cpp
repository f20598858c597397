/*
 * Builds journal rows from answers and errors, inserts them, and reads them back for callers and
 * for backups. A query's path is: take one pair of stamps, make a row with a new_ or failed_
 * function, then hand it to the matching record_ function. Both the load by NIP and the
 * whole-company selects go through the same two row readers, so a stored row means the same thing
 * everywhere. The import side uses the problem texts to refuse inconsistent rows and the holds_
 * functions to recognise rows already stored. The insert functions run on the caller's connection,
 * which lets the caller group rows in a transaction.
 */
#include "whitelist/store.hpp"

#include <nlohmann/json.hpp>

#include "db/in_chunks.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace app_lib::whitelist {

namespace {

using OptText = std::optional<std::string>;

template <class Row>
std::span<const Row> rows_of(const std::map<std::string, std::vector<Row>, std::less<>>& rows, std::string_view nip) {
    // The maps compare with std::less<>, so a string_view is looked up without building a string,
    // and find, unlike operator[], adds no key. The span points into the map's own vector:
    // appending a row for that NIP can invalidate it.
    if (auto it = rows.find(nip); it != rows.end()) return it->second;
    return {};
}

bool known_source(std::string_view source) { return source == source_auto || source == source_manual; }
bool known_error_kind(std::string_view kind) {
    return kind == error_kind_rate_limited || kind == error_kind_temporary || kind == error_kind_permanent;
}

} // namespace

std::span<const SubjectCheckRow> WhitelistJournal::subjects_of(std::string_view nip) const {
    return rows_of(subjects, nip);
}
std::span<const AccountCheckRow> WhitelistJournal::accounts_of(std::string_view nip) const {
    return rows_of(accounts, nip);
}

CheckStamps whitelist_check_stamps() {
    // Both stamps come from one reading of the clock, so they describe the same moment, but the
    // date is local and the instant is UTC. At 00:30 on 2 May in a zone two hours ahead,
    // check_date is 2 May while checked_at still says 22:30 on 1 May; never derive one from the
    // text of the other.
    const auto now = util::now();
    return {util::format_date(util::local_date(now)),
            util::rfc3339(now, util::SecondsFormat::Millis, util::UtcSuffix::Z)};
}

namespace {

// The fields every journal row carries: who was asked about, when and by which path.
template <class Row> Row stamped_row(std::string_view nip, std::string_view source, const CheckStamps& stamps) {
    Row row;
    row.nip = nip;
    row.check_date = stamps.check_date;
    row.checked_at = stamps.checked_at;
    row.source = source;
    return row;
}

// Takes the row by value and hands it back, so it can wrap stamped_row directly. The journal keeps
// only the coarse kind, while the full text of the error goes into its own column.
template <class Row> Row failed_row(Row row, const Error& error) {
    row.error_kind = std::string(journal_error_kind(error));
    row.error = error.text();
    return row;
}

} // namespace

// "Not found" is a result like any other: found is false, but the request id is still stored and
// the error fields stay unset. That is what separates it from a failed query.
SubjectCheckRow new_subject_check(std::string_view nip, const SubjectData& subject, std::string_view request_id,
                                  std::string_view request_date_time, std::string_view source,
                                  const CheckStamps& stamps) {
    auto row = stamped_row<SubjectCheckRow>(nip, source, stamps);
    row.found = subject.found;
    row.status_vat = subject.status_vat;
    row.removal_date = subject.removal_date;
    row.restoration_date = subject.restoration_date;
    row.has_virtual_accounts = subject.has_virtual_accounts;
    row.account_numbers = subject.account_numbers;
    row.request_id = std::string(request_id);
    row.request_date_time = std::string(request_date_time);
    return row;
}

std::string_view journal_error_kind(const Error& error) noexcept {
    switch (error.kind) {
    case ErrorKind::RateLimited: return error_kind_rate_limited;
    case ErrorKind::Invalid: return error_kind_permanent;
    // Every kind not named above counts as temporary, including one added to ErrorKind later.
    // ErrorKind::Http, for example, is journalled as temporary.
    default: return error_kind_temporary;
    }
}

SubjectCheckRow failed_subject_check(std::string_view nip, const Error& error, std::string_view source,
                                     const CheckStamps& stamps) {
    return failed_row(stamped_row<SubjectCheckRow>(nip, source, stamps), error);
}

AccountCheckRow new_account_check(std::string_view nip, std::string_view nrb, const CheckAnswer& answer,
                                  std::string_view source, const CheckStamps& stamps) {
    auto row = stamped_row<AccountCheckRow>(nip, source, stamps);
    row.nrb = nrb;
    row.account_assigned = answer.account_assigned;
    row.request_id = answer.request_id;
    row.request_date_time = answer.request_date_time;
    return row;
}

AccountCheckRow failed_account_check(std::string_view nip, std::string_view nrb, const Error& error,
                                     std::string_view source, const CheckStamps& stamps) {
    auto row = stamped_row<AccountCheckRow>(nip, source, stamps);
    // Set before the row is moved on, so that a failed check still names the account it was about.
    row.nrb = nrb;
    return failed_row(std::move(row), error);
}

// A column that cannot be read fails the whole read, but a broken account list only turns this one
// row into a failed query, so a single bad text does not hide the rest of the journal.
Result<SubjectCheckRow> read_subject_check_row(const db::Row& row) {
    SubjectCheckRow out;
    const auto numbers = TRY(row.get<std::string>("account_numbers"));
    bool damaged = false;
    try {
        // Both steps can throw: parse on text that is not JSON, and get on JSON of another shape,
        // such as an object or [1]. In either case the assignment does not happen and the list
        // stays empty.
        out.account_numbers = nlohmann::json::parse(numbers).get<std::vector<std::string>>();
    } catch (const std::exception& e) {
        log::error(store_log_target, "Biała lista: uszkodzona lista rachunków w dzienniku: {}", e.what());
        damaged = true;
    }
    out.nip = TRY(row.get<std::string>("nip"));
    out.check_date = TRY(row.get<std::string>("check_date"));
    out.checked_at = TRY(row.get<std::string>("checked_at"));
    out.source = TRY(row.get<std::string>("source"));
    out.found = TRY(row.get<bool>("found"));
    out.status_vat = TRY(row.get<OptText>("status_vat"));
    out.removal_date = TRY(row.get<OptText>("removal_date"));
    out.restoration_date = TRY(row.get<OptText>("restoration_date"));
    out.has_virtual_accounts = TRY(row.get<bool>("has_virtual_accounts"));
    out.request_id = TRY(row.get<OptText>("request_id"));
    out.request_date_time = TRY(row.get<OptText>("request_date_time"));
    out.error_kind = TRY(row.get<OptText>("error_kind"));
    out.error = TRY(row.get<OptText>("error"));
    // Has to come after the columns are read, because the stored error_kind and error, normally
    // NULL for a result, would otherwise overwrite these values.
    if (damaged) { // counts as a failed query
        out.error_kind = std::string(error_kind_temporary);
        out.error = "Uszkodzony wpis dziennika białej listy";
    }
    return out;
}

Result<AccountCheckRow> read_account_check_row(const db::Row& row) {
    AccountCheckRow out;
    out.nip = TRY(row.get<std::string>("nip"));
    out.nrb = TRY(row.get<std::string>("nrb"));
    out.check_date = TRY(row.get<std::string>("check_date"));
    out.checked_at = TRY(row.get<std::string>("checked_at"));
    out.source = TRY(row.get<std::string>("source"));
    // NULL leaves the field unset, meaning there was no answer, which is different from an answer
    // of "NIE", read as false.
    if (auto assigned = TRY(row.get<OptText>("account_assigned"))) out.account_assigned = *assigned == "TAK";
    out.request_id = TRY(row.get<OptText>("request_id"));
    out.request_date_time = TRY(row.get<OptText>("request_date_time"));
    out.error_kind = TRY(row.get<OptText>("error_kind"));
    out.error = TRY(row.get<OptText>("error"));
    return out;
}

Result<WhitelistJournal> load_whitelist_journal(const db::Pool& pool, std::int64_t company_id,
                                                const std::vector<std::string>& nips) {
    WhitelistJournal journal;
    // Without NIPs there is nothing to ask, so no connection is taken from the pool.
    if (nips.empty()) return journal;
    std::optional<Error> unreadable_row; // ends the read with the reader's own text
    // Makes the row callback for one table from its reader and its target map. The callback refers
    // to the map and to unreadable_row by reference, so it must not outlive this function.
    auto collect = [&](auto read_row, auto& into) {
        return [&unreadable_row, &into, read_row](const db::Row& row) -> Result<void> {
            auto read = read_row(row);
            if (!read) {
                unreadable_row = read.error();
                return fail(read.error());
            }
            // The key is created only when a row arrives, which keeps NIPs without rows out of the
            // map. Rows are appended in query order, by checked_at and then id; a NIP listed once
            // falls into a single statement, so its rows stay oldest first.
            into[read->nip].push_back(std::move(*read));
            return {};
        };
    };
    // The lambda gives TRY something to return from: a failure ends only the reading, and the
    // lines below decide how it is reported.
    auto done = [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        TRY(db::query_in_chunks(*connection,
                                "SELECT * FROM whitelist_subject_checks WHERE company_id = ? AND nip IN ({}) ORDER BY "
                                "checked_at, id",
                                nips, collect(read_subject_check_row, journal.subjects), company_id));
        return db::query_in_chunks(*connection,
                                   "SELECT * FROM whitelist_account_checks WHERE company_id = ? AND nip IN ({}) ORDER "
                                   "BY checked_at, id",
                                   nips, collect(read_account_check_row, journal.accounts), company_id);
    }();
    // Checked before the general failure, so that a row that could not be read is reported in its
    // own words, without the added context.
    if (unreadable_row) return fail(*unreadable_row);
    if (!done) return fail(done.error().context("Błąd odczytu dziennika białej listy"));
    return journal;
}

Result<void> record_whitelist_subject_check(db::Connection& connection, std::int64_t company_id,
                                            const SubjectCheckRow& row) {
    std::string numbers;
    try {
        // The list is kept as JSON array text in one column, an empty list as [], which
        // read_subject_check_row parses back. dump throws on text that is not valid UTF-8; the
        // catch turns that into an ordinary failure before anything is inserted.
        numbers = nlohmann::json(row.account_numbers).dump();
    } catch (const std::exception& e) {
        return fail(fmt::format("Błąd serializacji listy rachunków: {}", e.what()));
    }
    // Values are bound by position. A new column needs its name, its placeholder and its argument
    // at the same place in all three lists, and a line in read_subject_check_row.
    auto inserted = connection.execute(
        "INSERT INTO whitelist_subject_checks (company_id, nip, check_date, checked_at, source, found, status_vat, "
        "removal_date, restoration_date, has_virtual_accounts, account_numbers, request_id, request_date_time, "
        "error_kind, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        company_id, row.nip, row.check_date, row.checked_at, row.source, row.found, row.status_vat, row.removal_date,
        row.restoration_date, row.has_virtual_accounts, numbers, row.request_id, row.request_date_time, row.error_kind,
        row.error);
    if (!inserted)
        return fail(inserted.error().context(fmt::format("Błąd zapisu sprawdzenia białej listy (NIP {})", row.nip)));
    return {};
}

Result<void> record_whitelist_account_check(db::Connection& connection, std::int64_t company_id,
                                            const AccountCheckRow& row) {
    // Three states are stored: "TAK", "NIE", or no value when the check failed.
    // read_account_check_row relies on these exact texts.
    std::optional<std::string> assigned;
    if (row.account_assigned) assigned = *row.account_assigned ? "TAK" : "NIE";
    auto inserted = connection.execute(
        "INSERT INTO whitelist_account_checks (company_id, nip, nrb, check_date, checked_at, source, account_assigned, "
        "request_id, request_date_time, error_kind, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        company_id, row.nip, row.nrb, row.check_date, row.checked_at, row.source, assigned, row.request_id,
        row.request_date_time, row.error_kind, row.error);
    if (!inserted)
        return fail(inserted.error().context(
            fmt::format("Błąd zapisu sprawdzenia rachunku na białej liście (NIP {})", row.nip)));
    return {};
}

// The first rule broken gives the text. A failure row passes without a request id, while a row
// without an error must have one. There is no test for a missing outcome here, since found is a
// plain flag and false is a valid answer.
std::optional<std::string> whitelist_problem_text(const SubjectCheckRow& row) {
    if (!known_source(row.source)) return "nieznane źródło";
    if (row.error_kind && !known_error_kind(*row.error_kind)) return "nieznany rodzaj błędu";
    if (!row.error_kind && !row.request_id) return "wynik bez potwierdzenia MF";
    return std::nullopt;
}

// Here the outcome is optional, so a row must hold exactly one of answer and error. A row with
// neither is reported as "brak wyniku i błędu" even if its request id is missing too, because that
// test comes first; one with "temporary" and an answer of true ends at "wynik i błąd
// jednocześnie".
std::optional<std::string> whitelist_problem_text(const AccountCheckRow& row) {
    if (!known_source(row.source)) return "nieznane źródło";
    if (!row.error_kind && !row.account_assigned) return "brak wyniku i błędu";
    if (!row.error_kind && !row.request_id) return "wynik bez potwierdzenia MF";
    if (row.error_kind && !known_error_kind(*row.error_kind)) return "nieznany rodzaj błędu";
    if (row.error_kind && row.account_assigned) return "wynik i błąd jednocześnie";
    return std::nullopt;
}

// Takes every NIP of the company. A row with a damaged account list arrives here as a failed query
// as well, not as an error of the whole select.
Result<std::vector<SubjectCheckRow>> select_company_subject_checks(db::Connection& connection,
                                                                   std::int64_t company_id) {
    return connection.query_all("SELECT * FROM whitelist_subject_checks WHERE company_id = ? ORDER BY checked_at, id",
                                read_subject_check_row, company_id);
}

Result<std::vector<AccountCheckRow>> select_company_account_checks(db::Connection& connection,
                                                                   std::int64_t company_id) {
    return connection.query_all("SELECT * FROM whitelist_account_checks WHERE company_id = ? ORDER BY checked_at, id",
                                read_account_check_row, company_id);
}

// The request id is compared with IS because failure rows usually have none: in SQL, NULL = NULL
// is not true, so with = such a row would never be found and could be imported again. Only the
// presence of a row matters, not the value selected.
Result<bool> holds_subject_check(db::Connection& connection, std::int64_t company_id, const SubjectCheckRow& row) {
    auto found = TRY(connection.query_optional(
        "SELECT 1 FROM whitelist_subject_checks WHERE company_id = ? AND nip = ? AND checked_at = ? "
        "AND request_id IS ?",
        [](const db::Row& r) { return r.get_first<std::int64_t>(); }, company_id, row.nip, row.checked_at,
        row.request_id));
    return found.has_value();
}

// The account is part of the comparison because one NIP can have several accounts checked: two
// failures at the same instant, both without a request id, differ only in their NRB.
Result<bool> holds_account_check(db::Connection& connection, std::int64_t company_id, const AccountCheckRow& row) {
    auto found = TRY(connection.query_optional(
        "SELECT 1 FROM whitelist_account_checks WHERE company_id = ? AND nip = ? AND nrb = ? AND "
        "checked_at = ? AND request_id IS ?",
        [](const db::Row& r) { return r.get_first<std::int64_t>(); }, company_id, row.nip, row.nrb, row.checked_at,
        row.request_id));
    return found.has_value();
}

} // namespace app_lib::whitelist
