// The supervision of the background service against the real `tolvka-cli
// serve` (and a stand-in program for a service that cannot start).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>

#include <unistd.h>

#include "app_state.hpp"
#include "commands/daemon.hpp"
#include "commands/ksef.hpp"
#include "commands/registry.hpp"
#include "daemon/daemon_host.hpp"
#include "daemon/host.hpp"
#include "daemon/lifecycle.hpp"
#include "daemon/manual.hpp"
#include "daemon/spawn.hpp"
#include "db/app_preferences.hpp"
#include "fake_daemon.hpp"
#include "ksef/orchestration/outage.hpp"
#include "net/http.hpp"
#include "settings/preferences.hpp"
#include "support/child_process.hpp"
#include "support/holding_ksef_peer.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib;
using namespace std::chrono_literals;
using db::KsefEnvironment;
using Json = nlohmann::json;

// Found from the running test binary, not the working directory, and two levels up: a test at
// build/tests/x gives build/tolvka-cli.
fs::path cli_program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tolvka-cli"; }

// Looks first and checks the clock afterwards, so a condition that already holds succeeds even
// with a zero limit. The predicate runs on the calling thread, and the time it takes itself comes
// on top of the 50 ms between looks.
template <class Predicate> bool eventually(Predicate predicate, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Short pauses keep the supervision's reactions quick, while the wait for readiness stays long
// because several tests start the real program. Fields not set here keep their defaults.
daemon::HostTiming quick_timing() {
    daemon::HostTiming timing;
    timing.pause = 100ms;
    timing.ready_wait = 20s; // the real service under load
    timing.stream_after_stop = 2s;
    return timing;
}

// Gives a test migrated databases for the test and demo environments, an app state on the test one
// and a host context whose in-app work merely counts. Tests that need production create that
// database themselves.
class HostTest : public test_support::SandboxTest {
  protected:
    void SetUp() override {
        auto pool = test_support::open_migrated_pool(app_data_dir(), KsefEnvironment::Test);
        ASSERT_TRUE(pool) << pool.error().text();
        state = app_state::new_app_state(*pool, KsefEnvironment::Test, app_data_dir(), std::nullopt);
        // The service of an environment switch opens its own database.
        ASSERT_TRUE(test_support::open_migrated_pool(app_data_dir(), KsefEnvironment::Demo));
    }
    // Runs after a failed assertion as well, so a real service that a test left behind does not go
    // on working in the folder of a finished test.
    void TearDown() override { stop_any_service(); }

    void stop_any_service() {
        // Two layers are checked, the read itself and the optional inside it; with either of them
        // empty there is nothing to stop.
        if (auto read = daemon::read_daemon_status(app_data_dir()); read && *read)
            daemon::stop_daemon((*read)->client, (*read)->status.pid, app_data_dir(), 10s);
    }
    // Writes through the pool of the shared app state, so code that is given the same state finds
    // the value.
    void store(const char* key, const char* value) {
        ASSERT_TRUE(db::set_preference(app_state::read_db_pool(*state).get(), key, value));
    }
    // Without a program path the supervision has nothing to start and ends up unavailable, which
    // several tests use to see what follows the end of a service without a new one appearing.
    daemon::HostContext context(std::optional<fs::path> cli) {
        daemon::HostContext context;
        context.data_dir = app_data_dir();
        context.app_version = app_lib::version;
        context.cli_path = std::move(cli);
        context.events = events;
        context.own_pid = static_cast<std::uint32_t>(::getpid());
        context.timing = quick_timing();
        // Work in the app is a pair of calls: the outer one starts it and returns the function
        // that stops it within a limit. Its true says that the work ended in time, and the two
        // counters show how often each half ran.
        context.start_in_app_work = [this]() -> daemon::InAppWork {
            ++in_app_started;
            return [this](std::chrono::milliseconds) {
                ++in_app_stopped;
                return true;
            };
        };
        return context;
    }
    daemon::HostState state_of(const daemon::HostStateWatch& watch) { return watch.snapshot(); }
    // A service of the test environment started from the console, apart from any window.
    std::uint32_t console_service() {
        // The pid comes from the printed record, because the console process itself has already
        // exited. A run that could not be captured fails the expectation and gives 0.
        auto started = daemon::run_captured(cli_program(), {"--env", "test", "daemon", "start"}, 60s);
        EXPECT_TRUE(started && started->exit_code == 0) << (started ? started->out + started->err : "");
        return started ? Json::parse(started->out)["data"]["pid"].get<std::uint32_t>() : 0;
    }

    app_state::SharedAppState state;
    std::shared_ptr<core_events::RecordingSink> events = std::make_shared<core_events::RecordingSink>();
    // Atomic, because the supervision's thread counts while the test's thread reads.
    std::atomic<int> in_app_started{0};
    std::atomic<int> in_app_stopped{0};
};

// The result points into the given state, or is null for any other alternative. With a fresh
// snapshot it is good only within the same expression; whoever keeps the pointer has to keep the
// snapshot in a local first.
const daemon::HostRunning* running(const daemon::HostState& state) { return std::get_if<daemon::HostRunning>(&state); }

// The host loop on a thread of its own; its inbox is closed and the loop
// joined however the test ends.
struct HostLoop {
    // The thread works on references to all three arguments, so they must be declared before the
    // loop object and outlive it.
    HostLoop(const daemon::HostContext& context, daemon::HostInbox& inbox, daemon::HostStateWatch& watch)
        : inbox(inbox), thread([&context, &inbox, &watch] { daemon::run_daemon_host(context, inbox, watch); }) {}
    // The thread member joins right after this body. With the inbox still open the loop would not
    // end and the join would wait for it.
    ~HostLoop() { inbox.close_commands(); }
    daemon::HostInbox& inbox;
    std::jthread thread;
};

// One supervision is followed through start, environment switch and requested stop. The services
// are the real program, and their pids tell the first from the second.
TEST_F(HostTest, StartsTheServiceRestartsItOnAnEnvironmentSwitchAndStopsOnRequest) {
    auto host_context = context(cli_program());
    daemon::HostInbox inbox(KsefEnvironment::Test);
    daemon::HostStateWatch watch;
    std::jthread host([&] { daemon::run_daemon_host(host_context, inbox, watch); });

    ASSERT_TRUE(eventually([&] { return running(state_of(watch)) != nullptr; }))
        << daemon::host_state_text(state_of(watch));
    // A copy, as the snapshot is a temporary. Its pid is what the replacement is later compared
    // with.
    const auto first = *running(state_of(watch));
    EXPECT_TRUE(first.hosted);
    EXPECT_EQ(first.version, app_lib::version);
    auto read = daemon::read_daemon_status(app_data_dir());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->status.environment, KsefEnvironment::Test);
    // The service names this process as its parent, in keeping with the `hosted` flag above.
    EXPECT_EQ((*read)->status.parent_pid, static_cast<std::uint32_t>(::getpid()));
    // While a service runs, the work is its own, and the loops inside the app stay unstarted.
    EXPECT_EQ(in_app_started, 0);

    test_support::LogCapture logs;
    // The switch is not a command: publishing another environment is enough for the supervision to
    // replace the service.
    inbox.publish_environment(KsefEnvironment::Demo);
    // A running state alone proves nothing here, since the old service is reported until the
    // switch is noticed. Only a different pid shows the replacement.
    ASSERT_TRUE(eventually([&] {
        const auto current = state_of(watch);
        const auto* now = running(current);
        return now && now->pid != first.pid;
    })) << daemon::host_state_text(state_of(watch));
    EXPECT_TRUE(
        logs.contains(log::Level::Info, "app_lib::daemon::host",
                      fmt::format("Restart demona: demon na środowisku test (PID {}), aplikacja na demo", first.pid)));
    EXPECT_EQ(host_context.shared->take_environment_stop(),
              "Okno programu pracuje na środowisku przedprodukcyjnym (demo), więc Tolvka zatrzymuje pracę w tle "
              "środowiska testowego i uruchamia ją dla środowiska przedprodukcyjnego (demo).");
    EXPECT_EQ(host_context.shared->take_environment_stop(), std::nullopt); // said once
    read = daemon::read_daemon_status(app_data_dir());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->status.environment, KsefEnvironment::Demo);
    // The new service can be reported while the old process is still on its way out, hence a wait
    // and not a single look.
    EXPECT_TRUE(eventually([&] { return !daemon::process_alive(static_cast<std::uint32_t>(first.pid)); }));

    // Taken before the stop, because running() has nothing to point at once the state is
    // HostStopped.
    const auto second = static_cast<std::uint32_t>(running(state_of(watch))->pid);
    ASSERT_TRUE(inbox.send(daemon::HostCommand::Stop));
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<daemon::HostStopped>(state_of(watch)); }))
        << daemon::host_state_text(state_of(watch));
    // With the service stopped on request the app takes the work over, so its own loops start for
    // the first time.
    EXPECT_TRUE(eventually([&] { return in_app_started == 1; }));
    EXPECT_TRUE(eventually([&] { return !daemon::process_alive(second); }));
    EXPECT_TRUE(events->payloads_of(core_events::CoreEvent::DaemonHostState).empty()); // only the forwarder emits

    inbox.close_commands();
    // Only after the join is the count of stopped loops final, which is why the next line needs no
    // waiting.
    host.join();
    EXPECT_EQ(in_app_stopped, 1);
}

