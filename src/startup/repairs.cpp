/*
 * Repairs stored rows that need a calculation in the program: numbering counters, the payment form
 * of recurring schedules, and verification codes of invoices. The steps share no state in memory;
 * each takes a pooled connection per database operation, so no transaction here spans a whole step
 * and rows already written stay written when a later one fails. The two steps with a flag read it
 * first and write it last. Failures end in the log and do not reach the caller.
 */
#include "startup/repairs.hpp"

#include <fmt/format.h>

#include "companies/store_startup.hpp"
#include "db/app_preferences.hpp"
#include "db/step_flags.hpp"
#include "db/transactions.hpp"
#include "fa3/verification_link.hpp"
#include "invoices/numbering.hpp"
#include "invoices/store.hpp"
#include "recurring/store_repairs.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::startup {

using db::Connection;
using db::KsefEnvironment;
using db::Pool;
using db::Row;

namespace {

constexpr std::string_view repairs_migrations_target = "app_lib::db::migrations";
constexpr std::string_view repairs_maintenance_target = "app_lib::db::maintenance";
constexpr std::string_view recurring_flag = "068_normalize_recurring_other";

} // namespace

void init_sequence_periods(const Pool& pool) {
    auto flag = db::with_connection(
        pool, [](Connection& c) { return db::read_preference(c, db::preference_keys::init_sequence_periods_done); });
    // The presence of the preference decides, not its value. An unreadable flag does not stop the
    // step: it goes on to ask for the companies that still need seeding.
    if (flag && *flag) return;
    if (!flag)
        log::warn(repairs_migrations_target, "init_sequence_periods: nie udało się sprawdzić flagi — kontynuuję: {}",
                  flag.error().text());

    // Taken once, so that all companies are seeded for the same day even if midnight passes during
    // the loop.
    const auto today = util::today_local();
    auto companies = db::with_connection(pool, [](Connection& c) { return companies::list_unseeded_companies(c); });
    // Returns before the flag is written, so the seeding is tried again at the next open.
    if (!companies) {
        log::error(repairs_migrations_target, "init_sequence_periods: nie udało się pobrać firm: {}",
                   companies.error().text());
        return;
    }
    for (const auto& company : *companies) {
        // The key and the date filter below come from the same pattern and the same day, so the
        // stored period and the counted invoices belong together. An empty key means that there is
        // no period to count within, and the stored counter is kept.
        const auto period = invoices::sequence_period_key(company.invoice_number_pattern, today);
        std::int64_t next = 0;
        if (!period.empty()) {
            const auto filter = invoices::period_date_like_pattern(company.invoice_number_pattern, today);
            auto count = db::with_connection(
                pool, [&](Connection& c) { return invoices::store::count_issued_like(c, company.id, filter); });
            if (!count) {
                auto text =
                    util::logged_error(count.error().context("Nie udało się policzyć wystawionych faktur")).text();
                log::error(repairs_migrations_target,
                           "init_sequence_periods: nie udało się policzyć faktur dla firmy {}: {}", company.id, text);
                continue;
            }
            // The next free number follows the count: 7 issued invoices in the period give 8, and
            // none give 1.
            next = *count + 1;
        } else {
            auto stored = db::with_connection(
                pool, [&](Connection& c) { return companies::read_next_invoice_sequence(c, company.id); });
            if (!stored) {
                log::error(repairs_migrations_target,
                           "init_sequence_periods: nie udało się pobrać next_invoice_sequence dla firmy {}: {}",
                           company.id, stored.error().text());
                continue;
            }
            // Without a period the counter is written back as it was read, together with the empty
            // key.
            next = *stored;
        }
        // Number and period go in one call, so that a counter is not stored without the period it
        // was counted for.
        auto updated = db::with_connection(
            pool, [&](Connection& c) { return companies::seed_sequence_period(c, company.id, next, period); });
        if (!updated) {
            log::error(repairs_migrations_target, "init_sequence_periods: nie udało się zaktualizować firmy {}: {}",
                       company.id, updated.error().text());
            continue;
        }
        log::info(repairs_migrations_target,
                  "init_sequence_periods: firma {}: next_invoice_sequence={}, last_sequence_period={}", company.id,
                  next, period);
    }
    auto written = db::with_connection(pool, [](Connection& c) {
        return db::write_preference(c, db::preference_keys::init_sequence_periods_done, "1");
    });
    if (!written)
        log::error(repairs_migrations_target,
                   "init_sequence_periods: nie udało się zapisać flagi — inicjalizacja powtórzy się przy następnym "
                   "uruchomieniu: {}",
                   written.error().text());
}

