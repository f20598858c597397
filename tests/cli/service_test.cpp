// The console's commands that reach the background service, against a fake
// service on 127.0.0.1 published through "daemon.json".
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/daemon.hpp"
#include "console_process.hpp"
#include "daemon/lock.hpp"
#include "daemon/login_start.hpp"
#include "daemon/policy.hpp"
#include "daemon/records.hpp"
#include "support/child_process.hpp"
#include "support/fake_http.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tolvka_cli::cli;
namespace daemon = app_lib::daemon;
using app_lib::db::KsefEnvironment;

using cli_test::Finished;

// A service that answers like the real one: GET /status, POST /sync-now, GET /events.
class FakeService {
  public:
    // Routes are registered before the server starts, the port is read after it starts, and the
    // descriptor is written last. A console that finds "daemon.json" therefore finds a port that
    // already listens.
    explicit FakeService(const std::filesystem::path& data_dir, KsefEnvironment environment) {
        status_.version = "0.19.1";
        // The pid of the test process itself: a process that surely runs for the whole test, and a
        // value the status test can compare with getpid().
        status_.pid = static_cast<std::uint32_t>(::getpid());
        status_.started_at = "2026-12-17T09:00:00Z";
        status_.environment = environment;
        auto& server = peer_.server();
        server.Get("/status", [this](const httplib::Request& request, httplib::Response& response) {
            // The word after "Bearer" has to equal the token put into the descriptor below. A
            // console that reads the token wrongly gets 401 here; the other routes answer without
            // looking at it.
            if (request.get_header_value("Authorization") != "Bearer sekret") {
                response.status = 401;
                return;
            }
            // The record is serialized at each request, so a test may still change status_ after
            // construction and the next console run sees the change.
            response.set_content(app_lib::records::to_compact(status_), "application/json");
        });
        server.Post("/sync-now", [this](const httplib::Request& request, httplib::Response& response) {
            {
                // Handlers run on the server's threads while the test reads from its own, hence
                // the lock. The inner block releases it before the answer is filled in.
                std::lock_guard lock(mutex_);
                orders_.push_back(request.body);
            }
            response.status = sync_status_;
            response.set_content(sync_body_, "application/json");
            // Opens the gate for "/events", whatever status was answered, a refusal included.
            // Nothing sets it back, so a second run against the same object gets its events
            // without waiting.
            ordered_ = true;
        });
        server.Post("/data-changed", [this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(mutex_);
            notices_.push_back(request.body);
        });
        server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
            // The events are held back until an order has come in, so a console that subscribes
            // first and orders afterwards can't see a result before its own order. The wait has no
            // other exit: a test that reads this stream has to post an order too. After the events
            // the stream is ended, which the closed-stream test relies on.
            response.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
                while (!ordered_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                for (const std::string& event : events_) sink.write(event.data(), event.size());
                sink.done();
                return true;
            });
        });
        peer_.start();
        daemon::DaemonInfo info;
        info.pid = status_.pid;
        info.version = "0.19.1";
        info.started_at = "2026-12-17T09:00:00Z";
        info.port = static_cast<std::uint16_t>(peer_.port());
        info.token = app_lib::Secret("sekret");
        // The service of this folder's database.
        info.database = daemon::database_identity(daemon::environment_database_file(data_dir, environment));
        // The file stays behind when this object is destroyed. A later FakeService in the same
        // folder publishes its own descriptor over it.
        test_support::write_file(data_dir / "daemon.json", daemon::write_daemon_info(info));
    }

    // The fields down to ordered_ are open to the tests, which set them between console runs.
    // Apart from ordered_ they have no lock or atomic, so change them only while no request is
    // being answered.
    daemon::DaemonStatus status_;
    int sync_status_ = 200;
    std::string sync_body_ = "{}";
    std::vector<std::string> events_;
    std::atomic<bool> ordered_ = false;
    // Returns a copy taken under the lock, so the caller can index it while the server goes on
    // answering.
    std::vector<std::string> orders() {
        std::lock_guard lock(mutex_);
        return orders_;
    }
    std::vector<std::string> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }

  private:
    // Guards orders_ and notices_.
    std::mutex mutex_;
    std::vector<std::string> orders_;
    std::vector<std::string> notices_;
    // Declared last and so destroyed first, while the members that its handlers reach through
    // `this` still exist.
    test_support::FakeHttpPeer peer_;
};