// The supervisor is called directly on the test's thread, without the surrounding loop, so its
// outcome can be checked as a return value. Three programs are tried in turn: one that reports a
// held lock, one that simply fails and none at all.
TEST_F(HostTest, AServiceThatCannotStartGivesItsReasonAndAfterThreeTimesUnavailable) {
    const fs::path locked = temp_.path() / "bin" / "locked-cli";
    // Exit code 5 is read as "another daemon holds the lock of the data folder"; the reason
    // checked below spells that out instead of quoting the code.
    coordination_test::write_script(locked, "exit 5");
    auto host_context = context(locked);
    daemon::HostInbox inbox(KsefEnvironment::Test);
    daemon::HostStateWatch watch;
    test_support::LogCapture logs;
    const auto outcome = daemon::supervise_daemon(host_context, inbox, watch);
    const auto* final = std::get_if<daemon::SupervisorFinal>(&outcome);
    ASSERT_TRUE(final);
    const auto* unavailable = std::get_if<daemon::HostUnavailable>(&final->state);
    ASSERT_TRUE(unavailable);
    // The pid in the middle changes from run to run, so the text is checked from both ends.
    EXPECT_TRUE(unavailable->reason.starts_with("3 nieudane próby uruchomienia demona z rzędu (demon (PID "));
    EXPECT_TRUE(unavailable->reason.ends_with(") zakończył się: blokadę katalogu danych trzyma inny demon)"))
        << unavailable->reason;

    const fs::path failing = temp_.path() / "bin" / "failing-cli";
    // Code 1 gets no explanation of its own, and the log quotes the number.
    coordination_test::write_script(failing, "exit 1");
    host_context.cli_path = failing;
    // Cleared between the rounds, so that a match below cannot come from an earlier program.
    logs.clear();
    daemon::supervise_daemon(host_context, inbox, watch);
    EXPECT_TRUE(logs.any_message_contains(") zakończył się zaraz po starcie, kod Some(1)"));

    host_context.cli_path.reset();
    logs.clear();
    // Nothing can be launched, so the final state carries the text about the missing program and
    // not a count of failed attempts.
    const auto missing = daemon::supervise_daemon(host_context, inbox, watch);
    // The log names the program that is missing.
    EXPECT_TRUE(
        logs.contains(log::Level::Warn, "app_lib::daemon::lifecycle", "Praca w tle: brak tolvka-cli obok aplikacji"));
    EXPECT_EQ(std::get<daemon::SupervisorFinal>(missing).state,
              daemon::HostState(daemon::HostUnavailable{daemon::missing_console_program_text}));
}

