/*
 * Checks how stored preferences steer the background work prompt, the switch for production writes
 * and the decisions on running the background service. The fixture builds a command context over a
 * migrated database in a sandbox directory, sends commands through the real command table by name,
 * and reads or plants preference texts directly in the same database. That way a test sees both
 * what a command answers and what it left stored, including texts no command would write. The
 * policy decisions at the end take plain values or failed results instead, so they need no
 * database; much of the checking there is about unreadable input and the warnings it leaves.
 */
#include <gtest/gtest.h>

#include "app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "daemon/policy.hpp"
#include "db/app_preferences.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace app_lib;
using db::KsefEnvironment;
using Json = nlohmann::json;

class PromptSettingsTest : public test_support::SandboxTest {
  protected:
    // Each call opens the pool of one environment and wraps it in a fresh application state, so a
    // test can hold a demo and a production context side by side and compare them.
    commands::CommandContext context(KsefEnvironment environment) {
        auto pool = test_support::open_migrated_pool(app_data_dir(), environment);
        EXPECT_TRUE(pool);
        return commands::CommandContext{
            app_state::new_app_state(*pool, environment, app_data_dir(), std::nullopt), {}, {}};
    }
    // Looks the command up by name and passes JSON arguments, so argument checking is tested along
    // with the command. Without arguments it sends an empty object.
    commands::CommandReply call(const commands::CommandContext& ctx, std::string_view name,
                                Json args = Json::object()) {
        return commands::call_command(commands::command_table(), ctx, tasks, name, std::move(args));
    }
    // Reads past the commands, straight from the database. The outer dereference takes the read
    // itself as successful; what remains is empty when the key has no stored value.
    std::optional<std::string> stored(const commands::CommandContext& ctx, const char* key) {
        return *db::get_preference(app_state::read_db_pool(*ctx.state).get(), key);
    }
    // Plants any text, including ones the commands would refuse. A failed ASSERT in a helper
    // returns from the helper only, so the test would go on after it.
    void store(const commands::CommandContext& ctx, const char* key, const char* value) {
        ASSERT_TRUE(db::set_preference(app_state::read_db_pool(*ctx.state).get(), key, value));
    }
    commands::TaskPool tasks{1};
};

// The stored record goes from absent to "dismissed" to "true", and each step changes what the
// status command reports.
TEST_F(PromptSettingsTest, PromptMovesOnlyForward) {
    auto ctx = context(KsefEnvironment::Test);
    const Json show_once = {{"show", true}, {"repeat", false}};
    EXPECT_EQ(Json(*call(ctx, "background_prompt_status")), show_once);

    // An unknown word, a missing outcome and one of the wrong type are refused with a text error,
    // and the check after the loop makes sure none of them moved the record.
    for (Json args : {Json{{"outcome", "later"}}, Json::object(), Json{{"outcome", 1}}}) {
        auto refused = call(ctx, "record_background_prompt", args);
        ASSERT_FALSE(refused) << args;
        EXPECT_TRUE(refused.error().is_string());
    }
    EXPECT_FALSE(stored(ctx, "background_prompt_shown"));

    test_support::LogCapture logs;
    // A command without a value to return answers with JSON null, which is what nullptr compares
    // equal to here.
    EXPECT_EQ(*call(ctx, "record_background_prompt", {{"outcome", "dismissed"}}), nullptr);
    EXPECT_TRUE(
        logs.contains(log::Level::Info, "app_lib::commands::background_prompt", "Okno pracy w tle (Test): Dismissed"));
    EXPECT_EQ(stored(ctx, "background_prompt_shown"), "dismissed");
    // After one dismissal the window may come back once more, now marked as a repeat.
    EXPECT_EQ(Json(*call(ctx, "background_prompt_status")), (Json{{"show", true}, {"repeat", true}}));
    // The mode hides the window but does not touch the record: repeat stays true, and going back
    // to with_app lets the prompt continue where it was.
    store(ctx, "background_mode", "always");
    EXPECT_EQ(Json(*call(ctx, "background_prompt_status")), (Json{{"show", false}, {"repeat", true}}));
    store(ctx, "background_mode", "with_app");

    // The second dismissal closes the prompt for good, with the same stored "true" that an answer
    // leaves.
    EXPECT_TRUE(call(ctx, "record_background_prompt", {{"outcome", "dismissed"}}));
    EXPECT_EQ(stored(ctx, "background_prompt_shown"), "true");
    EXPECT_EQ(Json(*call(ctx, "background_prompt_status")), (Json{{"show", false}, {"repeat", false}}));

    // The record is compared exactly, without trimming or ignoring case, so even " true" is
    // unknown. Unknown texts count as closed, so a damaged record cannot bring the window back,
    // and each one is reported.
    for (const char* odd : {" true", "True", ""}) {
        store(ctx, "background_prompt_shown", odd);
        // Without this, the warning of the previous text would still be in the capture during the
        // next round.
        logs.clear();
        EXPECT_EQ(Json(*call(ctx, "background_prompt_status")), (Json{{"show", false}, {"repeat", false}}));
        EXPECT_TRUE(logs.contains(log::Level::Warn, "app_lib::commands::background_prompt",
                                  fmt::format("Nieznana wartość preferencji background_prompt_shown: '{}'; okno pracy "
                                              "w tle uznane za zamknięte na stałe",
                                              odd)));
    }
}

