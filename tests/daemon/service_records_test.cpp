// The background service's records, the send and synchronisation records and
// the small state files: what each record adds to the engine's common rules
// (presences, defaults, unsigned ranges, time stamps, tags, left-out keys).
#include <gtest/gtest.h>

#include "backup/records.hpp"
#include "core_events/ksef_records.hpp"
#include "daemon/records.hpp"
#include "records/record_test_support.hpp"
#include "state_files/state_files.hpp"
#include "support/log_capture.hpp"
#include "whitelist/journal_records.hpp"

namespace {

using namespace app_lib::daemon;
using namespace app_lib::ksef;
using app_lib::Result;
using app_lib::records::from_text;
using app_lib::records::from_value;
using app_lib::records::to_compact;
using app_lib::records::to_pretty;
using app_lib::state_files::ReleaseEntry;
using app_lib::state_files::StoredUsage;
using nlohmann::json;

using record_test::outcome;

// The tables in this file share this row type. In the status test `input` is only a fragment that
// status_json splices into a larger document; elsewhere it is the whole text to read.
struct ServiceCase {
    const char* input;
    const char* outcome; // "ok", or the reading error
};

// ---- daemon.json

TEST(ServiceRecords, DaemonInfoReading) {
    const ServiceCase cases[] = {
        {R"({"pid":4321,"version":"0.19.1","started_at":"2025-05-06T07:08:09Z","host":"x"})", "ok"},
        {R"({"pid":4321,"version":"0.19.1","started_at":"2025-05-06T07:08:09Z","port":null,"token":null})", "ok"},
        {R"([4321,"0.19.1","2025-05-06T07:08:09Z"])", "ok"},
        {R"( {"pid":4321,"version":"0.19.1","started_at":"2025-05-06T09:08:09+02:00"} )", "ok"},
        {R"({"pid":4321,"version":"0.19.1"})", "missing field `started_at` at line 1 column 31"},
        {R"({"pid":-1,"version":"0.19.1","started_at":"2025-05-06T07:08:09Z"})",
         "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {R"({"pid":1,"version":"0.19.1","started_at":"2025-05-06T07:08:09Z","port":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 76"},
        {R"({"pid":1,"version":"0.19.1","started_at":"wczoraj"})",
         "invalid value: string \"wczoraj\", expected an RFC 3339 date-time"},
        {R"({"pid":1,"version":"0.19.1","started_at":"2025-05-06T07:08:09Z"}x)",
         "trailing characters at line 1 column 65"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
    };
    // The input is appended to each expectation because the rows share one assertion and would
    // otherwise be indistinguishable in a failure.
    for (const auto& c : cases) EXPECT_EQ(outcome(read_daemon_info(c.input)), c.outcome) << c.input;

    // The next checks pick the first four rows by index, so their order matters and new rows
    // belong after them. All four must give the same record: an unknown key is skipped, null
    // equals a missing key, an array may stop after the three required values, and 09:08:09 at
    // +02:00 less two hours is 07:08:09Z.
    auto bare = read_daemon_info(cases[0].input);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->port, std::nullopt);
    EXPECT_EQ(bare->token, std::nullopt);
    EXPECT_EQ(read_daemon_info(cases[1].input), *bare);
    EXPECT_EQ(read_daemon_info(cases[2].input), *bare);
    EXPECT_EQ(read_daemon_info(cases[3].input), *bare); // +02:00 read as UTC

    // In array form the position decides the field, so the fourth value is the port. The token
    // after it may still be left off.
    auto four = read_daemon_info(R"([4321,"0.19.1","2025-05-06T07:08:09Z",50123])");
    ASSERT_TRUE(four);
    EXPECT_EQ(four->port, 50123);
    EXPECT_EQ(four->token, std::nullopt);
}

TEST(ServiceRecords, DaemonInfoWritesOnlyWhatIsPublished) {
    DaemonInfo info{4321, "0.19.1", "2025-05-06T07:08:09.123Z", std::nullopt, std::nullopt, std::nullopt};
    // Absent values leave their keys out altogether here, whereas the status report further down
    // writes them as null.
    EXPECT_EQ(write_daemon_info(info), "{\n  \"pid\": 4321,\n  \"version\": \"0.19.1\",\n"
                                       "  \"started_at\": \"2025-05-06T07:08:09.123Z\"\n}");
    const std::string token(64, 'a');
    info.port = 50123;
    info.token = app_lib::Secret(token);
    // Writing the record puts the token's plain text into the JSON, because a reader of the file
    // needs the real value. Only formatting masks it, as checked below.
    const std::string published = write_daemon_info(info);
    EXPECT_EQ(published, "{\n  \"pid\": 4321,\n  \"version\": \"0.19.1\",\n"
                         "  \"started_at\": \"2025-05-06T07:08:09.123Z\",\n  \"port\": 50123,\n  \"token\": \"" +
                             token + "\"\n}");
    // Reading back compares the token too, so a mask written to the file by mistake would fail
    // here.
    EXPECT_EQ(read_daemon_info(published), info);
    EXPECT_EQ(info.token->reveal(), token);
    // Formatting the token, as a log line does, masks it.
    EXPECT_EQ(fmt::format("token={}", *info.token), "token=***");
    // The capture has to exist before the warning is logged, or there would be nothing to search.
    test_support::LogCapture capture;
    app_lib::log::warn("app_lib::daemon::lock", "demon {} na porcie {} z tokenem {}", info.pid, *info.port,
                       *info.token);
    EXPECT_TRUE(capture.contains(app_lib::log::Level::Warn, "app_lib::daemon::lock",
                                 "demon 4321 na porcie 50123 z tokenem ***"));
    // The check above looks for one expected line; this one searches the captured messages for the
    // token's 64 characters, wherever they might turn up.
    EXPECT_FALSE(capture.any_message_contains(token));
}

// ---- GET /status

constexpr const char* company_json =
    R"({"id":1,"name":"Firma","nip":"5260250274","background":true,"last_background_sync_at":null,)"
    R"("last_sync_at":[{"subject_type":"Subject1"}],"rate_limited_for_secs":0})";

// Builds a status report with `extra` inserted between `started_at` and `environment`. It must
// therefore be empty or end with a comma. The text before it is 65 characters long, which fixes
// the columns expected below: `"parent_pid":4294967296` adds 23 and ends at column 88,
// `"parent_pid":-5` adds 15 and ends at column 80.
std::string status_json(std::string_view extra) {
    return std::string(R"({"version":"0.19.1","pid":10,"started_at":"2025-05-06T07:08:09Z",)") + std::string(extra) +
           R"("environment":"production","migrations":["001_initial"],"companies":[)" + company_json +
           R"(],"leases":[[1,"daemon",10,"2025-05-06T07:08:09.000Z","2025-05-06T07:10:09.000Z"]]})";
}

TEST(ServiceRecords, DaemonStatusReading) {
    // With nothing inserted the report lacks `parent_pid` and `shutting_down`, and its company
    // lacks the two counters, so the checks that follow show the defaults: no parent, not shutting
    // down, zero and zero.
    auto status = read_daemon_status(status_json(""));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->parent_pid, std::nullopt);
    EXPECT_FALSE(status->shutting_down);
    ASSERT_EQ(status->companies.size(), 1U);
    const CompanyStatus& company = status->companies[0];
    // The limit is optional, so a reported 0 and a missing limit are different values and must not
    // be folded together.
    EXPECT_EQ(company.rate_limited_for_secs, 0); // present, not absent
    EXPECT_EQ(company.unread_received, 0);
    EXPECT_EQ(company.ready_to_send, 0);
    EXPECT_EQ(company.last_sync_at, (std::vector<SubjectSync>{{"Subject1", std::nullopt}}));
    // The lease stands in the input as a plain array, so this also covers a record read by
    // position inside one read by keys.
    EXPECT_EQ(status->leases,
              (std::vector<LeaseStatus>{{1, "daemon", 10, "2025-05-06T07:08:09.000Z", "2025-05-06T07:10:09.000Z"}}));
    // An explicit null for the parent must give the same record as leaving the key out.
    EXPECT_EQ(read_daemon_status(status_json(R"("parent_pid":null,)")), *status);

    // Written back: every key, null for absent values; read again: the same.
    const std::string written = to_compact(*status);
    // Searching for the two keys side by side also fixes their order in the output, not only their
    // presence.
    EXPECT_NE(written.find(R"("parent_pid":null,"shutting_down":false)"), std::string::npos) << written;
    // The input had no `last_sync_at` inside this entry, yet the output has it as null: the writer
    // works from the record, not from the keys it once read.
    EXPECT_NE(written.find(R"("last_sync_at":[{"subject_type":"Subject1","last_sync_at":null}])"), std::string::npos);
    EXPECT_EQ(read_daemon_status(written), *status);

    const ServiceCase failures[] = {
        {R"("parent_pid":4294967296,)", "invalid value: integer `4294967296`, expected u32 at line 1 column 88"},
        {R"("parent_pid":-5,)", "invalid value: integer `-5`, expected u32 at line 1 column 80"},
    };
    for (const auto& c : failures) EXPECT_EQ(outcome(read_daemon_status(status_json(c.input))), c.outcome);

    // Changing one letter keeps the length, so the column can be worked out: 65 characters, 14 for
    // the key and its colon, 12 for the quoted value, 91 in all. It shows that variant names are
    // matched with regard to case.
    std::string capital = status_json("");
    capital.replace(capital.find("production"), 1, "P");
    EXPECT_EQ(outcome(read_daemon_status(capital)),
              "unknown variant `Production`, expected one of `test`, `demo`, `production` at line 1 column 91");
    std::string no_leases = status_json("");
    // Cuts from the comma before `leases` up to, but not including, the last character, so the
    // closing brace stays and the text is still valid JSON. The missing key is then reported at
    // that brace, the 298th character.
    no_leases.erase(no_leases.find(R"(,"leases")"), no_leases.size() - 1 - no_leases.find(R"(,"leases")"));
    EXPECT_EQ(outcome(read_daemon_status(no_leases)), "missing field `leases` at line 1 column 298");
}

TEST(ServiceRecords, StatusPartsInArrayForm) {
    // In array form each value up to `rate_limited_for_secs` must be there, even if it is null, so
    // six values are too few. The expected text names the 20 fields of the whole record, not the
    // shortest length accepted. In the object of the last row `last_background_sync_at` is missing
    // as well, but it is optional, so the first key complained about is `last_sync_at`.
    const ServiceCase cases[] = {
        // CompanyStatus may end after rate_limited_for_secs or unread_received.
        {R"([1,"F","1",false,null,[],null])", "ok"},
        {R"([1,"F","1",false,null,[],null,4])", "ok"},
        {R"([1,"F","1",false,null,[]])",
         "invalid length 6, expected struct CompanyStatus with 20 elements at line 1 column 25"},
        {R"({"id":1,"name":"F","nip":"1","background":false})", "missing field `last_sync_at` at line 1 column 48"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(from_text<CompanyStatus>(c.input)), c.outcome) << c.input;
    auto company = from_text<CompanyStatus>(cases[1].input);
    ASSERT_TRUE(company);
    // The eighth value of the array lands in `unread_received`; the counters after it keep their
    // default of zero.
    EXPECT_EQ(company->unread_received, 4);
    EXPECT_EQ(company->ready_to_send, 0);

    // The defaulted parent_pid and shutting_down stand before required values.
    EXPECT_EQ(outcome(read_daemon_status(R"(["0.19.1",1,"2025-05-06T07:08:09Z"])")),
              "invalid length 5, expected struct DaemonStatus with 9 elements at line 1 column 35");
    // With all nine values given the array is read. The failing one above holds three values but
    // reports length 5, because the two defaulted fields are counted as filled and `environment`,
    // the sixth, is the first that cannot be.
    EXPECT_EQ(outcome(read_daemon_status(R"(["0.19.1",1,"2025-05-06T07:08:09Z",null,false,"demo",[],[],[]])")), "ok");
}

// ---- host state

TEST(ServiceRecords, HostStateForms) {
    // The fifth field, `login_entry`, is not given and is therefore false, as the expected JSON
    // and text below show.
    const HostRunning running{4321, "0.19.1", "2025-05-06T07:08:09.123Z", true};
    // One state with its two renderings: the compact JSON and the readable text that
    // host_state_text returns.
    struct Form {
        HostState state;
        std::string json;
        std::string text;
    };
    const Form forms[] = {
        {HostStarting{}, R"({"state":"starting"})", "Starting"},
        {HostStarting{"proces pracy w tle środowiska testowego (PID 4321) pobiera albo wysyła faktury"},
         R"({"state":"starting","reason":"proces pracy w tle środowiska testowego (PID 4321) pobiera albo wysyła faktury"})",
         R"(Starting { reason: "proces pracy w tle środowiska testowego (PID 4321) pobiera albo wysyła faktury" })"},
        {HostDisconnected{}, R"({"state":"disconnected"})", "Disconnected"},
        {HostStopping{}, R"({"state":"stopping"})", "Stopping"},
        {HostStopped{}, R"({"state":"stopped"})", "Stopped"},
        {running,
         R"({"state":"running","pid":4321,"version":"0.19.1","started_at":"2025-05-06T07:08:09.123Z","hosted":true,)"
         R"("login_entry":false})",
         R"(Running { pid: 4321, version: "0.19.1", started_at: 2025-05-06T07:08:09.123Z, hosted: true, )"
         R"(login_entry: false })"},
        {HostUnavailable{"Brak \"cli\"\n"}, R"({"state":"unavailable","reason":"Brak \"cli\"\n"})",
         R"(Unavailable { reason: "Brak \"cli\"\n" })"},
        {HostDisabled{"Wyłączone\x7f"},
         R"({"state":"disabled","reason":"Wyłączone)"
         "\x7f"
         R"("})",
         R"(Disabled { reason: "Wyłączone\u{7f}" })"},
    };
    for (const auto& f : forms) {
        // The comparison as text pins the order of the keys; the comparison of parsed values that
        // follows does not depend on it.
        EXPECT_EQ(to_compact(f.state), f.json);
        EXPECT_EQ(json(to_value(f.state)), json::parse(f.json)); // the event's value: the same object
        EXPECT_EQ(host_state_text(f.state), f.text);
    }
    EXPECT_EQ(app_lib::core_events::event_value(HostState{HostStopped{}}).dump(), R"({"state":"stopped"})");

    // Hosted follows the report's parent, and only a service without one is
    // the entry's; equality compares every field.
    DaemonStatus status{"0.19.1", 4321, "2025-05-06T07:08:09Z", std::nullopt, false, {}, {}, {}, {}};
    // No parent in the report means the service is not hosted, and without a stated start it is
    // not credited to the login entry either.
    EXPECT_EQ(running_host_state(status), (HostState{HostRunning{4321, "0.19.1", "2025-05-06T07:08:09Z", false}}));
    EXPECT_EQ(running_host_state(status, ServiceStart::LoginEntry),
              (HostState{HostRunning{4321, "0.19.1", "2025-05-06T07:08:09Z", false, true}}));
    // Once a parent is set, `hosted` turns true and the login entry argument no longer has an
    // effect: both calls below expect the same state.
    status.parent_pid = 77;
    EXPECT_EQ(running_host_state(status), (HostState{HostRunning{4321, "0.19.1", "2025-05-06T07:08:09Z", true}}));
    EXPECT_EQ(running_host_state(status, ServiceStart::LoginEntry),
              (HostState{HostRunning{4321, "0.19.1", "2025-05-06T07:08:09Z", true}}));
    // Two states of one kind differ by their reason, and two kinds differ even if the reason is
    // the same.
    EXPECT_NE(HostState{HostUnavailable{"a"}}, HostState{HostUnavailable{"b"}});
    EXPECT_NE(HostState{HostUnavailable{"a"}}, HostState{HostDisabled{"a"}});
}