// A reason for being disabled keeps the supervision from looking for a service, and the app does
// the work from the beginning. Start leaves that state, and as the context has no program, the
// next one is unavailable.
TEST_F(HostTest, DisabledSupervisionWorksInTheAppUntilStart) {
    auto host_context = context(std::nullopt);
    host_context.disabled_reason = "zmienna TOLVKA_NO_DAEMON=1";
    daemon::HostInbox inbox(KsefEnvironment::Test);
    daemon::HostStateWatch watch;
    std::jthread host([&] { daemon::run_daemon_host(host_context, inbox, watch); });
    ASSERT_TRUE(eventually([&] { return in_app_started == 1; }));
    EXPECT_EQ(state_of(watch), daemon::HostState(daemon::HostDisabled{"zmienna TOLVKA_NO_DAEMON=1"}));
    inbox.send(daemon::HostCommand::Stop); // no effect
    inbox.send(daemon::HostCommand::Start);
    ASSERT_TRUE(eventually([&] {
        return state_of(watch) == daemon::HostState(daemon::HostUnavailable{daemon::missing_console_program_text});
    }));
    EXPECT_TRUE(eventually([&] { return in_app_started == 2; }));
    // Start ended the first round of in-app work and the failure began a second: two starts, one
    // stop, the second round still running.
    EXPECT_EQ(in_app_stopped, 1);
    // Lets the loop return, so that the thread can be joined at the end of the scope.
    inbox.close_commands();
}

// The supervision's waits end when the desktop program closes (the stop of
// the supervisor thread's requests), not at their limits.
TEST_F(HostTest, AStopEndsTheWaitsForAServiceToStopOrToAnswer) {
    // A sleeping process lends its pid to the fake service, so the checks for a living process and
    // a possible signal concern something other than the test itself.
    test_support::ChildProcess holder("/bin/sleep", {"60"}, temp_.path() / "holder.out");
    const auto holder_pid = static_cast<std::uint32_t>(holder.pid());
    // Runs a wait on this thread while another one requests the stop after the delay, and returns
    // the time the wait took. With a delay of 300 ms and a limit of 20 s inside the wait, a result
    // under 5 s shows that the stop ended it and not the limit.
    auto stopped_after = [](std::chrono::milliseconds delay, const std::function<void()>& wait) {
        std::stop_source stop;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(delay);
            stop.request_stop();
        });
        // In force for the length of this call, so a stop here does not reach the waits of the
        // next part, which gets a token of its own.
        const net::StopScope requests(stop.get_token());
        const auto started = std::chrono::steady_clock::now();
        wait();
        return std::chrono::steady_clock::now() - started;
    };

    // A service that takes "/shutdown" and stays: no signal, no further wait.
    coordination_test::FakeDaemon service;
    service.start(app_data_dir(), holder_pid);
    auto client = daemon::read_daemon_status(app_data_dir());
    ASSERT_TRUE(client && *client);
    // Starts as true, so the check below also fails if the result is not assigned.
    bool gone = true;
    test_support::LogCapture logs;
    EXPECT_LT(
        stopped_after(300ms, [&] { gone = daemon::stop_daemon((**client).client, holder_pid, app_data_dir(), 20s); }),
        5s);
    EXPECT_FALSE(gone);
    EXPECT_EQ(service.shutdown_requests, 1);
    // A zero wait merely asks whether the process has exited.
    EXPECT_EQ(holder.wait(0ms), std::nullopt); // not signalled
    EXPECT_TRUE(logs.contains(
        log::Level::Info, "app_lib::daemon::lifecycle",
        fmt::format("Demon (PID {}): czekanie na zamknięcie przerwane, aplikacja się zamyka", holder_pid)));
    // The fake has to be gone before the next part, or it could answer in place of the started
    // program that stays silent.
    service.stop();

    // A started service that never answers.
    coordination_test::write_script(temp_.path() / "silent-cli", "exec sleep 60\n");
    // The script's exec turns the shell into sleep itself, so the child's pid is that of the
    // sleeping process and the termination below reaches it.
    auto child = daemon::spawn_daemon(temp_.path() / "silent-cli", KsefEnvironment::Test, false, 0);
    ASSERT_TRUE(child) << child.error().text();
    std::optional<daemon::DaemonReadyOutcome> outcome;
    EXPECT_LT(stopped_after(300ms, [&] { outcome = daemon::wait_for_daemon_ready(*child, app_data_dir(), 20s); }), 5s);
    EXPECT_TRUE(outcome && std::holds_alternative<daemon::DaemonNoAnswer>(*outcome));
    ASSERT_TRUE(daemon::terminate_process(child->pid));
}

// At the end of the program the loops inside the app may be in the middle of a pass. The stop gets
// a limit of 5 s, and a pass that overruns it is logged and left behind.
TEST_F(HostTest, AtTheProgramsEndTheInAppLoopsGetTheShortWait) {
    auto host_context = context(std::nullopt);
    host_context.disabled_reason = "zmienna TOLVKA_NO_DAEMON=1";
    std::vector<std::chrono::milliseconds> limits;
    // Replaces the counting work of the fixture by one that records the limit it is given. The
    // vector is filled on the host thread and read only after the join.
    host_context.start_in_app_work = [&]() -> daemon::InAppWork {
        return [&](std::chrono::milliseconds limit) {
            limits.push_back(limit);
            return false; // a pass that runs on
        };
    };
    daemon::HostInbox inbox(KsefEnvironment::Test);
    daemon::HostStateWatch watch;
    test_support::LogCapture logs;
    std::jthread host([&] { daemon::run_daemon_host(host_context, inbox, watch); });
    ASSERT_TRUE(eventually(
        [&] { return state_of(watch) == daemon::HostState(daemon::HostDisabled{"zmienna TOLVKA_NO_DAEMON=1"}); }));
    // Set before the inbox closes: by the time the closed inbox lets the loop go, it can already
    // see that the whole program is ending.
    host_context.shutdown->store(true);
    inbox.close_commands();
    host.join();
    // Exactly one entry: the loops are asked to stop a single time, with the short limit, even
    // though they answered that they were not done.
    EXPECT_EQ(limits, std::vector<std::chrono::milliseconds>{5s});
    EXPECT_TRUE(logs.contains(log::Level::Warn, "app_lib::daemon::host",
                              "Pętle GUI nie skończyły przebiegu w 5 s; aplikacja zamyka się bez czekania"));
}