TEST_F(PromptSettingsTest, AnsweredFirstIsClosedAndModesDecideShowing) {
    auto ctx = context(KsefEnvironment::Test);
    // In both modes background work outlives the window already, so there is nothing to ask;
    // repeat is false because no dismissal was recorded.
    for (const char* mode : {"always", "until_logout"}) {
        store(ctx, "background_mode", mode);
        EXPECT_EQ(Json(*call(ctx, "background_prompt_status")), (Json{{"show", false}, {"repeat", false}})) << mode;
    }
    // An unknown mode counts as with_app, so the prompt is shown.
    store(ctx, "background_mode", "bogus");
    EXPECT_EQ(Json(*call(ctx, "background_prompt_status")), (Json{{"show", true}, {"repeat", false}}));
    // An answer goes straight to "true", without the step through "dismissed".
    EXPECT_TRUE(call(ctx, "record_background_prompt", {{"outcome", "answered"}}));
    EXPECT_EQ(stored(ctx, "background_prompt_shown"), "true");
}

TEST_F(PromptSettingsTest, ProductionWritesSwitch) {
    // The switch can only be set while production is active. In demo even turning it off is
    // refused, and nothing is stored.
    auto demo = context(KsefEnvironment::Demo);
    auto refused = call(demo, "set_mcp_production_writes", {{"enabled", false}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Ustawienie dotyczy środowiska produkcyjnego, a aktywne jest demo. Przełącz "
                               "środowisko na produkcję w zakładce KSeF i spróbuj ponownie.");
    EXPECT_FALSE(stored(demo, "mcp_production_writes_enabled"));

    auto production = context(KsefEnvironment::Production);
    // The argument has to be a JSON boolean; the text "true" is refused, although the preference
    // itself is stored as that text.
    EXPECT_FALSE(call(production, "set_mcp_production_writes", {{"enabled", "true"}}));
    EXPECT_EQ(*call(production, "set_mcp_production_writes", {{"enabled", true}}), nullptr);
    EXPECT_EQ(stored(production, "mcp_production_writes_enabled"), "true");
    EXPECT_EQ(*call(production, "get_mcp_write_settings"), (Json{{"production_writes_enabled", true}}));
    // Demo still reads false after production was switched on, so the setting does not leak
    // between environments.
    EXPECT_EQ(*call(demo, "get_mcp_write_settings"), (Json{{"production_writes_enabled", false}}));

    // The stored text is trimmed but has to be exactly "true" in lower case. Everything else in
    // the table reads as off, so a doubtful text does not enable production writes.
    const std::pair<const char*, bool> texts[] = {{" true ", true}, {"TRUE", false}, {"1", false}, {"yes", false}};
    for (const auto& [text, on] : texts) {
        store(production, "mcp_production_writes_enabled", text);
        EXPECT_EQ(*call(production, "get_mcp_write_settings"), (Json{{"production_writes_enabled", on}})) << text;
    }
}

TEST(BackgroundPolicyRecord, WithoutEntryOrNotice) {
    // An empty record has the mode with_app, and absent values are written as null and not left
    // out. Comparing the dumped text also fixes the names and order of the keys.
    EXPECT_EQ(daemon::write_background_policy({}).dump(),
              R"({"mode":"with_app","login_start":null,"login_start_notice":null})");
}

TEST_F(PromptSettingsTest, StoredModeIsTrimmedAndUnknownTextsAreWithApp) {
    auto ctx = context(KsefEnvironment::Test);
    const auto& pool = app_state::read_db_pool(*ctx.state).get();
    test_support::LogCapture logs;
    // A preference that was never stored is the normal first state, so it gives with_app without a
    // warning, unlike an empty text stored under the key.
    EXPECT_EQ(*daemon::read_background_mode(pool), daemon::BackgroundMode::WithApp);
    EXPECT_TRUE(logs.records().empty());

    // The mode is trimmed, so " always " and "until_logout\n" count, but case matters and "Always"
    // falls back to with_app.
    const std::pair<const char*, daemon::BackgroundMode> texts[] = {
        {" always ", daemon::BackgroundMode::Always},
        {"until_logout\n", daemon::BackgroundMode::UntilLogout},
        {"Always", daemon::BackgroundMode::WithApp},
        {"", daemon::BackgroundMode::WithApp},
    };
    for (const auto& [text, mode] : texts) {
        store(ctx, "background_mode", text);
        logs.clear();
        EXPECT_EQ(*daemon::read_background_mode(pool), mode) << text;
        // Works only because the table has no valid "with_app" entry: here a WithApp result means
        // that the text was not recognised. Adding such an entry would need a column of its own
        // for the warning.
        const bool known = mode != daemon::BackgroundMode::WithApp;
        EXPECT_EQ(
            logs.contains(log::Level::Warn, "app_lib::daemon::policy",
                          fmt::format("Nieznany tryb pracy w tle '{}' w preferencjach; przyjmuję with_app", text)),
            !known)
            << text;
    }
    ASSERT_TRUE(daemon::save_background_mode(pool, daemon::BackgroundMode::UntilLogout));
    EXPECT_EQ(stored(ctx, "background_mode"), "until_logout");
}

TEST(BackgroundPolicyDecisions, SupervisionOffReasons) {
    const Result<bool> unreadable = fail("dysk pełny");
    // The variable is looked at first and wins even over a setting that cannot be read. Next comes
    // the setting, and only when both are off is there no reason.
    EXPECT_EQ(daemon::daemon_disabled_reason(true, true), "zmienna TOLVKA_NO_DAEMON=1");
    EXPECT_EQ(daemon::daemon_disabled_reason(true, unreadable), "zmienna TOLVKA_NO_DAEMON=1");
    EXPECT_EQ(daemon::daemon_disabled_reason(false, true), "ustawienie awaryjne w Ustawieniach");
    EXPECT_EQ(daemon::daemon_disabled_reason(false, false), std::nullopt);
    test_support::LogCapture logs;
    // A setting that cannot be read disables the service as well, with the read error as the
    // reason, and leaves a warning.
    EXPECT_EQ(daemon::daemon_disabled_reason(false, unreadable),
              "nie udało się odczytać ustawienia pracy w tle: dysk pełny");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "app_lib::startup::daemon_host",
                              "Nie udało się odczytać ustawienia pracy w tle (daemon_disabled): dysk pełny"));
}

