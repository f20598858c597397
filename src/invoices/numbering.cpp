/*
 * Proposes invoice numbers and moves the company's counter once a number is used.
 * resolve_next_sequence picks the pool, pattern and next sequence for today, and the other steps
 * build on its result. allocate_auto_invoice_number looks for a free number and does not touch the
 * counter; claim_invoice_number is the step that stores the advance. ensure_claim_within_bound can
 * refuse a number beforehand, since a claim reports its failures just in the log.
 */
#include "invoices/numbering.hpp"

#include <fmt/format.h>

#include "companies/store_numbering.hpp"
#include "invoices/duplicates.hpp"
#include "invoices/store.hpp"
#include "invoices/store_checks.hpp"
#include "invoices/store_edit.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

std::string_view pool_log_name(NumberingPool pool) { return pool == NumberingPool::Regular ? "regular" : "correction"; }

Result<SequenceResolution> resolve_next_sequence(db::Connection& connection, std::int64_t company_id,
                                                 db::InvoiceType invoice_type) {
    auto columns = companies::read_numbering_columns(connection, company_id);
    if (!columns)
        return fail(util::logged_error(columns.error().context("Nie udało się pobrać konfiguracji numeracji faktur")));
    SequenceResolution resolution;
    std::string stored_period;
    std::int64_t stored_sequence = 0;
    // A correcting invoice uses its own pool just when the company has set a correction pattern.
    // Without one it draws from the regular counter, together with the other invoices.
    if (is_correcting(invoice_type) && columns->correction_number_pattern) {
        // The correction pattern, sequence and period belong together. Falling back to the regular
        // counter or to 1 here could give numbers out of order, so a pool with a part missing is
        // refused.
        if (!columns->next_correction_sequence || !columns->last_correction_period) {
            log::error(numbering_log_target,
                       "Company {}: correction pool half-set (pattern={}, seq={}, period={}) — refusing to resolve",
                       company_id, true, columns->next_correction_sequence.has_value(),
                       columns->last_correction_period.has_value());
            return fail("Konfiguracja puli numeracji korygujących jest niespójna — ustaw ponownie wzorzec, numer "
                        "sekwencyjny i okres w ustawieniach firmy");
        }
        resolution.pool = NumberingPool::Correction;
        resolution.pattern = *columns->correction_number_pattern;
        stored_sequence = *columns->next_correction_sequence;
        stored_period = *columns->last_correction_period;
    } else {
        resolution.pattern = columns->invoice_number_pattern;
        stored_sequence = columns->next_invoice_sequence;
        stored_period = columns->last_sequence_period;
    }
    // The date is read once and kept in the result. Callers format and search with this same date,
    // so a call that runs over midnight does not mix two periods.
    resolution.today = util::today_local();
    resolution.period_key = sequence_period_key(resolution.pattern, resolution.today);
    // An empty key means a numbering without periods, which never resets. Otherwise the stored
    // sequence holds while the period is the same. A stored 57 stays 57 and a stored 0 becomes 1;
    // with a different key the result is 1 whatever was stored. The reset exists in the result
    // alone until a claim writes it.
    if (resolution.period_key.empty() || resolution.period_key == stored_period) {
        resolution.next_sequence = std::max<std::int64_t>(stored_sequence, 1);
    } else {
        log::debug(numbering_log_target,
                   "Period reset for company {} ({}): last={}, current={}, resetting sequence to 1", company_id,
                   pool_log_name(resolution.pool), stored_period, resolution.period_key);
        resolution.next_sequence = 1;
    }
    return resolution;
}

namespace {

// The pattern with the date tokens of the period written out for `date`, so
// that it reads back only numbers of that period; the day stays a token.
std::string period_pattern(std::string_view pattern, util::Date date) {
    // For a date in March 2025 the pattern "FV/{NNN}/{MM}/{YYYY}" becomes "FV/{NNN}/03/2025". The
    // braces are part of each token, so {YY} does not match inside {YYYY} and the order of the
    // replacements does not matter.
    std::string out(pattern);
    const int year = static_cast<int>(date.year());
    util::replace_all(out, "{YYYY}", fmt::format("{:04}", year));
    // In C++ the remainder of a negative number is negative; adding 100 and taking the remainder
    // again keeps two digits. 2025 gives 25 and -1 gives 99.
    util::replace_all(out, "{YY}", fmt::format("{:02}", ((year % 100) + 100) % 100));
    util::replace_all(out, "{MM}", fmt::format("{:02}", static_cast<unsigned>(date.month())));
    return out;
}

// The fixed text every number of the period pattern begins with.
std::string_view literal_prefix(std::string_view pattern) {
    std::size_t end = pattern.size();
    // find returns npos, the largest size_t, for an absent token, so std::min ignores it and a
    // pattern without tokens is returned whole. "FV/{NNN}/03/2025" gives "FV/"; a pattern that
    // starts with a token gives an empty prefix, which narrows nothing. The result is a view into
    // the argument, which must outlive it.
    for (std::string_view token : {"{DD}", "{NNN}", "{NN}", "{N}"}) end = std::min(end, pattern.find(token));
    return pattern.substr(0, end);
}

} // namespace

