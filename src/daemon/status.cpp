#include "daemon/status.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/background.hpp"
#include "companies/credential_error.hpp"
#include "companies/store_ksef.hpp"
#include "coordination/lease.hpp"
#include "coordination/store.hpp"
#include "daemon/http.hpp"
#include "db/migrations.hpp"
#include "db/pragmas.hpp"
#include "db/sqlite.hpp"
#include "invoices/list.hpp"
#include "invoices/store.hpp"
#include "ksef/orchestration/rate_limit.hpp"
#include "ksef/orchestration/session.hpp"
#include "ksef/store_sync_failures.hpp"
#include "ksef/sync/store_markers.hpp"
#include "ksef/sync_failures.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::daemon {

namespace {

constexpr std::string_view status_log_target = "app_lib::daemon::http";

std::string read_failure(std::string_view label, const Error& error) {
    return fmt::format("Nie udało się odczytać {}: {}", label, error.text());
}

template <class T> Result<T> labelled(Result<T>&& result, std::string_view label) {
    if (!result) return fail(read_failure(label, result.error()));
    return std::move(result);
}

struct CompanyRow {
    std::int64_t id = 0;
    std::string name, nip;
    std::optional<std::string> last_background_sync_at;
};

Result<std::int64_t> count_unread_received(const db::Pool& pool, std::int64_t company_id,
                                           const std::optional<std::string>& filter) {
    auto counting = TRY(pool->acquire());
    return invoices::store::count_unread_received(*counting, company_id, filter);
}

std::uint64_t unrecorded_changes(app_state::AppState& app) {
    return app.unrecorded_sync_failures.with(
        [](const app_state::UnrecordedSyncFailureList& failures) { return failures.changes; });
}

std::shared_ptr<const StatusSnapshots::Reading>
take_reading(app_state::AppState& app, std::optional<std::pair<std::uint64_t, std::int64_t>> version,
             std::uint64_t sequence) {
    auto reading = std::make_shared<StatusSnapshots::Reading>();
    reading->version = version;
    reading->sequence = sequence;
    reading->unrecorded_changes = unrecorded_changes(app);
    try {
        auto snapshot = read_status_snapshot(app);
        if (snapshot)
            reading->snapshot = std::move(*snapshot);
        else
            reading->failure = snapshot.error().text();
    } catch (const std::exception& e) {
        reading->failure = e.what();
    }
    return reading;
}

} // namespace

