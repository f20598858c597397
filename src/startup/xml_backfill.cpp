#include "startup/xml_backfill.hpp"

#include <fmt/format.h>

#include "db/models/invoice_mappings.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/store_adjustments.hpp"
#include "ksef/sync/store.hpp"
#include "util/log.hpp"

namespace app_lib::startup {

using db::Begin;
using db::Connection;
using db::Pool;
using db::Row;
using db::Statement;
using db::Transaction;

namespace {

using ksef::xml_parser::ParsedFaInvoice;

constexpr std::string_view xml_backfill_target = "app_lib::db::xml_backfill";

// The version condition of the failure table: a development build (no code)
// counts every recorded failure as older.
std::string_view older_version_condition(const std::optional<std::int64_t>& version) {
    return version ? "app_version < ?" : "1";
}

// The parameters of a bookkeeping statement, bound in this order: the step
// name, the version code when there is one, then the invoice ids.
struct Bound {
    std::string_view step;
    std::optional<std::int64_t> version = std::nullopt;
    std::span<const std::int64_t> ids = {};
};
Result<Statement> prepare_bound(Connection& connection, std::string_view sql, const Bound& values) {
    Statement stmt = TRY(connection.prepare(sql));
    int index = 0;
    TRY(stmt.bind(++index, values.step));
    if (values.version) TRY(stmt.bind(++index, *values.version));
    for (std::int64_t id : values.ids) TRY(stmt.bind(++index, id));
    return stmt;
}

Result<void> execute_bound(const Pool& pool, std::string_view sql, const Bound& values) {
    auto connection = TRY(pool->acquire());
    Statement stmt = TRY(prepare_bound(connection.get(), sql, values));
    while (TRY(stmt.step())) {
    }
    return {};
}

Result<bool> has_row(const Pool& pool, std::string_view sql, const Bound& values) {
    auto connection = TRY(pool->acquire());
    Statement stmt = TRY(prepare_bound(connection.get(), sql, values));
    return stmt.step();
}

// What a step's own write did with a parsed invoice.
enum class WriteOutcome { Updated, LeftAlone };
// A failed write carries the text that follows "{label}: " in its warning.
using StepWriter = Result<WriteOutcome> (*)(const Pool& pool, std::int64_t id, const ParsedFaInvoice& parsed);

struct XmlStep {
    std::string_view name;
    std::string_view label;
    std::string_view selection;
    std::string_view id_column;
    void (*log_selection_failed)(std::string_view label, const Error& error);
    void (*log_start)(std::string_view label, std::size_t selected, BackfillPass mode);
    void (*log_end)(std::string_view label, std::size_t updated, std::size_t selected);
    StepWriter write;
};

void run_xml_step(const Pool& pool, const XmlStep& step, std::optional<std::int64_t> version) {
    const auto mode = backfill_step_done(pool, step.name, step.label, version);
    if (!mode) return;
    auto rows = xml_backfill_needs_retry(pool, *mode, step.name, step.selection, step.id_column, version);
    if (!rows) {
        step.log_selection_failed(step.label, rows.error());
        return;
    }
    step.log_start(step.label, rows->size(), *mode);
    std::size_t updated = 0;
    std::size_t write_errors = 0;
    std::vector<std::int64_t> failed_ids;
    for (const auto& row : *rows) {
        auto read = record_xml_backfill_failure(pool, step.name, step.label, *mode, row.id, version, row.xml_content);
        if (!read) {
            if (read.error() == ParseFailure::Recorded)
                failed_ids.push_back(row.id);
            else
                ++write_errors;
            continue;
        }
        auto written = step.write(pool, row.id, *read);
        if (!written) {
            log::warn(xml_backfill_target, "{}: {}", step.label, written.error().message);
            ++write_errors;
            continue;
        }
        if (*written == WriteOutcome::Updated) ++updated;
    }
    step.log_end(step.label, updated, rows->size());
    log_backfill_retry_outcome(step.label, *mode == BackfillPass::Retry, rows->size(), failed_ids);
    run_flagged_backfill(pool, step.name, step.label, version, write_errors, failed_ids);
}

// ---- the steps' own writes

std::optional<std::string> additional_descriptions_json(const ParsedFaInvoice& parsed) {
    if (parsed.additional_descriptions.empty()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(parsed.additional_descriptions.size());
    for (const auto& d : parsed.additional_descriptions) pairs.emplace_back(d.key, d.value);
    return db::models::key_value_pairs_to_json(pairs);
}

Result<WriteOutcome> write_xml_fields(const Pool& pool, std::int64_t id, const ParsedFaInvoice& parsed) {
    auto done = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return connection->execute(
            "UPDATE invoices SET payment_date = COALESCE(payment_date, ?), payment_description = "
            "COALESCE(payment_description, ?), payment_method = COALESCE(payment_method, ?), system_info = "
            "COALESCE(system_info, ?), client_number = COALESCE(client_number, ?), additional_descriptions = "
            "COALESCE(additional_descriptions, ?), order_number = COALESCE(order_number, ?), order_date = "
            "COALESCE(order_date, ?) WHERE id = ?",
            parsed.payment_date, parsed.payment_description, parsed.payment_method, parsed.system_info,
            parsed.client_number, additional_descriptions_json(parsed), parsed.order_number, parsed.order_date, id);
    }();
    if (!done) return fail(done.error().context(fmt::format("błąd aktualizacji faktury id={}", id)));
    return WriteOutcome::Updated;
}

// One invoice's write in an ordinary deferred transaction on a pooled
// connection; `write` gives its own failure texts. On any failure the
// transaction is rolled back when it is dropped.
template <class Fn> Result<WriteOutcome> in_invoice_transaction(const Pool& pool, std::int64_t id, Fn&& write) {
    auto connection = pool->acquire();
    if (!connection) return fail(connection.error().context(fmt::format("błąd transakcji id={}", id)));
    auto tx = Transaction::begin(connection->get(), Begin::Deferred);
    if (!tx) return fail(tx.error().context(fmt::format("błąd transakcji id={}", id)));
    TRY(write(tx->connection()));
    auto committed = tx->commit();
    if (!committed) return fail(committed.error().context(fmt::format("błąd zatwierdzania id={}", id)));
    return WriteOutcome::Updated;
}

Result<WriteOutcome> write_gross_line_items(const Pool& pool, std::int64_t id, const ParsedFaInvoice& parsed) {
    return in_invoice_transaction(pool, id, [&](Connection& c) -> Result<void> {
        auto deleted = c.execute("DELETE FROM invoice_line_items WHERE invoice_id = ?", id);
        if (!deleted) return fail(deleted.error().context(fmt::format("błąd usuwania pozycji id={}", id)));
        if (auto inserted = ksef::sync::insert_invoice_line_items(c, id, parsed); !inserted)
            return fail(inserted.error().context(fmt::format("błąd zapisu pozycji id={}", id)));
        return {};
    });
}

Result<WriteOutcome> write_payment_method(const Pool& pool, std::int64_t id, const ParsedFaInvoice& parsed) {
    // "other" in the XML is what is stored already; no method says nothing new.
    if (!parsed.payment_method || *parsed.payment_method == "other") return WriteOutcome::LeftAlone;
    auto done = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return connection->execute("UPDATE invoices SET payment_method = ? WHERE id = ?", *parsed.payment_method, id);
    }();
    if (!done) return fail(done.error().context(fmt::format("błąd aktualizacji faktury id={}", id)));
    return WriteOutcome::Updated;
}

Result<WriteOutcome> write_payment_adjustments(const Pool& pool, std::int64_t id, const ParsedFaInvoice& parsed) {
    // A document without a settlement has nothing to add.
    if (parsed.payment_adjustments.empty() && !parsed.amount_due) return WriteOutcome::LeftAlone;
    return in_invoice_transaction(pool, id, [&](Connection& c) {
        return invoices::store::update_amount_due(c, id, parsed.payment_adjustments, parsed.amount_due);
    });
}

// ---- the steps

// Log lines that more than one step shares.
void log_fetch_failed(std::string_view label, const Error& error) {
    log::warn(xml_backfill_target, "{}: nie udało się pobrać faktur: {}", label, error.message);
}
void log_checking_start(std::string_view label, std::size_t selected, BackfillPass mode) {
    log::info(xml_backfill_target, "{}: sprawdzanie {} faktur z xml_content ({})", label, selected,
              backfill_pass_text(mode));
}
void log_filled_end(std::string_view label, std::size_t updated, std::size_t selected) {
    log::info(xml_backfill_target, "{}: uzupełniono {}/{} faktur", label, updated, selected);
}

const XmlStep xml_fields_step{
    .name = "026_backfill_xml_fields",
    .label = "Backfill",
    .selection = "SELECT id, xml_content FROM invoices WHERE xml_content IS NOT NULL AND system_info IS NULL AND "
                 "payment_description IS NULL AND client_number IS NULL AND additional_descriptions IS NULL AND "
                 "order_number IS NULL AND order_date IS NULL AND payment_date IS NULL",
    .id_column = "id",
    .log_selection_failed =
        [](std::string_view label, const Error& error) {
            log::warn(xml_backfill_target, "{}: nie udało się pobrać faktur do uzupełnienia: {}", label, error.message);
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
    .selection = "SELECT DISTINCT i.id, i.xml_content FROM invoices i JOIN invoice_line_items li ON li.invoice_id = "
                 "i.id WHERE i.xml_content IS NOT NULL AND li.net_amount = 0 AND li.gross_amount = 0 AND "
                 "i.net_total != 0",
    .id_column = "i.id",
    .log_selection_failed =
        [](std::string_view label, const Error& error) {
            log::warn(xml_backfill_target, "{}: błąd zapytania: {}", label, error.message);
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
            if (selected > 0) log::info(xml_backfill_target, "{}: naprawiono {}/{} faktur", label, updated, selected);
        },
    .write = &write_gross_line_items,
};

const XmlStep payment_method_step{
    .name = "064_backfill_payment_method",
    .label = "Backfill payment_method",
    .selection = "SELECT id, xml_content FROM invoices WHERE xml_content IS NOT NULL AND payment_method = 'other' AND "
                 "(payment_description IS NULL OR lower(trim(payment_description)) = 'kompensata')",
    .id_column = "id",
    .log_selection_failed = &log_fetch_failed,
    .log_start = &log_checking_start,
    .log_end =
        [](std::string_view label, std::size_t updated, std::size_t selected) {
            log::info(xml_backfill_target, "{}: poprawiono {}/{} faktur", label, updated, selected);
        },
    .write = &write_payment_method,
};

const XmlStep payment_adjustments_step{
    .name = "082_backfill_payment_adjustments",
    .label = "Backfill Rozliczenie",
    .selection = "SELECT id, xml_content FROM invoices WHERE xml_content IS NOT NULL AND xml_content LIKE "
                 "'%Rozliczenie>%' AND NOT EXISTS (SELECT 1 FROM invoice_payment_adjustments a WHERE a.invoice_id = "
                 "invoices.id)",
    .id_column = "id",
    .log_selection_failed = &log_fetch_failed,
    .log_start = &log_checking_start,
    .log_end = &log_filled_end,
    .write = &write_payment_adjustments,
};

} // namespace

std::string_view backfill_pass_text(BackfillPass mode) { return mode == BackfillPass::Full ? "Full" : "Retry"; }

std::optional<BackfillPass> backfill_step_done(const Pool& pool, std::string_view step, std::string_view label,
                                               std::optional<std::int64_t> version) {
    auto done = has_row(pool, "SELECT 1 FROM _migrations WHERE name = ?", {.step = step});
    if (!done) {
        log::warn(xml_backfill_target, "{}: nie udało się sprawdzić flagi: {}", label, done.error().message);
        return std::nullopt;
    }
    if (!*done) return BackfillPass::Full;
    const auto sql = fmt::format("SELECT 1 FROM xml_backfill_parse_failures WHERE backfill = ? AND {} LIMIT 1",
                                 older_version_condition(version));
    auto retry = has_row(pool, sql, {.step = step, .version = version});
    if (!retry) {
        log::warn(xml_backfill_target, "{}: nie udało się sprawdzić faktur do ponowienia: {}", label,
                  retry.error().message);
        return std::nullopt;
    }
    if (*retry) return BackfillPass::Retry;
    return std::nullopt;
}

Result<std::vector<BackfillRow>> xml_backfill_needs_retry(const Pool& pool, BackfillPass mode, std::string_view step,
                                                          std::string_view selection, std::string_view id_column,
                                                          std::optional<std::int64_t> version) {
    auto connection = TRY(pool->acquire());
    Statement stmt;
    if (mode == BackfillPass::Full) {
        stmt = TRY(connection->prepare(selection));
    } else {
        // The selections are the steps' own constant texts, never outside input.
        const auto sql =
            fmt::format("{} AND {} IN (SELECT invoice_id FROM xml_backfill_parse_failures WHERE backfill = ? AND {})",
                        selection, id_column, older_version_condition(version));
        stmt = TRY(prepare_bound(connection.get(), sql, {.step = step, .version = version}));
    }
    std::vector<BackfillRow> rows;
    while (TRY(stmt.step())) {
        const Row row = stmt.row();
        rows.push_back({TRY(row.get<std::int64_t>("id")), TRY(row.get<std::string>("xml_content"))});
    }
    return rows;
}

BackfillRead record_xml_backfill_failure(const Pool& pool, std::string_view step, std::string_view label,
                                         BackfillPass mode, std::int64_t invoice_id,
                                         std::optional<std::int64_t> version, std::string_view xml) {
    auto parsed = ksef::xml_parser::parse_fa_xml(xml);
    if (parsed) return std::move(*parsed);
    if (mode == BackfillPass::Full)
        log::warn(xml_backfill_target, "{}: błąd parsowania faktury id={}: {}", label, invoice_id,
                  parsed.error().message);
    else
        log::debug(xml_backfill_target, "{}: ponowienie, błąd parsowania faktury id={}: {}", label, invoice_id,
                   parsed.error().message);
    // A development build records the version it belongs to.
    auto recorded = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return connection->execute(
            "INSERT INTO xml_backfill_parse_failures (backfill, invoice_id, app_version) VALUES (?, ?, ?) ON CONFLICT "
            "(backfill, invoice_id) DO UPDATE SET app_version = excluded.app_version",
            step, invoice_id, version.value_or(APP_VERSION_CODE));
    }();
    if (!recorded) {
        log::warn(xml_backfill_target, "{}: nie udało się zapisać faktury id={} do ponowienia: {}", label, invoice_id,
                  recorded.error().message);
        return std::unexpected(ParseFailure::NotRecorded);
    }
    return std::unexpected(ParseFailure::Recorded);
}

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
    log::warn(xml_backfill_target, "{}: ponowienie: {} z {} faktur nadal nie daje się sparsować (id: {})", label,
              failed_ids.size(), fetched_count, fmt::join(failed_ids, ", "));
}

