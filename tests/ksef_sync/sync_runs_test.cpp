// Forward and backward synchronisation of one subject type against the KSeF
// peer, and one synchronisation of a company over its subject types.
#include <atomic>
#include <map>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coordination/lease.hpp"
#include "ksef/orchestration/outage.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/subject_sync.hpp"
#include "ksef/sync/backward.hpp"
#include "ksef/sync/forward.hpp"
#include "ksef/sync_failures.hpp"
#include "peer_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace ksef_sync_test;
using namespace app_lib::ksef::sync;
using app_lib::core_events::CoreEvent;
using app_lib::core_events::SubjectType;
using app_lib::ksef::SubjectSyncOutcome;

class SyncRuns : public PeerSyncTest {
  protected:
    SyncRuns() { start_at_ = "2026-12-15T12:00:00Z"; }

    // Back to the start: the log-in's waits moved the clock.
    void restart_clock(const char* at_text = nullptr) { clock_->set(at(at_text ? at_text : start_at_)); }
    SyncRunContext context() { return SyncRunContext{state_, pool_, client_, token_, sink_ptr_, {}}; }
    std::optional<std::string> marker(const char* column, SubjectType subject = SubjectType::Subject2) {
        auto connection = MUST(pool_->acquire());
        auto row = MUST(connection->query_optional(
            fmt::format("SELECT {} FROM ksef_sync_state WHERE company_id = 1 AND subject_type = ?", column),
            [](const app_lib::db::Row& r) { return r.get_first<std::optional<std::string>>(); },
            app_lib::records::enum_text(subject)));
        return row ? *row : std::nullopt;
    }
    void set_last_sync_at(const char* value) {
        sql(fmt::format("INSERT INTO ksef_sync_state (company_id, subject_type, last_sync_at) "
                        "VALUES (1, 'Subject2', '{}')",
                        value));
    }
    // The dateRange of every export ordered since the last call.
    std::vector<std::string> export_ranges() {
        std::vector<std::string> out;
        for (const auto& entry : peer_->journal())
            if (entry.method == "POST" && entry.path == "/api/v2/invoices/exports") {
                const auto range = nlohmann::json::parse(entry.body)["filters"]["dateRange"];
                out.push_back(range["from"].get<std::string>() + " " + range["to"].get<std::string>());
            }
        peer_->clear_journal();
        return out;
    }
};

