// The VAT white-list records: the service's answers, the check journal as the
// backup archive holds it, the payment decisions and the query counter file.
#include <gtest/gtest.h>

#include "whitelist/api_records.hpp"
#include "whitelist/decision_records.hpp"
#include "whitelist/journal_records.hpp"

namespace {

using namespace app_lib::whitelist;

// Turns a read into one text, "<read>" on success and the error's text otherwise, so that a table
// can hold accepted and refused bodies in the same column.
template <class T> std::string read_error(const app_lib::Result<T>& read) {
    return read ? std::string("<read>") : read.error().text();
}

// ---------------------------------------------------------------- service answers

TEST(WhitelistApiRecords, ReadRealisticAnswers) {
    // The body mixes what the reader must tolerate: keys it does not use, one of them named like a
    // known field but placed a level higher with another type, and white space after the closing
    // brace. The three entries show a found subject, an empty subject list and an error in place
    // of subjects.
    auto search = MUST(read_search_answer(R"({"result": {
        "subjects": "unknown key of another type",
        "entries": [
          {"identifier": "5260250274", "subjects": [{
             "name": "MINISTERSTWO FINANSÓW", "nip": "5260250274", "statusVat": "Czynny",
             "regon": "000002217", "hasVirtualAccounts": false, "removalDate": null,
             "restorationDate": "2019-02-21",
             "accountNumbers": ["61101010100165632231000000", "12101010100165632231000000"],
             "representatives": [{"firstName": "Jan"}], "authorizedClerks": []}]},
          {"identifier": "1111111111", "subjects": []},
          {"identifier": "0000000000", "error": {"code": "WL-113", "message": "Nieprawidłowy NIP."}}],
        "requestId": "d2n10-84df1a1", "requestDateTime": "19-11-2019 14:58:49"}})"
                                          "\r\n\t "));
    // An entry keeps its error apart from its subjects: the refused identifier has no subject
    // list, while the unknown one has an empty list. The null removalDate reads as nullopt.
    EXPECT_EQ(search.result,
              (EntryListResult{{{"5260250274",
                                 std::vector<SubjectJson>{{"Czynny", std::nullopt, "2019-02-21", false,
                                                           std::vector<std::string>{"61101010100165632231000000",
                                                                                    "12101010100165632231000000"}}},
                                 std::nullopt},
                                {"1111111111", std::vector<SubjectJson>{}, std::nullopt},
                                {"0000000000", std::nullopt, ErrorJson{"WL-113", "Nieprawidłowy NIP."}}},
                               "d2n10-84df1a1",
                               "19-11-2019 14:58:49"}));

    // The keys come in another order than the fields of the struct; values are matched by name,
    // not by position.
    auto check = MUST(read_check_answer(
        R"({"result": {"accountAssigned": "TAK", "requestDateTime": "19-11-2019 14:58:49", "requestId": "d2n10-84df1a1"}})"));
    EXPECT_EQ(check.result, (CheckResultJson{"TAK", "d2n10-84df1a1", "19-11-2019 14:58:49"}));

    EXPECT_EQ(MUST(read_error_answer(R"({"code": "WL-190", "message": "Niepoprawne zapytanie."})")),
              (ErrorJson{"WL-190", "Niepoprawne zapytanie."}));
    // Code and message may both be missing in an error answer, so an empty object gives an empty
    // record and not a failure.
    EXPECT_EQ(MUST(read_error_answer("{}")), ErrorJson{});
}

