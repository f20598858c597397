// The core events' payload records: their written forms, the emit helpers
// that may emit nothing, and the one payload that is read back.
#include <gtest/gtest.h>

#include "core_events/payloads.hpp"

namespace {

using namespace app_lib::core_events;
using app_lib::db::KsefEnvironment;
using app_lib::db::KsefStatus;
using app_lib::records::to_compact;
using nlohmann::json;

// Both sides are finished strings by the time the table is built, so the loop just compares them
// and a mismatch prints the two texts in full.
struct Written {
    std::string actual;
    std::string expected;
};

TEST(EventPayloads, WrittenInDeclarationOrderWithNullsAndLeftOutKeys) {
    // Two kinds of absence meet in this record. The fifth field, error, is written as null when
    // empty, while the last two, nbp_rate_missing and warnings, lose their key altogether. The
    // values are given by position, so reordering the record's fields means reordering them here.
    RecurringGenerationResult plain{7, "Abonament", 12, "FV/1/2026", std::nullopt, {}, {}};
    // Starting from a copy keeps the two records equal except for the optional keys set below, so
    // any other difference in their output comes from the writer.
    RecurringGenerationResult full = plain;
    full.nbp_rate_missing = InvoiceNbpRateMissingPayload{12, std::nullopt, "EUR", "2026-01-05", "brak kursu"};
    full.warnings = std::vector<std::string>{"uwaga"};
    // The texts are compared byte for byte, so key order counts as much as the values. The
    // SyncProgressPayload rows show how its alternatives are told apart: "kind" is written first
    // and the alternative's own fields follow at the same level, not in a nested object. The plain
    // and full rows differ just by the two trailing keys.
    const Written cases[] = {
        {to_compact(InvoiceStatusChangedPayload{42, KsefStatus::Draft, KsefStatus::ReadyToSend, {}, {}, {}}),
         R"({"invoice_id":42,"old_status":"draft","new_status":"ready_to_send","ksef_number":null,)"
         R"("ksef_reference_number":null,"ksef_send_error":null})"},
        {to_compact(InvoiceNbpRateMissingPayload{5, std::nullopt, "USD", "2026-02-01", "NBP: 404"}),
         R"({"invoice_id":5,"invoice_number":null,"currency_code":"USD","issue_date":"2026-02-01","error":"NBP: 404"})"},
        {to_compact(ReceivedFromSyncPayload{3, "REF-1", "2026-03-04T05:06:07.120Z", "<Faktura/>"}),
         R"({"invoice_id":3,"ksef_reference_number":"REF-1","sync_timestamp":"2026-03-04T05:06:07.120Z",)"
         R"("xml_content":"<Faktura/>"})"},
        {to_compact(IssuedSyncedPayload{3, 1, "FV/2", "REF-2"}),
         R"({"invoice_id":3,"company_id":1,"invoice_number":"FV/2","ksef_reference_number":"REF-2"})"},
        {to_compact(KsefAuthExpiredPayload{KsefEnvironment::Demo, KsefAuthExpiredReason::TokenExpired}),
         R"({"environment":"demo","reason":"token_expired"})"},
        {to_compact(SyncProgressPayload{SyncInvoiceProgress{3, 10, SubjectType::Subject2}}),
         R"({"kind":"invoice_progress","processed":3,"total":10,"subject_type":"Subject2"})"},
        {to_compact(SyncProgressPayload{SyncWindowStart{1, SubjectType::Subject3}}),
         R"({"kind":"window_start","window_index":1,"subject_type":"Subject3"})"},
        {to_compact(SyncProgressPayload{SyncStepProgress{SyncStep::WaitingForPackage, SubjectType::Subject2, 12}}),
         R"({"kind":"step","step":"waiting_for_package","subject_type":"Subject2","waited_secs":12})"},
        {to_compact(QueueBlockerChangedPayload{4, SendQueueBlocker{"2026-01-01T00:00:00.000Z", "429"}}),
         R"({"company_id":4,"blocker":{"recorded_at":"2026-01-01T00:00:00.000Z","reason":"429"}})"},
        {to_compact(plain),
         R"({"recurring_id":7,"recurring_name":"Abonament","invoice_id":12,"invoice_number":"FV/1/2026","error":null})"},
        {to_compact(full),
         R"({"recurring_id":7,"recurring_name":"Abonament","invoice_id":12,"invoice_number":"FV/1/2026","error":null,)"
         R"("nbp_rate_missing":{"invoice_id":12,"invoice_number":null,"currency_code":"EUR",)"
         R"("issue_date":"2026-01-05","error":"brak kursu"},"warnings":["uwaga"]})"},
        {to_compact(RecurringRunReport{2, {plain}, {}}),
         R"({"company_id":2,"generated":[{"recurring_id":7,"recurring_name":"Abonament","invoice_id":12,)"
         R"("invoice_number":"FV/1/2026","error":null}],"failed":[]})"},
        {to_compact(RecurringRunError{2, "Błąd", "szczegóły"}),
         R"({"company_id":2,"message":"Błąd","details":"szczegóły"})"},
        {to_compact(PassReport{5, 1, 0}), R"({"checked":5,"not_listed_new":1,"errors":0})"},
        {to_compact(RateLimitedPayload{60}), R"({"retry_after_secs":60})"},
        {to_compact(ProgressPayload{"invoices", 3, 9}), R"({"step":"invoices","current":3,"total":9})"},
        {to_compact(DataChanged{KsefEnvironment::Test}), R"({"environment":"test"})"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows every wrong row.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(EventPayloads, EventValueHasSortedKeys) {
    // event_value gives a json object, which sorts its keys, unlike the text from to_compact. That
    // is why new_status stands before old_status here, while the table above has them the other
    // way round. Null fields are kept in both forms.
    const json value =
        event_value(InvoiceStatusChangedPayload{42, KsefStatus::Draft, KsefStatus::Sending, "KS-1", {}, {}});
    EXPECT_EQ(value.dump(), R"({"invoice_id":42,"ksef_number":"KS-1","ksef_reference_number":null,)"
                            R"("ksef_send_error":null,"new_status":"sending","old_status":"draft"})");
    // Sorting moves subject_type ahead of window_index, the reverse of the written form. "kind"
    // still comes first, but just because k sorts before s and w, so a reader of the event value
    // can't count on the tag's place.
    EXPECT_EQ(event_value(SyncProgressPayload{SyncWindowStart{2, SubjectType::Subject1}}).dump(),
              R"({"kind":"window_start","subject_type":"Subject1","window_index":2})");
    // For this alternative the sorted order and the declared order are the same, so the row checks
    // the values and the step name more than the ordering.
    EXPECT_EQ(event_value(SyncProgressPayload{SyncStepProgress{SyncStep::DownloadingPackage, SubjectType::Subject1, 5}})
                  .dump(),
              R"({"kind":"step","step":"downloading_package","subject_type":"Subject1","waited_secs":5})");
}

TEST(EventPayloads, ReturnedToDraftEmitsOnlyForDocuments) {
    RecordingSink sink;
    // With no documents there is nothing to report, and a company name alone must not cause an
    // event; the next call covers the case with neither.
    emit_queue_returned_to_draft(sink, {}, NamedCompany{1, "Firma"});
    emit_queue_returned_to_draft(sink, {}, std::nullopt);
    EXPECT_TRUE(sink.events().empty());

    const ReturnedToDraft document{9, "KOR/1", "Brak faktury korygowanej"};
    // The same document is sent without and with a company. In the first payload company_id and
    // company_name are missing rather than null, so a reader has to test for the keys and not for
    // their values.
    emit_queue_returned_to_draft(sink, {document}, std::nullopt);
    emit_queue_returned_to_draft(sink, {document}, NamedCompany{1, "Firma"});
    const auto payloads = sink.payloads_of(CoreEvent::KsefQueueReturnedToDraft);
    // ASSERT stops the test here if an event is missing, because indexing past the end of payloads
    // below would be undefined behaviour.
    ASSERT_EQ(payloads.size(), 2U);
    EXPECT_EQ(payloads[0].dump(),
              R"({"documents":[{"invoice_id":9,"invoice_number":"KOR/1","reason":"Brak faktury korygowanej"}]})");
    EXPECT_EQ(payloads[1].dump(), R"({"company_id":1,"company_name":"Firma","documents":[{"invoice_id":9,)"
                                  R"("invoice_number":"KOR/1","reason":"Brak faktury korygowanej"}]})");
}

TEST(EventPayloads, BlockerChangeEmitsOnlyAChange) {
    RecordingSink sink;
    // A BlockerChange has three states, and "no change" must stay distinct from "no blocker".
    // Unchanged emits nothing, cleared emits an event whose blocker is null, and set emits the new
    // blocker as an object.
    emit_queue_blocker_changed(sink, 3, BlockerChange::unchanged());
    EXPECT_TRUE(sink.events().empty());
    emit_queue_blocker_changed(sink, 3, BlockerChange::cleared());
    emit_queue_blocker_changed(sink, 3, BlockerChange::set({"2026-01-02T03:04:05.000Z", "Limit"}));
    const auto payloads = sink.payloads_of(CoreEvent::KsefQueueBlockerChanged);
    ASSERT_EQ(payloads.size(), 2U);
    // The null has to be written out: it is what tells the listener that the blocker is gone. The
    // order of the two payloads is the order of the two emitting calls.
    EXPECT_EQ(payloads[0].dump(), R"({"blocker":null,"company_id":3})");
    EXPECT_EQ(payloads[1].dump(),
              R"({"blocker":{"reason":"Limit","recorded_at":"2026-01-02T03:04:05.000Z"},"company_id":3})");
}

TEST(EventPayloads, CredentialErrorReadsOnlyTheMessage) {
    struct Case {
        json payload;
        std::string outcome; // the message, or "error: " and the reading error
    };
    // The payload's type is checked before its fields, so null, a string, a number and an array
    // are refused by the struct's name, not for a missing message. In an object just "message"
    // matters: other keys may be absent, an empty text is accepted, a null is a wrong type rather
    // than a missing field, and the key's case counts.
    const Case cases[] = {
        {R"({"company_id":1,"company_name":"A","kind":"blocked","message":"Zablokowano"})"_json, "Zablokowano"},
        {R"({"message":"Tylko"})"_json, "Tylko"},
        {R"({"message":""})"_json, ""},
        {R"({"company_id":1})"_json, "error: missing field `message`"},
        {R"({"Message":"x"})"_json, "error: missing field `message`"},
        {R"({"message":null})"_json, "error: invalid type: null, expected a string"},
        {json(nullptr), "error: invalid type: null, expected struct CredentialError"},
        {json("tekst"), "error: invalid type: string \"tekst\", expected struct CredentialError"},
        {json(5), "error: invalid type: integer `5`, expected struct CredentialError"},
        {R"(["x"])"_json, "error: invalid type: sequence, expected struct CredentialError"},
    };
    for (const auto& c : cases) {
        auto read = read_credential_error(c.payload);
        // Success and failure are folded into one string so that a single column can hold either.
        // A row whose message itself began with "error: " would blur the two, so keep such texts
        // out of the table.
        EXPECT_EQ(read ? read->message : "error: " + read.error().text(), c.outcome) << c.payload.dump();
    }
}

TEST(EventPayloads, TimestampChecks) {
    struct Case {
        std::string text;
        std::string canonical; // empty: refused
    };
    // An offset is converted to UTC: 09:08:09+02:00 becomes 07:08:09Z. Fractions are written in
    // groups of three digits, so .5 grows to .500 and .000001 keeps its six, while a fraction of
    // zero disappears. A date without a time is refused just like a word.
    const Case cases[] = {
        {"2025-05-06T09:08:09+02:00", "2025-05-06T07:08:09Z"},
        {"2025-05-06T07:08:09.5Z", "2025-05-06T07:08:09.500Z"},
        {"2025-05-06T07:08:09.000001Z", "2025-05-06T07:08:09.000001Z"},
        {"2025-05-06T07:08:09.000Z", "2025-05-06T07:08:09Z"},
        {"2025-05-06", ""},
        {"wczoraj", ""},
    };
    for (const auto& c : cases) {
        // canonical_utc_timestamp rewrites its argument in place and returns just success or an
        // error, so it gets a copy; the row's own text is still needed for the messages.
        std::string text = c.text;
        auto checked = canonical_utc_timestamp(text);
        if (c.canonical.empty()) {
            // The error is read next, which makes sense just on a failed result, so this check has
            // to end the test when it doesn't hold.
            ASSERT_FALSE(checked) << c.text;
            // The message quotes the input as it was given, hence the comparison with c.text and
            // not with the copy.
            EXPECT_EQ(checked.error().text(),
                      "invalid value: string \"" + c.text + "\", expected an RFC 3339 date-time");
        } else {
            ASSERT_TRUE(checked) << c.text;
            EXPECT_EQ(text, c.canonical);
        }
    }
}

} // namespace