// Goes through both modes with a real service each time. "always" leaves the service working after
// the window, "with_app" has it shut down.
TEST_F(HostTest, ExitStopsAHostedServiceOnlyInModeWithApp) {
    for (const char* mode : {"always", "with_app"}) {
        startup::HostStartOptions options;
        options.app_version = app_lib::version;
        options.cli_path = cli_program();
        options.timing = quick_timing();
        options.startup_check = [](daemon::BackgroundMode) { return std::nullopt; };
        auto host = startup::start_daemon_host(state, events, options);
        ASSERT_TRUE(eventually([&] { return running(startup::host_state_snapshot(*host)) != nullptr; })) << mode;
        const auto pid = static_cast<std::uint32_t>(running(startup::host_state_snapshot(*host))->pid);
        // The forwarder relays the state on a thread of its own.
        EXPECT_TRUE(eventually([&] { return !events->payloads_of(core_events::CoreEvent::DaemonHostState).empty(); }))
            << mode;

        // Stored only once the service is up, so the decision has to read the mode at exit. In the
        // second round "always" from the first is still stored until this line.
        store("background_mode", mode);
        test_support::LogCapture logs;
        startup::decide_daemon_on_exit(state, host);
        if (std::string_view(mode) == "always") {
            EXPECT_TRUE(logs.contains(log::Level::Info, "app_lib::startup::daemon_host",
                                      fmt::format("Wyjście z GUI: demon (PID {}) pracuje dalej: tryb always", pid)));
            auto client = daemon::read_daemon_status(app_data_dir());
            ASSERT_TRUE(client && *client);
            // False means that the service was still there after a full second, so its survival is
            // not just a matter of a slow exit.
            EXPECT_FALSE(daemon::wait_for_daemon_exit(app_data_dir(), pid, (*client)->client.port, 1s));
            // The handle goes first, and then the service left running on purpose is stopped, so
            // the next round begins without one.
            host.reset();
            EXPECT_TRUE(daemon::stop_daemon((*client)->client, pid, app_data_dir(), 20s));
        } else {
            EXPECT_TRUE(logs.contains(
                log::Level::Info, "app_lib::startup::daemon_host",
                fmt::format("Demon (PID {}) dostał /shutdown przy wyjściu z GUI; kończy bieżący przebieg", pid)));
            // The shutdown was only asked for; the service may finish its current pass before the
            // process ends.
            EXPECT_TRUE(eventually([&] { return !daemon::process_alive(pid); }));
            host.reset();
        }
    }
}

// "Only while the window is open" chosen after "always": the service that
// the start-at-login entry started ends when the window closes, as the mode
// says; one that the user started from the console is not the window's.
TEST_F(HostTest, TheEntrysServiceEndsWithTheWindowOnceTheModeIsWithApp) {
    // Everything the entry touches, the program, the home and the configuration folder, lies in
    // the temporary folder of the test.
    const fs::path app = temp_.path() / "app";
    fs::create_directories(app);
    const startup::cli_install::CliSite site{app / "tolvka-app", temp_.path() / "home", std::nullopt};
    ASSERT_TRUE(startup::cli_install::install_cli(site, cli_program()));
    auto backend = std::make_shared<daemon::XdgLoginStart>(site, temp_.path() / "config");
    // The entry is given the path of the installed program, so the installation above has to come
    // first.
    ASSERT_TRUE(backend->install(MUST(startup::cli_install::cli_install_path(site))));
    ASSERT_TRUE(preferences::save_environment(app_data_dir(), KsefEnvironment::Test));
    store("background_mode", "always");

    startup::HostStartOptions options;
    options.app_version = app_lib::version;
    options.cli_path = cli_program();
    options.timing = quick_timing();
    options.startup_check = [](daemon::BackgroundMode) { return std::nullopt; };
    // The host gets the very object that the test uses below, so the change of mode and the
    // supervision deal with one and the same entry.
    options.make_backend = [backend] { return backend; };
    auto host = startup::start_daemon_host(state, events, options);
    ASSERT_TRUE(eventually([&] { return running(startup::host_state_snapshot(*host)) != nullptr; }))
        << daemon::host_state_text(startup::host_state_snapshot(*host));
    const auto entry_service = *running(startup::host_state_snapshot(*host));
    // Not a child of the window, yet started by the login entry. That pair of flags sets it apart
    // from a hosted service and from the console's, where both are false.
    EXPECT_FALSE(entry_service.hosted);
    EXPECT_TRUE(entry_service.login_entry);
    const auto pid = static_cast<std::uint32_t>(entry_service.pid);

    // The mode changes while the service is running, so the exit has to weigh a service from the
    // login entry against a mode chosen after its start.
    auto chosen = commands::daemon_commands::set_background_mode_core(
        state->db_pool, state->environment, state->data_dir, *host, *backend, daemon::BackgroundMode::WithApp);
    ASSERT_TRUE(chosen) << chosen.error().text();
    test_support::LogCapture logs;
    startup::decide_daemon_on_exit(state, host);
    EXPECT_TRUE(
        logs.contains(log::Level::Info, "app_lib::startup::daemon_host",
                      fmt::format("Demon (PID {}) dostał /shutdown przy wyjściu z GUI; kończy bieżący przebieg", pid)));
    EXPECT_TRUE(eventually([&] { return !daemon::process_alive(pid); }, 15s));
    host.reset();

    // The earlier process is gone by now. Beside a running service the console would answer
    // "already_running" with the old pid, and the rest would test the wrong one.
    const auto console_pid = console_service();
    host = startup::start_daemon_host(state, events, options);
    ASSERT_TRUE(eventually([&] { return running(startup::host_state_snapshot(*host)) != nullptr; }))
        << daemon::host_state_text(startup::host_state_snapshot(*host));
    // The start time cannot be known beforehand, so it is copied from the state itself; the
    // comparison is about the pid, the version and the two flags, both false.
    EXPECT_EQ(*running(startup::host_state_snapshot(*host)),
              (daemon::HostRunning{console_pid, app_lib::version,
                                   running(startup::host_state_snapshot(*host))->started_at, false, false}));
    logs.clear();
    startup::decide_daemon_on_exit(state, host);
    // For the exit a console service counts as no service under the window, although the mode is
    // "with_app" by now.
    EXPECT_TRUE(logs.any_message_contains("Wyjście z GUI: bez połączonego demona pod GUI"));
    host.reset();
    EXPECT_TRUE(daemon::process_alive(console_pid));
}