TEST(WhitelistApiRecords, EdgeCases) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The positions are part of the expected text. A missing field is reported where its object
    // closes: in the first body the result object ends at column 57, one before the end of the
    // text. A duplicate is reported at the end of the repeated key, here column 62.
    for (const auto& c : std::vector<Case>{
             {R"({"result":{"accountAssigned":"NIE","requestDateTime":"d"}})",
              "missing field `requestId` at line 1 column 57"},
             {R"({"result":null})", "invalid type: null, expected struct CheckResultJson at line 1 column 14"},
             {R"({})", "missing field `result` at line 1 column 2"},
             {R"({"result":{"accountAssigned":"TAK","requestId":"a","requestId":"a","requestDateTime":"d"}})",
              "duplicate field `requestId` at line 1 column 62"},
             {R"({"result":{"accountAssigned":"TAK","requestId":"a","requestDateTime":"d"}} x)",
              "trailing characters at line 1 column 76"},
         })
        EXPECT_EQ(read_error(read_check_answer(c.body)), c.error) << c.body;

    // The entry list may be missing but may not be null. Types are not converted either, so the
    // text "true" does not pass for a boolean, and an entry without an identifier fails the whole
    // answer.
    for (
        const auto& c : std::vector<Case>{
            {R"({"result":{"requestId":"a","requestDateTime":"d"}})", "<read>"},
            {R"({"result":{"entries":null,"requestId":"a","requestDateTime":"d"}})",
             "invalid type: null, expected a sequence at line 1 column 25"},
            {R"({"result":{"entries":[{"identifier":"1","subjects":[{"hasVirtualAccounts":"true"}]}],"requestId":"a","requestDateTime":"d"}})",
             R"(invalid type: string "true", expected a boolean at line 1 column 80)"},
            {R"({"result":{"entries":[{"subjects":[]}],"requestId":"a","requestDateTime":"d"}})",
             "missing field `identifier` at line 1 column 37"},
        })
        EXPECT_EQ(read_error(read_search_answer(c.body)), c.error) << c.body;

    // subjects: null and absent are both absent; [] is present and empty; an empty subject has nothing.
    auto read = MUST(read_search_answer(
        R"({"result":{"entries":[{"identifier":"1","subjects":null},{"identifier":"2"},)"
        R"({"identifier":"3","subjects":[]},{"identifier":"4","subjects":[{}]}],"requestId":"a","requestDateTime":"d"}})"));
    // Asserted, not just expected, because the lines below index four entries and would read past
    // the end of a shorter list.
    ASSERT_EQ(read.result.entries.size(), 4u);
    EXPECT_EQ(read.result.entries[0].subjects, std::nullopt);
    EXPECT_EQ(read.result.entries[1].subjects, std::nullopt);
    EXPECT_EQ(read.result.entries[2].subjects, std::vector<SubjectJson>{});
    EXPECT_EQ(read.result.entries[3].subjects, std::vector<SubjectJson>{SubjectJson{}});
}

// ---------------------------------------------------------------- check journal

SubjectCheckRow subject_result() {
    // The values are positional and follow the field order of the record, which the compact JSON
    // further down spells out by name. checked_at is a UTC timestamp, while the service's own time
    // stays as the text it sent, in its day-first form.
    return {"5260250274",
            "2026-12-17",
            "2026-12-17T08:15:02.123Z",
            "manual",
            true,
            "Czynny",
            std::nullopt,
            "2019-02-21",
            true,
            {"61101010100165632231000000"},
            "d2n10-84df1a1",
            "17-12-2026 09:15:02",
            std::nullopt,
            std::nullopt};
}
SubjectCheckRow subject_failure() {
    // A failed check has no request id, time, status or accounts and carries an error kind and
    // text instead. found is false here without meaning that the NIP is unknown; the error kind
    // tells the two apart.
    return {"1111111111",
            "2026-12-17",
            "2026-12-17T08:16:00.000Z",
            "auto",
            false,
            std::nullopt,
            std::nullopt,
            std::nullopt,
            false,
            {},
            std::nullopt,
            std::nullopt,
            "temporary",
            "Serwis białej listy nie odpowiada"};
}
AccountCheckRow account_result() {
    // Laid out in two columns, read left to right: NIP and account, date and time, source and
    // result, request id and time, then the error kind and its text, both empty for an answer.
    return {"5260250274",    "61101010100165632231000000",
            "2026-12-17",    "2026-12-17T08:15:03.000Z",
            "auto",          true,
            "d2n10-84df1a2", "17-12-2026 09:15:03",
            std::nullopt,    std::nullopt};
}

