// Events to the page: those it cannot take are logged, not dropped in
// silence; a payload that does not serialise still arrives, as null.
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

} // namespace
