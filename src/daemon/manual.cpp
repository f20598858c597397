/*
 * Hands a company's synchronisation or the send of one invoice to the background service through a
 * DaemonClient and turns what comes back into a ManualOutcome. A synchronisation uses two
 * channels: the event stream is opened, the order is posted, and events are then read until one
 * ends the wait, while a second thread closes the stream at the time limit. A send uses one
 * request, and the body of its reply carries the result. Errors from a step the service did not
 * take pass through manual_daemon_error_text, which chooses between work in the caller's process
 * and a plain failure.
 */
#include "daemon/manual.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ksef/orchestration/rate_limit.hpp"
#include "records/parse.hpp"
#include "records/record.hpp"
#include "util/log.hpp"

namespace app_lib::daemon {

namespace {

using SyncOutcome = ManualOutcome<ksef::SyncResult>;
using SendOutcome = ManualOutcome<ksef::SendInvoiceResult>;

// Widens the two-way answer of manual_daemon_error_text into the four-way ManualOutcome of the
// operation at hand. That function knows no result type, so the synchronisation and the send can
// share it.
template <class T> ManualOutcome<T> refused(const Error& error, std::string_view phrase) {
    return std::visit([](auto&& outcome) -> ManualOutcome<T> { return std::move(outcome); },
                      manual_daemon_error_text(error, phrase));
}

// Used when the connection broke after the order and when the reply body is no JSON: in both cases
// the invoice may already be sent, so the text points at the document's status.
std::string lost_send_answer_text(std::string_view detail) {
    return fmt::format("Brak odpowiedzi procesu pracy w tle w trakcie wysyłki; wysyłka mogła dobiec końca, sprawdź "
                       "status dokumentu ({}).",
                       detail);
}

// Closes the stream when the limit passes, which ends a blocked read.
class StreamDeadline {
  public:
    StreamDeadline(DaemonEventStream& stream, std::chrono::steady_clock::duration limit)
        : thread_([this, &stream, limit](std::stop_token stop) {
              std::unique_lock lock(mutex_);
              // The predicate is constantly false, so wait_for returns false both at the limit and
              // on a stop request; stop_requested tells the two apart, and a stopped wait leaves
              // the stream alone.
              if (!changed_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
                  // Set before the close, so a reader woken by the close already finds passed()
                  // true and does not take the closed stream for a lost service.
                  passed_ = true;
                  // Released first, so that passed() is not held up while the stream closes.
                  lock.unlock();
                  stream.close();
              }
          }) {}
    // The stop request ends the wait at once instead of after the full limit. The join keeps the
    // thread from touching the stream later, so the stream must outlive this object.
    ~StreamDeadline() {
        thread_.request_stop();
        thread_.join();
    }
    StreamDeadline(const StreamDeadline&) = delete;
    StreamDeadline& operator=(const StreamDeadline&) = delete;
    bool passed() {
        std::lock_guard lock(mutex_);
        return passed_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool passed_ = false;
    // Declared last: members are initialised in this order, and the thread uses the mutex, the
    // condition and the flag as soon as it starts.
    std::jthread thread_;
};

// The stream broke while the service had the order. Only a service that
// still answers can finish the synchronisation: then its result will show;
// one that is gone (killed, ended) or stops gives none, and the user is
// told to order it again. The cause is told in the client's own words.
ManualOutcome<ksef::SyncResult> lost_stream_outcome(const DaemonClient& client, const Error& lost) {
    DaemonRequest status = daemon_get(client, "/status");
    status.timeout = daemon_status_timeout;
    status.request.fresh_connection = true;
    // Any successful answer counts as a living service; its content is not looked at.
    if (call_daemon(status))
        return ManualStillRunning{fmt::format("{}; {} w trakcie synchronizacji, wynik pokaże się, gdy ją dokończy.",
                                              sync_in_background_text, lost.text())};
    return ManualFailed{fmt::format("Synchronizacja w tle przerwana: {} i już nie działa, więc wyniku nie będzie. "
                                    "Uruchom synchronizację ponownie.",
                                    lost.text())};
}

} // namespace

std::string ManualRunLocally::display() const {
    return fmt::format("demon {}: {}", phrase, daemon_error_display(error));
}

std::variant<ManualRunLocally, ManualFailed> manual_daemon_error_text(const Error& error, std::string_view phrase) {
    if (is_daemon_token_refused(error))
        log::error(manual_log_target, "Demon odrzucił token z daemon.json przy ręcznej operacji ({})", phrase);
    if (is_daemon_token_refused(error) || is_daemon_not_running(error) || is_daemon_shutting_down(error) ||
        is_daemon_conflict(error))
        return ManualRunLocally{error, std::string(phrase)};
    // Tested before the error kinds, so a rate limit gets the message built from its retry delay
    // and not the general wording of its kind.
    if (is_rate_limited(error))
        return ManualFailed{ksef::orchestration::rate_limit_message(daemon_retry_after_secs(error))};
    if (error.kind == ErrorKind::Http) return ManualFailed{error.text()};
    if (error.kind == ErrorKind::Network)
        return ManualFailed{fmt::format("Proces pracy w tle {}: {}", phrase, error.text())};
    return ManualFailed{daemon_error_display(error)};
}

// Judges an event in three steps: its name, then its company, then its payload. Failing either of
// the first two gives none and the wait goes on; once both match, the wait ends, even when the
// payload cannot be read.
std::optional<SyncOutcome> sync_outcome_from_event(const SseEvent& event, std::int64_t company_id) {
    const bool done = event.event == "ksef:background-sync-done";
    if (!done && event.event != "ksef:background-sync-error" && event.event != "ksef:credential-error")
        return std::nullopt;
    // A JSON integer that fits a signed 64-bit number and names this company.
    const auto id = event.data.is_object() ? event.data.find("company_id") : event.data.end();
    if (!event.data.is_object() || id == event.data.end() || !id->is_number_integer()) return std::nullopt;
    // Must precede the signed read below: 9223372036854775808 would turn into a negative number
    // there and could be compared as if it were a real id.
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    if (id->get<std::int64_t>() != company_id) return std::nullopt;

    auto unreadable = [&](const std::string& error) -> SyncOutcome {
        log::error(manual_log_target, "Zdarzenie {} demona przy ręcznym syncu: payload nie do odczytania ({})",
                   event.event, error);
        return ManualFailed{
            fmt::format("Niepoprawna odpowiedź procesu pracy w tle ({}); sprawdź listę faktur.", event.event)};
    };
    if (done) {
        auto payload = ksef::read_background_sync_done(event.data);
        if (!payload) return unreadable(payload.error().text());
        // An abort reason outranks the result, which is looked at only without one. A run that
        // never authenticated is a failure too, not an empty success.
        if (payload->aborted) return ManualFailed{*payload->aborted};
        if (!payload->result.authenticated)
            return ManualFailed{"Synchronizacja w tle przerwana, zanim dotarła do KSeF"};
        return std::move(payload->result);
    }
    const auto message = event.data.find("message");
    if (message == event.data.end() || !message->is_string()) return unreadable("missing field `message`");
    return ManualFailed{message->get<std::string>()};
}

SyncOutcome delegate_sync(const DaemonClient& client, std::int64_t company_id, std::chrono::seconds wait) {
    auto stream = open_daemon_event_stream(client);
    if (!stream) return refused<ksef::SyncResult>(stream.error(), phrase_event_stream);
    nlohmann::json body = nlohmann::json::object();
    body["company_id"] = company_id;
    auto ordered = call_daemon(daemon_post(client, "/sync-now", order_body(client, body), manual_sync_order_timeout));
    if (!ordered) {
        (*stream)->close();
        return refused<ksef::SyncResult>(ordered.error(), phrase_sync_order);
    }
    // Started only after the order was accepted, so the time spent on opening the stream and
    // ordering does not shorten the wait.
    StreamDeadline deadline(**stream, wait);
    while (true) {
        auto event = next_daemon_event(**stream);
        // Checked before the event itself, because a close by the deadline thread reaches this
        // loop as a failed or ended read. The minutes are whole ones: 900 s gives 15.
        if (deadline.passed())
            return ManualStillRunning{fmt::format("{}; proces pracy w tle nie zakończył synchronizacji w ciągu {} min, "
                                                  "wynik pokaże się, gdy ją dokończy.",
                                                  sync_in_background_text, wait.count() / 60)};
        if (!event) {
            (*stream)->close();
            return lost_stream_outcome(client, event.error());
        }
        // A read that succeeded without an event is the orderly end of the stream, unlike the
        // broken one above, so the service is not probed.
        if (!*event)
            return ManualFailed{"Połączenie ze strumieniem zdarzeń procesu pracy w tle zostało zamknięte przed końcem "
                                "synchronizacji; sprawdź wynik w Ustawienia → KSeF → Praca w tle albo uruchom "
                                "synchronizację ponownie."};
        if (auto outcome = sync_outcome_from_event(**event, company_id)) {
            (*stream)->close();
            return std::move(*outcome);
        }
    }
}

// The list is a side report, so trouble with it yields an empty list and leaves the outcome of the
// send as it is.
std::vector<ksef::orchestration::SettledInvoice> read_settled(const nlohmann::json& reply) {
    const auto found = reply.is_object() ? reply.find("settled") : reply.end();
    if (!reply.is_object() || found == reply.end()) return {};
    auto settled = records::from_value<std::vector<ksef::orchestration::SettledInvoice>>(*found);
    if (settled) return std::move(*settled);
    log::warn(manual_log_target, "/send-now: \"settled\" of the answer unread: {}", settled.error().text());
    return {};
}

SendOutcome delegate_send(const DaemonClient& client, std::int64_t invoice_id, std::stop_token stop,
                          const SendLimits& limits, std::vector<ksef::orchestration::SettledInvoice>* settled) {
    nlohmann::json body = nlohmann::json::object();
    body["invoice_id"] = invoice_id;
    auto request = daemon_post(client, "/send-now", order_body(client, body), limits.window_wait());
    request.stop = std::move(stop);
    // On a connection of its own: a connection left by the probe that broke
    // when the service died would be dialled anew by the transport, and a
    // service that died mid-send would read as one that never ran.
    request.request.fresh_connection = true;
    auto sent = send_daemon_request(request);
    if (!sent) {
        // Once the order went out the service may have sent the invoice: a lost answer is never a refusal.
        if (sent.error().kind == ErrorKind::Network) return ManualFailed{lost_send_answer_text(sent.error().text())};
        // Only errors of another kind than Network get here, so RunLocally cannot follow from a
        // lost answer.
        return refused<ksef::SendInvoiceResult>(sent.error(), phrase_send_order);
    }
    // Has to look at the reply before read_daemon_response, which takes it over by move.
    if (auto relayed = read_relayed_error(*sent)) return ManualFailed{std::move(*relayed)};
    auto answer = read_daemon_response(*std::move(sent));
    if (!answer) return refused<ksef::SendInvoiceResult>(answer.error(), phrase_send_order);
    if (answer->status == 202)
        return ManualFailed{"Proces pracy w tle przyjął zlecenie bez wyniku wysyłki; sprawdź status dokumentu."};
    auto value = records::parse_json(answer->body);
    if (!value)
        return ManualFailed{
            lost_send_answer_text(fmt::format("niepoprawna odpowiedź /send-now: {}", value.error().text()))};
    auto result = records::from_value<ksef::SendInvoiceResult>(*value);
    if (!result)
        return ManualFailed{
            fmt::format("Niepoprawna odpowiedź procesu pracy w tle na wysyłkę: {}", result.error().text())};
    // Written only on success; on the failure paths the caller's vector keeps its earlier content.
    if (settled) *settled = read_settled(*value);
    return std::move(*result);
}

} // namespace app_lib::daemon