TEST(WhitelistJournalRecords, WrittenPrettyAndReadBack) {
    // One answer and one failure among the subjects, so the round trip covers both filled and
    // empty optional fields.
    const JournalExport journal{{subject_result(), subject_failure()}, {account_result()}};
    const std::string written = write_journal_export(journal);
    EXPECT_EQ(MUST(read_journal_export(written)), journal);

    const std::string failure_row = app_lib::records::to_compact(subject_failure());
    // Empty optional fields are written as null and not left out, and the keys keep a fixed order.
    // The comparison is on the exact text, so adding or moving a field changes this expectation
    // and the archive's form.
    EXPECT_EQ(failure_row,
              R"({"nip":"1111111111","check_date":"2026-12-17","checked_at":"2026-12-17T08:16:00.000Z",)"
              R"("source":"auto","found":false,"status_vat":null,"removal_date":null,"restoration_date":null,)"
              R"("has_virtual_accounts":false,"account_numbers":[],"request_id":null,"request_date_time":null,)"
              R"("error_kind":"temporary","error":"Serwis białej listy nie odpowiada"})");
    // The archive form is indented by two spaces, an empty list stays on one line as [], and no
    // line break follows the last brace.
    EXPECT_EQ(write_journal_export(JournalExport{{}, {account_result()}}),
              "{\n"
              "  \"subjects\": [],\n"
              "  \"accounts\": [\n"
              "    {\n"
              "      \"nip\": \"5260250274\",\n"
              "      \"nrb\": \"61101010100165632231000000\",\n"
              "      \"check_date\": \"2026-12-17\",\n"
              "      \"checked_at\": \"2026-12-17T08:15:03.000Z\",\n"
              "      \"source\": \"auto\",\n"
              "      \"account_assigned\": true,\n"
              "      \"request_id\": \"d2n10-84df1a2\",\n"
              "      \"request_date_time\": \"17-12-2026 09:15:03\",\n"
              "      \"error_kind\": null,\n"
              "      \"error\": null\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(WhitelistJournalRecords, ReadingRules) {
    // An unfinished document that each case completes. It ends in a comma, so a case has to start
    // with a key. The company_id in it is not part of the record and is skipped on reading.
    const std::string subject_head = R"({"subjects":[{"nip":"1","check_date":"d","checked_at":"t","source":"manual",)"
                                     R"("company_id":7,"has_virtual_accounts":false,)";
    // Ends without a comma, so "}]}" alone completes it; a case that adds a field brings its own
    // comma.
    const std::string account_head =
        R"({"accounts":[{"nip":"1","nrb":"2","check_date":"d","checked_at":"t","source":"auto")";
    struct Case {
        std::string body;
        const char* error;
    };
    // Either list may be missing from the export, but neither may be null. For a subject, found
    // and account_numbers show the stricter side: null for the first and absence of the second are
    // refused, while status_vat may be null or missing. The subject head is 120 characters long,
    // so adding "found":true and the closing brace puts the missing field at column 133.
    for (const auto& c : std::vector<Case>{
             {"{}", "<read>"},
             {R"({"subjects":null})", "invalid type: null, expected a sequence at line 1 column 16"},
             {subject_head + R"("found":true}]})", "missing field `account_numbers` at line 1 column 133"},
             {subject_head + R"("found":true,"account_numbers":[]}]})", "<read>"},
             {subject_head + R"("found":null,"account_numbers":[]}]})",
              "invalid type: null, expected a boolean at line 1 column 132"},
             {subject_head + R"("found":false,"status_vat":null,"account_numbers":[]}]})", "<read>"},
             {account_head + "}]}", "<read>"},
             {account_head + R"(,"account_assigned":"TAK"}]})",
              R"(invalid type: string "TAK", expected a boolean at line 1 column 108)"},
             {account_head + R"(,"source":"auto"}]})", "duplicate field `source` at line 1 column 92"},
         })
        EXPECT_EQ(read_error(read_journal_export(c.body)), c.error) << c.body;

    // An absent account_assigned reads as "no result", which must not turn into false, since false
    // means the service denied the account.
    auto read = MUST(read_journal_export(account_head + "}]}"));
    EXPECT_EQ(read.accounts.at(0).account_assigned, std::nullopt);
    auto status = MUST(read_journal_export(subject_head + R"("found":true,"status_vat":null,"account_numbers":[]}]})"));
    EXPECT_EQ(status.subjects.at(0).status_vat, std::nullopt);
}

// ---------------------------------------------------------------- decisions and counters

TEST(WhitelistDecisionRecords, ReadDecisions) {
    using Decisions = std::optional<std::vector<InvoiceWhitelistDecision>>;
    // A null error pointer marks a body that must read. The expected value could not do that,
    // because nullopt is itself a valid reading of the JSON null.
    struct Case {
        const char* json;
        Decisions expected;
        const char* error;
    };
    // null means that no decisions were given, while [] is a list without entries, and the two
    // stay distinct. Ids must be JSON integers: -1 passes, 12.0 and "12" do not. The variant names
    // are case-sensitive, an unknown key such as note is skipped, and a single object is not taken
    // for a list of one.
    for (const auto& c : std::vector<Case>{
             {"null", std::nullopt, nullptr},
             {"[]", std::vector<InvoiceWhitelistDecision>{}, nullptr},
             {R"([{"invoice_id":12,"decision":"pay_anyway","note":"x"},{"invoice_id":-1,"decision":"split_payment"}])",
              std::vector<InvoiceWhitelistDecision>{{12, WhitelistDecision::PayAnyway},
                                                    {-1, WhitelistDecision::SplitPayment}},
              nullptr},
             {R"([{}])", std::nullopt, "missing field `invoice_id`"},
             {R"([{"invoice_id":1}])", std::nullopt, "missing field `decision`"},
             {R"([{"invoice_id":12.0,"decision":"pay_anyway"}])", std::nullopt,
              "invalid type: floating point `12.0`, expected i64"},
             {R"([{"invoice_id":"12","decision":"pay_anyway"}])", std::nullopt,
              R"(invalid type: string "12", expected i64)"},
             {R"([{"invoice_id":1,"decision":"Pay_Anyway"}])", std::nullopt,
              "unknown variant `Pay_Anyway`, expected `pay_anyway` or `split_payment`"},
             {R"([{"invoice_id":1,"decision":null}])", std::nullopt, "invalid type: null, expected string or map"},
             {R"({"invoice_id":1,"decision":"pay_anyway"})", std::nullopt, "invalid type: map, expected a sequence"},
         }) {
        // The reader gets JSON that is already parsed, so its error texts carry no line or column,
        // unlike those of the other readers.
        auto read = read_decisions(nlohmann::json::parse(c.json));
        // The pointer picks the branch. The value is unpacked only in the second one, where the
        // read has to succeed.
        if (c.error)
            EXPECT_EQ(read_error(read), c.error) << c.json;
        else
            EXPECT_EQ(MUST(std::move(read)), c.expected) << c.json;
    }
}

TEST(WhitelistDecisionRecords, CountersFile) {
    // 4294967295 is the largest value of an unsigned 32-bit integer. It must survive the round
    // trip, and the table below shows that one more is refused instead of wrapping to 0.
    const Counters counters{"2026-12-17", std::uint32_t{90}, std::uint32_t{4294967295}};
    const std::string written = write_counters(counters);
    // The file is one compact line with the keys in this order and no line break at its end.
    EXPECT_EQ(written, R"({"date":"2026-12-17","search":90,"check":4294967295})");
    EXPECT_EQ(MUST(read_counters(written)), counters);

    struct Case {
        const char* body;
        const char* error;
    };
    for (const auto& c : std::vector<Case>{
             {" {\"date\":\"2026-12-17\",\"search\":0,\"check\":0,\"version\":[1]}\n", "<read>"},
             {R"({"date":"d","search":1,"check":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 33"},
             {R"({"date":"d","search":1,"check":4294967296})",
              "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
             {R"({"date":"d","search":1.5,"check":1})",
              "invalid type: floating point `1.5`, expected u32 at line 1 column 24"},
             {R"({"date":"d","check":1})", "missing field `search` at line 1 column 22"},
             {R"({})", "missing field `date` at line 1 column 2"},
             {"{\n \"date\":\"d\",\n \"search\":-1,\"check\":1}",
              "invalid value: integer `-1`, expected u32 at line 3 column 12"},
             {R"({"date":"d","date":"d","search":1,"check":1})", "duplicate field `date` at line 1 column 18"},
             {R"({"date":"d","search":1,"check":1} {})", "trailing characters at line 1 column 35"},
             {"{\"date\":\"\xff\",\"search\":1,\"check\":1}", "invalid unicode code point at line 1 column 11"},
         })
        EXPECT_EQ(read_error(read_counters(c.body)), c.error) << c.body;
}

} // namespace