// Builds one server-sent event; the blank line at the end is what closes it. For example, sse("x",
// "{}") gives "event: x\ndata: {}\n\n". The data has to be a single line, since a line break
// inside it would split the field.
std::string sse(std::string_view name, std::string_view data) {
    return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// Gives each test a sandbox with a migrated test database and one company, but no service. A test
// that needs one creates a FakeService itself, so the state without a service can be checked
// first.
class ServiceCommands : public test_support::SandboxTest {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(app_data_dir());
        auto pool = MUST(test_support::open_migrated_pool(app_data_dir(), KsefEnvironment::Test));
        // This row is where the "company_id": 1 in the expected outputs and orders comes from.
        MUST(MUST(pool->acquire())
                 ->execute_batch("INSERT INTO company_config (id, company_name, nip) VALUES (1, 'A', '5260250274')"));
        // The pool is closed and waited for before the test body runs, so the console processes
        // don't share the database with connections of this one.
        pool->close();
        pool->wait_closed();
    }

    Finished run(std::vector<std::string> args) { return cli_test::run_console(temp_.path(), std::move(args)); }
};

// A missing service is an ordinary answer for `status`: the data goes to standard output and the
// error stream stays empty, and the exit code 4 alone marks the difference for scripts.
TEST_F(ServiceCommands, DaemonStatusWithAndWithoutService) {
    const Finished none = run({"--env", "test", "daemon", "status"});
    EXPECT_EQ(none.code, 4);
    EXPECT_EQ(none.out, "{\n  \"data\": {\n    \"running\": false\n  }\n}\n");
    EXPECT_EQ(none.err, "");

    FakeService service(app_data_dir(), KsefEnvironment::Test);
    const Finished running = run({"--env", "test", "daemon", "status"});
    EXPECT_EQ(running.code, 0) << running.out << running.err;
    const auto record = nlohmann::json::parse(running.out)["data"];
    EXPECT_EQ(record["running"], true);
    EXPECT_EQ(record["environment"], "test");
    EXPECT_EQ(record["pid"], ::getpid());
    EXPECT_EQ(record["version"], "0.19.1");
}