TEST_F(SyncRuns, ForwardCatchesUpAfterALongPauseWindowByWindow) {
    peer_->seed_generated(seller_nip, buyer_nip, 6, at("2026-07-20T08:00:00Z"), std::chrono::hours(24 * 25));
    set_last_sync_at("2026-07-15T00:00:00Z");
    peer_->clear_journal();

    restart_clock();
    const auto outcome = forward_sync(context(), 1, SubjectType::Subject2);
    EXPECT_FALSE(outcome.error) << outcome.error->text();
    EXPECT_EQ(outcome.new_invoices, 6u);
    // KSeF refuses ranges longer than three months: the pause is covered oldest first.
    EXPECT_EQ(export_ranges(), (std::vector<std::string>{"2026-07-14T23:55:00Z 2026-10-14T23:55:00Z",
                                                         "2026-10-14T23:55:00Z 2026-12-15T11:55:00Z"}));
    EXPECT_EQ(marker("last_sync_at"), "2026-12-15T11:55:00Z");
    EXPECT_EQ(marker("oldest_synced_date"), "2026-07-14T23:55:00Z");

    restart_clock("2026-12-15T12:10:00Z");
    const auto again = forward_sync(context(), 1, SubjectType::Subject2);
    EXPECT_EQ(again.new_invoices, 0u);
    EXPECT_EQ(export_ranges(), (std::vector<std::string>{"2026-12-15T11:50:00Z 2026-12-15T12:05:00Z"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 6);
}

TEST_F(SyncRuns, ForwardStopsAtTheFirstWindowThatLostAnInvoice) {
    peer_->seed_generated(seller_nip, buyer_nip, 6, at("2026-07-20T08:00:00Z"), std::chrono::hours(24 * 25));
    set_last_sync_at("2026-07-15T00:00:00Z");
    peer_->set_package_faults({.member_not_xml = true});
    peer_->clear_journal();
    test_support::LogCapture log;

    const auto outcome = forward_sync(context(), 1, SubjectType::Subject2);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.failed_invoices, 1u);
    EXPECT_EQ(export_ranges().size(), 1u);
    EXPECT_EQ(marker("last_sync_at"), "2026-07-15T00:00:00Z");
    EXPECT_EQ(marker("oldest_synced_date"), "2026-07-14T23:55:00Z");
    EXPECT_TRUE(log.any_message_contains("1 faktur nie zapisało się do bazy — last_sync_at pozostaje na poprzedniej "
                                         "wartości (2026-07-15T00:00:00Z)"));
    EXPECT_FALSE(log.any_message_contains("BUG:"));
}

TEST_F(SyncRuns, ForwardTakesTheLastThreeMonthsWithoutAUsableMarker) {
    struct Case {
        std::optional<const char*> marker;
        const char* log_line;
    };
    const Case cases[] = {
        {std::nullopt, "KSeF sync Subject2: first sync, last 3 months"},
        {"wczoraj", "nieprawidłowy format last_sync_at 'wczoraj'"},
        // A clock set back: a marker after the window's end.
        {"2026-12-15T11:58:00Z", "nieprawidłowy format last_sync_at '2026-12-15T11:58:00Z': data późniejsza niż "
                                 "koniec okna (2026-12-15T11:55:00Z)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_line);
        sql("DELETE FROM ksef_sync_state");
        if (c.marker) set_last_sync_at(*c.marker);
        peer_->clear_journal();
        test_support::LogCapture log;
        restart_clock();
        const auto outcome = forward_sync(context(), 1, SubjectType::Subject2);
        EXPECT_FALSE(outcome.error);
        EXPECT_EQ(export_ranges(), (std::vector<std::string>{"2026-09-15T12:00:00Z 2026-12-15T11:55:00Z"}));
        EXPECT_TRUE(log.any_message_contains(c.log_line));
        EXPECT_EQ(marker("last_sync_at"), "2026-12-15T11:55:00Z");
    }
}

// A first synchronisation is one range from three calendar months back to
// five minutes ago, one export per subject type, which KSeF's limit of three
// calendar months on a range takes. Where three months back is a day its
// month lacks (on 31 December, 30 September), the range starts at the
// earliest moment whose three months still reach its end, and what lies
// before is the backward synchronisation's, from the oldest mark.
TEST_F(SyncRuns, AFirstSynchronisationIsOneExportPerSubjectEvenAtAMonthsEnd) {
    struct Case {
        const char* now;
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"2026-12-30T12:00:00Z", "2026-09-30T12:00:00Z", "2026-12-30T11:55:00Z"},
        {"2026-12-31T12:00:00Z", "2026-10-01T00:00:00Z", "2026-12-31T11:55:00Z"},
        {"2026-12-31T00:03:00Z", "2026-09-30T23:58:00Z", "2026-12-30T23:58:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        sql("DELETE FROM ksef_sync_state");
        // KSeF's clock too, whose storage mark would otherwise end the range short.
        peer_->set_clock(at(c.now));
        token_ = ksef_client_test::log_in(*client_, buyer_nip, "token");
        peer_->clear_journal();
        for (const auto subject : {SubjectType::Subject1, SubjectType::Subject2}) {
            restart_clock(c.now);
            const auto outcome = forward_sync(context(), 1, subject);
            EXPECT_FALSE(outcome.error) << outcome.error->text();
            EXPECT_EQ(marker("oldest_synced_date", subject), c.from);
            EXPECT_EQ(marker("last_sync_at", subject), c.to);
        }
        const std::string range = fmt::format("{} {}", c.from, c.to);
        EXPECT_EQ(export_ranges(), (std::vector<std::string>{range, range}));
    }
}

// An export a run left when it gave way, ordered with an end earlier than
// the window that takes it up (the run ended its range at its own "five
// minutes ago", and three months from the start ended after that), covers
// only to that end: the catch-up that takes it up stops there, and the next
// run goes on from it, so nothing between that end and the window's end is
// passed over.
TEST_F(SyncRuns, AnExportLeftWithAnEarlierEndIsFollowedFromItsEnd) {
    // One invoice within the left export's range, one just after its end.
    peer_->seed_generated(seller_nip, buyer_nip, 2, at("2026-11-01T08:00:00Z"),
                          std::chrono::minutes((44 * 24 + 3) * 60 + 58));
    set_last_sync_at("2026-09-15T12:10:00Z");
    const auto run_at = [&](const char* now) {
        peer_->set_clock(at(now));
        token_ = ksef_client_test::log_in(*client_, buyer_nip, "token");
        restart_clock(now);
        return forward_sync(context(), 1, SubjectType::Subject2);
    };
    peer_->clear_journal();
    peer_->add_fault(ksef_peer::Fault::hold("GET /invoices/exports/"));
    {
        std::stop_source user_work;
        const std::atomic<app_lib::net::StopCause> cause{app_lib::net::StopCause::GivingWay};
        std::jthread user([&] {
            if (peer_->wait_for_requests("GET /invoices/exports/", 1, ksef_peer::Peer::Stage::Arrived,
                                         std::chrono::seconds(20)))
                user_work.request_stop();
            peer_->release_held();
        });
        const app_lib::net::StopScope giving_way(user_work.get_token(), &cause);
        (void)run_at("2026-12-15T12:00:00Z");
    }
    peer_->clear_faults();
    EXPECT_EQ(export_ranges(), (std::vector<std::string>{"2026-09-15T12:05:00Z 2026-12-15T11:55:00Z"}));
    EXPECT_EQ(marker("last_sync_at"), "2026-09-15T12:10:00Z");

    // Twenty minutes on: three months from the start end at 12:05, before
    // the range's end, so the catch-up's first window takes up the export.
    auto outcome = run_at("2026-12-15T12:20:00Z");
    EXPECT_FALSE(outcome.error) << outcome.error->text();
    EXPECT_EQ(export_ranges(), std::vector<std::string>{});
    EXPECT_EQ(marker("last_sync_at"), "2026-12-15T11:55:00Z");
    outcome = run_at("2026-12-15T12:20:00Z");
    EXPECT_FALSE(outcome.error) << outcome.error->text();
    EXPECT_EQ(export_ranges(), (std::vector<std::string>{"2026-12-15T11:50:00Z 2026-12-15T12:15:00Z"}));
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT ksef_number) FROM invoices WHERE company_id = 1"), 2);
}

// A package in several parts, each fetched from the storage listener's own
// signed address without the access token: every invoice of the window is stored.
TEST_F(SyncRuns, AMultiPartPackageFromTheStorageAddressSynchronisesCompletely) {
    peer_->seed_generated(seller_nip, buyer_nip, 40, at("2026-11-01T08:00:00Z"), std::chrono::hours(6));
    auto settings = peer_->settings();
    settings.part_size = 4096;
    peer_->set_settings(settings);
    set_last_sync_at("2026-10-31T00:00:00Z");
    peer_->clear_journal();

    restart_clock();
    const auto outcome = forward_sync(context(), 1, SubjectType::Subject2);
    EXPECT_FALSE(outcome.error) << outcome.error->text();
    EXPECT_EQ(outcome.new_invoices, 40u);
    EXPECT_EQ(outcome.failed_invoices, 0u);
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT ksef_number) FROM invoices WHERE company_id = 1"), 40);
    EXPECT_EQ(marker("last_sync_at"), "2026-12-15T11:55:00Z");
    int parts = 0;
    for (const auto& entry : peer_->journal()) {
        if (!entry.path.starts_with("/storage/")) continue;
        ++parts;
        EXPECT_FALSE(entry.authorization) << entry.path;
        EXPECT_EQ(entry.status, 200) << entry.path;
    }
    EXPECT_GE(parts, 3);
}

