/*
 * Manages the rules that route documents by NIP and party name to a company, the switch for
 * splitting profiles by name, and the queue of documents waiting for such a rule. The short
 * commands borrow one connection through with_connection and put a Polish description before the
 * error text. assign_pending_name does the most: it saves a rule, reads the matching queue rows,
 * then parses, stores and dequeues them one by one, collecting failures instead of stopping at the
 * first. The duplicate backfill commands hand the whole pool to the routing functions.
 */
#include "commands/profile_routing.hpp"

#include "app_state.hpp"
#include "db/app_preferences.hpp"
#include "db/validation.hpp"
#include "invoices/store.hpp"
#include "ksef/client.hpp"
#include "ksef/store.hpp"
#include "ksef/sync/store.hpp"
#include "ksef/sync_failures.hpp"
#include "recurring/store_links.hpp"
#include "util/log.hpp"

namespace app_lib::commands::profile_routing {

namespace routing = ksef::profile_routing;
using records::field;

namespace {

constexpr std::string_view assign_log_target = "app_lib::commands::profile_routing";

// A connection of the pool the guard holds; a failure is the statement's.
template <class Fn> auto with_connection(const CommandContext& context, std::string_view failure_text, Fn&& fn) {
    // The guard is declared before the connection, so the connection is destroyed first and never
    // outlives the hold on the pool.
    auto guard = app_state::read_db_pool(*context.state);
    auto connection = guard->acquire();
    using R = decltype(fn(std::declval<db::Connection&>()));
    // Only a failure to get a connection is prefixed here. An error from fn is returned untouched,
    // which is why the lambdas that want the prefix on a failed statement add it themselves.
    if (!connection) return R(fail(fmt::format("{}: {}", failure_text, connection.error().text())));
    return fn(connection->get());
}

} // namespace

// The pointer only selects this overload by its type and is never read, so a null pointer will do.
// The descriptor is built once, on first use, and the returned reference stays valid for the life
// of the program.
const records::RecordDesc& describe(const AssignPendingResult*) {
    using R = AssignPendingResult;
    static const records::RecordDesc desc("AssignPendingResult", {
                                                                     field<&R::stored>("stored"),
                                                                     field<&R::failed>("failed"),
                                                                     field<&R::failures>("failures"),
                                                                 });
    return desc;
}

Result<std::vector<routing::ProfileNameRoute>> list_profile_routes(const CommandContext& context) {
    return with_connection(context, "Błąd odczytu mapy routingu",
                           [](db::Connection& c) { return routing::list_profile_routes(c); });
}

Result<std::vector<routing::PendingAssignmentGroup>> list_pending_assignment_groups(const CommandContext& context) {
    return with_connection(context, "Błąd odczytu kolejki przypisań",
                           [](db::Connection& c) { return routing::list_pending_assignment_groups(c); });
}

Result<void> delete_profile_route(const CommandContext& context, std::int64_t id) {
    constexpr std::string_view text = "Nie udało się usunąć reguły routingu";
    return with_connection(context, text, [&](db::Connection& c) -> Result<void> {
        auto deleted = ksef::delete_profile_route(c, id);
        // The same text is used for a failed statement here and for a failed connection in
        // with_connection; only one of the two can happen in a call, so the prefix appears once.
        if (!deleted) return fail(fmt::format("{}: {}", text, deleted.error().text()));
        return {};
    });
}

Result<void> reassign_profile_route(const CommandContext& context, std::int64_t id, std::int64_t company_id) {
    constexpr std::string_view text = "Nie udało się zaktualizować reguły routingu";
    return with_connection(context, text, [&](db::Connection& c) -> Result<void> {
        // Changes the rule alone; unlike assign_pending_name, this command does not go through the
        // queued documents itself.
        auto updated = ksef::reassign_profile_route(c, id, company_id);
        if (!updated) return fail(fmt::format("{}: {}", text, updated.error().text()));
        return {};
    });
}

Result<bool> get_split_profiles_enabled(const CommandContext& context) {
    // The reader takes the pool rather than a connection, so with_connection is not used and its
    // errors arrive without a prefix.
    auto guard = app_state::read_db_pool(*context.state);
    return routing::read_split_profiles_enabled(*guard);
}

Result<void> set_split_profiles_enabled(const CommandContext& context, bool enabled) {
    constexpr std::string_view text = "Nie udało się zapisać ustawienia rozdzielania profili";
    return with_connection(context, text, [&](db::Connection& c) -> Result<void> {
        // The switch is stored as the text "true" or "false", not as a number.
        auto written = db::write_preference(c, db::preference_keys::split_profiles_by_name, enabled ? "true" : "false");
        if (!written) return fail(fmt::format("{}: {}", text, written.error().text()));
        return {};
    });
}

namespace {

using invoices::store::PendingAssignment;

// Picks the other side of the invoice for failure reports: the seller for a received document, the
// buyer for an issued one. An issued invoice without a buyer gives no name.
std::optional<std::string> counterparty_name(const ksef::xml_parser::ParsedFaInvoice& invoice,
                                             db::Direction direction) {
    if (direction == db::Direction::Received) return invoice.seller.name;
    if (invoice.buyer) return invoice.buyer->name;
    return std::nullopt;
}

// The NIP of a rule by the rule of every other NIP the program stores: a
// rule under a number no profile can have would never route a document.
Result<std::string> rule_nip(const std::string& nip) {
    constexpr std::string_view label = "NIP reguły routingu";
    TRY(db::check_text_fields({{label, "nip", nip, db::fa3_code_chars, db::Identifier::Yes}}));
    // This check has three outcomes: an error, an empty value, or the digits. The empty value is
    // turned into an error below, because a rule cannot exist without a NIP.
    auto digits = TRY(db::check_polish_nip(label, "nip", nip));
    if (!digits) return fail_field("nip", fmt::format("{}: NIP musi składać się z 10 cyfr.", label));
    return std::move(*digits);
}

} // namespace

// Errors before the loop end the command; a failure to read the queue is returned after the rule
// has already been written. From the loop on, a problem with one document goes into the result and
// the command itself succeeds.
Result<AssignPendingResult> assign_pending_name(const CommandContext& context, std::string nip, std::string party_name,
                                                std::int64_t company_id) {
    // The checked form replaces the caller's text, so the saved rule and the queue lookup below
    // use the same NIP.
    nip = TRY(rule_nip(nip));
    const db::KsefEnvironment environment = app_state::read_environment(*context.state);
    // Held until the command returns, because the pool reference is used for every row in the
    // loop.
    auto guard = app_state::read_db_pool(*context.state);
    const db::Pool& pool = *guard;
    std::vector<PendingAssignment> rows;
    {
        // This scope gives the connection back before the loop starts. The rows are moved out
        // first, and storing and dequeuing then work from the pool instead of competing with a
        // connection kept here.
        auto connection = pool->acquire();
        if (!connection)
            return fail(fmt::format("Nie udało się zapisać reguły routingu: {}", connection.error().text()));
        auto saved = ksef::upsert_profile_route(connection->get(), nip, party_name, company_id);
        if (!saved) return fail(fmt::format("Nie udało się zapisać reguły routingu: {}", saved.error().text()));
        auto queue = invoices::store::list_pending_assignments(connection->get(), nip, party_name);
        if (!queue) return fail(fmt::format("Błąd odczytu kolejki przypisań: {}", queue.error().text()));
        rows = std::move(*queue);
    }

    // Events go to a log sink when the application supplies none. The shared pointer must live as
    // long as the reference bound to it on the next line.
    auto fallback_sink = std::make_shared<core_events::LogSink>();
    core_events::EventSink& sink = context.app.events ? *context.app.events : *fallback_sink;
    AssignPendingResult result;
    for (const auto& row : rows) {
        const std::string file_name = row.ksef_ref + ".xml";
        // Only the exact texts "issued" and "received" are accepted. Anything else, such as
        // "Issued", leaves this empty; the row is then reported as a failure and stays in the
        // queue.
        std::optional<db::Direction> direction;
        if (row.direction == "issued") direction = db::Direction::Issued;
        if (row.direction == "received") direction = db::Direction::Received;
        if (!direction) {
            log::warn(assign_log_target, "assign_pending_name: pomijam {} — nieprawidłowy kierunek '{}'", row.ksef_ref,
                      row.direction);
            result.failures.push_back(ksef::sync_failure_unknown_direction_text(
                row.ksef_ref, row.direction, ksef::invoice_parties_from_xml(row.raw_xml).invoice_number));
            continue;
        }
        auto invoice = ksef::xml_parser::parse_fa_xml(row.raw_xml);
        if (!invoice) {
            log::warn(assign_log_target, "assign_pending_name: pomijam {} — błąd parsowania XML: {}", row.ksef_ref,
                      invoice.error().text());
            // There is no parsed invoice to take names from at this point, so the parties are
            // drawn from the raw XML by a separate function.
            result.failures.push_back(ksef::sync_failure_for_file(
                file_name, invoice.error().text(), ksef::invoice_parties_from_xml(row.raw_xml),
                *direction == db::Direction::Issued ? ksef::DocumentSide::Issued : ksef::DocumentSide::Received));
            continue;
        }
        auto stored = ksef::sync::store_synced_invoices(pool, context.state, environment, sink, row.ksef_ref,
                                                        company_id, *invoice, *direction);
        if (!stored) {
            log::warn(assign_log_target, "assign_pending_name: nie udało się zapisać {}: {}", row.ksef_ref,
                      stored.error().text());
            result.failures.push_back(ksef::sync_failure_from_store_error(
                file_name, invoice->invoice_number, counterparty_name(*invoice, *direction), stored.error()));
            continue;
        }
        // A successful call does not yet mean a stored invoice: the document may have been parked
        // again. That case counts as a failure and must skip the deletion below, or the document
        // would lose its place in the queue.
        if (std::holds_alternative<ksef::sync::StoreParked>(*stored)) {
            log::warn(assign_log_target,
                      "assign_pending_name: {} ponownie zaparkowana zamiast zapisana — pozostawiam w kolejce",
                      row.ksef_ref);
            result.failures.push_back(ksef::sync_failure_routing_text(row.ksef_ref, invoice->invoice_number,
                                                                      counterparty_name(*invoice, *direction)));
            continue;
        }
        // The lambda confines TRY: a failed connection returns from the lambda, not from the
        // command, so the remaining rows are still processed. Deletion comes after storing, so an
        // interruption between the two leaves a queue row behind rather than losing the document.
        auto removed = [&]() -> Result<void> {
            auto connection = TRY(pool->acquire());
            return invoices::store::delete_pending_assignment(*connection, row.id);
        }();
        // A failed removal is only logged. The invoice is already saved, so the row still counts
        // as stored, although it remains queued.
        if (!removed)
            log::warn(assign_log_target, "assign_pending_name: zapisano {}, ale nie usunięto z kolejki: {}",
                      row.ksef_ref, removed.error().text());
        ++result.stored;
    }
    // Each row either adds one failure or raises the stored count, so the two add up to the rows
    // read. With five rows, one with an unknown direction and one parked again, stored is 3 and
    // failed is 2.
    result.failed = static_cast<std::uint32_t>(result.failures.size());
    if (!result.failures.empty())
        log::warn(assign_log_target, "assign_pending_name (NIP {}, '{}'): zapisano {}, pominięto {}", nip, party_name,
                  result.stored, result.failed);
    return result;
}

Result<routing::DuplicateBackfillReport> preview_backfill_duplicates(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    return routing::preview_backfill_duplicates(*guard);
}

Result<routing::DuplicateBackfillResult> run_backfill_duplicates(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    // The run also receives a function from the recurring module, paired with the name
    // "recurring_invoices", for repointing the last generated invoice; the preview takes no such
    // function.
    return routing::run_backfill_duplicates(*guard, {"recurring_invoices", recurring::repoint_last_generated_invoice});
}

// Order matters most where neighbouring parameters share a type: id and companyId are both
// integers, nip and partyName both strings, so the compiler would not notice a swap.
std::vector<CommandRow> profile_routing_command_rows() {
    return {
        command("list_profile_routes", RunMode::Task, ErrorForm::Text, &list_profile_routes),
        command("list_pending_assignment_groups", RunMode::Task, ErrorForm::Text, &list_pending_assignment_groups),
        command("delete_profile_route", RunMode::Task, ErrorForm::Text, &delete_profile_route,
                param<std::int64_t>("id")),
        command("reassign_profile_route", RunMode::Task, ErrorForm::Text, &reassign_profile_route,
                param<std::int64_t>("id"), param<std::int64_t>("companyId")),
        command("get_split_profiles_enabled", RunMode::Task, ErrorForm::Text, &get_split_profiles_enabled),
        command("set_split_profiles_enabled", RunMode::Task, ErrorForm::Text, &set_split_profiles_enabled,
                param<bool>("enabled")),
        command("assign_pending_name", RunMode::Task, ErrorForm::Text, &assign_pending_name, param<std::string>("nip"),
                param<std::string>("partyName"), param<std::int64_t>("companyId")),
        command("preview_backfill_duplicates", RunMode::Task, ErrorForm::Text, &preview_backfill_duplicates),
        command("run_backfill_duplicates", RunMode::Task, ErrorForm::Text, &run_backfill_duplicates),
    };
}

} // namespace app_lib::commands::profile_routing
