/*
 * Answers requests about invoice schedules by calling the recurring module and turning what it
 * returns into JSON or generation results. The active company is settled first, and its id goes
 * along with each later read or write, so a schedule is addressed by company and id together.
 * Creating and updating run in a transaction, and pausing and resuming read the schedule, check
 * its status, write, then read it again for the reply. Generating invoices goes through the held
 * functions instead, and missing exchange rates are reported as events once those have succeeded.
 */
#include "commands/recurring.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/held_writes.hpp"
#include "db/enum_columns.hpp"
#include "db/models/invoice_mappings.hpp"
#include "db/transactions.hpp"
#include "invoices/exchange_rate_check.hpp"
#include "recurring/recurring.hpp"
#include "recurring/store.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace app_lib::commands::recurring_commands {

namespace {

using core_events::RecurringGenerationResult;
using db::RecurringStatus;
using db::Row;

Result<nlohmann::ordered_json> create_recurring_invoice(const CommandContext& context,
                                                        db::models::CreateRecurringInvoicePayload payload) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    // Storing the schedule works on the transaction's own connection; a statement run on the pool
    // from inside the lambda would fall outside the transaction. The lambda borrows payload and
    // company_id, which outlive the call.
    return to_value(TRY(db::with_transaction(pool, [&](db::Connection& connection) {
        return recurring::store_new_schedule(connection, company_id, payload);
    })));
}

Result<nlohmann::ordered_json> get_recurring_invoice(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    // The load functions take id before company_id, while the functions ending in _core take
    // company_id first. Both are std::int64_t, so the compiler won't notice a swap.
    return to_value(TRY(recurring::load_recurring_schedule(pool, id, company_id)));
}

// The serializer returns JSON text, so it is parsed back into a value. Assigning the text directly
// would put a string containing JSON into the reply, with its quotes escaped.
template <class E> nlohmann::ordered_json lenient_value(const db::LenientEnum<E>& value) {
    return nlohmann::ordered_json::parse(db::serialize_lenient_enum(value));
}

Result<nlohmann::ordered_json> list_recurring_invoices(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    auto connection = TRY(pool->acquire());
    // Each row is turned into JSON inside the callback, while the connection is still held. A TRY
    // in the lambda returns from the lambda only, so a column that can't be read becomes the
    // failed result of that row; the outer TRY handles what select_schedule_list makes of it.
    auto rows = TRY(
        recurring::select_schedule_list(*connection, company_id, [](const Row& row) -> Result<nlohmann::ordered_json> {
            // Read before the rest because the lenient enum reads below take the id along with the
            // row.
            const auto id = TRY(row.get<std::int64_t>("id"));
            nlohmann::ordered_json item;
            item["id"] = id;
            item["name"] = TRY(row.get<std::string>("name"));
            // Enum columns are read without TRY, unlike the plain ones, so an unusual value in the
            // status, mode, interval or invoice type doesn't end the row through an error return
            // here.
            item["status"] = lenient_value(db::read_lenient_enum<RecurringStatus>(row, "status", id));
            item["mode"] = lenient_value(db::read_lenient_enum<db::RecurringMode>(row, "mode", id));
            item["interval_type"] =
                lenient_value(db::read_lenient_enum<db::RecurrenceIntervalType>(row, "interval_type", id));
            item["invoice_type"] = lenient_value(db::read_lenient_enum<db::InvoiceType>(row, "invoice_type", id));
            // Columns that may be NULL are read as std::optional and passed through
            // optional_value, whereas id, name and occurrences_generated are read as plain values.
            item["next_occurrence_date"] =
                recurring::optional_value(TRY(row.get<std::optional<std::string>>("next_occurrence_date")));
            item["contractor_id"] =
                recurring::optional_value(TRY(row.get<std::optional<std::int64_t>>("contractor_id")));
            item["occurrences_generated"] = TRY(row.get<std::int64_t>("occurrences_generated"));
            item["max_occurrences"] =
                recurring::optional_value(TRY(row.get<std::optional<std::int64_t>>("max_occurrences")));
            item["end_date"] = recurring::optional_value(TRY(row.get<std::optional<std::string>>("end_date")));
            return item;
        }));
    // Parentheses matter: with braces the JSON library could take the rows as one element of a new
    // list and nest the array.
    return nlohmann::ordered_json(std::move(rows));
}