// The tray opens the window, which starts on production, while the service
// of the test environment is in the middle of a synchronisation: the window
// leaves it to finish, says what it waits for, and only then puts a service
// of its own environment in its place.
TEST_F(HostTest, ABusyServiceOfAnotherEnvironmentFinishesBeforeTheWindowReplacesIt) {
    // Holds back its answers until release(), which keeps a synchronisation in progress for as
    // long as the test needs it.
    test_support::HoldingKsefPeer ksef;
    // Has to be set before the service starts, as a child process gets its copy of the environment
    // at that moment.
    const test_support::ScopedEnv api_url("TOLVKA_KSEF_API_URL_TEST", ksef.api_url());
    {
        // The scope gives the connection and the pool back before the service opens the same
        // database.
        const db::Pool pool = app_state::read_db_pool(*state).get();
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("INSERT INTO company_config (id, company_name, nip, background_enabled) "
                                 "VALUES (1, 'Firma', '5265877635', 1)"));
        MUST(commands::store_ksef_token(pool, 1, KsefEnvironment::Test, "token"));
    }
    // The fixture prepares test and demo; the service that finally takes over needs the production
    // database.
    ASSERT_TRUE(test_support::open_migrated_pool(app_data_dir(), KsefEnvironment::Production));
    const auto busy_pid = console_service();
    auto read = daemon::read_daemon_status(app_data_dir());
    ASSERT_TRUE(read && *read);
    // The limit of 1 s is meant to run out. The answer says that the synchronisation goes on in
    // the service although the caller has stopped waiting for it.
    EXPECT_TRUE(std::holds_alternative<daemon::ManualStillRunning>(daemon::delegate_sync((*read)->client, 1, 1s)));
    // A lease in the status is the sign of work in progress. A window started before it appears
    // would find an idle service and replace it without waiting.
    ASSERT_TRUE(eventually([&] {
        auto now = daemon::read_daemon_status(app_data_dir());
        return now && *now && !(*now)->status.leases.empty();
    }));

    auto host_context = context(cli_program());
    daemon::HostInbox inbox(KsefEnvironment::Production);
    daemon::HostStateWatch watch;
    test_support::LogCapture logs;
    const HostLoop host(host_context, inbox, watch);
    // The pid is part of the text, so equality also shows that the wait concerns this service and
    // not another.
    const daemon::HostState waiting{daemon::HostStarting{
        fmt::format("proces pracy w tle środowiska testowego (PID {}) pobiera albo wysyła faktury; "
                    "gdy skończy, program uruchomi pracę w tle dla środowiska produkcyjnego",
                    busy_pid)}};
    ASSERT_TRUE(eventually([&] { return state_of(watch) == waiting; }, 10s))
        << daemon::host_state_text(state_of(watch));
    std::this_thread::sleep_for(1s); // ten looks at it, a pause apart
    EXPECT_EQ(state_of(watch), waiting) << daemon::host_state_text(state_of(watch));
    EXPECT_TRUE(daemon::process_alive(busy_pid));
    // Neither the stop nor its announcement in the log may come before the work is done.
    EXPECT_FALSE(logs.any_message_contains("Restart demona"));

    // With the answers let go the synchronisation can end and its lease disappear; that is what
    // the supervision has been waiting for.
    ksef.release();
    ASSERT_TRUE(eventually([&] {
        const auto current = state_of(watch);
        const auto* now = running(current);
        return now && now->pid != busy_pid;
    })) << daemon::host_state_text(state_of(watch));
    // Unlike the console's service, the replacement is a child of this window.
    EXPECT_TRUE(running(state_of(watch))->hosted);
    EXPECT_TRUE(logs.contains(
        log::Level::Info, "app_lib::daemon::host",
        fmt::format("Restart demona: demon na środowisku test (PID {}), aplikacja na production", busy_pid)));
    EXPECT_TRUE(eventually([&] { return !daemon::process_alive(busy_pid); }));
    read = daemon::read_daemon_status(app_data_dir());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->status.environment, KsefEnvironment::Production);
}