// The console's door: the help it prints and the commands it lists work as
// listed, and a "daemon.json" that is no small regular file is no service to
// every `daemon` command: `status` says so (exit 4), `stop` has nothing to
// stop, and `start` starts the service, which replaces the file. A reader
// without a bound would wait on the FIFO or grow on /dev/zero; each child
// is ended long before it could take the machine's memory.
TEST_F(ServiceCommands, ConsoleDoorCommandsAsListedAndADescriptorThatIsNoSmallFileIsNoService) {
    const auto descriptor = app_data_dir() / "daemon.json";
    // An empty function: the loop tests it before the call, so these cases run with no descriptor
    // at all.
    const std::function<void()> none;
    const std::function<void()> to_dev_zero = [&] { std::filesystem::create_symlink("/dev/zero", descriptor); };
    // Opening a FIFO for reading blocks until a writer appears, and here none does.
    const std::function<void()> fifo = [&] { ASSERT_EQ(::mkfifo(descriptor.c_str(), 0600), 0); };
    // A regular file, so its type gives nothing away; the size is what has to rule it out.
    const std::function<void()> big = [&] { test_support::write_file(descriptor, std::string(50'000'000, ' ')); };
    const std::string not_running = "{\n  \"data\": {\n    \"running\": false\n  }\n}\n";
    const std::string nothing_to_stop = "{\n  \"data\": {\n    \"status\": \"not_running\"\n  }\n}\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::vector<std::string> args;
        int code;
        std::string shows;          // a part of the output
        // The default is a control byte that the expected outputs don't contain, so a case that
        // names nothing to hide passes this check without a special branch.
        std::string hides = "\x01"; // never in the output
    };
    // `help X` has to print the help of X. This line would show up if the console printed the help
    // of `help` instead.
    const std::string help_of_help = "Usage: tolvka help";
    const Case cases[] = {
        {"help", none, {"help"}, 0, "Usage: tolvka [OPTIONS] [SUBCOMMAND]", help_of_help},
        {"help sync", none, {"help", "sync"}, 0, "Usage: tolvka sync [OPTIONS]", help_of_help},
        {"help daemon", none, {"help", "daemon"}, 0, "Usage: tolvka daemon [OPTIONS] [SUBCOMMAND]", help_of_help},
        {"help daemon login-start", none, {"help", "daemon", "login-start"}, 0, "--platform PLATFORM", help_of_help},
        {"daemon help start",
         none,
         {"daemon", "help", "start"},
         0,
         "Usage: tolvka daemon start",
         "Usage: tolvka daemon help"},
        {"help of an unknown command", none, {"help", "nie-ma"}, 2, "Nieznana komenda nie-ma."},
        {"login-start status", none, {"--env", "test", "daemon", "login-start", "status"}, 0, "\"installed\": false"},
        {"login-start status --print",
         none,
         {"daemon", "login-start", "status", "--print"},
         2,
         "Argumentu ACTION nie można podać razem z --print."},
        {"status: a link to /dev/zero", to_dev_zero, {"--env", "test", "daemon", "status"}, 4, not_running},
        {"status: a FIFO without a writer", fifo, {"--env", "test", "daemon", "status"}, 4, not_running},
        {"status: 50 MB", big, {"--env", "test", "daemon", "status"}, 4, not_running},
        {"stop: a link to /dev/zero", to_dev_zero, {"--env", "test", "daemon", "stop"}, 0, nothing_to_stop},
        {"stop: 50 MB", big, {"--env", "test", "daemon", "stop"}, 0, nothing_to_stop},
        {"start: a link to /dev/zero", to_dev_zero, {"--env", "test", "daemon", "start"}, 0, "\"status\": \"started\""},
        {"start: 50 MB", big, {"--env", "test", "daemon", "start"}, 0, "\"status\": \"started\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a descriptor. Removing a symbolic link removes the link and not
        // its target, and a file that isn't there is no error.
        std::filesystem::remove(descriptor);
        if (c.make) c.make();
        const auto output = temp_.path() / "output.txt";
        // Started directly and not through run(), because the loop below needs the pid of the live
        // process to follow its memory.
        test_support::ChildProcess console(test_support::sibling_program("tolvka-cli"), c.args, output);
        std::optional<int> code;
        long peak_kib = 0;
        // Ends on the first of three events: the child has exited, its peak memory has reached 512
        // MiB (512 * 1024 KiB), or 60 seconds have passed. In the last two code stays empty and
        // the assertion after the loop fails.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !code && peak_kib < 512 * 1024 && std::chrono::steady_clock::now() < until;) {
            code = console.wait(std::chrono::milliseconds(100));
            // VmHWM is the peak resident size that Linux reports in kB. substr(6) cuts off the
            // label, and stol skips the blanks and stops at the unit. Once the process is gone the
            // file can't be opened, the inner loop doesn't run and the last peak is kept.
            std::ifstream process(fmt::format("/proc/{}/status", console.pid()));
            for (std::string line; std::getline(process, line);)
                if (line.starts_with("VmHWM:")) peak_kib = std::stol(line.substr(6));
        }
        ASSERT_TRUE(code) << "no answer; peak " << peak_kib << " KiB";
        const std::string out = test_support::read_file(output);
        EXPECT_EQ(*code, c.code) << out;
        EXPECT_NE(out.find(c.shows), std::string::npos) << out;
        EXPECT_EQ(out.find(c.hides), std::string::npos) << out;
        // Lets through just the `daemon start` cases that succeeded. "daemon help start" also ends
        // in "start", but the word before it is "help". For the one-word case {"help"} the first
        // test already decides, so size() - 2 is not evaluated and can't wrap around.
        if (c.args.back() != "start" || c.args[c.args.size() - 2] != "daemon" || *code != 0) continue;
        // The service replaced the file with its own descriptor, and stops.
        const auto published = daemon::read_daemon_info(app_data_dir());
        ASSERT_TRUE(published);
        // symlink_status doesn't follow links, so a link left in place would fail here even if its
        // target were a regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(descriptor)));
        // This is a real service, which would otherwise run on into the next case. It has to be
        // stopped while its descriptor is still there, as the next round removes that file. The
        // pid in the answer shows that the published process is the one stopped.
        const Finished stopped = run({"--env", "test", "daemon", "stop"});
        EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
        EXPECT_NE(stopped.out.find(fmt::format("\"pid\": {}", published->pid)), std::string::npos) << stopped.out;
    }
    std::filesystem::remove(descriptor);
}

// The entry printed for this system and for Linux is one: the autostart file
// that `login-start on` installs here, only the command's path differs.
TEST_F(ServiceCommands, LoginEntryForThisSystemAndForLinuxAgree) {
    const Finished here = run({"--env", "test", "daemon", "login-start", "--print"});
    const Finished for_linux = run({"--env", "test", "daemon", "login-start", "--print", "--platform", "linux"});
    ASSERT_EQ(here.code, 0) << here.err;
    ASSERT_EQ(for_linux.code, 0) << for_linux.err;
    // The path inside the sandbox's home folder, which the entry for this system must name. The
    // Linux entry carries a placeholder user name instead, as it is meant for another machine.
    const auto command = temp_ / "home" / ".local" / "bin" / "tolvka";
    EXPECT_EQ(here.out, *daemon::render_autostart_entry(command) + "\n");
    EXPECT_EQ(for_linux.out, *daemon::render_autostart_entry("/home/NAZWA_UZYTKOWNIKA/.local/bin/tolvka") + "\n");
    // Reads the path back out of the printed text, final line break included, so the writer and
    // the parser of the entry are held to the same format.
    EXPECT_EQ(daemon::parse_autostart_cli_path(for_linux.out), "/home/NAZWA_UZYTKOWNIKA/.local/bin/tolvka");
}

