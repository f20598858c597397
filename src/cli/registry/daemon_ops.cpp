/*
 * Hands invoice sends and company syncs to a running daemon and turns the answers into JSON
 * replies or worded errors. A tool body first finds the daemon that serves the session's
 * environment, then posts its request, waits for a limited time, and maps the variant it gets back
 * to a reply. Problems met on the way become text in one function, which also decides whether the
 * error code applies. A single-invoice send travels as an outcome value that other sending tools
 * can reuse, while the queue and sync paths return an error directly. The only state kept between
 * calls is the set of send threads, which can outlive the call that started them.
 */
#include "cli/registry/daemon_ops.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/registry/confirm.hpp"
#include "daemon/client.hpp"
#include "daemon/manual.hpp"
#include "invoices/finalize.hpp"
#include "invoices/store.hpp"
#include "util/background.hpp"
#include "util/time.hpp"

namespace tolvka_cli::cli::registry::daemon_ops {

using records::field;
using records::omissible;

// The pointer parameter has no name and is never read. It exists so that overload resolution picks
// the description by type, and a null pointer of the right type is enough.
const records::RecordDesc& describe(const SyncNowParams*) {
    using R = SyncNowParams;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The language makes this initialisation safe when several threads arrive at once.
    static const records::RecordDesc desc(
        "SyncNowParams", {
                             field<&R::company_id>("company_id", omissible)
                                 .doc("Company ID to synchronize (ID firmy); defaults to the active session company"),
                         });
    return desc;
}

// Chosen by parameter type alone, as for the sync parameters above.
const records::RecordDesc& describe(const SendNowParams*) {
    using R = SendNowParams;
    // Leaving the field out is meaningful here: send_now then takes its queue branch and does not
    // fall back to some default invoice.
    static const records::RecordDesc desc(
        "SendNowParams",
        {
            field<&R::invoice_id>("invoice_id", omissible)
                .doc("Invoice ID to send (ID faktury do wyslania); must be finalized (`ready_to_send`). Without it, "
                     "the daemon runs the active company's whole \"ready to send\" queue and the call returns at "
                     "once"),
        });
    return desc;
}

// The statuses and codes quoted here are produced by send_now and send_outcome_json, and the 120 s
// is send_wait_limit from the header. They are plain text, not derived from the code, so a change
// on either side must be carried over by hand.
const std::string_view send_now_long =
    "\n⚠️ When the current environment is `production`, you MUST confirm with the user before "
    "calling this tool — the invoice goes to KSeF and cannot be withdrawn. With `invoice_id` the "
    "invoice must be finalized (`ready_to_send`, see `finalize_invoice`); drafts are refused. The "
    "call waits up to 120 s and returns `ksef_status` (`accepted`, `rejected`, `pending`) with the "
    "reference number; `status` is `done`, or `rejected` when KSeF rejected the invoice (the reason "
    "is in `error`); a longer send keeps running and the reply has `status: \"in_progress\"`. Without "
    "`invoice_id` the daemon runs the active company's \"ready to send\" queue and the call returns "
    "`status: \"accepted\"` at once. Error codes (JSON `{code, message}`): `DAEMON_NOT_RUNNING` — the "
    "daemon for this session's environment is not running; `PRODUCTION_WRITES_DISABLED` — in "
    "`production`, AI writes are not enabled in Tolvka (Ustawienia → CLI → Integracja AI).";
// "partial" and "done" are chosen at the end of sync_now, and the 120 s repeats sync_wait_limit.
// Changing that constant does not change this sentence.
const std::string_view sync_now_long =
    "\nAsks the daemon to sync one company (default: the active session company) and waits up to 120 "
    "s for the result (counts of new and updated invoices, warnings). `status` is `done`, or "
    "`partial` when some documents or ranges failed (listed in `result.failures`). A longer sync "
    "keeps running in the daemon and the reply has `status: \"in_progress\"`. Error code (JSON "
    "`{code, message}`): `DAEMON_NOT_RUNNING` — the daemon for this session's environment is not "
    "running; nothing is downloaded until the user opens Tolvka or runs `tolvka-cli daemon start`. A "
    "company outside background work (no KSeF credentials, background sync turned off) is refused "
    "with a plain message.";
// Only the reply for a missing daemon is built by hand in get_daemon_status. The other keys named
// here come from the record that summarize_daemon returns, so renaming a field there makes this
// text stale.
const std::string_view get_daemon_status_long =
    "\nRead-only. Returns `running`, `shutting_down` (the daemon is finishing its current pass and "
    "refuses `sync_now`/`send_now` with `DAEMON_NOT_RUNNING`), `version`, `pid`, `environment`, "
    "`started_at`, `standalone` (true when it was started without the app, from the CLI or a login "
    "item; a daemon the app started stays false even after its window closes) and per company "
    "`background`, `last_sync` (the last synchronisation that succeeded, by any program), "
    "`last_background_sync_at` (the service's last attempt) and `rate_limited_until` (set while KSeF "
    "throttles the company's NIP). When the daemon is not running the reply is `{\"running\": "
    "false}`, not an error.";

namespace {

namespace daemon = app_lib::daemon;
using app_lib::fail;
using app_lib::db::KsefEnvironment;

// Keeps a key in the reply even when there is no value, so a reader finds null instead of a
// missing key. An empty string is still a value and stays an empty string.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    // Both arms are spelled as ordered_json because the conditional operator needs a common type
    // for the text and the null.
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The send requests still running after their caller stopped waiting; joined
// at exit, each bounded by its HTTP time-out.
app_lib::util::BackgroundThreads& send_requests() {
    // A function-local static is created by the first send, so a run that sends nothing never sets
    // it up. Later calls share the same object.
    static app_lib::util::BackgroundThreads requests;
    return requests;
}

// Same decision as daemon_failure, but expressed as an outcome. NotRunning arrives with the flag
// true and becomes Kind::DaemonNotRunning, whereas Refused arrives with false and becomes
// Kind::Error with its text unchanged.
SendFailed send_failed(const DaemonProblem& problem, KsefEnvironment session) {
    auto [coded, text] = daemon_not_running_text(problem, session);
    return SendFailed{coded ? SendFailed::Kind::DaemonNotRunning : SendFailed::Kind::Error, std::move(text)};
}

} // namespace

// Tests the alternatives in turn, so the last branch can only hold SendFailed. The ordered JSON
// type keeps insertion order, which puts "status" first in the reply.
nlohmann::ordered_json send_outcome_json(const SendOutcome& outcome) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (const auto* done = std::get_if<app_lib::ksef::SendInvoiceResult>(&outcome)) {
        // "done" means that the request ran to its end, not that KSeF accepted the invoice. A
        // ksef_status of "pending" also gives "done", so a reader must look at the next key for
        // the real state.
        out["status"] = done->ksef_status == "rejected" ? "rejected" : "done";
        out["ksef_status"] = done->ksef_status;
        out["ksef_reference_number"] = text_or_null(done->ksef_reference_number);
        out["ksef_number"] = text_or_null(done->ksef_number);
        out["error"] = text_or_null(done->error);
        out["upo_warning"] = text_or_null(done->upo_warning);
    } else if (const auto* running = std::get_if<SendInProgress>(&outcome)) {
        out["status"] = "in_progress";
        out["message"] = running->message;
    } else {
        const auto& failed = std::get<SendFailed>(outcome);
        out["status"] = "failed";
        // The code is written only when no usable daemon runs. Its absence tells the caller that
        // the message is all there is to go on.
        if (failed.kind == SendFailed::Kind::DaemonNotRunning)
            out["code"] = app_lib::error_code_text(app_lib::ErrorKind::DaemonNotRunning);
        out["message"] = failed.message;
    }
    return out;
}