// The window starts on production (opened otherwise than from the tray)
// beside an idle service of the test environment: the stop of that service
// is told, naming both environments, before it is asked for.
TEST_F(HostTest, AServiceOfAnotherEnvironmentIsStoppedOnlyOnceTheWindowIsTold) {
    // The service is made of two parts here: the fake answers over HTTP, and the sleeping process
    // lends the pid that the supervision watches.
    test_support::ChildProcess holder("/bin/sleep", {"60"}, temp_.path() / "holder.out");
    const auto holder_pid = static_cast<std::uint32_t>(holder.pid());
    coordination_test::FakeDaemon service;
    // By default the fake reports the test environment and no leases, so the environment is at
    // odds with the window and there is no work to wait for.
    service.start(app_data_dir(), holder_pid);
    auto host_context = context(std::nullopt);
    daemon::HostInbox inbox(KsefEnvironment::Production);
    daemon::HostStateWatch watch;
    const HostLoop host(host_context, inbox, watch);
    ASSERT_TRUE(eventually([&] { return service.shutdown_requests == 1; }, 10s))
        << daemon::host_state_text(state_of(watch));
    // Asked for with the telling in place; the state says the stop meanwhile.
    EXPECT_EQ(host_context.shared->take_environment_stop(),
              "Okno programu pracuje na środowisku produkcyjnym, więc Tolvka zatrzymuje pracę w tle środowiska "
              "testowego i uruchamia ją dla środowiska produkcyjnego.");
    // The fake acknowledges the shutdown but stays up, which holds the supervision in this state
    // long enough to be looked at.
    EXPECT_EQ(state_of(watch), daemon::HostState(daemon::HostStopping{}));
    service.stop();
    // Both signs of life have to end, the port with the line above and the process here, before
    // the supervision goes on. It then finds no program to start.
    holder.stop(SIGKILL, 5s);
    EXPECT_TRUE(eventually([&] {
        return state_of(watch) == daemon::HostState(daemon::HostUnavailable{daemon::missing_console_program_text});
    })) << daemon::host_state_text(state_of(watch));
    // Handed over once already, and the end of the old service must not bring the notice back.
    EXPECT_EQ(host_context.shared->take_environment_stop(), std::nullopt);
}

// After an update, the older service in the middle of its work: asked to
// shut down only once it holds no lease any more.
TEST_F(HostTest, AnOlderServiceIsAskedToStopOnlyOnceItsWorkIsDone) {
    test_support::ChildProcess holder("/bin/sleep", {"60"}, temp_.path() / "holder.out");
    const auto holder_pid = static_cast<std::uint32_t>(holder.pid());
    coordination_test::FakeDaemon service;
    // One lease in the list is enough to count as busy; its pid is the one that the fake reports
    // for itself.
    service.leases = fmt::format(R"([{{"company_id":1,"owner":"daemon","pid":{},"heartbeat_at":)"
                                 R"("2026-01-02T03:04:05.000Z","expires_at":"2026-01-02T03:06:05.000Z"}}])",
                                 holder_pid);
    service.start(app_data_dir(), holder_pid);
    auto host_context = context(std::nullopt);
    // The fake reports 0.19.1, so the window is newer. The environments agree, which leaves the
    // version as the one reason for a replacement.
    host_context.app_version = "0.20.0";
    daemon::HostInbox inbox(KsefEnvironment::Test);
    daemon::HostStateWatch watch;
    const HostLoop host(host_context, inbox, watch);
    const daemon::HostState waiting{daemon::HostStarting{
        fmt::format("proces pracy w tle w wersji 0.19.1 (PID {}) pobiera albo wysyła faktury; gdy skończy, program "
                    "uruchomi go ponownie w wersji 0.20.0",
                    holder_pid)}};
    ASSERT_TRUE(eventually([&] { return state_of(watch) == waiting; }, 10s))
        << daemon::host_state_text(state_of(watch));
    // Five pauses of 100 ms, so the supervision has looked several times and still not asked.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(service.shutdown_requests, 0);

    {
        // The "/status" handler reads the leases on a server thread under this same mutex.
        std::lock_guard lock(service.mutex);
        service.leases = "[]";
    }
    // The next look finds the list empty, and now the shutdown is asked for, once.
    ASSERT_TRUE(eventually([&] { return service.shutdown_requests == 1; }, 10s));
    service.stop(); // the service goes
    holder.stop(SIGKILL, 5s);
    EXPECT_TRUE(eventually([&] {
        return state_of(watch) == daemon::HostState(daemon::HostUnavailable{daemon::missing_console_program_text});
    })) << daemon::host_state_text(state_of(watch));
}

// Two limits are at work: the exit waits for the service for 1 s and then lets the program go on,
// while the request itself lives on until the handle is dropped. The service holds its answer far
// longer than both steps should take.
TEST_F(HostTest, ExitWaitsForASilentServiceOnlyUpToTheLimitAndTheHandleJoinsTheStop) {
    // A service that holds its answer to "/status" until the test lets go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> asked{false};
    test_support::FakeHttpPeer silent;           // after what its handler uses, so its threads end first
    silent.server().set_keep_alive_max_count(1); // stopping never waits for a kept-alive connection
    silent.server().Get("/status", [&](const httplib::Request&, httplib::Response& response) {
        asked = true;
        // The promise lets go every request held here at once. The limit keeps a server thread
        // from being stuck if the test ends before it gets that far.
        released.wait_for(30s);
        response.status = 503;
    });
    silent.start();
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // The descriptor names this very process, so the pid belongs to something alive and the silent
    // peer is where the exit will ask.
    test_support::write_file(app_data_dir() / "daemon.json",
                             coordination_test::daemon_json(pid, silent.port(), std::string(64, 'a')));
    store("background_mode", "with_app");
    auto host = std::make_shared<startup::HostHandle>();
    // Put in by hand, without a supervision behind it: a hosted service is running, as far as the
    // exit decision can tell.
    host->watch->replace(daemon::HostRunning{pid, app_lib::version, "2026-12-18T06:00:00Z", true});

    test_support::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    startup::decide_daemon_on_exit(state, host, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s); // the service holds its answer for 30 s
    // Shows that the service really was asked, so the time above was spent on a held answer.
    EXPECT_TRUE(asked);
    EXPECT_TRUE(logs.contains(
        log::Level::Warn, "app_lib::startup::daemon_host",
        fmt::format("Zatrzymanie demona (PID {}) przy wyjściu nie zmieściło się w 1 s; zamknie go --follow-parent",
                    pid)));
    // The request is still open, so its failure must not be reported yet; that line comes when the
    // handle is dropped.
    EXPECT_FALSE(logs.any_message_contains("nie odpowiedział przy wyjściu z GUI"));

    // Dropping the handle ends the stop's request and joins it at once, while
    // the service still holds its answer: the outcome is logged and the copy
    // of the state let go.
    const auto dropped = std::chrono::steady_clock::now();
    host.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 10s);
    EXPECT_TRUE(logs.any_message_contains(fmt::format("Demon (PID {}) nie odpowiedział przy wyjściu z GUI: ", pid)));
    // The fixture's own pointer is the last one left, so the stop's thread has given up its copy.
    EXPECT_EQ(state.use_count(), 1);
    // Done before the peer is destroyed. Its handler would otherwise sit out the rest of its 30 s.
    release.set_value();
}

