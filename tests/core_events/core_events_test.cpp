/*
 * Checks the event names, the log line built from a payload, and the conversion of payloads to
 * JSON. Events go into a LogSink, whose output is read back through LogCapture, or into a
 * RecordingSink, which keeps them for inspection. A capture has to exist before the code whose log
 * lines it should see.
 */
#include <gtest/gtest.h>

#include <set>

#include "core_events/core_events.hpp"
#include "support/log_capture.hpp"

using namespace app_lib::core_events;
using app_lib::log::Level;
using nlohmann::json;

TEST(CoreEvents, NamesRoundTripInDeclarationOrder) {
    const auto& all = all_core_events();
    EXPECT_EQ(core_event_name(all.front()), "invoice:status-changed");
    EXPECT_EQ(core_event_name(all.back()), "data:changed");
    std::set<std::string_view> names;
    for (CoreEvent kind : all) {
        auto name = core_event_name(kind);
        EXPECT_EQ(core_event_from_name(name), kind) << name;
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz:-"), std::string_view::npos) << name;
        names.insert(name);
    }
    // A name shared by two events, or an event left out of the list, would leave the set smaller
    // than the count.
    EXPECT_EQ(names.size(), core_event_count);
    // Matching is exact: a capital letter, a trailing space, an empty name and a bare prefix each
    // give nullopt.
    for (const char* other : {"Invoice:updated", "invoice:updated ", "", "invoice"})
        EXPECT_EQ(core_event_from_name(other), std::nullopt) << other;
}

TEST(CoreEvents, LogFieldsSummary) {
    struct Case {
        json payload;
        std::string summary;
    };
    // The summary follows its own field order, not the payload's: old_status comes before
    // new_status although the JSON object sorts them the other way. Null fields and unlisted keys
    // such as "other" are left out, strings are quoted with inner quotes escaped, and a payload
    // that is no object gives an empty text.
    const Case cases[] = {
        {json{{"new_status", "ready_to_send"}, {"invoice_id", 42}, {"old_status", "draft"}, {"ksef_number", nullptr}},
         "invoice_id=42 old_status=\"draft\" new_status=\"ready_to_send\""},
        {json(17), ""},
        {json(nullptr), ""},
        {json::object(), ""},
        {json{{"retry_after_secs", 30}, {"step", "auth"}, {"other", 1}, {"invoice_number", "FV \"1\""}},
         "invoice_number=\"FV \\\"1\\\"\" step=\"auth\" retry_after_secs=30"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_log_fields(c.payload), c.summary) << c.payload.dump();
}

TEST(CoreEvents, LogSinkLevelsByKind) {
    test_support::LogCapture capture;
    LogSink sink;
    // A bare number has no fields to summarise, yet the debug line still has to show 42.
    sink.emit(CoreEvent::InvoiceUpdated, json(42));
    sink.emit(CoreEvent::KsefOutageDetected, nullptr);
    sink.emit(CoreEvent::KsefRateLimited, json{{"retry_after_secs", 60}, {"company_id", 3}});
    EXPECT_TRUE(capture.contains(Level::Debug, "app_lib::core_events", "zdarzenie invoice:updated: 42"));
    EXPECT_TRUE(capture.contains(Level::Warn, "app_lib::core_events", "zdarzenie ksef:outage-detected"));
    EXPECT_TRUE(capture.contains(Level::Warn, "app_lib::core_events",
                                 "zdarzenie ksef:rate-limited: company_id=3 retry_after_secs=60"));
}

TEST(CoreEvents, PayloadConversionFailureBecomesNull) {
    test_support::LogCapture capture;
    RecordingSink sink;
    struct Bad {};
    // The converter throws, and the exception must not leave payload_to_event_value: the event is
    // still emitted, with a null payload, and the reason goes to the error log.
    auto value = payload_to_event_value(
        Bad{}, [](const Bad&) -> nlohmann::ordered_json { throw std::runtime_error("bad payload"); });
    sink.emit(CoreEvent::DataChanged, value);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_TRUE(sink.events()[0].second.is_null());
    EXPECT_TRUE(capture.contains(Level::Error, "app_lib::core_events",
                                 "Nie udało się zserializować payloadu zdarzenia: bad payload"));
    // Keys of a converted payload come out in ascending order.
    auto ordered = payload_to_event_value(0, [](int) { return nlohmann::ordered_json{{"b", 1}, {"a", 2}}; });
    EXPECT_EQ(ordered.dump(), "{\"a\":2,\"b\":1}");
}