Result<nlohmann::ordered_json>
update_recurring_invoice(const CommandContext& context,
                         db::models::IdAnd<db::models::UpdateRecurringInvoicePayload> args) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    return to_value(TRY(db::with_transaction(pool, [&](db::Connection& connection) {
        // The id and the changes come apart here: args.id picks the schedule and args.record holds
        // the new values, both used on the transaction's connection.
        return recurring::update_recurring_invoice_core(connection, company_id, args.id, args.record);
    })));
}

Result<nlohmann::ordered_json> pause_recurring_invoice(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    const auto s = TRY(recurring::load_recurring_schedule(pool, id, company_id));
    // Only Active may be paused. A schedule that is already paused is refused too, with its
    // current status in the message, so a repeated request is an error and not a silent success.
    if (s.status != RecurringStatus::Active)
        return fail(
            fmt::format("Można wstrzymać tylko aktywną fakturę cykliczną (obecny status: {})", db::to_text(s.status)));
    {
        // The inner block gives the connection up before the reload below, so this command isn't
        // holding one while it asks the pool to load the schedule.
        auto connection = TRY(pool->acquire());
        TRY(recurring::pause_schedule(*connection, id, company_id));
    }
    // The copy in s still has the status from before the write, so the reply is loaded afresh.
    return to_value(TRY(recurring::load_recurring_schedule(pool, id, company_id)));
}

Result<nlohmann::ordered_json> resume_recurring_invoice(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    const auto s = TRY(recurring::load_recurring_schedule(pool, id, company_id));
    // The mirror of the pause rule: Paused goes on, and any other status, Active included, is
    // refused.
    if (s.status != RecurringStatus::Paused)
        return fail(
            fmt::format("Można wznowić tylko wstrzymaną fakturę cykliczną (obecny status: {})", db::to_text(s.status)));
    // A schedule can be stored with an invoice type that the rules for schedules don't accept. It
    // is stopped here, before a date is worked out or anything is written, and so stays paused.
    if (auto permitted = recurring::check_recurring_invoice_type(s.invoice_type); !permitted) {
        log::warn(recurring::recurring_log_target,
                  "Wznowienie harmonogramu #{} odrzucone: typ faktury {} poza harmonogramem", id,
                  db::to_text(s.invoice_type));
        // The reason from the check is followed by a space and the fixed advice text, so the user
        // sees both in one message.
        return fail(permitted.error().text() + " " + std::string(recurring::resume_advice));
    }
    {
        auto connection = TRY(pool->acquire());
        // The next date is worked out anew from the loaded schedule and stored together with the
        // resume, on the same connection. If it can't be worked out, TRY returns and the schedule
        // stays paused.
        const auto next = TRY(recurring::first_date_for(*connection, company_id, s));
        TRY(recurring::resume_schedule(*connection, id, company_id, next));
    }
    return to_value(TRY(recurring::load_recurring_schedule(pool, id, company_id)));
}

Result<void> delete_recurring_invoice(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    auto connection = TRY(pool->acquire());
    // Removal is a deactivation that reports how many rows it changed. Zero means that nothing
    // matched this id and company, which the caller is told as NotFound.
    const auto changed = TRY(recurring::deactivate_schedule(*connection, id, company_id));
    if (changed == 0) return fail(ErrorKind::NotFound, std::string(recurring::not_found_text));
    return {};
}

// Takes no pool guard of its own; the pool is reached through held_by_state. An exchange rate that
// is missing is announced after the generation has succeeded, and the result is returned either
// way.
Result<RecurringGenerationResult> generate_recurring_invoice(const CommandContext& context, std::int64_t id) {
    const auto company = TRY(active_company_in_environment(*context.state));
    invoices::NbpClientRateSource nbp(context.state->nbp_client);
    auto result =
        TRY(held::generate_recurring(held::held_by_state(*context.state, company), nbp, company.company_id, id));
    recurring::emit_rate_missing(context.app.events.get(), result);
    return result;
}