TEST_F(HostTest, ControlCommandsAnswerByTheHostState) {
    auto host = std::make_shared<startup::HostHandle>();
    // No loop reads this inbox, so the commands stay in it and the test takes them out itself.
    host->inbox = std::make_shared<daemon::HostInbox>(KsefEnvironment::Test);
    startup::register_host(host);
    commands::CommandContext ctx{state, {}, {}};
    commands::TaskPool tasks{1};
    auto call = [&](std::string_view name, Json args = Json::object()) {
        return commands::call_command(commands::command_table(), ctx, tasks, name, std::move(args));
    };
    // In each of these states a stop has nothing to end, and the refusal says why. The text goes
    // with the state, not with the reason "x" inside it.
    const std::pair<daemon::HostState, const char*> refusals[] = {
        {daemon::HostStopping{}, "Demon już się zatrzymuje."},
        {daemon::HostStopped{}, "Demon jest już zatrzymany."},
        {daemon::HostUnavailable{"x"}, "Demon nie działa; pracę w tle wykonuje aplikacja."},
        {daemon::HostDisabled{"x"}, "Praca w tle w demonie jest wyłączona (tryb awaryjny)."},
    };
    for (const auto& [host_state, text] : refusals) {
        host->watch->replace(host_state);
        EXPECT_EQ(call("daemon_stop").error(), text);
    }
    host->watch->replace(daemon::HostDisconnected{});
    EXPECT_EQ(*call("daemon_stop"), nullptr);
    // The deadline is already reached, so this returns at once with whatever is queued: the stop
    // accepted above.
    EXPECT_EQ(host->inbox->wait(std::chrono::steady_clock::now(), true, false).command, daemon::HostCommand::Stop);

    // The stored switch blocks a start until it is taken back; after that the same command is
    // accepted again.
    EXPECT_EQ(*call("set_daemon_disabled", {{"disabled", true}}), nullptr);
    EXPECT_EQ(call("daemon_start").error(),
              "Praca w tle w demonie jest wyłączona: ustawienie awaryjne w Ustawieniach.");
    EXPECT_EQ(*call("set_daemon_disabled", {{"disabled", false}}), nullptr);
    EXPECT_EQ(*call("daemon_start"), nullptr);
    // A closed receiver is what a supervision that has ended looks like: the command has nobody to
    // go to and becomes an error and a log line.
    host->inbox->close_receiver();
    test_support::LogCapture logs;
    EXPECT_EQ(call("daemon_start").error(), "Nadzór nad demonem nie działa; uruchom aplikację ponownie.");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "app_lib::startup::daemon_host",
                              "Polecenie Start bez nadzoru nad demonem (nadzór zakończony)"));

    // The host is still disconnected, so there is no service to ask and no error either; the nulls
    // show that every key is written all the same.
    const auto report = *call("daemon_status");
    EXPECT_EQ(report.dump(), R"({"host":{"state":"disconnected"},"daemon":null,"daemon_error":null,)"
                             R"("background":{"mode":"with_app","login_start":null,"login_start_notice":null},)"
                             R"("disabled_reason":null,"daemon_disabled":false})");
    // A running host without a "daemon.json" in the folder: the report still succeeds and puts the
    // missing port into `daemon_error`.
    host->watch->replace(daemon::HostRunning{123456, "0.19.1", "2026-01-02T03:04:05Z", true});
    EXPECT_EQ((*call("daemon_status"))["daemon_error"],
              "demon nie opublikował portu (brak daemon.json albo portu w nim)");

    EXPECT_EQ(*call("retry_company_background_work", {{"companyId", 999}}), nullptr);
    // The registration reaches beyond this test's own variables, so it is taken back here; the
    // last check shows the answer without a host.
    startup::register_host(nullptr);
    EXPECT_EQ(call("daemon_status").error(), commands::daemon_commands::host_missing_text);
}

TEST_F(HostTest, ModeSwitchWritesAndRemovesTheEntryAndResetsOtherEnvironments) {
    const fs::path companion = temp_.path() / "app" / "tolvka-cli";
    // A script stands in for the console program, since the switch needs a file to install and no
    // running service.
    coordination_test::write_script(companion, "echo 'tolvka 0.19.1'");
    startup::cli_install::CliSite site{temp_.path() / "app" / "tolvka-app", temp_.path() / "home", std::nullopt};
    const auto entry = temp_.path() / "config" / "autostart" / "pl.tovo.tolvka.daemon.desktop";
    startup::HostHandle host;
    host.backend = std::make_shared<daemon::XdgLoginStart>(site, temp_.path() / "config");
    auto& backend = *host.backend;
    ASSERT_TRUE(startup::cli_install::install_cli(site, companion));

    auto production = test_support::open_migrated_pool(app_data_dir(), KsefEnvironment::Production);
    ASSERT_TRUE(production);
    // Another environment's database starts with "always", to show at the end that the switch
    // reaches it although the command is given the state of the test environment.
    ASSERT_TRUE(db::set_preference(*production, "background_mode", "always"));

    auto set = [&](daemon::BackgroundMode mode) {
        return commands::daemon_commands::set_background_mode_core(state->db_pool, state->environment, state->data_dir,
                                                                   host, backend, mode);
    };
    host.shared->abandon_login_entry("x"); // nothing: only a repaired entry can be given up
    // A leftover notice that a successful switch has to clear; it is looked for again in the
    // answer below.
    host.set_startup_notice("stara informacja");
    auto always = set(daemon::BackgroundMode::Always);
    ASSERT_TRUE(always) << always.error().text();
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(fs::is_symlink(temp_.path() / "home" / ".local" / "bin" / "tolvka"));
    EXPECT_EQ(always->mode, daemon::BackgroundMode::Always);
    ASSERT_TRUE(always->login_start);
    EXPECT_TRUE(always->login_start->installed);
    EXPECT_FALSE(always->login_start_notice);

    auto with_app = set(daemon::BackgroundMode::WithApp);
    ASSERT_TRUE(with_app) << with_app.error().text();
    // The entry exists only for "always": the first switch wrote it, and this one takes it away.
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(daemon::write_background_policy(*with_app).dump(),
              R"({"mode":"with_app","login_start":null,"login_start_notice":null})");
    // Set to "always" by hand above, so this value can only come from the switch.
    EXPECT_EQ(*daemon::read_background_mode(*production), daemon::BackgroundMode::WithApp);
}

} // namespace

