#include "ksef/orchestration/outage.hpp"

#include <algorithm>
#include <utility>

#include "ksef/orchestration/auth.hpp"
#include "util/log.hpp"

namespace app_lib::ksef::orchestration {

namespace {
constexpr std::string_view outage_target = "app_lib::ksef::orchestration::outage";

using Counting = bool (*)(app_state::KsefAvailability&);

thread_local bool user_waits_for_send = false;

// How a failure of a send counts: the user's send declares the outage.
Counting send_counting() {
    return user_waits_for_send ? &app_state::declare_ksef_outage : &app_state::note_ksef_failure;
}

// A failure that counts towards an outage, counted by `count`
// (note_ksef_failure, or declare_ksef_outage where it is the outage itself).
void count_failure(Counting count, app_state::KsefAvailability& availability, core_events::EventSink& sink) {
    if (count(availability)) sink.emit(core_events::CoreEvent::KsefOutageDetected, nullptr);
}

void observe_failure(Counting count, const Error& error, app_state::KsefAvailability& availability,
                     core_events::EventSink& sink) {
    if (is_transient(error)) return count_failure(count, availability, sink);
    if (!error.http_status && !error.ksef_code) return;
    if (app_state::report_ksef_outage_resolved(availability))
        sink.emit(core_events::CoreEvent::KsefOutageResolved, nullptr);
}
} // namespace

UserWaitsForSend::UserWaitsForSend() : previous_(std::exchange(user_waits_for_send, true)) {}
UserWaitsForSend::~UserWaitsForSend() { user_waits_for_send = previous_; }

bool is_outage_failure(const KsefError& error) { return is_transient(error.to_error()); }

bool observe_send_outcome(const KsefError* failure, app_state::KsefAvailability& availability,
                          core_events::EventSink& sink) {
    if (failure && is_outage_failure(*failure)) {
        count_failure(send_counting(), availability, sink);
        return false;
    }
    if (!app_state::report_ksef_outage_resolved(availability)) return false;
    sink.emit(core_events::CoreEvent::KsefOutageResolved, nullptr);
    return true;
}

void observe_ksef_failure(const Error& error, app_state::KsefAvailability& availability, core_events::EventSink& sink) {
    observe_failure(&app_state::note_ksef_failure, error, availability, sink);
}

void observe_send_failure(const Error& error, app_state::KsefAvailability& availability, core_events::EventSink& sink) {
    observe_failure(send_counting(), error, availability, sink);
}

bool update_outage_state(const SubjectOutcomes& outcomes, app_state::KsefAvailability& availability,
                         core_events::EventSink& sink) {
    const auto any = [&](auto&& test) {
        return std::ranges::any_of(outcomes, [&](const auto& e) { return test(e.second); });
    };
    if (any([](const SubjectSyncOutcome& o) { return o.transient; })) {
        count_failure(&app_state::note_ksef_failure, availability, sink);
        return false;
    }
    if (!any([](const SubjectSyncOutcome& o) { return !o.error.has_value(); })) return false;
    if (!app_state::report_ksef_outage_resolved(availability)) return false;
    sink.emit(core_events::CoreEvent::KsefOutageResolved, nullptr);
    return true;
}

bool ask_whether_ksef_answers(app_state::AppState& state, core_events::EventSink& sink) {
    const auto environment = app_state::read_environment(state);
    auto client = ksef_client_for_environment(state.ksef_session, environment);
    if (!client) {
        log::warn(outage_target, "KSeF availability check: no client for {}: {}", db::to_text(environment),
                  client.error().text());
        return false;
    }
    auto answered = ask_public_key_certificates(**client);
    if (!answered) {
        const Error failure = answered.error().to_error();
        log::info(outage_target, "KSeF availability check: no answer yet: {}", failure.text());
        observe_ksef_failure(failure, state.ksef_availability, sink);
        return !is_transient(failure) && (failure.http_status.has_value() || failure.ksef_code.has_value());
    }
    log::info(outage_target, "KSeF availability check: KSeF answers");
    if (app_state::report_ksef_outage_resolved(state.ksef_availability))
        sink.emit(core_events::CoreEvent::KsefOutageResolved, nullptr);
    return true;
}

bool ksef_outage_in_force(const app_state::KsefAvailability& availability) {
    return availability.ksef_failure_count.with([](std::uint32_t count) { return count; }) >=
           app_state::outage_failure_threshold;
}

bool ksef_failed_lately(const app_state::KsefAvailability& availability) {
    return availability.ksef_failure_count.with([](std::uint32_t count) { return count; }) > 0;
}

} // namespace app_lib::ksef::orchestration