Result<StatusSnapshot> read_status_snapshot(app_state::AppState& app) {
    StatusSnapshot snapshot;
    snapshot.environment = app_state::read_environment(app);
    const db::Pool pool = *app_state::read_db_pool(app);

    std::vector<CompanyRow> companies;
    std::map<std::int64_t, std::vector<SubjectSync>> syncs;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> queued; // ready, sending
    std::map<std::int64_t, ksef::StoredSyncAttempts> attempts;
    // Read before the connection below is taken: the listing acquires one of
    // its own.
    std::vector<std::int64_t> served;
    for (const auto& company : TRY(app_lib::companies::list_background_companies(pool))) served.push_back(company.id);
    {
        auto connection = TRY(labelled(pool->acquire(), "listy migracji"));
        snapshot.migrations = TRY(labelled(db::applied_migration_names(*connection), "listy migracji"));
        companies = TRY(labelled(app_lib::companies::select_company_sync_stamps(
                                     *connection,
                                     [](const db::Row& row) -> Result<CompanyRow> {
                                         return CompanyRow{row.int64(0), row.text(1), row.text(2), row.opt_text(3)};
                                     }),
                                 "listy firm"));
        TRY(labelled(
            ksef::sync::select_sync_stamps(*connection,
                                           [&](const db::Row& row) -> Result<int> {
                                               syncs[row.int64(0)].push_back(SubjectSync{row.text(1), row.opt_text(2)});
                                               return 0;
                                           }),
            "stanu synchronizacji"));
        for (auto& row : TRY(labelled(ksef::select_sync_attempts(*connection), "wyników synchronizacji")))
            attempts[row.company_id] = std::move(row);
        TRY(labelled(invoices::store::visit_queued_counts(*connection,
                                                          [&](const db::Row& row) -> Result<void> {
                                                              queued[row.int64(0)] = {row.int64(1), row.int64(2)};
                                                              return {};
                                                          }),
                     "kolejki wysyłki"));
    }

    for (auto& row : companies) {
        CompanyStatus company;
        company.id = row.id;
        company.name = std::move(row.name);
        company.nip = std::move(row.nip);
        company.last_background_sync_at = std::move(row.last_background_sync_at);
        if (auto found = syncs.find(row.id); found != syncs.end()) company.last_sync_at = std::move(found->second);
        {
            auto outcomes = ksef::company_sync_outcomes(app, attempts, row.id);
            company.last_sync_failure_stands =
                ksef::sync_failure_stands(ksef::latest_success(outcomes), outcomes.failed_at);
            company.last_successful_sync_at = std::move(outcomes.succeeded_at);
            company.last_failed_sync_at = std::move(outcomes.failed_at);
            company.last_sync_failure = std::move(outcomes.failure);
            company.last_sync_failure_sqlite_code = outcomes.failure_sqlite_code;
            company.last_successful_login_at = std::move(outcomes.login_succeeded_at);
            company.last_successful_send_at = std::move(outcomes.send_succeeded_at);
        }
        // The instant is taken before the lookup, so the block never ends later than it does.
        const util::SysTime looked_at = util::now();
        std::optional<util::SysTime> blocked_until;
        if (auto block =
                ksef::orchestration::nip_rate_limit_remaining(ksef::orchestration::rate_limit_parts(app), row.id))
            blocked_until = looked_at + std::chrono::duration_cast<util::SysTime::duration>(*block);
        const auto filter = invoices::read_podmiot3_filter(pool, row.id);
        auto unread = count_unread_received(pool, row.id, filter);
        if (!unread)
            return fail(
                util::logged_error(unread.error().context("Nie udało się pobrać liczby nieprzeczytanych faktur")));
        company.unread_received = *unread;
        if (auto found = queued.find(row.id); found != queued.end())
            std::tie(company.ready_to_send, company.sending) = found->second;
        company.background = std::find(served.begin(), served.end(), row.id) != served.end();
        const auto standing = TRY(labelled(ksef::load_credential_standing(pool, row.id), "błędów danych logowania"));
        company.credential_error = standing.in_force;
        company.last_sync_failure_refused =
            company.last_sync_failure && standing.is_refusal(*company.last_sync_failure);
        snapshot.companies.push_back(std::move(company));
        snapshot.blocked_until.push_back(blocked_until);
    }

    auto leases = [&]() -> Result<std::vector<LeaseStatus>> {
        auto reading = TRY(pool->acquire());
        return coordination::select_live_leases(
            *reading, coordination::format_lease_timestamp(util::now()), [](const db::Row& row) -> Result<LeaseStatus> {
                return LeaseStatus{row.int64(0), row.text(1), row.int64(2), row.text(3), row.text(4)};
            });
    }();
    if (!leases) return fail(read_failure("lease", leases.error()));
    snapshot.leases = std::move(*leases);
    return snapshot;
}

DaemonStatus status_at(const StatusSnapshot& snapshot, util::SysTime now) {
    DaemonStatus status;
    status.environment = snapshot.environment;
    status.migrations = snapshot.migrations;
    status.companies = snapshot.companies;
    for (std::size_t i = 0; i < status.companies.size() && i < snapshot.blocked_until.size(); ++i) {
        const auto& until = snapshot.blocked_until[i];
        if (!until || *until <= now) continue;
        const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - now);
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(rest);
        status.companies[i].rate_limited_for_secs =
            rate_limit_seconds(static_cast<std::uint64_t>(whole.count()), rest - whole > std::chrono::nanoseconds(0));
    }
    // Fixed-width texts: comparing them compares the instants.
    const std::string now_text = coordination::format_lease_timestamp(now);
    for (const auto& lease : snapshot.leases)
        if (lease.expires_at > now_text) status.leases.push_back(lease);
    return status;
}

std::vector<bool> held_sessions(const StatusSnapshot& snapshot, const app_state::KsefSession& sessions) {
    std::vector<bool> held;
    held.reserve(snapshot.companies.size());
    for (const auto& company : snapshot.companies)
        held.push_back(ksef::orchestration::cached_session(sessions, company.id).has_value());
    return held;
}

// ---- the snapshots

std::shared_ptr<const std::string> StatusSnapshots::Reading::kept_body(bool shutting_down,
                                                                       const std::vector<bool>& sessions) const {
    std::lock_guard lock(body_mutex_);
    const auto& kept = bodies_[shutting_down ? 1 : 0];
    return kept.sessions == sessions ? kept.body : nullptr;
}

void StatusSnapshots::Reading::keep_body(bool shutting_down, std::vector<bool> sessions, std::string body) const {
    Kept kept{std::move(sessions), std::make_shared<const std::string>(std::move(body))};
    std::lock_guard lock(body_mutex_);
    bodies_[shutting_down ? 1 : 0] = std::move(kept);
}