TEST_F(ServiceCommands, StopIsRefusedWhileTheDesktopProgramFollowsTheService) {
    FakeService service(app_data_dir(), KsefEnvironment::Test);
    // Set after the descriptor was published, which works because the console learns the parent
    // from "/status" and not from the file. The parent of the test process is a pid that exists
    // and differs from the service's own.
    service.status_.parent_pid = static_cast<std::uint32_t>(::getppid());
    const Finished refused = run({"--env", "test", "daemon", "stop"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(nlohmann::json::parse(refused.out)["error"],
              fmt::format("Demonem zarządza otwarta aplikacja Tolvka (PID {}); zatrzymaj go w aplikacji: Ustawienia "
                          "→ KSeF → Praca w tle → Zatrzymaj.",
                          ::getppid()));
}

TEST_F(ServiceCommands, SyncHandsTheOrderToTheServiceOfItsEnvironment) {
    const Finished none = run({"--env", "test", "sync"});
    EXPECT_EQ(none.code, 4);
    EXPECT_EQ(nlohmann::json::parse(none.out)["error"],
              "Demon nie działa. Uruchom: tolvka-cli daemon start albo użyj --local");

    {
        // Lives in its own block so that its server is gone before the service for the test
        // environment takes over the descriptor.
        FakeService demo(app_data_dir(), KsefEnvironment::Demo);
        const Finished other = run({"--env", "test", "sync"});
        EXPECT_EQ(other.code, 4);
        EXPECT_EQ(
            nlohmann::json::parse(other.out)["error"],
            "Demon działa w środowisku demo, a komenda używa test. Zatrzymaj go (tolvka-cli daemon stop) i uruchom w "
            "tym środowisku albo użyj --local.");
    }

    FakeService service(app_data_dir(), KsefEnvironment::Test);
    const Finished accepted = run({"--env", "test", "sync"});
    EXPECT_EQ(accepted.code, 0) << accepted.out;
    EXPECT_EQ(accepted.out, "{\n  \"data\": {\n    \"company_id\": 1,\n    \"status\": \"accepted\"\n  }\n}\n");
    // Exactly one order: a repeated post would show up here as a second entry.
    ASSERT_EQ(service.orders().size(), 1u);
    // Compared as parsed JSON, so the order of the keys and the spacing don't matter. The order
    // names the database as well as the company, with the same identity that the descriptor
    // carries.
    EXPECT_EQ(nlohmann::json::parse(service.orders()[0]),
              (nlohmann::json{{"company_id", 1},
                              {"database", *daemon::database_identity(daemon::environment_database_file(
                                               app_data_dir(), KsefEnvironment::Test))}}));
}

TEST_F(ServiceCommands, SyncWaitSkipsOtherCompaniesAndPrintsItsResult) {
    FakeService service(app_data_dir(), KsefEnvironment::Test);
    // A fragment without its opening brace: the events below put {"company_id":N, in front and the
    // closing brace behind, so both companies' results have the same shape.
    const std::string result =
        R"("new_invoices":3,"updated_invoices":1,"skipped_duplicates":0,"failed_invoices":0,"warnings":[],)"
        R"("failures":[],"ksef_floor_reached":false,"authenticated":true,"requested":true,"aborted":null)";
    service.events_ = {sse("ksef:background-sync-started", R"({"company_id":1})"),
                       sse("ksef:background-sync-done", R"({"company_id":2,)" + result + "}"),
                       sse("ksef:background-sync-done", R"({"company_id":1,)" + result + "}")};
    const Finished done = run({"--env", "test", "sync", "--wait"});
    EXPECT_EQ(done.code, 0) << done.out << done.err;
    EXPECT_EQ(nlohmann::json::parse(done.out)["data"]["new_invoices"], 3);
}

TEST_F(ServiceCommands, SyncWaitEndsOnRefusalsAndAClosedStream) {
    FakeService service(app_data_dir(), KsefEnvironment::Test);
    // The wait is worded in whole minutes, rounded up: 90 seconds are 1.5 minutes and read as 2.
    service.sync_status_ = 429;
    service.sync_body_ = R"({"error":"limit","retry_after_secs":90})";
    const Finished limited = run({"--env", "test", "sync", "--wait"});
    EXPECT_EQ(limited.code, 1);
    EXPECT_EQ(nlohmann::json::parse(limited.out)["error"],
              "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min.");

    // The second half reuses the service. The refused order above has already opened the event
    // gate, so the stream delivers its event and closes at once.
    service.sync_status_ = 200;
    service.sync_body_ = "{}";
    // The failure belongs to company 2 and the stream then ends with nothing for company 1. The
    // expected text is therefore the one about the closed stream, not "cudzy".
    service.events_ = {sse("ksef:background-sync-error", R"({"company_id":2,"message":"cudzy","requested":true})")};
    const Finished closed = run({"--env", "test", "sync", "--wait"});
    EXPECT_EQ(closed.code, 1);
    // rfind with position 0 can match only at the start, so this is a prefix test; what follows in
    // the message is left open.
    EXPECT_EQ(nlohmann::json::parse(closed.out)["error"].get<std::string>().rfind(
                  "Połączenie ze strumieniem zdarzeń procesu pracy w tle zostało zamknięte", 0),
              0u);
}

TEST_F(ServiceCommands, DataChangedNoticeReachesARunningServiceOnly) {
    notify_daemon_data_changed(app_data_dir(), KsefEnvironment::Test); // no service: nothing to tell
    FakeService service(app_data_dir(), KsefEnvironment::Test);
    notify_daemon_data_changed(app_data_dir(), KsefEnvironment::Test);
    // The list is read right after the call, so the notice has to have reached the service by the
    // time the function returns. The body is compared as text, spacing included.
    EXPECT_EQ(service.notices(), std::vector<std::string>{R"({"environment":"test"})"});
}

TEST(DaemonProblems, ClientErrorsAreWordedForTheConsole) {
    // text is what daemon_error_text has to yield, before any hint is added; code is the exit code
    // after the problem has also passed through daemon_not_running_hint.
    struct Case {
        app_lib::Error error;
        DaemonProblem::Kind kind;
        std::string text;
        int code;
    };
    // The two NotRunning rows expect an empty text and still exit with 4, so for them the kind
    // carries the meaning. The limits pin the rounding: 0 seconds give 1 minute as the least, 61
    // give 2, and 3600 divide evenly into 60.
    const Case cases[] = {
        {daemon::daemon_not_running(), DaemonProblem::Kind::NotRunning, "", 4},
        {daemon::daemon_shutting_down(), DaemonProblem::Kind::NotRunning, "", 4},
        {daemon::daemon_token_refused(), DaemonProblem::Kind::Message,
         "Demon odrzucił token z daemon.json; uruchom go ponownie (tolvka-cli daemon stop, potem tolvka-cli daemon "
         "start).",
         1},
        {daemon::daemon_rate_limited(0), DaemonProblem::Kind::Message,
         "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 1 min.", 1},
        {daemon::daemon_rate_limited(61), DaemonProblem::Kind::Message,
         "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min.", 1},
        {daemon::daemon_rate_limited(3600), DaemonProblem::Kind::Message,
         "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 60 min.", 1},
        {daemon::daemon_conflict("Żadna firma nie pracuje w tle"), DaemonProblem::Kind::Refused,
         "Żadna firma nie pracuje w tle", 1},
        {daemon::daemon_status_error(500, "awaria"), DaemonProblem::Kind::Message, "awaria", 1},
        {daemon::daemon_connection_error("reset"), DaemonProblem::Kind::Message, "Błąd połączenia z demonem: reset", 1},
    };
    for (const Case& c : cases) {
        const DaemonProblem problem = daemon_error_text(c.error);
        EXPECT_EQ(problem.kind, c.kind) << c.text;
        EXPECT_EQ(problem.text, c.text);
        const CommandOutcome outcome = daemon_not_running_hint(problem, KsefEnvironment::Test);
        EXPECT_EQ(exit_code(outcome), c.code) << c.text;
    }
    // A refusal keeps the service's own words in the problem, as the table checks, and the advice
    // about --local is appended only in this second step.
    EXPECT_EQ(
        daemon_not_running_hint(daemon_error_text(daemon::daemon_conflict("zajete")), KsefEnvironment::Test).message,
        "zajete; użyj --local, żeby wykonać to w tym procesie.");
}

} // namespace
