/*
 * Sends calls by name and JSON arguments through the command dispatcher and compares the reply or
 * error with the exact text or JSON expected. Most tests use a small local table, whose bodies
 * return or fail according to their arguments, so a reply shows what the body received.
 * call_command returns the outcome to its caller, while invoke_handler reports whether the name is
 * known and passes the outcome to a callback. The bodies leave traces in file-level variables (a
 * run counter, a thread id, an arrival count, a pool pointer), which the tests read or set around
 * their calls. The later tests use the program's own command table and a one-row table whose body
 * throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "whitelist/account_status.hpp"

using namespace app_lib;
using namespace app_lib::commands;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Bodies of a small table shaped like the real commands.
std::atomic<int> bodies_run{0};
// Atomic because a body may run on a different thread from the test that reads it.
std::atomic<std::thread::id> inline_thread;

Result<std::int64_t> get_invoice(const CommandContext&, std::int64_t id) {
    ++bodies_run;
    return id;
}

// The source path selects the outcome: "coded" fails with an explicit kind, "plain" with a message
// alone, "field" with the input at fault, and any other text succeeds. The ordered JSON keeps
// invoice_id ahead of path, which the tests rely on when they compare dumped strings.
Result<ordered_json> attach_file_to_invoice(const CommandContext&, std::int64_t invoice_id, std::string source_path) {
    ++bodies_run;
    if (source_path == "coded") return fail(app_lib::ErrorKind::NoActiveCompany, "Brak aktywnej firmy.");
    if (source_path == "plain") return fail("Plik nie istnieje");
    if (source_path == "field") return fail_field("lines.2.quantity", "pozycja 2: Ilość musi być dodatnia");
    return ordered_json{{"invoice_id", invoice_id}, {"path", source_path}};
}

Result<void> set_dock_badge(const CommandContext&, std::uint32_t count) {
    ++bodies_run;
    // Recorded before the check for 13, so a failing call leaves its thread id too.
    inline_thread = std::this_thread::get_id();
    if (count == 13) return fail("Pechowa liczba");
    return {};
}

// An absent optional is written as "-", which keeps it apart from a given false: search "ab",
// activeOnly false and two statuses give "ab|0|2", while no filters and an empty list give
// "-|-|0".
Result<std::string> list_contractors(const CommandContext&, std::optional<std::string> search,
                                     std::optional<bool> active_only, std::vector<db::KsefStatus> statuses) {
    return fmt::format("{}|{}|{}", search.value_or("-"), active_only ? (*active_only ? "1" : "0") : "-",
                       statuses.size());
}

// Two calls of this command meet only if they run side by side.
std::mutex meet_mutex;
std::condition_variable meet_changed;
// Read and changed only with meet_mutex held.
int arrived = 0;
Result<bool> meet(const CommandContext&) {
    std::unique_lock lock(meet_mutex);
    ++arrived;
    meet_changed.notify_all();
    // Waiting releases the lock, so the second call can enter and raise the count to 2. If calls
    // ran one after another, the first would give up after five seconds and return false instead
    // of hanging the test.
    return meet_changed.wait_for(lock, std::chrono::seconds(5), [] { return arrived >= 2; });
}

// A command that calls another through the same task pool, as the console
// and MCP layers do.
const CommandTable& test_table();
// Points at a pool local to the test that calls "nested"; it has to be set before that call, and
// is cleared before the pool goes away.
TaskPool* nesting_tasks = nullptr;
// The inner call gets id + 1, so a reply of 5 to id 4 proves that the value went through
// get_invoice. An inner error may be any JSON, so it is dumped to text before being passed on.
Result<std::int64_t> nested(const CommandContext& context, std::int64_t id) {
    auto inner = call_command(test_table(), context, *nesting_tasks, "get_invoice", json{{"id", id + 1}});
    if (!inner) return fail(inner.error().dump());
    return inner->get<std::int64_t>();
}

// Records come in with their snake_case keys and go back in field order.
Result<whitelist::AccountWhitelistCheck> echo_check(const CommandContext&, whitelist::AccountWhitelistCheck check) {
    return check;
}

// Built on the first call and shared by the tests from then on. Each row lists its parameters in
// the order of the body's arguments after the context. That order also decides which of several
// bad arguments is reported, as FirstBadArgumentStopsTheCall checks.
const CommandTable& test_table() {
    static const CommandTable table({
        command("get_invoice", RunMode::Task, ErrorForm::Text, &get_invoice, param<std::int64_t>("id")),
        command("attach_file_to_invoice", RunMode::Task, ErrorForm::AppError, &attach_file_to_invoice,
                param<std::int64_t>("invoiceId"), param<std::string>("sourcePath")),
        command("set_dock_badge", RunMode::Inline, ErrorForm::Text, &set_dock_badge, param<std::uint32_t>("count")),
        command("list_contractors", RunMode::Task, ErrorForm::Text, &list_contractors,
                param<std::optional<std::string>>("search"), param<std::optional<bool>>("activeOnly"),
                param<std::vector<db::KsefStatus>>("ksefStatuses")),
        command("meet", RunMode::Task, ErrorForm::Text, &meet),
        command("nested", RunMode::Task, ErrorForm::Text, &nested, param<std::int64_t>("id")),
        command("echo_check", RunMode::Task, ErrorForm::Text, &echo_check,
                param<whitelist::AccountWhitelistCheck>("payload")),
    });
    return table;
}

class Dispatcher : public ::testing::Test {
  protected:
    CommandReply call(std::string_view name, json args) {
        return call_command(test_table(), context_, tasks_, name, std::move(args));
    }
    // Only for failures whose value is a JSON string: get<std::string>() throws on the
    // code-and-message object that a failing attach_file_to_invoice body produces, so those tests
    // use call() and compare the dump. An unexpected success is recorded as a test failure and
    // yields an empty string.
    std::string error_of(std::string_view name, json args) {
        auto outcome = call(name, std::move(args));
        EXPECT_FALSE(outcome) << name;
        return outcome ? std::string() : outcome.error().get<std::string>();
    }

    CommandContext context_;
    // TaskCommandsRunSideBySide needs at least two workers; with one, the two "meet" calls could
    // not overlap.
    TaskPool tasks_{3};
};

TEST_F(Dispatcher, NamesMatchExactly) {
    auto found = call("get_invoice", {{"id", 5}});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, 5);
    // Wrong case, a trailing space, a missing last letter and an empty name: lookup neither folds,
    // trims nor completes.
    for (const char* name : {"Get_invoice", "get_invoice ", "get_invoic", ""})
        EXPECT_EQ(error_of(name, {{"id", 5}}), fmt::format("Command {} not found", name));

    // Unknown names never touch the answer channel.
    bool answered = false;
    // The false return is the only sign of an unknown name here, so a caller must check it before
    // waiting for an answer.
    EXPECT_FALSE(invoke_handler(test_table(), context_, tasks_,
                                CommandCall{"nope", json::object(), [&](CommandAnswer) { answered = true; }}));
    EXPECT_FALSE(answered);
}

TEST_F(Dispatcher, FirstBadArgumentStopsTheCall) {
    const std::string prefix = "invalid args `invoiceId` for command `attach_file_to_invoice`: ";
    struct Case {
        json args;
        std::string error;
    };
    // In the second and third cases sourcePath is missing as well, yet only invoiceId is reported.
    // 9223372036854775808 is one above the largest signed 64-bit value and must be refused, not
    // wrapped to a negative number. An array is not read by position: it counts as lacking the
    // first key.
    const Case cases[] = {
        {{{"invoiceId", 5}},
         "invalid args `sourcePath` for command `attach_file_to_invoice`: command attach_file_to_invoice missing "
         "required key sourcePath"},
        {{{"invoiceId", "5"}}, "Pole invoiceId: wartość musi być liczbą całkowitą (jest \"5\")."},
        {{{"invoiceId", 1.5}},
         "Pole invoiceId: wartość musi być liczbą całkowitą zapisaną bez kropki i wykładnika (jest 1.5)."},
        {{{"invoiceId", nullptr}, {"sourcePath", "a"}},
         "Pole invoiceId: wartość musi być liczbą całkowitą (jest null)."},
        {{{"invoiceId", 9223372036854775808u}, {"sourcePath", "a"}},
         "Pole invoiceId: wartość musi być liczbą całkowitą od -9223372036854775808 do 9223372036854775807 (jest "
         "9223372036854775808)."},
        {json::array({5, "a"}), prefix + "command attach_file_to_invoice missing required key invoiceId"},
        {{{"invoiceId", 5}, {"sourcePath", 7}}, "Pole sourcePath: wartość musi być tekstem (jest 7)."},
    };
    // Other tests raise the same counter, so it starts again from zero here; it must still be zero
    // after all the bad calls.
    bodies_run = 0;
    for (const auto& c : cases) EXPECT_EQ(error_of("attach_file_to_invoice", c.args), c.error) << c.args.dump();
    EXPECT_EQ(bodies_run.load(), 0);
}

TEST_F(Dispatcher, UnsignedRangeOfAnInlineCommand) {
    const std::string range = "Pole count: wartość musi być liczbą całkowitą od 0 do 4294967295";
    EXPECT_EQ(error_of("set_dock_badge", {{"count", -1}}), range + " (jest -1).");
    // 4294967296 is 2^32, one past the range; cut to 32 bits it would become a valid 0.
    EXPECT_EQ(error_of("set_dock_badge", {{"count", 4294967296}}), range + " (jest 4294967296).");
    EXPECT_EQ(error_of("set_dock_badge", {{"count", "1"}}),
              "Pole count: wartość musi być liczbą całkowitą (jest \"1\").");
    EXPECT_EQ(error_of("set_dock_badge", {{"count", 2.5}}),
              "Pole count: wartość musi być liczbą całkowitą zapisaną bez kropki i wykładnika (jest 2.5).");
    for (std::uint64_t ok : {0ull, 4294967295ull}) {
        auto outcome = call("set_dock_badge", {{"count", ok}});
        ASSERT_TRUE(outcome) << ok;
        // A body returning Result<void> answers with JSON null on success.
        EXPECT_TRUE(outcome->is_null());
        // RunMode::Inline means the body runs on the thread that made the call, not on a pool
        // worker.
        EXPECT_EQ(inline_thread.load(), std::this_thread::get_id());
    }
}

TEST_F(Dispatcher, ExtraKeysHandlesAndNullOptionals) {
    // Keys that the row does not list are ignored, whatever they are called; only invoiceId and
    // sourcePath reach the body.
    json args = {{"invoiceId", 3}, {"sourcePath", "x.pdf"}, {"state", 1}, {"app", 2},
                 {"appHandle", 3}, {"window", 4},           {"host", 5},  {"usage", 6},
                 {"extra", true}};
    auto attached = call("attach_file_to_invoice", args);
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->dump(), R"({"invoice_id":3,"path":"x.pdf"})");

    // A missing optional and an explicit null must read the same, whereas the list is not optional
    // and is therefore given even when empty.
    auto bare = call("list_contractors", {{"ksefStatuses", json::array()}});
    auto nulls =
        call("list_contractors", {{"search", nullptr}, {"activeOnly", nullptr}, {"ksefStatuses", json::array()}});
    ASSERT_TRUE(bare && nulls);
    EXPECT_EQ(*bare, "-|-|0");
    EXPECT_EQ(*nulls, "-|-|0");
    auto given =
        call("list_contractors", {{"search", "ab"}, {"activeOnly", false}, {"ksefStatuses", {"draft", "synced"}}});
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, "ab|0|2");
    // Positions in a field path count from one, so the second element is ksefStatuses.2. Enum
    // values match by exact case.
    EXPECT_EQ(error_of("list_contractors", {{"ksefStatuses", {"draft", "Synced"}}}),
              "Pole ksefStatuses.2: nieznana wartość \"Synced\". Dozwolone: draft, local, ready_to_send, sending, "
              "pending, accepted, rejected, synced");
}

TEST_F(Dispatcher, RecordArguments) {
    // The keys arrive as error, state but come back in the record's field order, with absent
    // optional fields written as null.
    auto echoed = call("echo_check", {{"payload", {{"error", "x"}, {"state", "listed"}}}});
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->dump(), R"({"state":"listed","check_date":null,"request_id":null,"request_date_time":null,)"
                              R"("status_vat":null,"error_kind":null,"error":"x"})");
    // The path names the field inside the record, without the parameter's own key "payload" in
    // front.
    EXPECT_EQ(error_of("echo_check", {{"payload", {{"error", "x"}}}}), "Pole state: brak wymaganej wartości.");
}

// The row's ErrorForm shapes a body's failure: Text gives the bare message, AppError an object
// with code and message. A failure made from a message alone gets the code UNKNOWN.
TEST_F(Dispatcher, BodyFailuresKeepTheirForm) {
    EXPECT_EQ(error_of("set_dock_badge", {{"count", 13}}), "Pechowa liczba");
    auto plain = call("attach_file_to_invoice", {{"invoiceId", 1}, {"sourcePath", "plain"}});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().dump(), R"({"code":"UNKNOWN","message":"Plik nie istnieje"})");
    auto coded = call("attach_file_to_invoice", {{"invoiceId", 1}, {"sourcePath", "coded"}});
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error().dump(), R"({"code":"NO_ACTIVE_COMPANY","message":"Brak aktywnej firmy."})");
}

// What the window receives: the value as before, and beside it the kind and
// the input at fault, for body failures and unreadable arguments alike.
TEST_F(Dispatcher, FailuresCarryTheirKindAndField) {
    struct Case {
        const char* name;
        json args;
        ErrorKind kind;
        std::optional<std::string> field;
        std::string value;
        // True when the arguments could not be read, false when the body itself failed.
        bool argument = false;
    };
    // Kind and code are separate: the first case has kind Invalid while its value still says
    // UNKNOWN. Unreadable arguments give a plain string even for an AppError row. Values are
    // compared as dumped JSON, so expected strings include their quotes.
    const Case cases[] = {
        {"attach_file_to_invoice",
         {{"invoiceId", 1}, {"sourcePath", "field"}},
         ErrorKind::Invalid,
         "lines.2.quantity",
         R"({"code":"UNKNOWN","message":"pozycja 2: Ilość musi być dodatnia"})"},
        {"attach_file_to_invoice",
         {{"invoiceId", 1}, {"sourcePath", "coded"}},
         ErrorKind::NoActiveCompany,
         std::nullopt,
         R"({"code":"NO_ACTIVE_COMPANY","message":"Brak aktywnej firmy."})"},
        {"attach_file_to_invoice",
         {{"invoiceId", "1"}},
         ErrorKind::Invalid,
         "invoiceId",
         R"("Pole invoiceId: wartość musi być liczbą całkowitą (jest \"1\").")",
         true},
        {"echo_check",
         {{"payload", {{"error", "x"}}}},
         ErrorKind::Invalid,
         "state",
         R"("Pole state: brak wymaganej wartości.")",
         true},
        {"set_dock_badge", {{"count", 13}}, ErrorKind::Unknown, std::nullopt, R"("Pechowa liczba")"},
    };
    for (const auto& c : cases) {
        std::promise<CommandAnswer> promise;
        auto future = promise.get_future();
        // Must stop the test when false: no answer would come, and future.get() below would block
        // forever.
        ASSERT_TRUE(invoke_handler(test_table(), context_, tasks_,
                                   CommandCall{c.name, c.args, [&](CommandAnswer a) { promise.set_value(a); }}));
        auto answer = future.get();
        ASSERT_FALSE(answer) << c.args.dump();
        EXPECT_EQ(answer.error().kind, c.kind) << c.args.dump();
        EXPECT_EQ(answer.error().field, c.field) << c.args.dump();
        EXPECT_EQ(answer.error().value.dump(), c.value);
        EXPECT_EQ(answer.error().argument, c.argument) << c.args.dump();
    }
}

TEST_F(Dispatcher, TaskCommandsRunSideBySide) {
    std::vector<std::jthread> callers;
    std::atomic<int> met{0};
    // call() blocks until its reply is there, so overlapping calls need a thread each.
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&] {
            auto outcome = call("meet", json::object());
            if (outcome && *outcome == true) ++met;
        });
    // Destroying the jthreads joins them, so both results are counted before met is read.
    callers.clear();
    EXPECT_EQ(met.load(), 2);
}

// With every worker busy in a command that calls another, waiting for a free
// worker would never end; the inner call runs on the caller's worker.
TEST(DispatcherNesting, CallFromAWorkerRunsOnThatWorker) {
    // A single worker, which "nested" itself occupies when it makes the inner call.
    TaskPool tasks(1);
    nesting_tasks = &tasks;
    CommandContext context;
    auto outcome = call_command(test_table(), context, tasks, "nested", {{"id", 4}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 5);
    nesting_tasks = nullptr;
}

TEST(CommandTable, RegisteredCommands) {
    const auto& table = command_table();
    EXPECT_TRUE(table.duplicate_names().empty());
    for (const char* name : {"get_current_environment", "switch_environment"})
        EXPECT_NE(table.find(name), nullptr) << name;
    CommandContext context;
    TaskPool tasks(1);
    // The capital letter makes "Demo" an unknown value; the accepted one is "demo".
    auto outcome = call_command(table, context, tasks, "switch_environment", {{"environment", "Demo"}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Pole environment: nieznana wartość \"Demo\". Dozwolone: test, demo, production");
}

} // namespace

namespace {

Result<int> throws(const CommandContext&) { throw std::runtime_error("boom"); }

// A handler that throws still answers its call, so no caller waits forever.
TEST(DispatcherFaults, ThrowingHandlerAnswers) {
    CommandTable table({command("throws", RunMode::Task, ErrorForm::Text, &throws)});
    CommandContext context;
    TaskPool tasks(1);
    // The exception is thrown in a Task command, and its what() text comes back as an ordinary
    // failure.
    auto outcome = call_command(table, context, tasks, "throws", json::object());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "boom");
}

} // namespace