// Finds the highest sequence among the numbers already issued in the period of the date. The
// prefix narrows the query, and parsing each number then decides whether it fits. An empty
// optional means that no number fits, which is not an error.
Result<std::optional<std::int64_t>> max_used_sequence(db::Connection& connection, std::int64_t company_id,
                                                      std::string_view pattern, util::Date date) {
    // Kept in a named variable because the prefix passed below points into it.
    const std::string period = period_pattern(pattern, date);
    auto numbers = store::issued_numbers_with_prefix(connection, company_id, literal_prefix(period));
    if (!numbers)
        return fail(util::logged_error(numbers.error().context("Nie udało się pobrać numerów faktur do derywacji")));
    std::optional<std::int64_t> highest;
    // A row without a number holds no sequence and is passed over, and so is
    // a number typed past the numbering's bound: the series never follows it.
    for (const auto& number : *numbers) {
        if (!number) continue;
        // Parsed with the period pattern and not the raw one, so a February number does not raise
        // the March series. A number that does not fit the pattern gives no sequence and is
        // skipped.
        const auto sequence = sequence_from_number(period, *number);
        if (sequence && !sequence->past_bound && (!highest || sequence->value > *highest)) highest = sequence->value;
    }
    return highest;
}

// Starts from the larger of the counter and the highest used sequence plus one, then steps forward
// until no invoice holds the number. It reserves nothing: until an invoice is stored with the
// number, another call can return the same one.
Result<std::string> allocate_auto_invoice_number(db::Connection& connection, std::int64_t company_id,
                                                 db::InvoiceType invoice_type) {
    constexpr int max_candidates = 1000;
    const auto resolution = TRY(resolve_next_sequence(connection, company_id, invoice_type));
    const auto& pattern = resolution.pattern;
    std::int64_t sequence = TRY(sequence_within_bound(resolution.next_sequence));
    // Covers a counter that lags behind numbers typed by hand. Counter 5 with highest 12 starts at
    // 13; counter 20 with highest 12 stays at 20. Gaps below the start are not filled.
    if (auto highest = TRY(max_used_sequence(connection, company_id, pattern, resolution.today)))
        sequence = std::max(sequence, TRY(sequence_after(*highest)));
    std::string candidate = format_invoice_number(pattern, sequence, resolution.today);
    for (int attempt = 0; attempt < max_candidates; ++attempt) {
        // The number's text is what KSeF and the law tell invoices apart by:
        // a holder dated in another year takes it as well.
        auto holder = TRY(find_number_holder(connection, company_id, candidate));
        if (!holder) return candidate;
        sequence = TRY(sequence_after(sequence));
        std::string next = format_invoice_number(pattern, sequence, resolution.today);
        // Two different sequences giving the same text mean that the pattern has no sequence
        // token. Further steps would repeat the taken number until the limit, so the search stops
        // with a message that tells the user what to add.
        if (next == candidate) {
            log::error(numbering_log_target,
                       "allocate_auto_invoice_number: wzorzec '{}' firmy {} nie zawiera numeru kolejnego, a numer '{}' "
                       "ma już faktura id={}",
                       pattern, company_id, candidate, holder->id);
            return fail(fmt::format("Nie można nadać numeru: wzorzec \"{}\" daje zawsze numer {}, który ma już faktura "
                                    "id {}. Dodaj do wzorca numer kolejny ({{NNN}}, {{NN}} lub {{N}}) w ustawieniach "
                                    "firmy.",
                                    pattern, candidate, holder->id));
        }
        // Leaves before candidate is replaced, so the log below names the last number that was
        // really checked.
        if (attempt + 1 == max_candidates) break;
        candidate = std::move(next);
    }
    log::error(numbering_log_target,
               "allocate_auto_invoice_number: brak wolnego numeru w {} krokach dla firmy {} (ostatni sprawdzony '{}')",
               max_candidates, company_id, candidate);
    return fail("Nie udało się znaleźć wolnego numeru faktury — sprawdź licznik numeracji w ustawieniach firmy");
}

Result<std::string> propose_invoice_number(const db::Pool& pool, std::int64_t company_id,
                                           db::InvoiceType invoice_type) {
    // The connection is a local and stays taken until the number has been worked out.
    auto connection = TRY(pool->acquire());
    return allocate_auto_invoice_number(*connection, company_id, invoice_type);
}

// Meant to run before the approval, while the number can still be changed. It refuses just a
// number whose sequence is past the bound; one that does not fit the pattern at all passes,
// because the claim then leaves the counter alone.
Result<void> ensure_claim_within_bound(db::Connection& connection, std::int64_t company_id,
                                       db::InvoiceType invoice_type, std::string_view invoice_number) {
    // A pool that cannot be resolved is the claim's to log; it advances nothing.
    auto resolution = resolve_next_sequence(connection, company_id, invoice_type);
    if (!resolution) return {};
    const auto sequence = sequence_from_number(resolution->pattern, invoice_number);
    if (sequence && sequence->past_bound)
        return fail(fmt::format("Numer {} ma numer kolejny większy niż {} — zmień numer faktury przed zatwierdzeniem",
                                invoice_number, max_sequence));
    return {};
}