// The flag in the result drives both send_failed and daemon_failure, so adding a problem kind here
// settles it for outcomes and errors alike.
std::pair<bool, std::string> daemon_not_running_text(const DaemonProblem& problem, KsefEnvironment session) {
    switch (problem.kind) {
    case DaemonProblem::Kind::NotRunning:
        return {true, "Demon Tolvki nie działa, więc nic nie zostanie pobrane ani wysłane do KSeF. Otwórz aplikację "
                      "Tolvka albo uruchom w terminalu: tolvka-cli daemon start."};
    case DaemonProblem::Kind::OtherEnvironment:
        // Argument 0 is the daemon's environment and argument 1 the session's. The latter is used
        // twice, so the suggested start command names the environment the session needs, not the
        // one already running.
        return {true, fmt::format("Demon Tolvki działa w środowisku {0}, a sesja MCP używa {1}. Przełącz sesję "
                                  "(switch_environment) albo uruchom demona w tym środowisku: tolvka-cli daemon stop, "
                                  "potem tolvka-cli --env {1} daemon start.",
                                  app_lib::db::to_text(problem.environment), app_lib::db::to_text(session))};
    case DaemonProblem::Kind::OtherDatabase:
        // No tool of the session does the work itself; the window of this folder does.
        return {false, problem.text + "; wykona je aplikacja Tolvka otwarta na tym folderze danych."};
    case DaemonProblem::Kind::Refused:
    case DaemonProblem::Kind::Message: break;
    }
    // Refused and Message leave the switch and arrive here, where their text goes out unchanged
    // and without the code.
    return {false, problem.text};
}

