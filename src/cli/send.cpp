#include "cli/send.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app_state.hpp"
#include "background/ready_queue.hpp"
#include "cli/daemon.hpp"
#include "coordination/lease.hpp"
#include "core_events/core_events.hpp"
#include "daemon/manual.hpp"
#include "daemon/recovery.hpp"
#include "integrations/integrations.hpp"
#include "invoices/store.hpp"
#include "ksef/send.hpp"
#include "records/parse.hpp"
#include "util/log.hpp"

namespace tolvka_cli::cli {

namespace {

namespace db = app_lib::db;
namespace orchestration = app_lib::ksef::orchestration;

constexpr std::string_view send_log_target = "tolvka_cli::cli::send";

// The invoice must be the company's, whichever way it is sent.
Result<void> check_invoice(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id) {
    auto found = [&]() -> Result<bool> {
        auto connection = TRY(pool->acquire());
        return app_lib::invoices::store::invoice_exists(*connection, invoice_id, company_id);
    }();
    if (!found) return app_lib::fail(fmt::format("Nie udało się odczytać faktury: {}", found.error().text()));
    if (!*found)
        return app_lib::fail(app_lib::ErrorKind::NotFound,
                             fmt::format("Faktura {} nie istnieje lub nie należy do firmy {}", invoice_id, company_id));
    return {};
}

// What an earlier run left and this one settled with KSeF, as the user reads it.
std::string settled_line(const orchestration::SettledInvoice& settled) {
    const auto& result = settled.result;
    const auto status = db::enum_from_text<db::KsefStatus>(result.ksef_status);
    std::string line =
        fmt::format("Rozstrzygnięto z KSeF wcześniejszą wysyłkę faktury {}: {}", settled.invoice_number,
                    status ? app_lib::ksef::send::status_words(*status) : std::string_view("stan nieznany"));
    if (result.ksef_number) line += fmt::format(", numer KSeF {}", *result.ksef_number);
    if (app_lib::ksef::send::send_verdict(result) != app_lib::ksef::send::SendVerdict::Sent && result.error)
        line += fmt::format(" — {}", *result.error);
    return line;
}

void print_settled(const std::vector<orchestration::SettledInvoice>& settled) {
    for (const auto& invoice : settled) std::fputs((settled_line(invoice) + "\n").c_str(), stderr);
}

CommandOutcome print_queue_counts(const orchestration::QueuePassSummary& counts) {
    print_settled(counts.settled);
    if (auto written = print_data(nlohmann::json{{"awaiting_ksef_number", counts.awaiting_ksef_number},
                                                 {"failed", counts.failed},
                                                 {"left_in_queue", counts.left_in_queue},
                                                 {"sent", counts.sent},
                                                 {"upo_missing", counts.upo_missing}});
        !written)
        return CommandOutcome::failed(written.error().text());
    if (counts.upo_missing > 0)
        std::fputs(
            fmt::format("Brak UPO {} przyjętych faktur; pobierze je kolejna wysyłka\n", counts.upo_missing).c_str(),
            stderr);
    if (counts.failed == 0 && counts.awaiting_ksef_number == 0 && counts.left_in_queue == 0)
        return CommandOutcome::success();
    std::string line = fmt::format("Wysłano {}", counts.sent);
    if (counts.awaiting_ksef_number > 0) line += fmt::format(", czeka na numer KSeF {}", counts.awaiting_ksef_number);
    line += fmt::format(", nie wysłano {}", counts.failed);
    if (counts.left_in_queue > 0) line += fmt::format(", zostało w kolejce {}", counts.left_in_queue);
    line += "; przyczyny w statusach faktur\n";
    std::fputs(line.c_str(), stderr);
    return CommandOutcome::already_reported();
}

// The running service of the environment that works the company's queue in
// the background, if one does.
std::optional<app_lib::daemon::DaemonStatusRead>
service_working(const std::filesystem::path& data_dir, db::KsefEnvironment environment, std::int64_t company_id) {
    auto read = app_lib::daemon::read_daemon_status(data_dir);
    if (!read) {
        app_lib::log::warn(send_log_target, "send --local: the service's status unread: {}", read.error().text());
        return std::nullopt;
    }
    if (!*read || (*read)->status.shutting_down || (*read)->status.environment != environment) return std::nullopt;
    if (!serves_this_database((*read)->client, data_dir, environment)) return std::nullopt;
    const auto& companies = (*read)->status.companies;
    if (std::ranges::none_of(companies, [&](const auto& c) { return c.id == company_id && c.background; }))
        return std::nullopt;
    return std::move(**read);
}

// The holder, when the company's lease is that service's: its own work on
// the company, which gives way to the user's work ordered through it at its
// next request, where the console would wait for the lease to be released.
// The lease taken meanwhile is released at once.
std::optional<std::string> held_by_the_service(app_lib::app_state::AppState& state, std::int64_t company_id,
                                               const app_lib::daemon::DaemonStatusRead& service) {
    namespace coordination = app_lib::coordination;
    auto acquired = coordination::acquire_sync_lease(state, company_id);
    if (!acquired) return std::nullopt;
    if (auto* taken = std::get_if<coordination::LeaseAcquired>(&*acquired)) {
        coordination::release_sync_lease(std::move(taken->lease));
        return std::nullopt;
    }
    const auto& holder = std::get<coordination::LeaseHeld>(*acquired).holder;
    if (holder.owner != "daemon" || holder.pid != service.status.pid) return std::nullopt;
    return holder.display();
}

// The order to work the company's queue, posted to the service, which first
// settles what an earlier run left (so its answer may wait for KSeF as a
// send does); what it settled is printed as this process prints its own.
Result<void> order_queue_from_service(const app_lib::daemon::DaemonClient& client, std::int64_t company_id) {
    namespace daemon = app_lib::daemon;
    nlohmann::json body = nlohmann::json::object();
    body["company_id"] = company_id;
    auto ordered = TRY(daemon::call_daemon(daemon::daemon_post(client, "/send-now", daemon::order_body(client, body),
                                                               daemon::daemon_send_limits.window_wait())));
    // Accepted whatever the body holds; only what it says was settled is read.
    if (auto reply = app_lib::records::parse_json(ordered.body)) print_settled(daemon::read_settled(*reply));
    return {};
}

// The order, from a console that found the service at the company; false when it was not taken.
bool hand_queue_to_service(const app_lib::daemon::DaemonClient& client, std::int64_t company_id) {
    auto ordered = order_queue_from_service(client, company_id);
    if (!ordered)
        app_lib::log::warn(send_log_target, "send --local: queue of company {} not handed to the service: {}",
                           company_id, ordered.error().text());
    return ordered.has_value();
}

// What the console left waiting for KSeF to answer goes on in the running
// service: its loop meets the outage itself, holds the queue until KSeF
// answers and sends it then. A queue held until a time (a 429, a session KSeF
// refused) stays the user's to send again, as its reason says.
void hand_waiting_queue_to_service(app_lib::app_state::AppState& state, const app_lib::daemon::DaemonClient& client,
                                   std::int64_t company_id) {
    const auto hold = app_lib::app_state::queue_hold(state.ksef_availability,
                                                     app_lib::app_state::read_environment(state), company_id);
    if (!hold || hold->until != app_lib::app_state::QueueHold::Until::KsefAnswers) return;
    (void)hand_queue_to_service(client, company_id);
}

// The invoice handed to the service, which settles first what an earlier run
// left of its send: what the service said it settled is printed as this
// process prints its own.
app_lib::daemon::ManualOutcome<app_lib::ksef::SendInvoiceResult>
delegate_send_saying_settled(const app_lib::daemon::DaemonClient& client, std::int64_t invoice_id) {
    std::vector<orchestration::SettledInvoice> settled;
    auto outcome =
        app_lib::daemon::delegate_send(client, invoice_id, {}, app_lib::daemon::daemon_send_limits, &settled);
    print_settled(settled);
    return outcome;
}

// What the service made of an invoice handed to it; none when it did not take the order.
std::optional<CommandOutcome>
delegated_send_outcome(const app_lib::daemon::ManualOutcome<app_lib::ksef::SendInvoiceResult>& outcome) {
    namespace daemon = app_lib::daemon;
    if (const auto* result = std::get_if<app_lib::ksef::SendInvoiceResult>(&outcome)) return print_send_result(*result);
    if (const auto* failed = std::get_if<daemon::ManualFailed>(&outcome))
        return CommandOutcome::failed(failed->error.text());
    if (const auto* running = std::get_if<daemon::ManualStillRunning>(&outcome))
        return CommandOutcome::failed(running->message);
    return std::nullopt;
}

} // namespace

CommandOutcome print_send_result(const app_lib::ksef::SendInvoiceResult& result) {
    namespace send = app_lib::ksef::send;
    if (auto written = print_data(result); !written) return CommandOutcome::failed(written.error().text());
    const auto verdict = send::send_verdict(result);
    if (verdict == send::SendVerdict::Sent) {
        if (result.upo_warning) std::fputs(fmt::format("{}\n", *result.upo_warning).c_str(), stderr);
        return CommandOutcome::success();
    }
    if (result.ksef_status != "rejected" && !result.error) return CommandOutcome::success();
    // The line says what the send knows. An invoice back where it was waits
    // for the reason the send wrote on it, which alone knows whether anything
    // reached KSeF (KSeF may hold the upload of a session it forgot).
    const std::string cause = result.error.value_or("bez podanej przyczyny");
    std::string line;
    if (result.ksef_status == "pending")
        line = fmt::format("KSeF nie potwierdził jeszcze przyjęcia faktury (oczekuje); sprawdzi ją kolejna wysyłka: {}",
                           cause);
    else if (result.ksef_status == "ready_to_send" || result.ksef_status == "draft")
        line = cause;
    else
        line = fmt::format("KSeF nie przyjął faktury: {}", cause);
    std::fputs((line + "\n").c_str(), stderr);
    return CommandOutcome::already_reported();
}

CommandOutcome run_send_locally(const db::Pool& pool, const std::filesystem::path& data_dir,
                                db::KsefEnvironment environment, std::int64_t company_id,
                                std::optional<std::int64_t> invoice_id) {
    if (invoice_id)
        if (auto checked = check_invoice(pool, company_id, *invoice_id); !checked)
            return CommandOutcome::failed(checked.error().text());
    auto state = app_lib::app_state::new_app_state(pool, environment, data_dir, company_id);
    state->process_kind = "cli";
    // The console ends after its send; a running service that works the
    // company's queue takes up what is left waiting for KSeF to answer, so
    // the invoice's reason may promise that it goes by itself.
    const auto service = service_working(data_dir, environment, company_id);
    const auto* client = service ? &service->client : nullptr;
    state->queues_worked_by_service = client != nullptr;
    const auto holder = service ? held_by_the_service(*state, company_id, *service) : std::nullopt;
    // While the console serves the environment, what its integrations owe goes too.
    app_lib::integrations::start_outbox_worker(*state);
    app_lib::core_events::LogSink sink;
    if (invoice_id && holder) {
        std::fputs(
            fmt::format("Firmę obsługuje teraz {}; fakturę wysyła proces pracy w tle, czekam na wynik…\n", *holder)
                .c_str(),
            stderr);
        const auto outcome = delegate_send_saying_settled(*client, *invoice_id);
        if (auto taken = delegated_send_outcome(outcome)) return std::move(*taken);
        // The service did not take the order: the invoice goes here, once the lease is free.
        app_lib::log::warn(send_log_target, "send --local: {}; the invoice goes in this process",
                           std::get<app_lib::daemon::ManualRunLocally>(outcome).display());
    }
    if (!invoice_id && holder) {
        if (hand_queue_to_service(*client, company_id)) {
            std::fputs(fmt::format("Firmę obsługuje teraz {}; kolejkę wysyła proces pracy w tle.\n", *holder).c_str(),
                       stderr);
            return print_accepted_record(company_id);
        }
    }
    if (invoice_id) {
        app_lib::ksef::send::LeaseWait wait;
        wait.on_held = [](const std::string& holder) {
            std::fputs(fmt::format("Firmę obsługuje teraz {}; czekam na zwolnienie (najwyżej {} s)…\n", holder,
                                   app_lib::ksef::send::send_lease_limit.count())
                           .c_str(),
                       stderr);
        };
        // An invoice an earlier run left `sending` or `pending` (this console killed in the middle,
        // say) is settled as the recovery settles it: a user who works with the console alone has no other.
        std::optional<orchestration::SettledInvoice> settled;
        auto sent = app_lib::ksef::send::send_invoice_with_lease(
            *state, sink, {}, company_id, *invoice_id, wait,
            app_lib::daemon::settling_recovery(*state, sink, company_id, *invoice_id, settled));
        if (!sent) return CommandOutcome::failed(sent.error().text());
        if (settled) print_settled({*settled});
        if (client && sent->ksef_status == "ready_to_send") hand_waiting_queue_to_service(*state, *client, company_id);
        return print_send_result(*sent);
    }
    // What an earlier run left `sending` is settled first, under the queue's lease.
    const orchestration::SettleInterruptedSends settle_first = [&](app_lib::coordination::SyncLease& lease,
                                                                   app_lib::util::EpochToken mark) {
        return app_lib::daemon::recover_interrupted_sends(*state, sink, company_id, lease, mark);
    };
    auto run = orchestration::run_queue_pass(*state, sink, company_id, {}, {}, settle_first);
    if (const auto* skipped = std::get_if<orchestration::QueuePassSkipped>(&run))
        return CommandOutcome::failed(fmt::format("Kolejka nie ruszyła: {}{} Spróbuj ponownie później.",
                                                  skipped->reason, skipped->reason.ends_with('.') ? "" : "."));
    const auto& counts = std::get<Result<orchestration::QueuePassSummary>>(run);
    if (!counts) return CommandOutcome::failed(counts.error().text());
    if (client && counts->failed > 0) hand_waiting_queue_to_service(*state, *client, company_id);
    return print_queue_counts(*counts);
}

CommandOutcome run_send_through_service(const db::Pool& pool, const std::filesystem::path& data_dir,
                                        db::KsefEnvironment environment, std::int64_t company_id,
                                        std::optional<std::int64_t> invoice_id) {
    namespace daemon = app_lib::daemon;
    if (invoice_id)
        if (auto checked = check_invoice(pool, company_id, *invoice_id); !checked)
            return CommandOutcome::failed(checked.error().text());
    auto service = connect_service_for_environment(data_dir, environment);
    if (auto* problem = std::get_if<DaemonProblem>(&service)) return daemon_not_running_hint(*problem, environment);
    const auto& client = std::get<daemon::DaemonClient>(service);

    if (!invoice_id) {
        if (auto ordered = order_queue_from_service(client, company_id); !ordered)
            return daemon_not_running_hint(daemon_error_text(ordered.error()), environment);
        return print_accepted_record(company_id);
    }
    const auto outcome = delegate_send_saying_settled(client, *invoice_id);
    if (auto taken = delegated_send_outcome(outcome)) return std::move(*taken);
    // The service did not take the order: the console words why, and never sends here instead.
    return daemon_not_running_hint(daemon_error_text(std::get<daemon::ManualRunLocally>(outcome).error), environment);
}

} // namespace tolvka_cli::cli
