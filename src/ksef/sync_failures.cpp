/*
 * Turns errors and refused documents of a KSeF synchronisation into Polish failure entries, merges
 * the outcomes of the subject types, and records per company how a run ended. An error is first
 * given a class, the class gives a sentence for the user, and the builders put that sentence into
 * a `SyncFailure` with the technical text kept in its details. Merging gives an error only when
 * every subject type failed; otherwise the failures travel inside a successful result. The end of
 * a run goes to the database, and a failure that could not be written there is held in a list in
 * the shared application state. Reading the outcomes lays that list over the stored rows, so both
 * must be consulted together.
 */
#include "ksef/sync_failures.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/store_ksef.hpp"
#include "db/sqlite.hpp"
#include "identifiers/ksef_number.hpp"
#include "ksef/client.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/store_sync_failures.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::ksef {

namespace {

constexpr std::string_view subject_sync_target = "app_lib::ksef::orchestration::subject_sync";

// Only a name of a KSeF number names one.
std::optional<std::string> ksef_number_from_member(std::string_view name) {
    // The suffix check guarantees at least four characters, so the subtraction cannot wrap. The
    // match is case-sensitive: a name ending in ".XML" gives no number.
    if (name.size() > 3 && name.ends_with(".xml") && identifiers::is_ksef_number(name.substr(0, name.size() - 4)))
        return std::string(name.substr(0, name.size() - 4));
    return std::nullopt;
}

std::optional<std::string> unless_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Text of whitespace alone counts as absent; other text is returned as it is, not trimmed.
std::optional<std::string> unless_blank(const std::optional<std::string>& text) {
    if (!text || util::is_blank(*text)) return std::nullopt;
    return text;
}

// Keeps ASCII digits only, so "PL 123-45" and "12345" compare equal. Text without digits gives an
// empty string, which callers must not take for a match.
std::string digits_of(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

// Sets only kind and message; the optional fields stay unset until a builder fills in what it
// knows.
SyncFailure failure(SyncFailureKind kind, std::string message) {
    SyncFailure out;
    out.kind = kind;
    out.message = std::move(message);
    return out;
}

} // namespace

// KSeF's code for an asked export whose result it does not hold (any more).
constexpr std::int32_t export_gone_code = 21175;

// The first match wins, so the order is part of the result. An error that carries a rate-limit
// wait is reported as a limit even if it would also count as transient, and `Unexpected` is left
// for what no earlier test recognised.
SyncFailureClass classify_sync_error(const Error& error) {
    if (orchestration::rate_limit_wait(error)) return SyncFailureClass::RateLimited;
    if (is_transient(error) || error.kind == ErrorKind::TimedOut) return SyncFailureClass::KsefUnavailable;
    if (db::is_lock_conflict(error)) return SyncFailureClass::DatabaseBusy;
    if (error.kind == ErrorKind::Damaged) return SyncFailureClass::DamagedPackage;
    if (error.ksef_code == export_gone_code) return SyncFailureClass::ExportGone;
    return SyncFailureClass::Unexpected;
}

std::string_view sync_failure_class_message(SyncFailureClass failure_class) {
    // There is no default label: `Unexpected` leaves the switch and takes the general sentence
    // below it.
    switch (failure_class) {
    case SyncFailureClass::DatabaseBusy: return "Baza danych aplikacji była w tym momencie zajęta innym zapisem.";
    case SyncFailureClass::KsefUnavailable: return "KSeF był chwilowo niedostępny albo nie odpowiedział na czas.";
    case SyncFailureClass::RateLimited:
        return "Aplikacja przekroczyła limit zapytań do KSeF i musi odczekać, zanim pobierze kolejne dane.";
    case SyncFailureClass::DamagedPackage: return "Paczka pobrana z KSeF była uszkodzona.";
    case SyncFailureClass::ExportGone:
        return "KSeF nie zna już wyniku zleconego eksportu faktur (kod 21175): wynik zapytania o podanym "
               "identyfikatorze nie istnieje.";
    case SyncFailureClass::Unexpected: break;
    }
    return "Wystąpił nieoczekiwany błąd. Jeśli się powtórzy, zgłoś go i dołącz szczegóły techniczne.";
}

std::string display_date(std::string_view text) {
    // Only the length and the two dashes are checked, not that the rest are digits. Text of
    // another shape is returned unchanged, so an odd value still reaches the user.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::string(text);
    // Every cut must fall on a character boundary.
    for (std::size_t cut : {4u, 5u, 7u, 8u, 10u})
        if (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return std::string(text);
    // YYYY-MM-DD becomes DD.MM.YYYY, and anything after the tenth byte, such as a time, is
    // dropped. The loop above rejects text where a cut would land on a UTF-8 continuation byte,
    // since the pieces would then be invalid text.
    return fmt::format("{}.{}.{}", text.substr(8, 2), text.substr(5, 2), text.substr(0, 4));
}

SyncFailure sync_failure_for_file(std::string_view member_name, std::string_view reader_error,
                                  const InvoiceXmlParties& parties, const OwnIdentity& own) {
    // The reader's own error becomes the message, without classification. The kind is
    // `NeedsAppUpdate`, not `Retry`, unlike the entries for a damaged archive.
    SyncFailure out = failure(SyncFailureKind::NeedsAppUpdate, std::string(reader_error));
    out.ksef_number = ksef_number_from_member(member_name);
    out.file_name = util::excerpt(member_name);
    out.invoice_number = parties.invoice_number;
    bool issued = false;
    // The company's side of the document decides who the counterparty is. Given an own NIP, the
    // side is found by comparing it with the seller's; otherwise the caller has stated the side
    // directly.
    if (const auto* own_nip = std::get_if<std::string>(&own)) {
        const std::string own_digits = digits_of(*own_nip);
        const std::string seller_digits = digits_of(parties.seller_nip.value_or(""));
        // Without the emptiness check, an own NIP with no digits would equal a missing seller NIP,
        // and the document would wrongly count as issued.
        issued = !own_digits.empty() && own_digits == seller_digits;
    } else {
        issued = std::get<DocumentSide>(own) == DocumentSide::Issued;
    }
    // The counterparty is the opposite party: the buyer on an issued document, the seller on a
    // received one. It stays unset if the parties carry no such name.
    out.counterparty_name = issued ? parties.buyer_name : parties.seller_name;
    return out;
}

SyncFailure sync_failure_from_store_error(std::string_view member_name, std::string_view invoice_number,
                                          const std::optional<std::string>& counterparty_name, const Error& error) {
    // A value the database refuses would be refused again on the next attempt, so that case is not
    // offered as a retry. Other errors get the sentence of their class, for example the
    // busy-database one for a lock conflict. In both cases the full error text goes to the
    // details.
    SyncFailure out =
        db::is_value_refused(error)
            ? failure(SyncFailureKind::NeedsAppUpdate, "Baza danych aplikacji nie przyjęła tego dokumentu.")
            : failure(SyncFailureKind::Retry, std::string(sync_failure_class_message(classify_sync_error(error))));
    out.ksef_number = ksef_number_from_member(member_name);
    out.file_name = util::excerpt(member_name);
    out.invoice_number = unless_empty(invoice_number);
    out.counterparty_name = unless_blank(counterparty_name);
    out.details = error.text();
    return out;
}

SyncFailure sync_failure_archive_text(std::string_view member_name, std::string_view error_text) {
    // The user sees the same sentence as for the `DamagedPackage` class, while the archive error
    // itself is kept for the details.
    SyncFailure out = failure(SyncFailureKind::Retry, "Paczka pobrana z KSeF była uszkodzona.");
    out.ksef_number = ksef_number_from_member(member_name);
    out.file_name = util::excerpt(member_name);
    out.details = fmt::format("nie udało się odczytać z archiwum: {}", error_text);
    return out;
}

SyncFailure sync_failure_member_refused(std::string_view member_name, MemberRefusal refusal, std::string_view listed) {
    std::string message;
    // `listed` is used by two reasons only: the number given by the metadata, and the NIP that the
    // number belongs to. It is shortened before it enters the message, and the other reasons
    // ignore it.
    switch (refusal) {
    case MemberRefusal::NotPlainName:
        message = "Nazwa pliku w paczce z KSeF nie jest zwykłą nazwą pliku — aplikacja go nie odczytała.";
        break;
    case MemberRefusal::NotKsefNumber:
        message = "Nazwa pliku w paczce z KSeF nie jest numerem KSeF — aplikacja nie zapisała dokumentu.";
        break;
    case MemberRefusal::DisagreesWithMetadata:
        message = fmt::format("Numer KSeF w nazwie pliku nie zgadza się z metadanymi paczki, które podają {} — "
                              "aplikacja nie zapisała dokumentu.",
                              util::excerpt(listed));
        break;
    case MemberRefusal::AnotherSellersNumber:
        message = fmt::format("Numer KSeF w nazwie pliku należy do NIP {}, a nie do wystawcy dokumentu — aplikacja "
                              "nie zapisała dokumentu.",
                              util::excerpt(listed));
        break;
    case MemberRefusal::NumberBeforeIssue:
        message = "Numer KSeF w nazwie pliku ma datę sprzed wystawienia dokumentu — aplikacja nie zapisała dokumentu.";
        break;
    case MemberRefusal::NotInMetadata:
        message = "Metadane paczki nie wymieniają numeru KSeF z nazwy pliku — aplikacja nie zapisała dokumentu.";
        break;
    case MemberRefusal::MetadataListsAnotherOne:
        message = "Metadane paczki podają pod numerem KSeF z nazwy pliku inny dokument — aplikacja nie zapisała "
                  "dokumentu.";
        break;
    }
    // Another copy of the package comes with the next synchronisation.
    SyncFailure out = failure(SyncFailureKind::Retry, std::move(message));
    // `ksef_number` is left unset, unlike in the other builders that take a member name: here the
    // name is the very thing that was refused. The entry can still be found by its file name.
    out.file_name = util::excerpt(member_name);
    return out;
}

SyncFailure sync_failure_routing_text(std::string_view ksef_number, std::string_view invoice_number,
                                      const std::optional<std::string>& counterparty_name) {
    SyncFailure out = failure(SyncFailureKind::Retry,
                              "Dokument wrócił do kolejki, bo reguła nie wskazała wybranego profilu. Sprawdź, czy "
                              "profil ma ten sam NIP co dokument.");
    out.ksef_number = std::string(ksef_number);
    // The file name is rebuilt from the number, the reverse of `ksef_number_from_member`, so the
    // entry is shown like one that came from a package.
    out.file_name = fmt::format("{}.xml", ksef_number);
    out.invoice_number = unless_empty(invoice_number);
    out.counterparty_name = unless_blank(counterparty_name);
    return out;
}

SyncFailure sync_failure_unknown_direction_text(std::string_view ksef_number, std::string_view direction,
                                                const std::optional<std::string>& invoice_number) {
    // A direction the code does not know will not become known by repeating the run, hence
    // `NeedsAppUpdate`.
    SyncFailure out = failure(SyncFailureKind::NeedsAppUpdate,
                              fmt::format("Dokument w kolejce ma nieznany kierunek \"{}\".", direction));
    out.ksef_number = std::string(ksef_number);
    out.file_name = fmt::format("{}.xml", ksef_number);
    out.invoice_number = invoice_number;
    return out;
}

SyncFailure sync_failure_with_class(std::string_view text, SyncFailureClass failure_class,
                                    std::string_view error_text) {
    // The class sentence is appended after a space, so `text` must be a full sentence with its own
    // full stop. No file name is set, which makes `sync_failure_line` show the message alone.
    SyncFailure out =
        failure(SyncFailureKind::Retry, fmt::format("{} {}", text, sync_failure_class_message(failure_class)));
    out.details = std::string(error_text);
    return out;
}

SyncFailure sync_failure_window_not_fetched(std::string_view window_start, std::string_view window_end,
                                            const Error& error) {
    return sync_failure_with_class(fmt::format("Aplikacja nie pobrała faktur z okresu {}–{}.",
                                               display_date(window_start), display_date(window_end)),
                                   classify_sync_error(error), error.text());
}

SyncFailure sync_failure_marker_not_saved(std::string_view window_start, std::string_view window_end,
                                          const Error& error) {
    // Says that the documents themselves are in and only the progress marker is missing, so this
    // must not be reported with the text for a window that was not fetched.
    return sync_failure_with_class(
        fmt::format("Faktury z okresu {}–{} są pobrane, ale aplikacja nie zapisała, dokąd doszła synchronizacja.",
                    display_date(window_start), display_date(window_end)),
        classify_sync_error(error), error.text());
}

std::string sync_failure_line(const SyncFailure& failure) {
    // Without a file name the invoice number is left out as well, even if it is set. With both the
    // line reads "name (number): message".
    if (!failure.file_name) return failure.message;
    if (!failure.invoice_number) return fmt::format("{}: {}", *failure.file_name, failure.message);
    return fmt::format("{} ({}): {}", *failure.file_name, *failure.invoice_number, failure.message);
}

SyncResult combine_subject_outcomes(const SubjectOutcomes& outcomes) {
    SyncResult result;
    // Errors of whole subject types are added in a loop of their own, so they stand ahead of the
    // failures of single documents in the list and in the warnings.
    for (const auto& [subject_type, outcome] : outcomes) {
        if (!outcome.error) continue;
        // What the run noted about the outcome goes before the classification of the error: first
        // the rate-limit wait, then the transient flag. `subject_run_failure` uses the same order,
        // and the two must stay alike or the list and the recorded reason would disagree.
        const SyncFailureClass failure_class = outcome.rate_limit_wait ? SyncFailureClass::RateLimited
                                               : outcome.transient     ? SyncFailureClass::KsefUnavailable
                                                                       : classify_sync_error(*outcome.error);
        result.failures.push_back(sync_failure_with_class(
            fmt::format("Synchronizacja {} nie powiodła się.", subject_type_phrase(subject_type)), failure_class,
            outcome.error->text()));
    }
    // The floor counts as reached only if every outcome reached it. An empty list starts as false,
    // since otherwise a run without subjects would claim to have reached it.
    bool floor = !outcomes.empty();
    for (const auto& [subject_type, outcome] : outcomes) {
        result.failures.insert(result.failures.end(), outcome.failures.begin(), outcome.failures.end());
        result.new_invoices += outcome.new_invoices;
        result.updated_invoices += outcome.updated_invoices;
        result.skipped_duplicates += outcome.skipped_duplicates;
        result.failed_invoices += outcome.failed_invoices;
        floor = floor && outcome.floor_reached;
    }
    // Must come after both loops: each failure gives one warning line, in the same order, and an
    // entry added later would have none.
    for (const auto& entry : result.failures) result.warnings.push_back(sync_failure_line(entry));
    result.ksef_floor_reached = floor;
    result.authenticated = true;
    return result;
}

Result<SyncResult> merge_subject_results(std::string_view label, const SubjectOutcomes& outcomes) {
    // An empty list does not count as failed; it goes on to a successful result with zero counts.
    // When this stays true, there is at least one outcome and every one has an error, which the
    // dereferences below rely on.
    bool all_failed = !outcomes.empty();
    for (const auto& entry : outcomes) all_failed = all_failed && entry.second.error.has_value();
    if (all_failed) {
        // The first failure's kind and slots stand for the run, so that its
        // reader chooses its words by them; one text serves when all agree.
        Error joined = *outcomes.front().second.error;
        // Compares the full texts. If all agree, the first error is returned with its text
        // untouched, so the same sentence is not repeated for each subject type.
        const bool alike = std::all_of(outcomes.begin(), outcomes.end(),
                                       [&](const auto& entry) { return entry.second.error->text() == joined.text(); });
        if (!alike) {
            std::string texts;
            for (const auto& [subject_type, outcome] : outcomes) {
                // `text` is a view into this string, so the string must stay alive until the
                // formatting below is done.
                const std::string whole = outcome.error->text();
                std::string_view text = whole;
                // Removes one full stop so that the parts can be joined by semicolons. "X failed."
                // and "Y failed." become "a: X failed; b: Y failed.", where a and b are the short
                // names and the last stop is added after the loop.
                if (text.ends_with('.')) text.remove_suffix(1);
                texts +=
                    fmt::format("{}{}: {}", texts.empty() ? "" : "; ", subject_type_short_name(subject_type), text);
            }
            texts += '.';
            // Only the text is replaced; kind and codes remain those of the first error.
            joined.set_text(std::move(texts));
        }
        return fail(std::move(joined));
    }
    // Reached when at least one subject type succeeded, or there were none. Errors of the others
    // are now entries in `failures`, so a caller must look there and not only at the `Result`.
    SyncResult result = combine_subject_outcomes(outcomes);
    log::info(subject_sync_target,
              "{} complete: {} new, {} updated, {} skipped, {} failed, {} warnings, floor_reached={}", label,
              result.new_invoices, result.updated_invoices, result.skipped_duplicates, result.failed_invoices,
              result.warnings.size(), result.ksef_floor_reached);
    return result;
}

// Returns nothing, because a list that cannot be saved must not turn the finished synchronisation
// into a failed one. An empty list is written as well, so that a run without failures replaces the
// list of the run before it.
void save_last_sync_failures(const db::Pool& pool, std::int64_t company_id, const std::vector<SyncFailure>& failures) {
    auto saved = [&]() -> Result<void> {
        const std::string json = write_sync_failures(failures);
        auto connection = TRY(pool->acquire());
        return replace_last_sync_failures(*connection, company_id, json);
    }();
    if (saved) return;
    const Error error = util::logged_error(saved.error().context("Nie udało się zapisać listy błędów synchronizacji"));
    log::warn(subject_sync_target,
              "KSeF sync (company {}): lista {} błędów synchronizacji nie została zapisana — widoczna tylko w "
              "powiadomieniu: {}",
              company_id, failures.size(), error.text());
}

// The general sentence for `Unexpected` says nothing about the cause, so for that class the
// error's own text is used instead.
std::string sync_failure_reason(const Error& error) {
    const SyncFailureClass failure_class = classify_sync_error(error);
    if (failure_class == SyncFailureClass::Unexpected) return error.text();
    return std::string(sync_failure_class_message(failure_class));
}

namespace {

// The SQLite code of a failure of the storage, whose cause the error tells.
std::optional<int> storage_code(const Error& error) {
    // Errors of other kinds give no code. Callers test whether a code is present, not its value.
    if (error.kind != ErrorKind::Database) return std::nullopt;
    return error.sqlite_code;
}

} // namespace

std::string sync_not_started_reason(const Error& error) {
    // A database error with a code is told by its cause. Through `sync_failure_reason`, a lock
    // conflict could be reduced to the general busy-database sentence.
    return fmt::format("Synchronizacja nie ruszyła — {}",
                       storage_code(error) ? error.cause : sync_failure_reason(error));
}

void SyncRunEnd::not_started(const Error& error) {
    ended(sync_not_started_reason(error));
    failure_sqlite_code = storage_code(error);
}

// No failure means the run ended well, and no code is set for it. The reason is moved out first,
// which leaves the code in the same object readable on the next line.
void SyncRunEnd::ended_with(std::optional<SyncRunFailure> run_failure) {
    if (!run_failure) return ended(std::nullopt);
    ended(std::move(run_failure->reason));
    failure_sqlite_code = run_failure->sqlite_code;
}

// Only an unconfirmed lease is recorded as a failure of the run; any other loss leaves this end as
// it was.
void SyncRunEnd::lease_lost(const coordination::LeaseLost& lost) {
    if (lost != coordination::LeaseLost::Unconfirmed) return;
    failed(coordination::lease_lost_error(lost));
}

SyncRunFailure sync_run_failure(const Error& error) { return {sync_failure_reason(error), storage_code(error)}; }

// The same choice as `subject_run_failure`, without the SQLite code, so both report the same
// reason.
std::optional<std::string> subject_failure_reason(const SubjectOutcomes& outcomes) {
    auto failure = subject_run_failure(outcomes);
    if (!failure) return std::nullopt;
    return std::move(failure->reason);
}

// Gives one reason for the whole run. An error of a whole subject type goes before documents that
// were not stored, even if those belong to an earlier outcome. Within each of the two loops the
// first outcome in the list decides, so the order of `outcomes` shows in the result.
std::optional<SyncRunFailure> subject_run_failure(const SubjectOutcomes& outcomes) {
    for (const auto& [subject_type, outcome] : outcomes) {
        if (!outcome.error) continue;
        // Keep in step with the same choice in `combine_subject_outcomes`.
        const SyncFailureClass failure_class = outcome.rate_limit_wait ? SyncFailureClass::RateLimited
                                               : outcome.transient     ? SyncFailureClass::KsefUnavailable
                                                                       : classify_sync_error(*outcome.error);
        return SyncRunFailure{fmt::format("nie pobrano {} — {}", subject_type_phrase(subject_type),
                                          failure_class == SyncFailureClass::Unexpected
                                              ? outcome.error->text()
                                              : std::string(sync_failure_class_message(failure_class))),
                              storage_code(*outcome.error)};
    }
    // Documents that were refused or not stored: the run did not bring the
    // company up to date, and the next one fetches them again.
    for (const auto& [subject_type, outcome] : outcomes) {
        if (outcome.failed_invoices == 0) continue;
        // Prefers a failure tied to a file, since the count in the sentence is about documents and
        // an entry without a file may concern a window or a marker.
        const auto first = std::find_if(outcome.failures.begin(), outcome.failures.end(),
                                        [](const SyncFailure& failure) { return failure.file_name.has_value(); });
        // The count covers all failed documents of this outcome, but the message is that of one
        // entry. With 3 failed it says 3 and explains the first. If no entry names a file the
        // first entry serves, and with no entries at all the general sentence does.
        return SyncRunFailure{fmt::format("nie zapisano {} z {} — {}", outcome.failed_invoices,
                                          subject_type_phrase(subject_type),
                                          first != outcome.failures.end() ? first->message
                                          : outcome.failures.empty()
                                              ? std::string(sync_failure_class_message(SyncFailureClass::Unexpected))
                                              : outcome.failures.front().message),
                              std::nullopt};
    }
    return std::nullopt;
}

namespace {

// One RFC 3339 format in UTC for each recorded moment, which `parse_rfc3339` reads back when
// moments are compared below.
std::string attempt_moment() { return util::rfc3339(util::now(), util::SecondsFormat::AutoSi, util::UtcSuffix::Z); }

// Writes the outcome; a failure to write is logged and answered.
bool store_sync_attempt(const db::Pool& pool, std::int64_t company_id, const std::optional<std::string>& failure,
                        std::optional<int> sqlite_code, const std::string& at) {
    // The absence of a failure is what marks a success; `sqlite_code` is then not used.
    auto stored = [&]() -> Result<void> {
        auto connection = TRY(pool->acquire());
        return failure ? store_sync_failed(*connection, company_id, at, *failure, sqlite_code)
                       : store_sync_succeeded(*connection, company_id, at);
    }();
    if (!stored)
        log::warn(subject_sync_target, "KSeF sync (company {}): the outcome of the run was not recorded: {}",
                  company_id, stored.error().text());
    return stored.has_value();
}

} // namespace

// This overload has neither the environment check nor the list in memory: an outcome the database
// does not take is logged and then lost. Use the one taking the application state where the
// failure must remain visible.
void record_sync_attempt(const db::Pool& pool, std::int64_t company_id, const std::optional<std::string>& failure) {
    (void)store_sync_attempt(pool, company_id, failure, std::nullopt, attempt_moment());
}

void record_sync_attempt(app_state::AppState& state, util::EpochToken generation, std::int64_t company_id,
                         const SyncRunEnd& end) {
    // An end that did not reach KSeF leaves the company's earlier outcome in place.
    if (!end.reached_ksef) return;
    // The pool guard is taken before the epoch check and held until the outcome is written. In the
    // reverse order the environment could change between the check and the guard, and the outcome
    // would land in the database of another one.
    const app_state::PoolReadGuard pool(state.db_pool);
    if (!state.environment_epoch.check(generation)) return;
    // Taken once, so that the database and the entry in memory carry the same moment.
    const std::string at = attempt_moment();
    const bool stored = store_sync_attempt(*pool, company_id, end.failure, end.failure_sqlite_code, at);
    // A written outcome is the newest one; a failure the database did not
    // take is still the company's last word until one is written.
    state.unrecorded_sync_failures.with([&](app_state::UnrecordedSyncFailureList& failures) {
        // A success clears the held failure even when writing that success failed, because the old
        // failure is no longer the latest word. `changes` grows only if something was really
        // removed, so a plain success does not look like a change.
        if (stored || !end.failure) {
            if (failures.by_company.erase(company_id) > 0) ++failures.changes;
        } else {
            // Each company holds one entry at most, and a newer failure replaces the older one.
            failures.by_company.insert_or_assign(
                company_id, app_state::UnrecordedSyncFailure{at, *end.failure, end.failure_sqlite_code});
            ++failures.changes;
        }
    });
}

std::string record_sync_not_started(app_state::AppState& state, util::EpochToken generation, std::int64_t company_id,
                                    const Error& error) {
    SyncRunEnd end;
    end.not_started(error);
    record_sync_attempt(state, generation, company_id, end);
    // Relies on `not_started` having left a reason in `end`. The reason is returned even when
    // nothing was recorded, for instance because the environment has changed.
    return *end.failure;
}

StoredSyncAttempts company_sync_outcomes(app_state::AppState& state, std::map<std::int64_t, StoredSyncAttempts>& stored,
                                         std::int64_t company_id) {
    StoredSyncAttempts outcomes;
    outcomes.company_id = company_id;
    // Moves the entry out of the caller's map, so asking twice for the same company with the same
    // map would find an emptied entry. A company without a row starts with only its id.
    if (auto found = stored.find(company_id); found != stored.end()) outcomes = std::move(found->second);
    state.unrecorded_sync_failures.with([&](const app_state::UnrecordedSyncFailureList& failures) {
        if (auto found = failures.by_company.find(company_id); found != failures.by_company.end()) {
            // Only the three failure fields are replaced, and all three together, so that a code
            // never stands beside another failure's reason. The success moments remain those of
            // the database.
            outcomes.failed_at = found->second.failed_at;
            outcomes.failure = found->second.reason;
            outcomes.failure_sqlite_code = found->second.sqlite_code;
        }
    });
    return outcomes;
}

// Three results are possible: an error if the row cannot be read or its JSON not parsed, none if
// the company has no stored list, and otherwise the list with its moment.
Result<std::optional<LastSyncFailures>> load_last_sync_failures(const db::Pool& pool, std::int64_t company_id) {
    auto row = [&]() -> Result<std::optional<StoredSyncFailures>> {
        auto connection = TRY(pool->acquire());
        return select_last_sync_failures(*connection, company_id);
    }();
    if (!row)
        return fail(util::logged_error(row.error().context("Nie udało się odczytać listy błędów synchronizacji")));
    if (!*row) return std::nullopt;
    // A damaged list is an error and not an empty one, since an empty list would tell the user
    // that nothing had failed.
    auto failures = read_sync_failures((*row)->failures_json);
    if (!failures) return fail(util::logged_error(failures.error().context("Uszkodzona lista błędów synchronizacji")));
    return LastSyncFailures{std::move((*row)->synced_at), std::move(*failures)};
}

namespace {

// Writes a success of the company now; a failure to write is logged.
void store_success(std::string_view what, std::int64_t company_id,
                   const std::function<Result<void>(const std::string&)>& store) {
    // The login or sending has already happened, so a failure to note it is only logged and the
    // caller is not told.
    if (auto stored = store(attempt_moment()); !stored)
        log::warn(subject_sync_target, "KSeF (company {}): the {} that succeeded was not recorded: {}", company_id,
                  what, stored.error().text());
}

} // namespace

void record_login_succeeded(const db::Pool& pool, std::int64_t company_id) {
    store_success("login", company_id, [&](const std::string& at) -> Result<void> {
        // `TRY` leaves only this lambda, so a failed acquire ends in the same log line as a failed
        // write.
        auto connection = TRY(pool->acquire());
        return store_login_succeeded(*connection, company_id, at);
    });
}

// Writes on the caller's connection, so inside an open transaction the note is committed or rolled
// back with the rest.
void record_send_succeeded(db::Connection& connection, std::int64_t company_id) {
    store_success("send", company_id,
                  [&](const std::string& at) { return store_send_succeeded(connection, company_id, at); });
}

std::optional<std::string> latest_success(const std::optional<std::string>& synchronised_at,
                                          const std::optional<std::string>& logged_in_at,
                                          const std::optional<std::string>& sent_at) {
    std::optional<std::string> latest;
    std::optional<util::SysTime> latest_at;
    for (const auto* moment : {&synchronised_at, &logged_in_at, &sent_at}) {
        // Compares parsed times, not texts, so moments with different offsets or fractions are
        // ranked correctly. An absent or unreadable moment is skipped.
        const auto at = *moment ? util::parse_rfc3339(**moment) : std::nullopt;
        // On equal moments the earlier one in the list stays: synchronisation, then login, then
        // sending. The original text is returned, not a reformatted one.
        if (at && (!latest_at || *at > *latest_at)) {
            latest_at = at;
            latest = *moment;
        }
    }
    return latest;
}

std::optional<std::string> latest_success(const StoredSyncAttempts& outcomes) {
    return latest_success(outcomes.succeeded_at, outcomes.login_succeeded_at, outcomes.send_succeeded_at);
}

// Tells whether the last failure is still current. An unreadable failure moment counts as no
// failure, but an unreadable success moment counts as no success, so the failure then stands. At
// equal moments the success wins, because it must be strictly older for the failure to stand.
bool sync_failure_stands(const std::optional<std::string>& last_successful_at,
                         const std::optional<std::string>& last_failed_at) {
    const auto failed = last_failed_at ? util::parse_rfc3339(*last_failed_at) : std::nullopt;
    if (!failed) return false;
    const auto succeeded = last_successful_at ? util::parse_rfc3339(*last_successful_at) : std::nullopt;
    return !succeeded || *succeeded < *failed;
}

Result<std::vector<SubjectType>> load_auth_context_idwew(const db::Pool& pool, std::int64_t company_id) {
    // Three layers: whether the query worked, whether the company has a row, and whether the
    // column holds a value. The checks below take them off in that order.
    auto row = [&]() -> Result<std::optional<std::optional<std::string>>> {
        auto connection = TRY(pool->acquire());
        return companies::read_auth_context_idwew(*connection, company_id);
    }();
    if (!row) return fail(util::logged_error(row.error().context("Nie udało się odczytać konfiguracji firmy")));
    // No row means the company does not exist, which is an error; a row with an empty column is a
    // normal configuration and goes on to the default subject types.
    if (!*row) {
        log::error(subject_sync_target, "KSeF sync: brak wiersza company_config dla company_id={}", company_id);
        return fail("Aktywna firma nie istnieje");
    }
    // A value of whitespace alone counts as not set. A value that is set limits the
    // synchronisation to `Subject3`; the three types are never returned together.
    if (**row && !util::trim(***row).empty()) return std::vector{SubjectType::Subject3};
    return std::vector{SubjectType::Subject1, SubjectType::Subject2};
}

} // namespace app_lib::ksef