TEST_F(PromptSettingsTest, NoDaemonVariableMeansOnlyOne) {
    // The value is trimmed and must then be exactly "1", so " 1\t" counts while "11" and "true" do
    // not.
    const std::pair<const char*, bool> values[] = {
        {"1", true}, {" 1\t", true}, {"", false}, {"true", false}, {"11", false}};
    for (const auto& [value, requested] : values) {
        ::setenv("TOLVKA_NO_DAEMON", value, 1);
        EXPECT_EQ(daemon::no_daemon_requested(), requested) << value;
    }
    ::unsetenv("TOLVKA_NO_DAEMON");
    // A missing variable means no request. Removing it also matters for other tests, since the
    // environment belongs to the whole process.
    EXPECT_FALSE(daemon::no_daemon_requested());
}

TEST(BackgroundPolicyDecisions, EntryAtStartAndServiceAtExit) {
    using daemon::BackgroundMode;
    const Result<BackgroundMode> unreadable = fail("baza zablokowana");
    int entry_reads = 0;
    // Builds a reader that returns a fixed answer and counts its calls, so the test can tell
    // whether a decision looked at the login entry at all.
    auto entry = [&](Result<daemon::LoginStartStatus> answer) {
        return [&entry_reads, answer] {
            ++entry_reads;
            return answer;
        };
    };
    daemon::LoginStartStatus installed;
    installed.installed = true;
    EXPECT_EQ(daemon::login_entry_decision(BackgroundMode::Always, entry(installed)),
              (daemon::LoginEntryDecision{true, std::nullopt}));
    EXPECT_EQ(daemon::login_entry_decision(BackgroundMode::Always, entry(daemon::LoginStartStatus{})),
              (daemon::LoginEntryDecision{false, std::nullopt}));
    // An entry that cannot be checked yields a notice for the user that carries the cause, while a
    // missing entry, just above, is an ordinary state without one.
    EXPECT_EQ(daemon::login_entry_decision(BackgroundMode::Always, entry(fail("brak dostępu"))).notice,
              "Nie można sprawdzić wpisu startowego (brak dostępu), więc proces pracy w tle uruchomiła aplikacja.");
    // Each of the three decisions in Always mode read the entry exactly once.
    EXPECT_EQ(entry_reads, 3);
    // Only Always depends on the login entry. For UntilLogout, and for a mode that cannot be read,
    // the decision is made without asking, which the unchanged count of 3 below confirms.
    EXPECT_EQ(daemon::login_entry_decision(BackgroundMode::UntilLogout, entry(installed)),
              daemon::LoginEntryDecision{});
    EXPECT_EQ(daemon::login_entry_decision(unreadable, entry(installed)).notice,
              "Nie można odczytać trybu pracy w tle (baza zablokowana), więc proces pracy w tle uruchomiła aplikacja.");
    EXPECT_EQ(entry_reads, 3);

    // WithApp alone gives true, with no reason attached; the other two modes give false and name
    // themselves as the reason.
    EXPECT_EQ(daemon::exit_decision(BackgroundMode::WithApp), (daemon::ExitDecision{true, std::nullopt}));
    EXPECT_EQ(daemon::exit_decision(BackgroundMode::UntilLogout), (daemon::ExitDecision{false, "tryb until_logout"}));
    EXPECT_EQ(daemon::exit_decision(BackgroundMode::Always), (daemon::ExitDecision{false, "tryb always"}));
    test_support::LogCapture logs;
    // With an unreadable mode the application does not decide by itself: the answer is false, the
    // reason leaves the choice to the service, and the read error goes to the log.
    EXPECT_EQ(daemon::exit_decision(unreadable),
              (daemon::ExitDecision{false, "nie udało się odczytać trybu; decyzja po stronie demona"}));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "app_lib::startup::daemon_host",
                              "Wyjście z GUI: nie udało się odczytać trybu pracy w tle: baza zablokowana"));
}

} // namespace
