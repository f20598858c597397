/*
 * Fills or corrects invoice data by parsing the XML stored with each invoice again. One shared
 * driver, run_xml_step, decides whether a step runs, selects its rows, parses each, calls the
 * step's own writer and finally records completion; the steps differ only in the table entry they
 * pass to it. Two records in the database steer this: a flag per step, and a list of invoices
 * whose XML could not be parsed. A step without its flag makes a full pass, and a flagged one
 * comes back only to retry listed invoices. Failures are logged and stay inside the step.
 */
#include "startup/xml_backfill.hpp"

#include <fmt/format.h>

#include "db/models/invoice_mappings.hpp"
#include "db/step_flags.hpp"
#include "db/transactions.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/store.hpp"
#include "invoices/store_adjustments.hpp"
#include "invoices/store_backfill.hpp"
#include "ksef/sync/store.hpp"
#include "util/log.hpp"

namespace app_lib::startup {

using db::Begin;
using db::Connection;
using db::Pool;
using db::Transaction;
using invoices::store::BackfillSelection;

namespace {

using ksef::xml_parser::ParsedFaInvoice;

constexpr std::string_view xml_backfill_target = "app_lib::db::xml_backfill";

// What a step's own write did with a parsed invoice.
enum class WriteOutcome { Updated, LeftAlone };
// A failed write carries the text that follows "{label}: " in its warning.
using StepWriter = Result<WriteOutcome> (*)(const Pool& pool, std::int64_t id, const ParsedFaInvoice& parsed);

// What distinguishes one back-fill from another. The members are plain function pointers, so the
// lambdas assigned to them must not capture anything.
struct XmlStep {
    // Key of the completion flag and of the recorded parse failures. Under a changed name the step
    // would find no flag and make a full pass again.
    std::string_view name;
    // Used in log lines only, so it can change without affecting what is stored.
    std::string_view label;
    BackfillSelection selection;
    void (*log_selection_failed)(std::string_view label, const Error& error);
    void (*log_start)(std::string_view label, std::size_t selected, BackfillPass mode);
    void (*log_end)(std::string_view label, std::size_t updated, std::size_t selected);
    StepWriter write;
};

// Runs one step from the flag check to the flag write. Parse failures and write errors are kept
// apart because they end differently: a recorded parse failure still lets the step be flagged,
// while a write error makes the pass repeat. Take 10 rows with 2 recorded parse failures, 1
// unrecorded one and 1 failed write: `failed_ids` holds 3, `write_errors` is 2, at most 6 are
// updated, and the flag is not written.
void run_xml_step(const Pool& pool, const XmlStep& step, std::optional<std::int64_t> version) {
    const auto mode = backfill_step_done(pool, step.name, step.label, version);
    // Empty both when the step has nothing left to do and when its state could not be read.
    if (!mode) return;
    // In spite of its name this call selects the rows to process, in either pass. If it fails, the
    // flag is not touched, so the step is tried again at the next open.
    auto rows = xml_backfill_needs_retry(pool, *mode, step.name, step.selection, version);
    if (!rows) {
        step.log_selection_failed(step.label, rows.error());
        return;
    }
    step.log_start(step.label, rows->size(), *mode);
    std::size_t updated = 0;
    std::size_t write_errors = 0;
    std::vector<std::int64_t> failed_ids;
    for (const auto& row : *rows) {
        // Parses the XML and gives the invoice on success; only on failure does it record
        // anything.
        auto read = record_xml_backfill_failure(pool, step.name, step.label, *mode, row.id, version, row.xml_content);
        if (!read) {
            // A failure that could not be recorded is still a failure of this
            // run, and a write error besides.
            failed_ids.push_back(row.id);
            if (read.error() == ParseFailure::NotRecorded) ++write_errors;
            continue;
        }
        // The writer's text already names the invoice, which is why the warning below adds only
        // the label.
        auto written = step.write(pool, row.id, *read);
        if (!written) {
            log::warn(xml_backfill_target, "{}: {}", step.label, written.error().text());
            ++write_errors;
            continue;
        }
        // An invoice left alone counts neither as updated nor as an error, so the final log line
        // can show fewer updates than selected rows without any failure.
        if (*written == WriteOutcome::Updated) ++updated;
    }
    step.log_end(step.label, updated, rows->size());
    log_backfill_retry_outcome(step.label, *mode == BackfillPass::Retry, rows->size(), failed_ids);
    // Comes last because it needs the final totals of the loop.
    run_flagged_backfill(pool, step.name, step.label, version, write_errors, failed_ids);
}

// ---- the steps' own writes

std::optional<std::string> additional_descriptions_json(const ParsedFaInvoice& parsed) {
    // No descriptions give no value at all instead of an empty JSON list, so the writer can tell
    // "nothing in the XML" from a text to store.
    if (parsed.additional_descriptions.empty()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(parsed.additional_descriptions.size());
    for (const auto& d : parsed.additional_descriptions) pairs.emplace_back(d.key, d.value);
    return db::models::key_value_pairs_to_json(pairs);
}

Result<WriteOutcome> write_xml_fields(const Pool& pool, std::int64_t id, const ParsedFaInvoice& parsed) {
    // Everything the XML offers is passed along; which columns are still missing is decided by the
    // store function, not here.
    const invoices::store::XmlFields fields{
        .payment_date = parsed.payment_date,
        .payment_description = parsed.payment_description,
        .payment_method = parsed.payment_method,
        .system_info = parsed.system_info,
        .client_number = parsed.client_number,
        .additional_descriptions = additional_descriptions_json(parsed),
        .order_number = parsed.order_number,
        .order_date = parsed.order_date,
    };
    auto done = db::with_connection(
        pool, [&](Connection& c) { return invoices::store::fill_missing_xml_fields(c, id, fields); });
    if (!done) return fail(done.error().context(fmt::format("błąd aktualizacji faktury id={}", id)));
    // Means that the write went through, not that a column was in fact missing.
    return WriteOutcome::Updated;
}

// One invoice's write in an ordinary deferred transaction on a pooled
// connection; `write` gives its own failure texts. On any failure the
// transaction is rolled back when it is dropped.
template <class Fn> Result<WriteOutcome> in_invoice_transaction(const Pool& pool, std::int64_t id, Fn&& write) {
    // The connection is declared before the transaction and is therefore destroyed after it, so a
    // rollback on an early return still has its connection.
    auto connection = pool->acquire();
    if (!connection) return fail(connection.error().context(fmt::format("błąd transakcji id={}", id)));
    auto tx = Transaction::begin(connection->get(), Begin::Deferred);
    if (!tx) return fail(tx.error().context(fmt::format("błąd transakcji id={}", id)));
    // `write` receives the transaction's connection and must use that one; a statement on another
    // pooled connection would not be undone by the rollback.
    TRY(write(tx->connection()));
    // Nothing counts as updated before the commit has succeeded; its failure is reported like any
    // other write error and makes the pass repeat.
    auto committed = tx->commit();
    if (!committed) return fail(committed.error().context(fmt::format("błąd zatwierdzania id={}", id)));
    return WriteOutcome::Updated;
}

Result<WriteOutcome> write_gross_line_items(const Pool& pool, std::int64_t id, const ParsedFaInvoice& parsed) {
    // The items are replaced as a whole: the old ones are deleted and those from the XML inserted.
    // Both happen in one transaction, so a failed insert brings the old items back instead of
    // leaving the invoice without any.
    return in_invoice_transaction(pool, id, [&](Connection& c) -> Result<void> {
        auto deleted = invoices::store::delete_line_items(c, id);
        if (!deleted) return fail(deleted.error().context(fmt::format("błąd usuwania pozycji id={}", id)));
        if (auto inserted = ksef::sync::insert_invoice_line_items(c, id, parsed); !inserted)
            return fail(inserted.error().context(fmt::format("błąd zapisu pozycji id={}", id)));
        return {};
    });
}

Result<WriteOutcome> write_payment_method(const Pool& pool, std::int64_t id, const ParsedFaInvoice& parsed) {
    // "other" in the XML is what is stored already; no method says nothing new.
    if (!parsed.payment_method || *parsed.payment_method == "other") return WriteOutcome::LeftAlone;
    // Only a method other than "other" gets this far, so the dereference below always has a value.
    auto done = db::with_connection(
        pool, [&](Connection& c) { return invoices::store::set_payment_method(c, id, *parsed.payment_method); });
    if (!done) return fail(done.error().context(fmt::format("błąd aktualizacji faktury id={}", id)));
    return WriteOutcome::Updated;
}

Result<WriteOutcome> write_payment_adjustments(const Pool& pool, std::int64_t id, const ParsedFaInvoice& parsed) {
    // A document without a settlement has nothing to add.
    if (parsed.payment_adjustments.empty() && !parsed.amount_due) return WriteOutcome::LeftAlone;
    // Either part is enough to get here: an amount due without adjustments is written too, with an
    // empty list. The failure text comes unchanged from the store function.
    return in_invoice_transaction(pool, id, [&](Connection& c) {
        return invoices::store::update_amount_due(c, id, parsed.payment_adjustments, parsed.amount_due);
    });
}

// ---- the steps

// Log lines that more than one step shares.
void log_fetch_failed(std::string_view label, const Error& error) {
    log::warn(xml_backfill_target, "{}: nie udało się pobrać faktur: {}", label, error.text());
}
// Written for an empty selection as well, so the log shows that the step ran and found 0 invoices.
void log_checking_start(std::string_view label, std::size_t selected, BackfillPass mode) {
    log::info(xml_backfill_target, "{}: sprawdzanie {} faktur z xml_content ({})", label, selected,
              backfill_pass_text(mode));
}
void log_filled_end(std::string_view label, std::size_t updated, std::size_t selected) {
    log::info(xml_backfill_target, "{}: uzupełniono {}/{} faktur", label, updated, selected);
}

// `name` repeats the text used in one_off_steps, but the two are separate strings and nothing here
// ties them together.
const XmlStep xml_fields_step{
    .name = "026_backfill_xml_fields",
    .label = "Backfill",
    .selection = BackfillSelection::XmlFields,
    .log_selection_failed =
        [](std::string_view label, const Error& error) {
            log::warn(xml_backfill_target, "{}: nie udało się pobrać faktur do uzupełnienia: {}", label, error.text());
        },
    .log_start =
        [](std::string_view label, std::size_t selected, BackfillPass mode) {
            log::info(xml_backfill_target, "{}: uzupełnianie {} faktur z xml_content ({})", label, selected,
                      backfill_pass_text(mode));
        },
    .log_end = &log_filled_end,
    .write = &write_xml_fields,
};

const XmlStep gross_line_items_step{
    .name = "backfill_gross_line_items",
    .label = "Backfill gross line items",
    .selection = BackfillSelection::GrossLineItems,
    .log_selection_failed =
        [](std::string_view label, const Error& error) {
            log::warn(xml_backfill_target, "{}: błąd zapytania: {}", label, error.text());
        },
    // This step is silent when it finds nothing to repair.
    .log_start =
        [](std::string_view label, std::size_t selected, BackfillPass mode) {
            if (selected > 0)
                log::info(xml_backfill_target, "{}: naprawianie pozycji {} faktur ({})", label, selected,
                          backfill_pass_text(mode));
        },
    .log_end =
        [](std::string_view label, std::size_t updated, std::size_t selected) {
            // Mirrors the test in log_start, so the opening and closing lines appear together or
            // not at all.
            if (selected > 0) log::info(xml_backfill_target, "{}: naprawiono {}/{} faktur", label, updated, selected);
        },
    .write = &write_gross_line_items,
};

const XmlStep payment_method_step{
    .name = "064_backfill_payment_method",
    .label = "Backfill payment_method",
    .selection = BackfillSelection::PaymentMethod,
    .log_selection_failed = &log_fetch_failed,
    .log_start = &log_checking_start,
    .log_end =
        [](std::string_view label, std::size_t updated, std::size_t selected) {
            // The label and the selection differ from the neighbouring steps, and so does this
            // verb: the step corrects a stored value, where the others that share log_filled_end
            // add one.
            log::info(xml_backfill_target, "{}: poprawiono {}/{} faktur", label, updated, selected);
        },
    .write = &write_payment_method,
};

const XmlStep payment_adjustments_step{
    .name = "082_backfill_payment_adjustments",
    .label = "Backfill Rozliczenie",
    .selection = BackfillSelection::PaymentAdjustments,
    .log_selection_failed = &log_fetch_failed,
    .log_start = &log_checking_start,
    .log_end = &log_filled_end,
    .write = &write_payment_adjustments,
};

} // namespace

std::string_view backfill_pass_text(BackfillPass mode) { return mode == BackfillPass::Full ? "Full" : "Retry"; }

// Decides the kind of pass from two questions. No flag gives Full; a flag with a parse failure
// reported for this version gives Retry; a flag without one gives nothing. A failed query also
// gives nothing, after a warning, so the step is left out this time and its records stay as they
// were.
std::optional<BackfillPass> backfill_step_done(const Pool& pool, std::string_view step, std::string_view label,
                                               std::optional<std::int64_t> version) {
    auto done = db::with_connection(pool, [&](Connection& c) { return db::step_recorded(c, step); });
    if (!done) {
        log::warn(xml_backfill_target, "{}: nie udało się sprawdzić flagi: {}", label, done.error().text());
        return std::nullopt;
    }
    if (!*done) return BackfillPass::Full;
    // Asked only for a step that already has its flag, because a full pass does not depend on the
    // failure list.
    auto retry = db::with_connection(
        pool, [&](Connection& c) { return invoices::store::has_older_parse_failure(c, step, version); });
    if (!retry) {
        log::warn(xml_backfill_target, "{}: nie udało się sprawdzić faktur do ponowienia: {}", label,
                  retry.error().text());
        return std::nullopt;
    }
    if (*retry) return BackfillPass::Retry;
    return std::nullopt;
}

Result<std::vector<BackfillRow>> xml_backfill_needs_retry(const Pool& pool, BackfillPass mode, std::string_view step,
                                                          BackfillSelection selection,
                                                          std::optional<std::int64_t> version) {
    // The step name is passed only for a retry, which ties the selection to that step's recorded
    // failures. A full pass passes none and selects by the step's condition alone.
    const auto retry_step = mode == BackfillPass::Retry ? std::optional(step) : std::nullopt;
    return db::with_connection(
        pool, [&](Connection& c) { return invoices::store::select_backfill_rows(c, selection, retry_step, version); });
}

// Parses one invoice and records it when that fails. The caller gets either the parsed invoice or
// one of two failures, which differ in whether the record could be stored.
BackfillRead record_xml_backfill_failure(const Pool& pool, std::string_view step, std::string_view label,
                                         BackfillPass mode, std::int64_t invoice_id,
                                         std::optional<std::int64_t> version, std::string_view xml) {
    auto parsed = ksef::xml_parser::parse_fa_xml(xml);
    if (parsed) return std::move(*parsed);
    // A retry logs each failure at debug level only, since log_backfill_retry_outcome later names
    // all the failed ids in a single warning.
    if (mode == BackfillPass::Full)
        log::warn(xml_backfill_target, "{}: błąd parsowania faktury id={}: {}", label, invoice_id,
                  parsed.error().text());
    else
        log::debug(xml_backfill_target, "{}: ponowienie, błąd parsowania faktury id={}: {}", label, invoice_id,
                   parsed.error().text());
    // A development build records the version it belongs to.
    auto recorded = db::with_connection(pool, [&](Connection& c) {
        return invoices::store::record_parse_failure(c, step, invoice_id, version.value_or(APP_VERSION_CODE));
    });
    if (!recorded) {
        log::warn(xml_backfill_target, "{}: nie udało się zapisać faktury id={} do ponowienia: {}", label, invoice_id,
                  recorded.error().text());
        // The caller counts this as a write error too. Without that the step could be flagged as
        // done while the invoice is on no list, and no retry would find it.
        return std::unexpected(ParseFailure::NotRecorded);
    }
    return std::unexpected(ParseFailure::Recorded);
}

// Sums up a retry and is silent for a full pass. The empty selection is tested first, because it
// has no failed ids either and would otherwise be reported as everything parsed.
void log_backfill_retry_outcome(std::string_view label, bool was_retry, std::size_t fetched_count,
                                std::span<const std::int64_t> failed_ids) {
    if (!was_retry) return;
    if (fetched_count == 0) {
        log::info(xml_backfill_target,
                  "{}: ponowienie: żadna faktura z listy nie pasuje już do warunku, wpisy usunięte", label);
        return;
    }
    if (failed_ids.empty()) {
        log::info(xml_backfill_target, "{}: ponowienie: wszystkie ponowione faktury sparsowane ({})", label,
                  fetched_count);
        return;
    }
    // With 5 rows fetched and 2 failed this reports 2 of 5 and lists both ids. The list includes
    // invoices whose failure could not be recorded.
    log::warn(xml_backfill_target, "{}: ponowienie: {} z {} faktur nadal nie daje się sparsować (id: {})", label,
              failed_ids.size(), fetched_count, fmt::join(failed_ids, ", "));
}

// Closes a pass; the back-fill itself has already run. Its order matters: write errors are checked
// first, then the flag is stored, and only then is the failure list tidied.
void run_flagged_backfill(const Pool& pool, std::string_view step, std::string_view label,
                          std::optional<std::int64_t> version, std::size_t write_errors,
                          std::span<const std::int64_t> failed_ids) {
    // Returning here leaves flag and list alone. After a full pass the flag is still absent, so
    // the next start makes a full pass again; after a retry the flag from before remains, and the
    // list decides.
    if (write_errors > 0) {
        log::warn(xml_backfill_target, "{}: {} błędów zapisu — przebieg powtórzy się przy następnym starcie", label,
                  write_errors);
        return;
    }
    // A retry finds its flag already stored, hence the variant that accepts an existing one.
    auto flagged = db::with_connection(pool, [&](Connection& c) { return db::record_step_if_absent(c, step); });
    if (!flagged) {
        log::warn(xml_backfill_target, "{}: nie udało się zapisać flagi ukończenia: {}", label, flagged.error().text());
        return;
    }
    // `failed_ids` tells the store function which invoices failed to parse in this pass. If the
    // tidying fails, the step still counts as done, since its flag is already stored.
    auto cleaned = db::with_connection(
        pool, [&](Connection& c) { return invoices::store::forget_parse_failures(c, step, version, failed_ids); });
    if (!cleaned)
        log::warn(xml_backfill_target, "{}: nie udało się wyczyścić listy faktur do ponowienia: {}", label,
                  cleaned.error().text());
}

// This and the three functions below return nothing because run_xml_step logs its failures, so a
// failed back-fill does not stop the steps after it.
void backfill_xml_fields(const Pool& pool, std::optional<std::int64_t> version) {
    run_xml_step(pool, xml_fields_step, version);
}

void backfill_gross_line_items(const Pool& pool, std::optional<std::int64_t> version) {
    run_xml_step(pool, gross_line_items_step, version);
}

void backfill_payment_method_from_xml(const Pool& pool, std::optional<std::int64_t> version) {
    run_xml_step(pool, payment_method_step, version);
}

void backfill_payment_adjustments(const Pool& pool, std::optional<std::int64_t> version) {
    run_xml_step(pool, payment_adjustments_step, version);
}

} // namespace app_lib::startup