// ---- send and synchronisation

TEST(ServiceRecords, SendRecords) {
    // Optional values are written as null, so a consumer finds the same six keys whatever the
    // result. Five values are given here; the sixth, `retry_after_secs`, is left to its default.
    EXPECT_EQ(to_compact(SendInvoiceResult{"pending", "REF-9", {}, {}, {}}),
              R"({"ksef_status":"pending","ksef_reference_number":"REF-9","ksef_number":null,"error":null,)"
              R"("upo_warning":null,"retry_after_secs":null})");
    // Reading is more lenient than writing: `ksef_status` alone is enough, and the other keys may
    // be missing.
    auto accepted = from_value<SendInvoiceResult>(R"({"ksef_status":"accepted"})"_json);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, (SendInvoiceResult{"accepted", {}, {}, {}, {}}));
    // The error has no line or column because the record is read from an already parsed value,
    // which no longer knows its place in a text.
    EXPECT_EQ(outcome(from_value<SendInvoiceResult>(R"({"ksef_number":"KS"})"_json)), "missing field `ksef_status`");

    // Steps are written in lower case with underscores, and a step without an attempt number keeps
    // the key with null.
    EXPECT_EQ(to_compact(KsefSendProgressPayload{8, KsefSendStep::SendingXml, std::nullopt}),
              R"({"invoice_id":8,"step":"sending_xml","attempt":null})");
    EXPECT_EQ(to_compact(KsefSendProgressPayload{8, KsefSendStep::PollingStatus, 2}),
              R"({"invoice_id":8,"step":"polling_status","attempt":2})");
    EXPECT_EQ(to_compact(CredentialErrorPayload{3, "Firma", CredentialErrorKind::NoPermission, "Brak uprawnień"}),
              R"({"company_id":3,"company_name":"Firma","kind":"no_permission","message":"Brak uprawnień"})");
}