// The form for callers that return a Result. Only a coded problem gets an explicit error kind; the
// rest carry text alone.
app_lib::Error daemon_failure(const DaemonProblem& problem, KsefEnvironment session) {
    auto [coded, text] = daemon_not_running_text(problem, session);
    if (coded) return app_lib::Error(app_lib::ErrorKind::DaemonNotRunning, std::move(text));
    return app_lib::Error(std::move(text));
}

// Used where a failed connection should end the tool at once through TRY. send_invoice_now
// connects by itself because it must report the same problem as an outcome.
Result<daemon::DaemonClient> connect_session_daemon(const std::filesystem::path& data_dir, KsefEnvironment session) {
    auto connected = connect_service_for_environment(data_dir, session);
    if (auto* problem = std::get_if<DaemonProblem>(&connected))
        return std::unexpected(daemon_failure(*problem, session));
    return std::get<daemon::DaemonClient>(std::move(connected));
}

// Ends in one of three ways: the daemon's result, a note that the wait ran out, or a problem to be
// worded by the caller. The limit covers this request only, not the connection made before it.
std::variant<app_lib::ksef::SendInvoiceResult, SendInProgress, DaemonProblem>
request_send_now(const daemon::DaemonClient& client, std::int64_t invoice_id, std::chrono::seconds limit) {
    // The request runs on an owned thread; when the limit passes first, the
    // call stops waiting and the request ends on its own within its HTTP
    // time-out, or when the owner stops it at exit; its answer is dropped.
    // The service goes on with the send.
    auto answer = std::make_shared<std::optional<daemon::ManualOutcome<app_lib::ksef::SendInvoiceResult>>>();
    // The captures are copies because the thread may still run after this function has returned,
    // when references to its locals would dangle. The shared pointer keeps the answer's storage
    // alive for a late write that nobody reads.
    const bool answered = send_requests().run_within(limit, [client, invoice_id, answer](std::stop_token stop) {
        *answer = daemon::delegate_send(client, invoice_id, std::move(stop));
    });
    // The order of the two tests matters. After a time-out the thread may still be writing the
    // answer, so it must not be looked at. A request that finished without storing an answer is
    // also reported as in progress.
    if (!answered || !*answer)
        return SendInProgress{
            fmt::format("Wysyłka trwa w demonie dłużej niż {} s; sprawdź status faktury przez get_invoice za chwilę.",
                        limit.count())};
    // The explicit return type is needed because std::visit wants one type from all alternatives,
    // while the branches return different ones.
    return std::visit(
        [](auto&& outcome) -> std::variant<app_lib::ksef::SendInvoiceResult, SendInProgress, DaemonProblem> {
            using T = std::decay_t<decltype(outcome)>;
            // A finished send passes through as it is. An answer telling the caller to run the
            // work locally becomes a problem here, since this function sends nothing itself; the
            // remaining kinds keep their own message.
            if constexpr (std::is_same_v<T, app_lib::ksef::SendInvoiceResult>)
                return std::move(outcome);
            else if constexpr (std::is_same_v<T, daemon::ManualRunLocally>)
                return daemon_error_text(outcome.error);
            else if constexpr (std::is_same_v<T, daemon::ManualFailed>)
                return DaemonProblem{DaemonProblem::Kind::Message, std::move(outcome.error.text()), {}};
            else
                return DaemonProblem{DaemonProblem::Kind::Message, std::move(outcome.message), {}};
        },
        std::move(**answer));
}