Result<std::vector<RecurringGenerationResult>> process_due_recurring_invoices(const CommandContext& context) {
    const auto company = TRY(active_company_in_environment(*context.state));
    invoices::NbpClientRateSource nbp(context.state->nbp_client);
    auto results =
        TRY(held::process_due_recurring(held::held_by_state(*context.state, company), nbp, company.company_id));
    // Runs after the whole batch, one call per result. If the batch as a whole fails, TRY has
    // already returned and no event is sent from here.
    for (const auto& result : results) recurring::emit_rate_missing(context.app.events.get(), result);
    return results;
}

Result<nlohmann::ordered_json>
create_recurring_from_invoice(const CommandContext& context,
                              db::models::IdAnd<db::models::CreateRecurringFromInvoiceParams> args) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    // Passes the pool itself and opens no transaction here, unlike create_recurring_invoice, which
    // wraps its store call in one.
    return to_value(TRY(recurring::create_recurring_from_invoice_core(*guard, company_id, args.id, args.record)));
}

// What the schedule form says before it is saved: the date of the first invoice.
Result<nlohmann::ordered_json>
preview_recurring_from_invoice(const CommandContext& context,
                               db::models::IdAnd<db::models::CreateRecurringFromInvoiceParams> args) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const auto first = TRY(recurring::first_date_from_invoice(*guard, company_id, args.id, args.record));
    // The key is present even when there is no first date, so the form can tell an empty date from
    // a failed request. It makes an object with that single key.
    return nlohmann::ordered_json{{"next_occurrence_date", recurring::optional_value(first)}};
}

// The invoice that already bills the period "Wystaw teraz" would bill, or null.
Result<nlohmann::ordered_json> get_recurring_period_invoice(const CommandContext& context, std::int64_t id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto guard = app_state::read_db_pool(*context.state);
    const auto found = TRY(recurring::invoice_of_schedule_period(*guard, company_id, id));
    // Finding nothing is a normal answer and is sent as a successful JSON null; an error is kept
    // for a lookup that failed.
    if (!found) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json{
        {"id", found->id}, {"invoice_number", found->invoice_number}, {"issue_date", found->issue_date}};
}

} // namespace

// Handlers that take an IdAnd are registered through command_with and a function that builds their
// arguments; the others list their params in the order of the handler's arguments. The last value
// before the handler sets the form in which errors reach the caller, so changing it changes what
// the caller has to parse.
std::vector<CommandRow> recurring_command_rows() {
    using namespace db::models;
    return {
        command("create_recurring_invoice", RunMode::Task, ErrorForm::AppError, &create_recurring_invoice,
                param<CreateRecurringInvoicePayload>("payload")),
        command("get_recurring_invoice", RunMode::Task, ErrorForm::Text, &get_recurring_invoice,
                param<std::int64_t>("id")),
        command("list_recurring_invoices", RunMode::Task, ErrorForm::Text, &list_recurring_invoices),
        command_with("update_recurring_invoice", RunMode::Task, ErrorForm::AppError, &update_recurring_invoice,
                     &update_recurring_invoice_args),
        command("pause_recurring_invoice", RunMode::Task, ErrorForm::Text, &pause_recurring_invoice,
                param<std::int64_t>("id")),
        command("resume_recurring_invoice", RunMode::Task, ErrorForm::AppError, &resume_recurring_invoice,
                param<std::int64_t>("id")),
        command("delete_recurring_invoice", RunMode::Task, ErrorForm::Text, &delete_recurring_invoice,
                param<std::int64_t>("id")),
        command("generate_recurring_invoice", RunMode::Task, ErrorForm::AppError, &generate_recurring_invoice,
                param<std::int64_t>("id")),
        command("process_due_recurring_invoices", RunMode::Task, ErrorForm::AppError, &process_due_recurring_invoices),
        command_with("create_recurring_from_invoice", RunMode::Task, ErrorForm::AppError,
                     &create_recurring_from_invoice, &create_recurring_from_invoice_args),
        command_with("preview_recurring_from_invoice", RunMode::Task, ErrorForm::AppError,
                     &preview_recurring_from_invoice, &preview_recurring_from_invoice_args),
        command("get_recurring_period_invoice", RunMode::Task, ErrorForm::Text, &get_recurring_period_invoice,
                param<std::int64_t>("id")),
    };
}

} // namespace app_lib::commands::recurring_commands