TEST(ServiceRecords, SyncFailureList) {
    const SyncFailure written{SyncFailureKind::NeedsAppUpdate, {}, "abc.xml", {}, {}, "Nieczytelny", {}};
    // Both kinds of absent text, the names and the details, are written as null instead of being
    // dropped.
    EXPECT_EQ(write_sync_failures({written}),
              R"([{"kind":"needs_app_update","ksef_number":null,"file_name":"abc.xml","invoice_number":null,)"
              R"("counterparty_name":null,"message":"Nieczytelny","details":null}])");
    // No failures is an empty array, not null or an empty text.
    EXPECT_EQ(write_sync_failures({}), "[]");
    // The time is carried as the text it was given, with a space and no zone; it is not turned
    // into the form with `T` and `Z`.
    EXPECT_EQ(to_compact(LastSyncFailures{"2026-01-02 03:04:05", {}}),
              R"({"synced_at":"2026-01-02 03:04:05","failures":[]})");

    // This is the one result the accepted rows below must all produce.
    const SyncFailure retry{SyncFailureKind::Retry, {}, {}, {}, {}, "Spróbuj", {}};
    // The accepted rows cover an unknown key, an array that leaves off the last field, `details`,
    // and a kind written as an object with one key and null. An array of five stops before
    // `message`, the sixth and required field, and fails at the inner bracket, column 30.
    const ServiceCase cases[] = {
        {R"([{"kind":"retry","message":"Spróbuj","other":[1]}])", "ok"},
        {R"([["retry",null,null,null,null,"Spróbuj"]])", "ok"},
        {R"([{"kind":{"retry":null},"message":"Spróbuj"}])", "ok"},
        {R"([["retry",null,null,null,null]])",
         "invalid length 5, expected struct SyncFailure with 7 elements at line 1 column 30"},
        {R"([{"kind":"later","message":"x"}])",
         "unknown variant `later`, expected `needs_app_update` or `retry` at line 1 column 16"},
        {R"([{"message":"x"}])", "missing field `kind` at line 1 column 16"},
        {R"([] x)", "trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto read = read_sync_failures(c.input);
        EXPECT_EQ(outcome(read), c.outcome) << c.input;
        // Rows that expect an error have no value to compare, so the content is checked only after
        // a successful read.
        if (read) {
            EXPECT_EQ(*read, std::vector<SyncFailure>{retry}) << c.input;
        }
    }
}

// The smallest payload the reader accepts: `requested` and `aborted` are left out so that their
// defaults get tested. Each call parses a new object, so a test may alter its own freely.
json empty_done_payload() {
    return json::parse(R"({"company_id":7,"new_invoices":0,"updated_invoices":0,"skipped_duplicates":0,)"
                       R"("failed_invoices":0,"warnings":[],"failures":[],"ksef_floor_reached":false,)"
                       R"("authenticated":false})");
}

TEST(ServiceRecords, BackgroundSyncDoneCarriesTheResultFlat) {
    // The second member is the synchronisation result. Its counters, lists and flags are written
    // beside `company_id` with no key of their own around them, followed by the two fields that
    // belong to this record.
    const BackgroundSyncDone empty{7, {}, false, std::nullopt};
    EXPECT_EQ(to_compact(empty),
              R"({"company_id":7,"new_invoices":0,"updated_invoices":0,"skipped_duplicates":0,"failed_invoices":0,)"
              R"("warnings":[],"failures":[],"ksef_floor_reached":false,"authenticated":false,"requested":false,)"
              R"("aborted":null})");
    auto read = read_background_sync_done(empty_done_payload());
    ASSERT_TRUE(read) << read.error().text();
    // The payload lacks `requested` and `aborted`, so equality with the empty record shows they
    // default to false and to no reason.
    EXPECT_EQ(*read, empty);

    BackgroundSyncDone aborted = empty;
    aborted.requested = true;
    aborted.aborted = "Synchronizacja przerwana — zmieniono firmę";
    // A round trip through the event value, with the last two fields set, so that a flag or text
    // lost on either side would show.
    EXPECT_EQ(read_background_sync_done(app_lib::core_events::event_value(aborted)), aborted);

    // One alteration of the empty payload. As null stands for removing the key, this table cannot
    // express a key whose value is null.
    struct Change {
        const char* key;
        json value; // null: the key removed
        const char* outcome;
    };
    // 4294967295 is the largest u32 and is accepted; one more is refused, as is -1. Types are not
    // converted: 3.0 is not taken as an integer although it is whole, nor 1 as true. The last row
    // shows that an error inside a nested failure comes up unchanged, without a path to it.
    const Change changes[] = {
        {"new_invoices", 4294967295LL, "ok"},
        {"new_invoices", 4294967296LL, "invalid value: integer `4294967296`, expected u32"},
        {"failed_invoices", -1, "invalid value: integer `-1`, expected u32"},
        {"new_invoices", 3.0, "invalid type: floating point `3.0`, expected u32"},
        {"requested", 1, "invalid type: integer `1`, expected a boolean"},
        {"authenticated", nullptr, "missing field `authenticated`"},
        {"company_id", nullptr, "missing field `company_id`"},
        {"failures", R"([{"kind":"retry"}])"_json, "missing field `message`"},
    };
    for (const auto& c : changes) {
        json payload = empty_done_payload();
        if (c.value.is_null())
            payload.erase(c.key);
        else
            payload[c.key] = c.value;
        EXPECT_EQ(outcome(read_background_sync_done(payload)), c.outcome) << payload.dump();
    }
    // The flat record has no array form, unlike the failure entries above, so a sequence is
    // refused before its length matters.
    EXPECT_EQ(outcome(read_background_sync_done(R"([7])"_json)),
              "invalid type: sequence, expected struct BackgroundSyncDone");

    // The third field is missing from the input and falls back to false.
    EXPECT_EQ(from_value<BackgroundSyncError>(R"({"company_id":7,"message":"Błąd"})"_json),
              (BackgroundSyncError{7, "Błąd", false}));
    EXPECT_EQ(outcome(from_value<BackgroundSyncError>(R"({"company_id":7})"_json)), "missing field `message`");
}

// ---- recovery notice

TEST(ServiceRecords, RecoveryNoticeBody) {
    // An empty object and a null notice both mean that there is nothing to report, but the body
    // itself must be an object: a bare null is an error, not an empty body.
    EXPECT_EQ(from_text<Body>("{}"), Body{});
    EXPECT_EQ(from_text<Body>(R"({"notice":null})"), Body{});
    EXPECT_EQ(outcome(from_text<Body>("null")), "invalid type: null, expected struct Body at line 1 column 4");

    auto listing = from_text<Body>(R"({"notice":{"resent":[],"reverted":[],"stuck":[],"listing_failed":true}})");
    ASSERT_TRUE(listing);
    // Three empty lists with `listing_failed` set still make a notice. It must not be confused
    // with the absent one above.
    EXPECT_EQ(listing->notice, (SendingRecoveredPayload{{}, {}, {}, true}));

    // The columns point at the inner closing brace, that of the notice in the first row and that
    // of the document entry in the second, since each record checks its own keys when it ends.
    const ServiceCase failures[] = {
        {R"({"notice":{"resent":[],"reverted":[],"listing_failed":false}})",
         "missing field `stuck` at line 1 column 60"},
        {R"({"notice":{"resent":[{"invoice_id":1,"invoice_number":"FV","ksef_status":"draft","company_id":1}],)"
         R"("reverted":[],"stuck":[],"listing_failed":false}})",
         "missing field `company_name` at line 1 column 96"},
    };
    for (const auto& c : failures) EXPECT_EQ(outcome(from_text<Body>(c.input)), c.outcome);

    // The notice is read from an object with all four keys or from an array of the four values in field order.
    const ServiceCase forms[] = {
        {R"({"stuck":[],"listing_failed":true,"resent":[],"reverted":[]})", "ok"},
        {R"([[],[],[],true])", "ok"},
        {R"([[],[],[]])",
         "invalid length 3, expected struct SendingRecoveredPayload with 4 elements at line 1 column 10"},
        {R"([[],[],[],true,1])", "trailing characters at line 1 column 16"},
        {R"([[],[],[],"true"])", "invalid type: string \"true\", expected a boolean at line 1 column 16"},
        {R"([[],{},[],true])", "invalid type: map, expected a sequence at line 1 column 4"},
        {R"({"resent":[],"reverted":[],"stuck":[]})", "missing field `listing_failed` at line 1 column 38"},
    };
    // Keys may come in any order, and none of the four has a default, not even the flag. In the
    // text with a fifth value the reader stops after the fourth and finds the `1` at column 16.
    for (const auto& c : forms) EXPECT_EQ(outcome(from_text<SendingRecoveredPayload>(c.input)), c.outcome) << c.input;
    // The same five values already parsed have no leftover text to complain about, so the error
    // gives the length instead.
    EXPECT_EQ(outcome(from_value<SendingRecoveredPayload>(R"([[],[],[],true,1])"_json)),
              "invalid length 5, expected fewer elements in array");
    auto array =
        from_text<Body>(R"({"notice":[[[3,"FV/3","accepted",1,"Alfa"]],[],[{"invoice_id":4,"invoice_number":"FV/4",)"
                        R"("ksef_status":"sending","company_id":2,"company_name":"Beta"}],false]})");
    ASSERT_TRUE(array) << array.error().text();
    // The array and object forms may be mixed: the first document was given as an array inside an
    // array, the other as an object.
    EXPECT_EQ(array->notice,
              (SendingRecoveredPayload{
                  {{3, "FV/3", "accepted", 1, "Alfa"}}, {}, {{4, "FV/4", "sending", 2, "Beta"}}, false}));

    // The fallback entry reads back like any other document.
    const SendingRecoveredPayload notice{{}, {unknown_recovered_document(7)}, {}, false};
    // The fallback is built from the id alone: 7 gives the number `#7`, the status `unknown`,
    // company 0 and an empty name. It fills each key, since reading a document without
    // `company_name` would fail.
    EXPECT_EQ(to_compact(notice.reverted[0]),
              R"({"invoice_id":7,"invoice_number":"#7","ksef_status":"unknown","company_id":0,"company_name":""})");
    EXPECT_EQ(from_value<SendingRecoveredPayload>(app_lib::core_events::event_value(notice)), notice);
}

// ---- small state files

TEST(ServiceRecords, UsageAndReleaseEntries) {
    // Both fields default when their keys are missing. The default does not cover null, which is
    // refused as a wrong type in the next check.
    EXPECT_EQ(from_text<StoredUsage>("{}"), StoredUsage{});
    EXPECT_EQ(outcome(from_text<StoredUsage>(R"({"install_tag":null})")),
              "invalid type: null, expected a string at line 1 column 19");
    EXPECT_EQ(to_pretty(StoredUsage{"0b0c6d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e", "0.19.1"}),
              "{\n  \"install_tag\": \"0b0c6d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e\",\n  \"last_version\": \"0.19.1\"\n}");

    // Only the tag is needed; `html_url` is not a field of the record and is skipped, the body
    // stays absent and the assets empty.
    EXPECT_EQ(from_value<ReleaseEntry>(R"({"tag_name":"v1.2.3","html_url":"x"})"_json),
              (ReleaseEntry{"v1.2.3", std::nullopt, {}}));
    // Arrays work at each level: the innermost one is a single asset whose only value is its name.
    EXPECT_EQ(from_value<ReleaseEntry>(json::parse(R"(["v2.0.0","Zmiany",[["Tolvka.exe"]]])")),
              (ReleaseEntry{"v2.0.0", "Zmiany", {{"Tolvka.exe"}}}));
    EXPECT_EQ(outcome(from_value<ReleaseEntry>(R"({"tag_name":"v1","assets":null})"_json)),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(outcome(from_value<ReleaseEntry>(R"({"body":"x"})"_json)), "missing field `tag_name`");
}

TEST(ServiceRecords, PendingActionFile) {
    using namespace app_lib::state_files;
    // The tag `action` is written first, followed by the fields of the chosen action at the same
    // level.
    EXPECT_EQ(write_pending_action(EditInvoice{42}), R"({"action":"edit_invoice","invoice_id":42})");
    // The tag decides which fields are needed, so it may stand after them: the second row is read
    // although `action` comes last. `draft_invoice` asks for `payload` and ignores the id it was
    // given. An error inside the payload, such as the missing `issue_date`, is passed on as it is.
    // None of these errors has a position, although the input is text.
    const ServiceCase cases[] = {
        {R"({"action":"edit_invoice","invoice_id":42})", "ok"},
        {R"({"invoice_id":42,"other":[1],"action":"edit_invoice"})", "ok"},
        {R"({"action":"open","invoice_id":42})", "unknown variant `open`, expected `edit_invoice` or `draft_invoice`"},
        {R"({"invoice_id":42})", "missing field `action`"},
        {R"({"action":"edit_invoice"})", "missing field `invoice_id`"},
        {R"({"action":"draft_invoice","invoice_id":42})", "missing field `payload`"},
        {R"({"action":"draft_invoice","payload":{"line_items":[]}})", "missing field `issue_date`"},
        {R"(null)", "invalid type: null, expected internally tagged enum PendingAction"},
    };
    for (const auto& c : cases) {
        auto read = read_pending_action(c.input);
        EXPECT_EQ(outcome(read), c.outcome) << c.input;
        if (read) {
            // The accepted rows are both edits of invoice 42, so one expected value serves them.
            EXPECT_EQ(*read, PendingAction{EditInvoice{42}}) << c.input;
        }
    }

    // Reading a minimal payload fills the remaining fields with the reader's own defaults, which
    // saves spelling them out here.
    auto payload = from_value<app_lib::db::models::CreateInvoicePayload>(
        R"({"issue_date":"2026-01-02","line_items":[],"notes":"Szkic"})"_json);
    ASSERT_TRUE(payload) << payload.error().text();
    const PendingAction draft = DraftInvoice{*payload};
    const std::string written = write_pending_action(draft);
    // Only the start is compared, because the rest depends on the payload's full list of fields.
    // The round trip below covers the content.
    EXPECT_TRUE(written.starts_with(R"({"action":"draft_invoice","payload":{)")) << written;
    EXPECT_EQ(read_pending_action(written), draft);
}

// ---- the key tables of the small files, backup members and white-list journal

TEST(ServiceRecords, KeyTablesOfTheServiceBackupAndWhiteListFiles) {
    // What is expected of one record: its keys in order, and those among them that must be
    // present.
    struct Table {
        const app_lib::records::RecordDesc& desc;
        std::vector<std::string_view> keys;
        std::vector<std::string_view> required;
    };
    namespace backup = app_lib::backup;
    namespace whitelist = app_lib::whitelist;
    // The typed null pointers only select the description by record type; no record is created.
    // Keys missing from the second list may be absent: SyncStateRow has eleven keys and requires
    // seven, leaving out the three dates and the export reference that may not exist yet.
    const Table tables[] = {
        {describe(static_cast<const DaemonInfo*>(nullptr)),
         {"pid", "version", "started_at", "port", "token", "database"},
         {"pid", "version", "started_at"}},
        {describe(static_cast<const StoredUsage*>(nullptr)), {"install_tag", "last_version"}, {}},
        {describe(static_cast<const backup::BackupManifest*>(nullptr)),
         {"format_version", "app_version", "exported_at", "company_name", "company_nip", "environment", "invoice_count",
          "attachment_count"},
         {"format_version", "app_version", "exported_at", "company_name", "company_nip", "environment", "invoice_count",
          "attachment_count"}},
        {describe(static_cast<const backup::SyncStateExport*>(nullptr)),
         {"sync_state", "synced_numbers"},
         {"sync_state", "synced_numbers"}},
        {describe(static_cast<const backup::SyncStateRow*>(nullptr)),
         {"id", "company_id", "subject_type", "permanent_storage_hwm_date", "last_permanent_storage_date",
          "last_sync_at", "last_export_reference", "is_truncated", "total_synced_count", "created_at", "updated_at"},
         {"id", "company_id", "subject_type", "is_truncated", "total_synced_count", "created_at", "updated_at"}},
        {describe(static_cast<const backup::SyncedNumberRow*>(nullptr)),
         {"company_id", "ksef_number", "synced_at"},
         {"company_id", "ksef_number", "synced_at"}},
        {describe(static_cast<const whitelist::JournalExport*>(nullptr)), {"subjects", "accounts"}, {}},
        {describe(static_cast<const whitelist::SubjectCheckRow*>(nullptr)),
         {"nip", "check_date", "checked_at", "source", "found", "status_vat", "removal_date", "restoration_date",
          "has_virtual_accounts", "account_numbers", "request_id", "request_date_time", "error_kind", "error"},
         {"nip", "check_date", "checked_at", "source", "found", "has_virtual_accounts", "account_numbers"}},
        {describe(static_cast<const whitelist::AccountCheckRow*>(nullptr)),
         {"nip", "nrb", "check_date", "checked_at", "source", "account_assigned", "request_id", "request_date_time",
          "error_kind", "error"},
         {"nip", "nrb", "check_date", "checked_at", "source"}},
    };
    // Vectors compare by order as well as content, so moving a field fails the test too. That is
    // intended, as the order decides both the written text and the meaning of each position in
    // array form.
    for (const auto& t : tables) {
        std::vector<std::string_view> keys, required;
        for (const auto& f : t.desc.fields) {
            keys.push_back(f.key);
            if (f.presence == app_lib::records::required) required.push_back(f.key);
        }
        EXPECT_EQ(keys, t.keys) << t.desc.name;
        EXPECT_EQ(required, t.required) << t.desc.name;
    }
}

} // namespace