// Both places where a problem can appear, connecting and sending, go through send_failed, so the
// same problem reads the same way whichever step met it.
SendOutcome send_invoice_now(const std::filesystem::path& data_dir, std::int64_t invoice_id, KsefEnvironment session,
                             std::chrono::seconds limit) {
    auto connected = connect_service_for_environment(data_dir, session);
    if (const auto* problem = std::get_if<DaemonProblem>(&connected)) return send_failed(*problem, session);
    auto sent = request_send_now(std::get<daemon::DaemonClient>(connected), invoice_id, limit);
    if (const auto* problem = std::get_if<DaemonProblem>(&sent)) return send_failed(*problem, session);
    // Tested before the final std::get, which would throw if the wait had run out.
    if (auto* running = std::get_if<SendInProgress>(&sent)) return std::move(*running);
    return std::get<app_lib::ksef::SendInvoiceResult>(std::move(sent));
}

// The steps run from cheap refusals to the long wait: production permission, then the invoice's
// status, then the daemon. Without an invoice the status step is skipped and the daemon is asked
// for the whole queue.
ToolResult send_now(ToolContext& context, const SendNowParams& params) {
    // Placed ahead of the branch so that it covers both the queue and the single invoice.
    if (context.environment == KsefEnvironment::Production) TRY(require_production_writes(context.pool));
    if (!params.invoice_id) {
        const auto client = TRY(connect_session_daemon(context.data_dir, context.environment));
        nlohmann::json body = nlohmann::json::object();
        body["company_id"] = context.company_id;
        // The service settles what an earlier run left before it answers, as long as a send.
        auto accepted = daemon::call_daemon(
            daemon::daemon_post(client, "/send-now", body, daemon::daemon_send_limits.window_wait()));
        if (!accepted) return std::unexpected(daemon_failure(daemon_error_text(accepted.error()), context.environment));
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        // The reply says only that the daemon took the order. Results of single invoices are not
        // part of it.
        out["status"] = "accepted";
        out["company_id"] = context.company_id;
        return out;
    }
    const std::int64_t invoice_id = *params.invoice_id;
    std::optional<std::string> status;
    {
        // Called on the spot so that TRY leaves only the lambda. A failure to get a connection and
        // a failed query then both end in the same worded error, and the connection goes out of
        // scope before the long wait for the daemon.
        auto read = [&]() -> Result<std::optional<std::string>> {
            auto connection = TRY(context.pool->acquire());
            return app_lib::invoices::store::invoice_ksef_status(*connection, invoice_id, context.company_id);
        }();
        if (!read) return fail(fmt::format("Nie udało się odczytać faktury: {}", read.error().text()));
        // The look-up takes the invoice and the company together, so a missing invoice and one of
        // another company get the same answer.
        if (!*read) return fail(app_lib::ErrorKind::NotFound, "Faktura nie istnieje lub nie należy do aktywnej firmy");
        status = std::move(**read);
    }
    if (*status != "ready_to_send") {
        // This branch always ends in a failure. The check for a send already under way comes
        // first, so its own error replaces the advice to finalize a draft, which would mislead in
        // that case.
        auto connection = TRY(context.pool->acquire());
        TRY(app_lib::invoices::refuse_while_being_sent(*connection, invoice_id, context.company_id));
        return fail(fmt::format("send_now wysyła tylko faktury zatwierdzone (ready_to_send), a ta ma status {}; szkic "
                                "najpierw zatwierdź przez finalize_invoice.",
                                *status));
    }
    const SendOutcome outcome = send_invoice_now(context.data_dir, invoice_id, context.environment);
    // Only SendFailed turns into a tool error. An invoice that KSeF rejected is still a normal
    // reply, with "status" set to "rejected" and the reason in "error".
    if (const auto* failed = std::get_if<SendFailed>(&outcome))
        return fail(failed->kind == SendFailed::Kind::DaemonNotRunning
                        ? app_lib::Error(app_lib::ErrorKind::DaemonNotRunning, failed->message)
                        : app_lib::Error(failed->message));
    nlohmann::ordered_json out = send_outcome_json(outcome);
    // Added here because the outcome does not hold the invoice's ID and its JSON form is shared
    // with other tools.
    out["invoice_id"] = invoice_id;
    return out;
}