void normalize_recurring_other(const Pool& pool) {
    // Unlike the numbering seed, this step stops when the flag cannot be read, and leaves the
    // schedules as they are until a later open.
    auto done = db::with_connection(pool, [](Connection& c) { return db::step_recorded(c, recurring_flag); });
    if (!done) {
        log::warn(repairs_maintenance_target,
                  "Normalizacja 'other' w harmonogramach: nie udało się sprawdzić flagi: {}", done.error().text());
        return;
    }
    if (*done) return;
    // The flag is recorded only after this update has succeeded, also when it changed no row. The
    // two use separate connections, so if recording the flag fails, the update simply runs again
    // at the next open.
    auto changed =
        db::with_connection(pool, [](Connection& c) { return recurring::clear_undescribed_other_payment(c); });
    if (!changed) {
        log::warn(repairs_maintenance_target,
                  "Normalizacja 'other' w harmonogramach: błąd zapisu, flaga nie zapisana: {}", changed.error().text());
        return;
    }
    if (*changed > 0)
        log::info(repairs_maintenance_target,
                  "Normalizacja 'other' w harmonogramach: {} wierszy bez opisu i bez pozycji other -> NULL (przelew)",
                  *changed);
    auto flagged = db::with_connection(pool, [](Connection& c) { return db::record_step(c, recurring_flag); });
    if (!flagged)
        log::warn(repairs_maintenance_target, "Normalizacja 'other' w harmonogramach: nie udało się zapisać flagi: {}",
                  flagged.error().text());
}

// Collects the candidates first and then updates them one by one, so the reading connection is
// given back before the writes begin. The environment is needed because the verification link is
// built for it.
void backfill_verification_codes(const Pool& pool, KsefEnvironment environment) {
    struct Candidate {
        std::int64_t id;
        std::int64_t company_id;
        std::string ksef_number;
        std::string issue_date;
        std::string xml;
    };
    // All or nothing: a column that cannot be read fails the callback, and the step then ends with
    // a warning before anything is filled. The values are copied because the rows are used after
    // the visit.
    auto rows = db::with_connection(pool, [](Connection& c) -> Result<std::vector<Candidate>> {
        std::vector<Candidate> candidates;
        TRY(invoices::store::visit_missing_verification(c, [&](const Row& row) -> Result<void> {
            candidates.push_back(Candidate{TRY(row.get<std::int64_t>("id")), TRY(row.get<std::int64_t>("company_id")),
                                           TRY(row.get<std::string>("ksef_number")),
                                           TRY(row.get<std::string>("issue_date")),
                                           TRY(row.get<std::string>("xml_content"))});
            return {};
        }));
        return candidates;
    });
    if (!rows) {
        log::warn(repairs_maintenance_target, "Backfill verification_code: nie udało się pobrać faktur: {}",
                  rows.error().text());
        return;
    }
    // Nothing to fill is the usual case on later opens and leaves no log line.
    if (rows->empty()) return;
    std::size_t filled = 0;
    for (const auto& row : *rows) {
        // The result is empty when the number or the date cannot be used. Such an invoice is
        // skipped with a warning and the loop goes on.
        auto verification = ksef::local_verification(environment, row.ksef_number, row.issue_date, row.xml);
        if (!verification) {
            log::warn(repairs_maintenance_target,
                      "Backfill verification_code: faktura id={} pominięta, numer KSeF '{}' bez NIP-u albo data '{}' "
                      "spoza YYYY-MM-DD",
                      row.id, row.ksef_number, row.issue_date);
            continue;
        }
        // Code and link are written together, one invoice per connection use, so a failure here
        // costs only this invoice.
        auto updated = db::with_connection(pool, [&](Connection& c) {
            return invoices::store::fill_verification(c, row.id, row.company_id, verification->code,
                                                      verification->link);
        });
        if (!updated) {
            log::warn(repairs_maintenance_target, "Backfill verification_code: faktura id={}: {}", row.id,
                      updated.error().text());
            continue;
        }
        // Counts successful writes only: of 5 candidates with 1 skipped and 1 failed, the final
        // line reports 3 of 5.
        ++filled;
    }
    log::info(repairs_maintenance_target, "Backfill verification_code: uzupełniono {} z {} faktur", filled,
              rows->size());
}

} // namespace app_lib::startup
