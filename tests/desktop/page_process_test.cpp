// The page and its web process: events the page cannot take are logged, not
// dropped in silence; a payload that does not serialise still arrives, as
// null; and a page whose process ends comes back and says what was lost.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>

#include "core_events/core_events.hpp"
#include "desktop/area_steps.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace window_test;
using core_events::CoreEvent;
using log::Level;

constexpr std::string_view sink_target = "app_lib::core_events::web_view";

class EventsToThePage : public WindowTest {
  protected:
    // What the page heard of the event, as [name, payload] pairs.
    void listen(std::string_view name) {
        run(fmt::format(R"(const {{ onEvent }} = await import('/js/bridge.js');
            window.heard = [];
            onEvent({}, (payload, name) => window.heard.push([name, payload]));)",
                        json(name).dump()));
    }
};

TEST_F(EventsToThePage, APayloadThatDoesNotSerialiseArrivesAsNull) {
    listen("backup:export-progress");
    test_support::LogCapture logs;
    shell->event_sink()->emit(CoreEvent::BackupExportProgress, json{{"step", "\xFF\xFE"}, {"current", 1}});
    shell->event_sink()->emit(CoreEvent::BackupExportProgress, json{{"step", "ok"}});
    ASSERT_TRUE(wait_for("window.heard.length === 2"));
    EXPECT_EQ(run("return window.heard;"),
              json::parse(R"([["backup:export-progress", null], ["backup:export-progress", {"step": "ok"}]])"));
    const auto records = logs.records();
    const auto failure = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
        return r.level == Level::Error && r.message.starts_with("Nie udało się zserializować payloadu zdarzenia: ");
    });
    EXPECT_NE(failure, records.end());
    EXPECT_FALSE(logs.any_message_contains("Nie udało się wyemitować zdarzenia"));
}

TEST_F(EventsToThePage, AnEventThePageRefusesIsLoggedWithItsSummary) {
    test_support::LogCapture logs;
    run("window.keptEvent = window.tolvkaEvent; window.tolvkaEvent = () => { throw new Error('zajęta'); };");
    shell->event_sink()->emit(CoreEvent::InvoiceStatusChanged,
                              json{{"invoice_id", 42}, {"old_status", "draft"}, {"new_status", "ready_to_send"}});
    shell->event_sink()->emit(CoreEvent::KsefOutageResolved, nullptr);
    auto lost = [&](std::string_view name) {
        for (const auto& record : logs.records())
            if (record.level == Level::Error && record.target == sink_target &&
                record.message.starts_with(fmt::format("Nie udało się wyemitować zdarzenia {}: ", name)))
                return record.message;
        return std::string();
    };
    spin_until([&] { return !lost("invoice:status-changed").empty() && !lost("ksef:outage-resolved").empty(); });
    run("window.tolvkaEvent = window.keptEvent;");
    const std::string status = lost("invoice:status-changed");
    EXPECT_NE(status.find("zajęta"), std::string::npos) << status;
    EXPECT_TRUE(status.ends_with(R"(; invoice_id=42 old_status="draft" new_status="ready_to_send")")) << status;
    // A null payload has no summary: the line ends with the page's own words.
    const std::string outage = lost("ksef:outage-resolved");
    EXPECT_NE(outage, "");
    EXPECT_EQ(outage.find("; "), std::string::npos) << outage;
}

// The web processes this program started (WebKit's, by their name).
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
        const std::string command = line.substr(open + 1, close - open - 1);
        const pid_t parent = std::atoi(line.c_str() + close + 4);
        if (parent == ::getpid() && command.starts_with("WebKitWebProces")) found.push_back(std::stoi(name));
    }
    return found;
}

class PageProcessLoss : public AreaWindowTest {};

// As the engine's crash ends it: a half-written invoice, then the page's
// process killed. The page comes back and the user is told that the form
// was lost.
TEST_F(PageProcessLoss, ThePageComesBackAndSaysTheFormWasLost) {
    ASSERT_TRUE(create_company_alfa());
    navigate("invoices/new");
    const std::string name_field = "#invoice-lines tr[data-line='1'] input[name=name]";
    type_into(name_field, "Usluga");

    test_support::LogCapture logs;
    const auto processes = web_processes();
    ASSERT_FALSE(processes.empty());
    for (pid_t process : processes) ASSERT_EQ(::kill(process, SIGKILL), 0);

    const std::string told = "Strona programu przestała działać i została wczytana od nowa. Niezapisane zmiany w "
                             "otwartym formularzu przepadły.";
    spin_until(
        [&] {
            return run("return [...document.querySelectorAll('#notice .error .notice-text')].map(e => "
                       "e.textContent);") == json::array({told});
        },
        std::chrono::seconds(60));
    EXPECT_EQ(run("return [...document.querySelectorAll('#notice .error .notice-text')].map(e => e.textContent);"),
              json::array({told}));
    EXPECT_TRUE(logs.contains(Level::Error, "app_lib::desktop",
                              "Proces strony zakończył się (awaria); strona zostanie wczytana od nowa"));
    EXPECT_NE(web_processes(), processes);

    // The page answers again, and the form starts empty.
    run("document.querySelector('#notice .error').dispatchEvent(new MouseEvent('mouseenter'));");
    screenshots("page-restarted");
    navigate("invoices/new");
    EXPECT_EQ(run("return document.querySelector(" + json(name_field).dump() + ").value;"), "");
    expect_plain_page("after the restart");
}

} // namespace