// KSeF's complete data lags an hour behind now: an invoice stored in the lag
// is not in the first run's package, and the run an hour later still fetches
// it; nothing is lost and nothing is stored twice.
TEST_F(SyncRuns, ALaggingHighWaterMarkLosesNothingOverTwoRuns) {
    auto settings = peer_->settings();
    settings.hwm_lag = std::chrono::hours(1);
    peer_->set_settings(settings);
    Doc settled, lagging;
    settled.number = "FV/HWM/1";
    lagging.number = "FV/HWM/2";
    seed(settled, "2026-12-15T10:30:00Z");
    seed(lagging, "2026-12-15T11:30:00Z");
    set_last_sync_at("2026-12-15T09:00:00Z");
    peer_->clear_journal();

    restart_clock();
    const auto first = forward_sync(context(), 1, SubjectType::Subject2);
    EXPECT_FALSE(first.error) << first.error->text();
    EXPECT_EQ(first.new_invoices, 1u);
    EXPECT_EQ(marker("last_sync_at"), "2026-12-15T11:00:00Z");

    peer_->set_clock(at("2026-12-15T13:00:00Z"));
    token_ = ksef_client_test::log_in(*client_, buyer_nip, "token"); // the first one's has expired
    restart_clock("2026-12-15T13:00:00Z");
    const auto second = forward_sync(context(), 1, SubjectType::Subject2);
    EXPECT_FALSE(second.error) << second.error->text();
    EXPECT_EQ(second.new_invoices, 1u);
    EXPECT_EQ(export_ranges(), (std::vector<std::string>{"2026-12-15T08:55:00Z 2026-12-15T11:55:00Z",
                                                         "2026-12-15T10:55:00Z 2026-12-15T12:55:00Z"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices WHERE invoice_number IN ('FV/HWM/1', 'FV/HWM/2')"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), 2);
}

TEST_F(SyncRuns, ForwardFailureCarriesTheRateLimitWait) {
    peer_->add_fault(ksef_peer::Fault::rate_limited("POST /invoices/exports", "120"));
    const auto outcome = forward_sync(context(), 1, SubjectType::Subject1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.rate_limit_wait, 120u);
    EXPECT_FALSE(outcome.transient);
    EXPECT_EQ(marker("last_sync_at", SubjectType::Subject1), std::nullopt);
}

// What a failed run tells its caller comes from KSeF's answer itself: the
// wait of a 429, a passing 5xx, a 401 that sends the pass to log in again.
TEST_F(SyncRuns, ForwardFailureIsReadFromTheAnswer) {
    struct Case {
        const char* what;
        ksef_peer::Fault fault;
        std::optional<std::uint64_t> wait;
        bool transient;
        bool unauthorised;
    };
    const std::vector<Case> cases = {
        {"429", ksef_peer::Fault::rate_limited("POST /invoices/exports", "75"), 75, false, false},
        {"503", ksef_peer::Fault::server_error("POST /invoices/exports", 503, ksef_peer::ErrorBody::Html), std::nullopt,
         true, false},
        {"401", ksef_peer::Fault::server_error("POST /invoices/exports", 401, ksef_peer::ErrorBody::Empty),
         std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        peer_->add_fault(c.fault);
        const auto outcome = forward_sync(context(), 1, SubjectType::Subject1);
        ASSERT_TRUE(outcome.error) << c.what;
        EXPECT_EQ(outcome.rate_limit_wait, c.wait) << c.what;
        EXPECT_EQ(outcome.transient, c.transient) << c.what << ": " << outcome.error->text();
        EXPECT_EQ(app_lib::ksef::orchestration::met_unauthorised(outcome), c.unauthorised)
            << c.what << ": " << outcome.error->text();
    }
}

// KSeF answers the export's status with its code for a result it no longer
// knows: the run's reason is that code's meaning, not an unexpected error.
TEST_F(SyncRuns, AnExportKsefNoLongerKnowsIsToldByItsCode) {
    peer_->add_fault(ksef_peer::Fault::export_gone(100));
    const auto outcome = forward_sync(context(), 1, SubjectType::Subject1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(app_lib::ksef::classify_sync_error(*outcome.error), app_lib::ksef::SyncFailureClass::ExportGone)
        << outcome.error->text();
    EXPECT_EQ(app_lib::ksef::subject_failure_reason({{SubjectType::Subject1, outcome}}),
              "nie pobrano faktur wystawionych — KSeF nie zna już wyniku zleconego eksportu faktur (kod 21175): wynik "
              "zapytania o podanym identyfikatorze nie istnieje.");
}

// KSeF changed its keys after the program fetched them, in a run that
// catches up window by window: the first export ordered under the old key is
// refused, in its status or at the order itself, KSeF's certificates are
// fetched again once, and that export goes once more under the key they name
// now, which the client's cache keeps from then on: each window is ordered
// once but the first.
TEST_F(SyncRuns, AfterKsefChangesItsKeysTheExportIsOrderedAgainUnderTheNewKey) {
    struct Case {
        const char* name;
        std::optional<ksef_peer::Fault> order_fault;
    };
    const std::vector<Case> cases{
        {"refused in the export's status", std::nullopt},
        {"refused at the order",
         ksef_peer::Fault::server_error("POST /invoices/exports", 400, ksef_peer::ErrorBody::Json)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        Doc doc;
        doc.number = fmt::format("FV/KLUCZ/{}", n);
        peer_->seed_invoice({fa_xml(doc), at("2026-12-15T10:00:00Z"), ""});
        sql("DELETE FROM ksef_sync_state");
        set_last_sync_at("2026-03-01T00:00:00Z"); // four windows of three months at most
        auto stale = context();                   // its client caches the key from before KSeF changed it
        peer_->restart(ksef_peer::Peer::RestartKeys::Rotated);
        auto fresh = MUST(app_lib::ksef::to_result(app_lib::ksef::new_ksef_client(
            app_lib::db::KsefEnvironment::Test, peer_->api_url(), {5000ms, 256u << 20, [](auto) {}})));
        stale.access_token = ksef_client_test::log_in(*fresh, buyer_nip, "token");
        if (c.order_fault) peer_->add_fault(*c.order_fault);
        peer_->clear_journal();
        restart_clock();

        const auto outcome = forward_sync(stale, 1, SubjectType::Subject2);
        ASSERT_FALSE(outcome.error) << outcome.error->text();
        EXPECT_EQ(outcome.new_invoices, 1u);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM invoices"), n);
        int orders = 0, certificate_fetches = 0;
        std::map<std::string, int> orders_of_range; // of the orders that reached KSeF's handler
        for (const auto& entry : peer_->journal()) {
            certificate_fetches += entry.path == "/api/v2/security/public-key-certificates";
            if (entry.method != "POST" || entry.path != "/api/v2/invoices/exports") continue;
            ++orders;
            if (entry.body.empty()) continue;
            const auto range = nlohmann::json::parse(entry.body)["filters"]["dateRange"];
            ++orders_of_range[range["from"].get<std::string>() + " " + range["to"].get<std::string>()];
        }
        EXPECT_EQ(certificate_fetches, 1);
        EXPECT_EQ(orders, 5);
        EXPECT_EQ(orders_of_range.size(), 4u);
        for (const auto& [range, times] : orders_of_range) EXPECT_LE(times, 2) << range;
        EXPECT_EQ(MUST(app_lib::ksef::to_result(app_lib::ksef::symmetric_key_encryption_key(*client_))),
                  MUST(app_lib::ksef::to_result(app_lib::ksef::symmetric_key_encryption_key(*fresh))));
    }
}

TEST_F(SyncRuns, BackwardWalksDownToTheFloorAndMovesTheMarkerWithIt) {
    peer_->seed_generated(seller_nip, buyer_nip, 10, at("2026-02-03T08:00:00Z"), std::chrono::hours(24 * 21));
    sql("INSERT INTO ksef_sync_state (company_id, subject_type, oldest_synced_date) "
        "VALUES (1, 'Subject2', '2026-09-15T12:00:00Z')");
    peer_->clear_journal();

    const auto outcome = backward_sync(context(), 1, SubjectType::Subject2);
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.floor_reached);
    EXPECT_EQ(outcome.new_invoices, 10u);
    EXPECT_EQ(export_ranges(), (std::vector<std::string>{"2026-06-15T12:00:00Z 2026-09-15T12:00:00Z",
                                                         "2026-03-15T12:00:00Z 2026-06-15T12:00:00Z",
                                                         "2026-02-01T00:00:00Z 2026-05-01T00:00:00Z"}));
    EXPECT_EQ(marker("oldest_synced_date"), "2026-02-01T00:00:00Z");
    EXPECT_EQ(sink_ptr_->payloads_of(CoreEvent::KsefSyncProgress).front()["kind"], "window_start");

    // At the floor nothing more is fetched.
    const auto again = backward_sync(context(), 1, SubjectType::Subject2);
    EXPECT_TRUE(again.floor_reached);
    EXPECT_TRUE(export_ranges().empty());
}

TEST_F(SyncRuns, BackwardRefusesToStartWithoutAForwardRun) {
    const auto outcome = backward_sync(context(), 1, SubjectType::Subject2);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->text(), "Brak daty najstarszej synchronizacji. Wykonaj najpierw zwykłą synchronizację.");
}

// ---- one company's synchronisation, with its subject runs and renewals scripted

using app_lib::ksef::orchestration::CompanySyncOutcome;
using app_lib::ksef::orchestration::SyncCompanyHooks;
using app_lib::ksef::orchestration::SyncDirection;
namespace orchestration = app_lib::ksef::orchestration;

SubjectSyncOutcome failed_with(const app_lib::ksef::KsefError& failure) {
    SubjectSyncOutcome outcome;
    outcome.error = failure.to_error();
    outcome.rate_limit_wait = orchestration::rate_limit_wait(*outcome.error);
    outcome.http_status = outcome.error->http_status;
    return outcome;
}

const app_lib::ksef::KsefError unauthorised = app_lib::ksef::KsefError::Http{401, "Unauthorized"};

class CompanySync : public SyncDbTest {
  protected:
    struct Step {
        SubjectSyncOutcome outcome;
        std::chrono::seconds takes{0};
    };

    CompanySyncOutcome run(std::vector<SubjectType> subjects) {
        auto acquired = MUST(app_lib::coordination::acquire_sync_lease(*state_, 1));
        auto& lease = std::get<app_lib::coordination::LeaseAcquired>(acquired).lease;
        SyncCompanyHooks hooks;
        hooks.run_subject = [&](SubjectType subject, SyncDirection, const std::string& token) {
            calls_.push_back(std::string(app_lib::records::enum_text(subject)) + "/" + token);
            if (on_run_) on_run_(subject);
            if (script_.empty()) return SubjectSyncOutcome{};
            auto step = std::move(script_.front());
            script_.erase(script_.begin());
            steady_ += step.takes;
            return step.outcome;
        };
        hooks.renew = [&]() -> orchestration::RenewalOutcome {
            ++renewals_;
            return orchestration::Renewed{"t" + std::to_string(renewals_ + 1)};
        };
        hooks.steady_now = [&] { return steady_; };
        orchestration::SyncContext context{1, app_lib::db::KsefEnvironment::Test, "t1", nullptr};
        auto outcome = orchestration::sync_company(subjects, state_, "KSeF sync", context, lease, sink_, 1,
                                                   SyncDirection::Forward, state_->environment_epoch.current(), hooks);
        app_lib::coordination::release_sync_lease(std::move(lease));
        return outcome;
    }

    std::shared_ptr<app_lib::core_events::RecordingSink> sink_ =
        std::make_shared<app_lib::core_events::RecordingSink>();
    std::vector<Step> script_;
    std::vector<std::string> calls_;
    std::function<void(SubjectType)> on_run_;
    int renewals_ = 0;
    std::chrono::steady_clock::time_point steady_{};
};

const std::vector<SubjectType> both{SubjectType::Subject1, SubjectType::Subject2};

TEST_F(CompanySync, RetriesOnlyTheSubjectTypesRefusedWith401) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<std::string> calls;
        int renewals;
        bool completed;
        std::optional<std::string> first_error; // of Subject1 in the completed list
    };
    const std::vector<Case> cases{
        {"401 then success",
         {{failed_with(unauthorised)}, {}, {}},
         {"Subject1/t1", "Subject2/t1", "Subject1/t2"},
         1,
         true,
         std::nullopt},
        {"both 401, the first retry slow",
         {{failed_with(unauthorised)}, {failed_with(unauthorised)}, {{}, 61s}, {}},
         {"Subject1/t1", "Subject2/t1", "Subject1/t2", "Subject2/t3"},
         2,
         true,
         std::nullopt},
        {"401 again after a slow retry: not judged",
         {{failed_with(unauthorised)}, {}, {failed_with(unauthorised), 61s}},
         {"Subject1/t1", "Subject2/t1", "Subject1/t2"},
         1,
         true,
         unauthorised.display()},
        {"401 again at once: revoked",
         {{failed_with(unauthorised)}, {}, {failed_with(unauthorised), 5s}},
         {"Subject1/t1", "Subject2/t1", "Subject1/t2"},
         1,
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = c.script;
        calls_.clear();
        renewals_ = 0;
        sink_->clear();
        const auto outcome = run(both);
        EXPECT_EQ(calls_, c.calls);
        EXPECT_EQ(renewals_, c.renewals);
        if (c.completed) {
            const auto* done = std::get_if<orchestration::Completed>(&outcome);
            ASSERT_TRUE(done);
            const auto& error = done->outcomes.at(0).second.error;
            EXPECT_EQ(error ? std::optional<std::string>(error->text()) : std::nullopt, c.first_error);
        } else {
            EXPECT_EQ(std::get<orchestration::Failed>(outcome).error.text(),
                      "Autoryzacja KSeF nie powiodła się po ponownym uwierzytelnieniu. Token może być unieważniony — "
                      "wygeneruj nowy token i zapisz go na stronie KSeF.");
            EXPECT_EQ(sink_->payloads_of(CoreEvent::KsefAuthExpired).size(), 1u);
        }
    }
}

TEST_F(CompanySync, StopsBeforeTheNextSubjectType) {
    // A 429 on the first subject type: the block is stored, the second never runs.
    script_ = {{failed_with(app_lib::ksef::KsefError::RateLimited{90})}};
    auto limited = run(both);
    ASSERT_TRUE(std::holds_alternative<orchestration::RateLimited>(limited));
    EXPECT_EQ(std::get<orchestration::RateLimited>(limited).message,
              "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min.");
    EXPECT_EQ(calls_, std::vector<std::string>{"Subject1/t1"});
    sql("DELETE FROM ksef_rate_limits");
    state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) { blocks.clear(); });

    // Another process takes the company over during the first subject type.
    calls_.clear();
    on_run_ = [this](SubjectType) { sql("UPDATE sync_lease SET token = 'someone-else'"); };
    const auto lost = run(both);
    ASSERT_EQ(lost.index(), 2u);
    EXPECT_EQ(std::get<app_lib::coordination::LeaseLost>(lost), app_lib::coordination::LeaseLost::TakenOrReleased);
    EXPECT_EQ(calls_, std::vector<std::string>{"Subject1/t1"});
    sql("DELETE FROM sync_lease");

    // The environment is switched during the last subject type.
    calls_.clear();
    on_run_ = [this](SubjectType subject) {
        if (subject == SubjectType::Subject2) state_->environment_epoch.bump();
    };
    test_support::LogCapture log;
    EXPECT_TRUE(std::holds_alternative<orchestration::EnvironmentSwitched>(run(both)));
    EXPECT_TRUE(log.any_message_contains("KSeF sync: environment switched after the otrzymane phase — aborting"));
}

// A run that a 429 stops after a subject type found KSeF unreachable still
// counts that failure: the third such run declares the outage.
TEST_F(CompanySync, ARunStoppedByA429AfterANetworkErrorReachesTheOutageCounter) {
    for (int i = 1; i <= 3; ++i) {
        SubjectSyncOutcome network =
            failed_with(app_lib::ksef::KsefError::Network{app_lib::net::TransportFault::Connect, "refused"});
        network.transient = true;
        script_ = {{network}, {failed_with(app_lib::ksef::KsefError::RateLimited{60})}};
        EXPECT_TRUE(
            std::holds_alternative<orchestration::RateLimited>(run({SubjectType::Subject1, SubjectType::Subject2})));
        state_->ksef_availability.rate_limit_blocks.with([](auto& blocks) { blocks.clear(); });
        sql("DELETE FROM ksef_rate_limits");
        EXPECT_EQ(app_lib::ksef::orchestration::ksef_outage_in_force(state_->ksef_availability), i == 3);
    }
    EXPECT_EQ(sink_->payloads_of(app_lib::core_events::CoreEvent::KsefOutageDetected).size(), 1u);
}

} // namespace