// Returns nothing: a failure here is logged and the counter stays where it was. The caller's own
// work is not undone by it.
void claim_invoice_number(const db::Pool& pool, std::string_view invoice_number, std::string_view caller,
                          std::int64_t company_id, std::int64_t invoice_id) {
    auto connection = pool->acquire();
    if (!connection) {
        log::error(numbering_log_target, "Invoice {}: invoice_type lookup failed at {} ({}) — counter NOT advanced",
                   invoice_id, caller, connection.error().text());
        return;
    }
    claim_invoice_number(**connection, invoice_number, caller, company_id, invoice_id);
}

void claim_invoice_number(db::Connection& connection, std::string_view invoice_number, std::string_view caller,
                          std::int64_t company_id, std::int64_t invoice_id) {
    // The type is read from the stored invoice because it decides which of the two pools advances.
    // A failed query, a missing invoice and an unknown type are logged apart, and each ends the
    // claim.
    auto type_text = store::invoice_type_text(connection, invoice_id);
    if (!type_text) {
        log::error(numbering_log_target, "Invoice {}: invoice_type lookup failed at {} ({}) — counter NOT advanced",
                   invoice_id, caller, type_text.error().text());
        return;
    }
    if (!*type_text) {
        log::error(numbering_log_target, "Invoice {}: not found at {} — counter NOT advanced", invoice_id, caller);
        return;
    }
    auto invoice_type = db::parse_invoice_type(**type_text);
    if (!invoice_type) {
        log::error(numbering_log_target, "Invoice {}: unrecognised invoice_type='{}' at {} ({}) — counter NOT advanced",
                   invoice_id, **type_text, caller, invoice_type.error().text());
        return;
    }
    auto resolution = resolve_next_sequence(connection, company_id, *invoice_type);
    if (!resolution) {
        log::error(numbering_log_target,
                   "Invoice {}: resolve_next_sequence failed at {} (counter not advanced; the status transition itself "
                   "succeeded): {}",
                   invoice_id, caller, resolution.error().text());
        return;
    }
    // The sequence is taken from the number the invoice really has and not from the stored
    // counter, so a number typed by hand moves the counter too.
    auto sequence = sequence_from_number(resolution->pattern, invoice_number);
    if (!sequence) {
        log::error(numbering_log_target,
                   "claim_invoice_number: invoice number '{}' does not match pattern '{}' for company {} — counter NOT "
                   "advanced; next prefill may suggest a colliding number",
                   invoice_number, resolution->pattern, company_id);
        return;
    }
    if (sequence->past_bound) {
        log::error(numbering_log_target,
                   "claim_invoice_number: invoice number '{}' of company {} is past the numbering bound {} — counter "
                   "NOT advanced",
                   invoice_number, company_id, max_sequence);
        return;
    }
    // Built from the same date that resolve_next_sequence used. Storing it with the sequence marks
    // the new period as begun, so the next resolution continues the count and does not reset
    // again.
    const std::string key = sequence_period_key(resolution->pattern, resolution->today);
    // The counter stays within the bound: after its last number the next
    // proposal finds that number taken and is refused.
    const std::int64_t next = std::min(sequence->value + 1, max_sequence);
    // The store has its own enumeration of pools, so the pool is translated here. A claim of 12
    // stores 13 as the next sequence.
    auto changed = companies::advance_numbering(connection, company_id,
                                                resolution->pool == NumberingPool::Regular
                                                    ? companies::NumberingPoolKind::Regular
                                                    : companies::NumberingPoolKind::Correction,
                                                key, next);
    if (!changed) {
        auto text =
            util::logged_error(changed.error().context("Nie udało się zaktualizować numeru sekwencji faktur")).text();
        log::error(numbering_log_target, "Invoice {}: claim_invoice_number failed at {} (counter not advanced): {}",
                   invoice_id, caller, text);
        return;
    }
    // An update that matches no row is a success for the database, so it has to be checked apart
    // from the error above.
    if (*changed == 0) {
        log::error(numbering_log_target,
                   "claim_invoice_number: UPDATE company_config matched zero rows for company_id={} (number='{}', "
                   "pattern='{}') — counter NOT advanced",
                   company_id, invoice_number, resolution->pattern);
    }
}

// Builds the text and nothing else. It names the holder's id, date and status so that the user can
// tell whether it is the same invoice, already sent, or another one that needs a different number.
std::string number_taken_message(std::string_view invoice_number, std::int64_t id, std::string_view issue_date,
                                 db::KsefStatus status) {
    return fmt::format("Numer {} ma już inna faktura (id: {}, data: {}, status: {}). Jeśli to ta sama faktura, np. już "
                       "przyjęta przez KSeF, nie wysyłaj jej ponownie. Jeśli to inna faktura, zmień numer tej faktury "
                       "przed wysyłką — dwie faktury nie mogą mieć tego samego numeru.",
                       invoice_number, id, issue_date, db::to_text(status));
}

} // namespace app_lib::invoices