// A company given in the parameters replaces the active one, but the daemon must still serve the
// session's environment.
ToolResult sync_now(ToolContext& context, const SyncNowParams& params) {
    const std::int64_t company_id = params.company_id.value_or(context.company_id);
    const auto client = TRY(connect_session_daemon(context.data_dir, context.environment));
    auto outcome = request_sync_and_wait(client, company_id, sync_wait_limit);
    if (auto* problem = std::get_if<DaemonProblem>(&outcome))
        return std::unexpected(daemon_failure(*problem, context.environment));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Running out of time is a normal reply and not an error, because the sync goes on in the
    // daemon.
    if (auto* running = std::get_if<SyncStillRunning>(&outcome)) {
        out["status"] = "in_progress";
        out["company_id"] = company_id;
        out["message"] = running->message;
        return out;
    }
    const auto& result = std::get<app_lib::ksef::SyncResult>(outcome);
    // Either sign of trouble is enough. With failed_invoices at 0 and one entry in failures the
    // status is "partial"; with 0 and an empty list it is "done".
    out["status"] = result.failed_invoices != 0 || !result.failures.empty() ? "partial" : "done";
    out["company_id"] = company_id;
    out["result"] = records::to_value(result);
    return out;
}

// Sorts the read into three cases: a broken answer is an error, a daemon that is not running is a
// normal reply, and a live one is summarised. The session's environment is not compared, so a
// daemon serving another one is described too.
ToolResult get_daemon_status(ToolContext& context, const NoParams&) {
    auto read = daemon::read_daemon_status(context.data_dir);
    // A descriptor that is no small regular file says so itself.
    if (!read && read.error().kind == app_lib::ErrorKind::Damaged) return std::unexpected(read.error());
    if (!read && !daemon::is_daemon_not_running(read.error())) {
        // A refused token gets its own wording, which names the file the token came from; other
        // errors use the daemon's display text.
        const bool token = daemon::is_daemon_token_refused(read.error());
        return fail(
            fmt::format("Demon nie odpowiada poprawnie: {}", token ? std::string("demon odrzucił token z daemon.json")
                                                                   : daemon::daemon_error_display(read.error())));
    }
    // Two cases meet here: an error that means "not running" and a successful read that found
    // nothing. The test of read must come first, since the value may be taken only after success.
    if (!read || !*read) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["running"] = false;
        return out;
    }
    return records::to_value(TRY(summarize_daemon((*read)->status, app_lib::util::now())));
}

} // namespace tolvka_cli::cli::registry::daemon_ops