namespace {

// The console's `daemon` sub-commands against the real service.
class ConsoleDaemonTest : public HostTest {
  protected:
    // A run that could not be captured fails the expectation and still returns an empty record, so
    // the caller's own checks go on without touching a missing value.
    app_lib::daemon::CapturedRun console(std::vector<std::string> arguments) {
        auto run = daemon::run_captured(cli_program(), arguments, 60s);
        EXPECT_TRUE(run) << run.error().text();
        return run ? *run : daemon::CapturedRun{};
    }
};

TEST_F(ConsoleDaemonTest, StartReportsTheRunningServiceAndStopEndsIt) {
    auto started = console({"--env", "test", "daemon", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    // The console wraps its answer; the record itself sits under "data".
    const auto record = Json::parse(started.out)["data"];
    EXPECT_EQ(record["status"], "started");
    EXPECT_EQ(record["environment"], "test");
    const auto pid = record["pid"].get<std::uint32_t>();
    EXPECT_TRUE(daemon::process_alive(pid));

    // A second start is no error: it reports the service that is already there, with the same pid.
    auto again = console({"--env", "test", "daemon", "start"});
    EXPECT_EQ(Json::parse(again.out)["data"]["status"], "already_running");
    EXPECT_EQ(Json::parse(again.out)["data"]["pid"], pid);
    // One data folder has one service, so another environment is refused and not started
    // alongside. The message comes on standard output, where the test looks for it.
    auto other = console({"--env", "demo", "daemon", "start"});
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_NE(
        other.out.find("Demon działa już w środowisku test; zatrzymaj go (tolvka-cli daemon stop), żeby uruchomić go "
                       "w środowisku demo."),
        std::string::npos)
        << other.out;

    auto stopped = console({"--env", "test", "daemon", "stop"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
    const auto stopped_record = Json::parse(stopped.out)["data"];
    EXPECT_EQ(stopped_record["status"], "stopped");
    EXPECT_EQ(stopped_record["pid"], pid);
    // "stopped" comes once the service has closed its port and removed its
    // descriptor; the process itself may still be on its way out.
    for (int i = 0; i < 1000 && daemon::process_alive(pid); ++i) std::this_thread::sleep_for(10ms);
    // The loop above gives the process at most 1000 naps of 10 ms, about ten seconds, before this
    // look decides.
    EXPECT_FALSE(daemon::process_alive(pid));
}

TEST(DaemonStatusReport, ServiceStatusHasEveryKeyAndItsStartInUtc) {
    commands::daemon_commands::DaemonStatusReport report;
    report.host = daemon::HostDisconnected{};
    daemon::DaemonStatus status;
    status.version = "1.0.0";
    status.pid = 7;
    // An hour east of UTC, so 13:00:00.120+01:00 has to come out as 12:00:00.120Z, with the
    // milliseconds kept.
    status.started_at = "2026-12-15T13:00:00.120+01:00";
    status.environment = KsefEnvironment::Test;
    // Just the id, the name and the tax number are set. The other keys must still appear, as null,
    // false, 0 or an empty list.
    daemon::CompanyStatus company;
    company.id = 2;
    company.name = "Beta";
    company.nip = "3935777054";
    status.companies.push_back(company);
    report.daemon = status;
    EXPECT_EQ(commands::daemon_commands::write_daemon_status_report(report)["daemon"].dump(),
              R"({"version":"1.0.0","pid":7,"started_at":"2026-12-15T12:00:00.120Z","parent_pid":null,)"
              R"("shutting_down":false,"environment":"test","migrations":[],"companies":[{"id":2,"name":"Beta",)"
              R"("nip":"3935777054","background":false,"last_background_sync_at":null,"last_sync_at":[],)"
              R"("rate_limited_for_secs":null,"unread_received":0,"ready_to_send":0,)"
              R"("last_successful_sync_at":null,"last_failed_sync_at":null,"last_sync_failure":null,)"
              R"("last_sync_failure_stands":false}],"leases":[]})");
}

// The service's outage, relayed from its event stream, becomes the window's
// own: what the dashboard and a banner that opens later ask this process for.
TEST_F(HostTest, TheOutageTheServiceAnnouncesIsTheWindowsToo) {
    // Sits between the event stream and the window's sink: it updates the shared state and then
    // passes the event on, so both are checked below.
    startup::ServiceOutageAdopted relay(state, events);
    // Asks the shared state anew at each call, so the same question shows the outage first in
    // force and then over.
    const auto outage = [&] { return ksef::orchestration::ksef_outage_in_force(state->ksef_availability); };
    // Carries no payload: the event's name alone has to be enough to set the outage.
    daemon::map_daemon_event(relay, daemon::SseEvent{"ksef:outage-detected", nullptr});
    EXPECT_TRUE(outage());
    daemon::map_daemon_event(relay, daemon::SseEvent{"ksef:outage-resolved", nullptr});
    EXPECT_FALSE(outage());
    ASSERT_EQ(events->events().size(), 2u); // passed on to the window
    // The second of the two passed on, so the order of detection and resolution is kept.
    EXPECT_EQ(events->events()[1].first, core_events::CoreEvent::KsefOutageResolved);
}

} // namespace
