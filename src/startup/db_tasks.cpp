/*
 * Prepares an environment's database for use and turns it into the shared application state. The
 * pool is opened first; the queue check and the choice of company then work on it, and only
 * afterwards is it moved into the state. Documents returned to draft travel as a list from the
 * queue check to the state's notices, and the outbox worker starts last, on a finished state. A
 * failed open ends the sequence, while problems in the later checks are logged and leave an empty
 * list or no company.
 */
#include "startup/db_tasks.hpp"

#include <charconv>
#include <limits>

#include "app_state.hpp"
#include "companies/store_startup.hpp"
#include "db/app_preferences.hpp"
#include "db/enum_columns.hpp"
#include "integrations/integrations.hpp"
#include "invoices/store.hpp"
#include "invoices/store_status.hpp"
#include "startup/database.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::startup {

namespace {

constexpr std::string_view maintenance_target = "app_lib::db::maintenance";
constexpr std::string_view preferences_target = "app_lib::preferences";
constexpr std::string_view finalize_target = "app_lib::commands::invoices::finalize";

// Queue rows are copied into these values first, so the updates run after the visit over the queue
// has ended.
struct QueuedInvoice {
    std::int64_t id = 0;
    std::int64_t company_id = 0;
    std::string invoice_number;
    Result<db::InvoiceType> invoice_type; // a bad stored text skips only this row
};

// None when the correction names its corrected invoice, else the reason it
// goes back to draft; an error text when the links cannot be counted.
Result<std::optional<std::string>> missing_correction_link(db::Connection& connection, const QueuedInvoice& invoice) {
    // The count has three outcomes for the caller: an error skips the invoice, an empty optional
    // leaves it in the queue, and a text sends it back to draft with that text as the reason.
    auto count = invoices::store::count_corrected_links(connection, invoice.id);
    if (!count) {
        auto error = count.error().context(fmt::format("Nie udało się sprawdzić powiązań korekty {}", invoice.id));
        log::error(finalize_target, "{}", error.text());
        return fail(std::move(error));
    }
    if (*count > 0) return std::optional<std::string>{};
    return std::optional<std::string>(fmt::format(
        "Korekta {} nie wskazuje faktury korygowanej. Otwórz ją do edycji i wybierz fakturę w polu \"Korygowane "
        "faktury\", bo bez niej KSeF nie przyjmie korekty",
        invoice.invoice_number));
}

// The integer parser's description of a text that is not a signed 64-bit decimal.
std::optional<std::string> parse_i64_failure(std::string_view text, std::int64_t& out) {
    // Returns nothing on success and fills `out`; otherwise returns the reason, and `out` must not
    // be relied on. One leading sign is accepted, so "+42" gives 42, while "+", "--5" and " 7" are
    // refused as invalid digits.
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return "invalid digit found in string";
    // Checked before the conversion because std::from_chars stops at the first foreign character
    // and would read "12a" as 12.
    for (char c : digits)
        if (c < '0' || c > '9') return "invalid digit found in string";
    // Parse with the sign so that the lowest value is reachable.
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    // std::from_chars takes a minus but no plus, hence the plus was dropped and only the minus put
    // back. "-9223372036854775808" fits this way, whereas its digits alone would exceed the
    // highest value by one.
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), out);
    if (ec == std::errc::result_out_of_range)
        return negative ? "number too small to fit in target type" : "number too large to fit in target type";
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return "invalid digit found in string";
    return std::nullopt;
}

constexpr const char* active_company_context = "Nie udało się odczytać aktywnej firmy";

// The fallback shared by every branch of read_active_company_id that finds no usable preference.
// Having no active company is a successful empty result; only a failed query is an error.
Result<std::optional<std::int64_t>> first_active_company(db::Connection& connection) {
    auto row = companies::first_active_company_id(connection);
    if (!row) {
        log::error(preferences_target, "Failed to query for fallback active company: {}", row.error().text());
        return fail(std::move(row.error()).context(active_company_context));
    }
    if (!*row) log::info(preferences_target, "No active companies found in company_config");
    return *row;
}

} // namespace