void run_flagged_backfill(const Pool& pool, std::string_view step, std::string_view label,
                          std::optional<std::int64_t> version, std::size_t write_errors,
                          std::span<const std::int64_t> failed_ids) {
    if (write_errors > 0) {
        log::warn(xml_backfill_target, "{}: {} błędów zapisu — przebieg powtórzy się przy następnym starcie", label,
                  write_errors);
        return;
    }
    auto flagged = execute_bound(pool, "INSERT OR IGNORE INTO _migrations (name) VALUES (?)", {.step = step});
    if (!flagged) {
        log::warn(xml_backfill_target, "{}: nie udało się zapisać flagi ukończenia: {}", label,
                  flagged.error().message);
        return;
    }
    std::string sql = fmt::format("DELETE FROM xml_backfill_parse_failures WHERE backfill = ? AND {}",
                                  older_version_condition(version));
    if (!failed_ids.empty()) {
        sql += " AND invoice_id NOT IN (";
        for (std::size_t i = 0; i < failed_ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
    }
    auto cleaned = execute_bound(pool, sql, {.step = step, .version = version, .ids = failed_ids});
    if (!cleaned)
        log::warn(xml_backfill_target, "{}: nie udało się wyczyścić listy faktur do ponowienia: {}", label,
                  cleaned.error().message);
}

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