// The database's change counter as seen from a connection of our own; it
// moves whenever another connection (of any process) commits.
class StatusSnapshots::ChangeWatch {
  public:
    std::optional<std::pair<std::uint64_t, std::int64_t>> version(app_state::AppState& app) {
        const auto path = (*app_state::read_db_pool(app))->options().connect.path;
        if (!connection_ || path != path_) {
            connection_.reset();
            auto opened = db::Connection::open({path, db::OpenMode::ReadOnly, false});
            if (!opened) {
                log::warn(status_log_target, "Stan demona: nie udało się otworzyć bazy do śledzenia zmian: {}",
                          opened.error().text());
                return std::nullopt;
            }
            connection_.emplace(std::move(*opened));
            path_ = path;
            ++opening_;
        }
        auto version = db::data_version(*connection_);
        if (!version) {
            connection_.reset();
            return std::nullopt;
        }
        return std::pair{opening_, *version};
    }

  private:
    std::optional<db::Connection> connection_;
    std::filesystem::path path_;
    std::uint64_t opening_ = 0;
};

StatusSnapshots::StatusSnapshots() : watch_(std::make_unique<ChangeWatch>()) {}

StatusSnapshots::~StatusSnapshots() {
    stop();
    if (thread_.joinable()) thread_.join();
}

std::optional<std::pair<std::uint64_t, std::int64_t>> StatusSnapshots::data_version(app_state::AppState& app) {
    std::lock_guard lock(watch_mutex_);
    return watch_->version(app);
}

void StatusSnapshots::start(app_state::SharedAppState app, StatusSnapshotTimings timings) {
    std::lock_guard lock(mutex_);
    if (app_ || stopped_) return;
    app_ = std::move(app);
    timings_ = timings;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void StatusSnapshots::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    thread_.request_stop();
    changed_.notify_all();
}

void StatusSnapshots::mark_changed() {
    {
        std::lock_guard lock(mutex_);
        dirty_ = true;
    }
    changed_.notify_all();
}

std::uint64_t StatusSnapshots::rebuilds() const {
    std::lock_guard lock(mutex_);
    return rebuilds_;
}

std::shared_ptr<const StatusSnapshots::Reading> StatusSnapshots::latest() {
    std::unique_lock lock(mutex_);
    if (!current_) {
        dirty_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return current_ || stopped_ || !app_; });
        if (current_) return current_;
        // No thread reads for us: read here.
        auto app = app_;
        lock.unlock();
        if (!app) {
            auto reading = std::make_shared<Reading>();
            reading->failure = "Stan demona nie jest jeszcze dostępny";
            return reading;
        }
        auto reading = take_reading(*app, std::nullopt, 0);
        publish(reading);
        return reading;
    }
    if (stopped_) return current_;
    const auto app = app_;
    const auto last = current_;
    lock.unlock();
    const auto version = data_version(*app);
    if (last->snapshot && version && last->version == version && last->unrecorded_changes == unrecorded_changes(*app))
        return last;

    // Somebody committed since, or a failure the database did not take was
    // kept (or the last reading failed, or nothing tells):
    // the answer waits for a reading that starts after this moment.
    lock.lock();
    const std::uint64_t after = starts_;
    dirty_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, timings_.stale_wait, [&] { return stopped_ || current_->sequence > after; });
    return current_;
}

void StatusSnapshots::publish(std::shared_ptr<const Reading> reading) {
    {
        std::lock_guard lock(mutex_);
        current_ = std::move(reading);
        ++rebuilds_;
    }
    changed_.notify_all();
}

void StatusSnapshots::run(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_start;

    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        changed_.wait(lock, stop, [&] { return dirty_; });
        if (stop.stop_requested()) break;
        if (last_start && Clock::now() < *last_start + timings_.min_gap) {
            changed_.wait_until(lock, stop, *last_start + timings_.min_gap, [] { return false; });
            if (stop.stop_requested()) break;
        }
        dirty_ = false;
        const std::uint64_t sequence = ++starts_;
        lock.unlock();
        last_start = Clock::now();
        // Read before the snapshot: a change committed while it is read moves it again.
        const auto version = data_version(*app_);
        publish(take_reading(*app_, version, sequence));
        lock.lock();
    }
}

// ---- the sink

void StatusRefreshingSink::emit(core_events::CoreEvent kind, nlohmann::json payload) noexcept {
    using core_events::CoreEvent;
    switch (kind) {
    case CoreEvent::KsefSendProgress:
    case CoreEvent::KsefSyncProgress:
    case CoreEvent::BackupExportProgress:
    case CoreEvent::BackupImportProgress:
    case CoreEvent::DaemonHostState: break;
    default: snapshots_->mark_changed();
    }
    inner_->emit(kind, std::move(payload));
}

} // namespace app_lib::daemon