// Failures of single invoices are logged and skipped, so one bad document does not keep the others
// from being checked. When the connection or the queue cannot be read, the result is empty, the
// same as when nothing had to be returned.
std::vector<app_state::ReturnedToDraft> check_send_queue_at_startup(const db::Pool& pool) {
    const std::string_view label = queue_check_label;
    std::vector<app_state::ReturnedToDraft> returned;
    auto connection = pool->acquire();
    if (!connection) {
        log::error(maintenance_target, "{}: nie udało się odczytać kolejki: {}", label, connection.error().text());
        return returned;
    }
    std::vector<QueuedInvoice> queued;
    // TRY makes an unreadable id, company or number fail the callback. The invoice type is stored
    // as a Result without TRY, so its failure surfaces only in the loop below, where the id is
    // known for the log.
    auto queue = invoices::store::visit_send_queue(**connection, [&](const db::Row& r) -> Result<void> {
        queued.push_back(QueuedInvoice{TRY(r.get<std::int64_t>("id")), TRY(r.get<std::int64_t>("company_id")),
                                       TRY(r.get<std::string>("invoice_number")),
                                       db::get_enum_column<db::InvoiceType>(r, "invoice_type")});
        return {};
    });
    if (!queue) {
        log::error(maintenance_target, "{}: nie udało się odczytać kolejki: {}", label, queue.error().text());
        return returned;
    }
    for (const auto& invoice : queued) {
        const auto& type = invoice.invoice_type;
        if (!type) {
            log::warn(maintenance_target, "{}: faktura id={} pominięta: {}", label, invoice.id, type.error().text());
            continue;
        }
        if (!is_correcting(*type)) continue;
        auto reason = missing_correction_link(**connection, invoice);
        if (!reason) {
            log::warn(maintenance_target, "{}: faktura id={} pominięta: {}", label, invoice.id, reason.error().text());
            continue;
        }
        // The correction has its link and stays queued.
        if (!*reason) continue;
        // The reason is passed by reference here because it is needed again for the notice; it is
        // moved only once the row has changed.
        auto changed = invoices::store::unqueue_to_draft(**connection, invoice.id, invoice.company_id, **reason);
        if (!changed) {
            std::string text =
                util::logged_error(changed.error().context("Nie udało się cofnąć dokumentu z kolejki do szkicu"))
                    .text();
            log::warn(maintenance_target, "{}: faktura id={}: {}", label, invoice.id, text);
            continue;
        }
        // Another process may have taken it meanwhile.
        if (*changed == 0) continue;
        log::warn(maintenance_target, "{}: korekta {} (id={}) bez faktury korygowanej wróciła do szkicu", label,
                  invoice.invoice_number, invoice.id);
        // Reached only after a changed row, so the list names just the documents that this call
        // itself took out of the queue.
        returned.push_back({invoice.id, invoice.invoice_number, std::move(**reason)});
    }
    return returned;
}

// Folds a failed read into "no company"; the failure has already been logged by
// read_active_company_id.
std::optional<std::int64_t> resolve_active_company_id(const db::Pool& pool) {
    auto company = read_active_company_id(pool);
    return company ? *company : std::nullopt;
}

// An error comes back only when no connection can be had or the fallback query fails. A preference
// that is missing, unreadable, malformed or names an unusable company leads to the first active
// company instead.
Result<std::optional<std::int64_t>> read_active_company_id(const db::Pool& pool) {
    auto connection = pool->acquire();
    if (!connection) {
        log::error(preferences_target, "Failed to read active_company_id from database: {}", connection.error().text());
        return fail(std::move(connection.error()).context(active_company_context));
    }
    // Two layers are checked in turn: the outer one tells whether the read worked, the inner one
    // whether a value is stored. A missing value is normal and is not logged.
    auto stored = db::read_preference(**connection, db::preference_keys::active_company_id);
    if (!stored) {
        log::error(preferences_target, "Failed to read active_company_id from database: {}", stored.error().text());
        return first_active_company(**connection);
    }
    if (!*stored) return first_active_company(**connection);
    std::int64_t id = 0;
    if (auto reason = parse_i64_failure(**stored, id)) {
        log::error(preferences_target, "Corrupt active_company_id preference '{}': {}", **stored, *reason);
        return first_active_company(**connection);
    }
    // The stored id is used only after a successful check that says yes. A failed check and a
    // plain no both fall back, but are logged at different levels.
    auto valid = companies::is_active_company(**connection, id);
    if (valid && *valid) return id;
    if (!valid)
        log::error(preferences_target, "Failed to validate active company {}: {}", id, valid.error().text());
    else
        log::warn(preferences_target, "Active company {} not found or inactive, falling back to first active company",
                  id);
    return first_active_company(**connection);
}

Result<app_state::SharedAppState> run_startup_db_tasks(const std::filesystem::path& data_dir,
                                                       std::string_view process_kind, db::KsefEnvironment environment) {
    db::Pool pool = TRY(startup::open_database_pool(data_dir, environment));
    // Both checks need the pool, so they come before it is moved into the state below.
    auto returned = check_send_queue_at_startup(pool);
    auto company = resolve_active_company_id(pool);
    auto state = app_state::new_app_state(std::move(pool), environment, data_dir, company);
    // Copied into a string of its own, because the state may outlive the text behind the view.
    state->process_kind = std::string(process_kind);
    // The notices are in place before the worker starts and before the caller receives the state.
    if (!returned.empty()) app_state::push_queue_returned_notices(state->queue_returned_notices, std::move(returned));
    // What an earlier run, or another program, left for the integrations goes now.
    integrations::start_outbox_worker(*state);
    return state;
}

} // namespace app_lib::startup
