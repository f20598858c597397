// Reading the tool parameter records from parsed JSON values: kinds, presences,
// key order, the positional form and the exact failure texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/mcp/session.hpp"
#include "cli/registry/attachments.hpp"
#include "cli/registry/contractors.hpp"
#include "cli/registry/daemon_ops.hpp"
#include "cli/registry/invoice_create.hpp"
#include "cli/registry/invoices_read.hpp"
#include "cli/registry/invoices_write.hpp"
#include "cli/registry/products.hpp"
#include "cli/registry/proformas.hpp"
#include "cli/registry/recurring.hpp"
#include "cli/registry/reports.hpp"
#include "db/enums.hpp"

namespace {

using namespace tolvka_cli::cli::registry;
using namespace tolvka_cli::cli::mcp::session;
using nlohmann::json;

// Goes through params_from_value, the entry that words failures in Polish, while outcome below
// calls the record reader directly. json::parse throws on malformed text, so every input passed
// here has to be valid JSON; only the mapping from value to record can fail through the Result.
template <class T> Result<T> read(std::string_view text) { return params_from_value<T>(json::parse(text)); }

// "ok" or the record reader's own text; a tool's door tells the same fault
// in Polish, naming the field (ToolParams.TheDoorNamesTheField).
template <class T> std::string outcome(std::string_view text) {
    // Parsing fixes what the record reader gets to see. An object's members are held sorted by
    // key, whatever their order in the text, and a number keeps its kind: 5.0 arrives as floating
    // point and is refused for an i64 though it is whole, while 9223372036854775808, one above the
    // i64 maximum, arrives as an unsigned integer and so fails as an invalid value rather than an
    // invalid type.
    auto r = app_lib::records::from_value<T>(json::parse(text));
    // The record itself is dropped, so "ok" proves acceptance only. What ends up in the fields is
    // checked by the later tests that use read.
    return r ? "ok" : r.error().text();
}

// One row of the table: a JSON text, the reader to run it through and the exact answer. Storing
// the reader as a plain function pointer lets rows for different parameter types share one array,
// since each instantiation of outcome has the same signature whatever its T.
struct Case {
    // JSON text holding either an object with named fields or an array with the fields by
    // position. In an array, null still counts as an element: [1,"vat"] is too short for
    // ConvertProformaParams, but [1,"vat",null] is accepted. CreateContractorParams has 20
    // elements and accepts 19, because its last one may be left off, yet refuses 18. Extra
    // elements are an error, unlike extra keys in an object, which are skipped.
    const char* input;
    // Inside this struct the name read means the pointer, not the function template above.
    std::string (*read)(std::string_view);
    // Compared by content with the returned string, so a change of wording, quoting or backticks
    // in the record reader breaks the row.
    const char* expected;
};

// Two orders decide which fault a row reports. Present values are read in key order and the first
// bad one wins; missing fields are then reported in the order of the record, not of the alphabet.
// So {} for MonthlySummaryParams names `year`, although `month` sorts first. Ranges are those of
// the integer type alone: month 0 and month 4294967295 both read as "ok", and only 4294967296
// fails as too large for a u32. A calendar check is not part of reading.
const Case cases[] = {
    // i64: strict kind, the range's edges
    {R"({"id":"5"})", outcome<products::GetProductParams>, R"(invalid type: string "5", expected i64)"},
    {R"({"id":5.0})", outcome<products::GetProductParams>, "invalid type: floating point `5.0`, expected i64"},
    {R"({"id":9223372036854775808})", outcome<products::GetProductParams>,
     "invalid value: integer `9223372036854775808`, expected i64"},
    {R"({"id":9223372036854775807})", outcome<products::GetProductParams>, "ok"},
    {R"({"id":-9223372036854775808})", outcome<products::GetProductParams>, "ok"},
    {R"({"id":null})", outcome<products::GetProductParams>, "invalid type: null, expected i64"},
    {R"({})", outcome<products::GetProductParams>, "missing field `id`"},
    {R"({"ID":5})", outcome<products::GetProductParams>, "missing field `id`"},
    {R"({"id":5,"extra":[1,2]})", outcome<products::GetProductParams>, "ok"},
    {R"([])", outcome<products::GetProductParams>, "invalid length 0, expected struct GetProductParams with 1 element"},
    {R"("abc")", outcome<products::GetProductParams>,
     R"(invalid type: string "abc", expected struct GetProductParams)"},
    {R"({"id":"7"})", outcome<invoices_read::GetInvoiceParams>, R"(invalid type: string "7", expected i64)"},
    {R"({"id":7.0})", outcome<proformas::CancelProformaParams>, "invalid type: floating point `7.0`, expected i64"},
    {R"({"id":9223372036854775808})", outcome<invoices_write::CopyInvoiceParams>,
     "invalid value: integer `9223372036854775808`, expected i64"},
    {R"({"company_id":"3"})", outcome<SwitchCompanyParams>, R"(invalid type: string "3", expected i64)"},
    {R"({"invoice_id":"12"})", outcome<daemon_ops::SendNowParams>, R"(invalid type: string "12", expected i64)"},
    // i32 and u32: the month summary; keys in byte order, so `month` is read first
    {R"({"year":"x","month":13})", outcome<reports::MonthlySummaryParams>, R"(invalid type: string "x", expected i32)"},
    {R"({"year":2026,"month":-1})", outcome<reports::MonthlySummaryParams>,
     "invalid value: integer `-1`, expected u32"},
    {R"({"year":2026,"month":4294967296})", outcome<reports::MonthlySummaryParams>,
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"year":2026,"month":4294967295})", outcome<reports::MonthlySummaryParams>, "ok"},
    {R"({"year":2026,"month":0})", outcome<reports::MonthlySummaryParams>, "ok"},
    {R"({"year":3000000000,"month":5})", outcome<reports::MonthlySummaryParams>,
     "invalid value: integer `3000000000`, expected i32"},
    {R"({"year":2147483647,"month":5})", outcome<reports::MonthlySummaryParams>, "ok"},
    {R"({"year":-2147483649,"month":5})", outcome<reports::MonthlySummaryParams>,
     "invalid value: integer `-2147483649`, expected i32"},
    {R"({"year":-2147483648,"month":5})", outcome<reports::MonthlySummaryParams>, "ok"},
    {R"({"year":2026.0,"month":5})", outcome<reports::MonthlySummaryParams>,
     "invalid type: floating point `2026.0`, expected i32"},
    {R"({"year":2026})", outcome<reports::MonthlySummaryParams>, "missing field `month`"},
    {R"({})", outcome<reports::MonthlySummaryParams>, "missing field `year`"},
    {R"([2026,5])", outcome<reports::MonthlySummaryParams>, "ok"},
    {R"([2026])", outcome<reports::MonthlySummaryParams>,
     "invalid length 1, expected struct MonthlySummaryParams with 2 elements"},
    {R"([2026,5,1])", outcome<reports::MonthlySummaryParams>, "invalid length 3, expected fewer elements in array"},
    {R"("abc")", outcome<reports::MonthlySummaryParams>,
     R"(invalid type: string "abc", expected struct MonthlySummaryParams)"},
    {R"({"interval_value":2147483648,"invoice_id":1,"name":"x"})",
     outcome<recurring::CreateRecurringFromInvoiceMcpParams>, "invalid value: integer `2147483648`, expected i32"},
    {R"({})", outcome<recurring::CreateRecurringFromInvoiceMcpParams>, "missing field `invoice_id`"},
    {R"({"invoice_id":12,"name":"x"})", outcome<recurring::CreateRecurringFromInvoiceMcpParams>, "ok"},
    // usize
    {R"({"limit":-1})", outcome<proformas::ListProformasParams>, "invalid value: integer `-1`, expected usize"},
    {R"({"limit":2.5})", outcome<proformas::ListProformasParams>, "invalid type: floating point `2.5`, expected usize"},
    {R"({"limit":0})", outcome<proformas::ListProformasParams>, "ok"},
    {R"({"limit":18446744073709551615})", outcome<proformas::ListProformasParams>, "ok"},
    {R"({"limit":-5})", outcome<invoices_read::ListInvoicesParams>, "invalid value: integer `-5`, expected usize"},
    {R"({"value_from":"100"})", outcome<invoices_read::ListInvoicesParams>,
     R"(invalid type: string "100", expected f64)"},
    {R"({"contractor_id":3.0})", outcome<invoices_read::ListInvoicesParams>,
     "invalid type: floating point `3.0`, expected i64"},
    {R"({"status":5})", outcome<proformas::ListProformasParams>, "invalid type: integer `5`, expected a string"},
    // texts, numbers and booleans stay strict
    {R"({"env":1})", outcome<SwitchEnvironmentParams>, "invalid type: integer `1`, expected a string"},
    {R"({"env":null})", outcome<SwitchEnvironmentParams>, "invalid type: null, expected a string"},
    {R"({"nip":1234567890})", outcome<contractors::LookupNipParams>,
     "invalid type: integer `1234567890`, expected a string"},
    {R"({"date":"2026-05-04"})", outcome<reports::FetchNbpRateParams>, "missing field `currency_code`"},
    {R"({"currency_code":"EUR","date":20260504})", outcome<reports::FetchNbpRateParams>,
     "invalid type: integer `20260504`, expected a string"},
    {R"({"token":123})", outcome<invoices_write::KsefAuthorizeParams>,
     "invalid type: integer `123`, expected a string"},
    {R"({"month":"2026-03"})", outcome<reports::MonthlySummaryCliParams>, "ok"},
    {R"({"name":"Usluga","vat_rate":"23","unit_net_price":100})", outcome<products::CreateProductParams>, "ok"},
    {R"({"name":"Usluga","vat_rate":23,"unit_net_price":100})", outcome<products::CreateProductParams>,
     "invalid type: integer `23`, expected a string"},
    {R"({"name":"Usluga","vat_rate":"23","unit_net_price":"100"})", outcome<products::CreateProductParams>,
     R"(invalid type: string "100", expected f64)"},
    {R"({"unit_net_price":100})", outcome<products::CreateProductParams>, "missing field `name`"},
    {R"({"name":"A","unit_net_price":100})", outcome<products::CreateProductParams>, "missing field `vat_rate`"},
    {R"({"name":"A","vat_rate":"23"})", outcome<products::CreateProductParams>, "missing field `unit_net_price`"},
    {R"({"id":1})", outcome<invoices_write::MarkInvoicePaidParams>, "missing field `is_paid`"},
    {R"({"id":1,"is_paid":"true"})", outcome<invoices_write::MarkInvoicePaidParams>,
     R"(invalid type: string "true", expected a boolean)"},
    {R"({"is_jst":"true","name":"A"})", outcome<contractors::CreateContractorParams>,
     R"(invalid type: string "true", expected a boolean)"},
    // the first wrong value in key order, before any missing field
    {R"({"nip":1,"email":2})", outcome<contractors::CreateContractorParams>,
     "invalid type: integer `2`, expected a string"},
    {R"({"id":5})", outcome<contractors::UpdateContractorParams>, "missing field `name`"},
    {R"({})", outcome<contractors::UpdateContractorParams>, "missing field `id`"},
    {R"({"id":5,"name":null})", outcome<contractors::UpdateContractorParams>, "invalid type: null, expected a string"},
    {R"({"id":1})", outcome<proformas::ConvertProformaParams>, "missing field `target_type`"},
    {R"({"target_type":"vat"})", outcome<proformas::ConvertProformaParams>, "missing field `id`"},
    {R"({"invoice_id":12})", outcome<attachments::AttachFileParams>, "missing field `source_path`"},
    {R"({"invoice_id":12})", outcome<attachments::GetAttachmentsParams>, "ok"},
    {R"({"invoice_id":"12","source_path":"a.pdf"})", outcome<attachments::AttachFileParams>,
     R"(invalid type: string "12", expected i64)"},
    // lists
    {R"({})", outcome<invoices_write::GeneratePaymentFileParams>, "missing field `invoice_ids`"},
    {R"({"invoice_ids":"1,2"})", outcome<invoices_write::GeneratePaymentFileParams>,
     R"(invalid type: string "1,2", expected a sequence)"},
    {R"({"invoice_ids":[1,"2"]})", outcome<invoices_write::GeneratePaymentFileParams>,
     R"(invalid type: string "2", expected i64)"},
    {R"({"invoice_ids":[],"format":null})", outcome<invoices_write::GeneratePaymentFileParams>,
     "invalid type: null, expected a string"},
    {R"({"id":7,"format":"xml"})", outcome<invoices_read::ExportInvoiceParams>,
     R"(invalid type: string "xml", expected a sequence)"},
    {R"({"id":7,"format":null})", outcome<invoices_read::ExportInvoiceParams>,
     "invalid type: null, expected a sequence"},
    // null by presence: required, optional, defaulted, omissible, any value
    {R"({"search":null})", outcome<products::ListProductsParams>, "ok"},
    {R"({"name":"A","allow_duplicate":null})", outcome<contractors::CreateContractorParams>,
     "invalid type: null, expected a boolean"},
    {R"({"id":3,"clear_deposit":null})", outcome<products::UpdateProductParams>,
     "invalid type: null, expected a boolean"},
    {R"({"id":1,"send_now":null})", outcome<invoices_write::FinalizeInvoiceParams>,
     "invalid type: null, expected a boolean"},
    {R"({"id":1,"confirmation_token":null})", outcome<invoices_write::FinalizeInvoiceParams>, "ok"},
    {R"({"company_id":null})", outcome<daemon_ops::SyncNowParams>, "ok"},
    {R"({"proforma":null})", outcome<proformas::CreateProformaParams>, "ok"},
    {R"({"allow_duplicate":true})", outcome<proformas::CreateProformaParams>, "missing field `proforma`"},
    {R"({})", outcome<invoice_create::CreateInvoiceParams>, "missing field `invoice`"},
    {R"({"invoice":null})", outcome<invoice_create::CreateInvoiceParams>, "ok"},
    {R"({})", outcome<invoice_create::CreateInvoiceCliParams>, "ok"},
    {R"({})", outcome<NoParams>, "ok"},
    // the positional form: defaulted and omissible fields may be left off the end
    {R"([])", outcome<daemon_ops::SendNowParams>, "ok"},
    {R"([null])", outcome<daemon_ops::SendNowParams>, "ok"},
    {R"([1,2])", outcome<daemon_ops::SendNowParams>, "invalid length 2, expected fewer elements in array"},
    {R"(["p"])", outcome<proformas::CreateProformaParams>, "ok"},
    {R"([])", outcome<proformas::CreateProformaParams>,
     "invalid length 0, expected struct CreateProformaParams with 2 elements"},
    {R"([1,"vat"])", outcome<proformas::ConvertProformaParams>,
     "invalid length 2, expected struct ConvertProformaParams with 3 elements"},
    {R"([1,"vat",null])", outcome<proformas::ConvertProformaParams>, "ok"},
    {R"([3])", outcome<SwitchCompanyParams>, "ok"},
    {R"(true)", outcome<SwitchCompanyParams>, "invalid type: boolean `true`, expected struct SwitchCompanyParams"},
    {R"(["A",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
     outcome<contractors::CreateContractorParams>, "ok"},
    {R"(["A",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
     outcome<contractors::CreateContractorParams>,
     "invalid length 18, expected struct CreateContractorParams with 20 elements"},
};

// Runs the whole table through the record reader's own wording. A new rule for a parameter record
// needs a row in the table and no new code here.
TEST(ToolParams, ReadsEachCaseWithItsText) {
    // EXPECT_EQ rather than ASSERT_EQ keeps the loop going after a mismatch, so one run shows all
    // the broken rows. The streamed input identifies the row, since the failure would otherwise
    // point at this same line for each of them.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// What the MCP door and the console's JSON answer: the field and the value in Polish.
TEST(ToolParams, TheDoorNamesTheField) {
    // The lambda's parameter hides the read template only inside its body. The calls below still
    // name the template, because their arguments are evaluated outside the lambda.
    const auto door = [](auto read) { return read ? std::string("ok") : read.error().text(); };
    // The same input is the first row of the table, where the record reader answers with `expected
    // i64`. Here the message adds the field's name and quotes the offending value, with its
    // quotation marks showing that it was a string.
    EXPECT_EQ(door(read<products::GetProductParams>(R"({"id":"5"})")),
              "Pole id: wartość musi być liczbą całkowitą (jest \"5\").");
    // A missing field has no value to show, so the message carries the name alone.
    EXPECT_EQ(door(read<products::GetProductParams>(R"({})")), "Pole id: brak wymaganej wartości.");
    // The line break inside the raw string is plain JSON whitespace and does not affect the
    // result. The three fields before quantity are valid, which leaves its string "1" as the only
    // fault; the text asks for a number, not for a whole number as it does for id.
    EXPECT_EQ(door(read<products::CreateProductParams>(R"({"name":"P","vat_rate":"23","unit_net_price":1,
        "quantity":"1"})")),
              "Pole quantity: wartość musi być liczbą (jest \"1\").");
    // When the whole value has the wrong kind there is no field to name, so the message starts
    // with the value instead of with a field.
    EXPECT_EQ(door(read<SwitchCompanyParams>(R"(true)")), "Wartość musi być obiektem (jest true).");
}

// Checks the contents of accepted records: a field left out takes its default, or stays empty when
// it has none, and a value that was given must not be mistaken for one left out.
TEST(ToolParams, AppliesDefaultsAndKeepsNotGivenApart) {
    auto exported = read<invoices_read::ExportInvoiceParams>(R"({"id":7})");
    // ASSERT_TRUE leaves the test on failure, which keeps the dereferences below from touching a
    // Result that holds an error.
    ASSERT_TRUE(exported);
    // The bare JSON number 7 fills the first member of InvoiceRef and leaves the second empty. The
    // extra parentheses are needed because the preprocessor would split the macro's arguments at
    // the comma inside the braces.
    EXPECT_EQ(exported->id, (InvoiceRef{7, {}}));
    // The default is a list with one element. It applies only when the key is absent, since the
    // table shows an explicit null for this field being refused.
    EXPECT_EQ(exported->format, std::vector<std::string>{"pdf"});
    EXPECT_EQ(exported->language, "pl");
    // This field has no default, so leaving it out is visible to the caller as an empty value.
    EXPECT_FALSE(exported->output_dir);

    auto payment = read<invoices_write::GeneratePaymentFileParams>(R"({"invoice_ids":[1,2]})");
    ASSERT_TRUE(payment);
    // Only invoice_ids was sent, so the format comes from the record's default.
    EXPECT_EQ(payment->format, "elixir");
    EXPECT_EQ(payment->invoice_ids, (std::vector<std::int64_t>{1, 2}));

    auto search = read<products::ListProductsParams>(R"({"search":""})");
    ASSERT_TRUE(search);
    // An empty string is a given value and must not collapse into an empty optional; otherwise a
    // search for "" would look the same as no search at all.
    EXPECT_EQ(search->search, std::optional<std::string>(""));

    auto update = read<products::UpdateProductParams>(R"({"id":3})");
    ASSERT_TRUE(update);
    products::UpdateProductParams only_id;
    only_id.id = 3;
    // Comparing with a record where only id was set checks the remaining fields together: after
    // reading {"id":3} they must equal those of a freshly constructed record, with nothing marked
    // as given.
    EXPECT_EQ(*update, only_id);

    auto proforma = read<proformas::CreateProformaParams>(R"({"proforma":"{\"a\":1}","allow_duplicate":true})");
    ASSERT_TRUE(proforma);
    // json built from a C string is a JSON string, not parsed text. The expected value is
    // therefore the seven characters {"a":1} as a string, which shows that reading the field does
    // not unpack JSON nested inside a string.
    EXPECT_EQ(proforma->proforma.get(), json("{\"a\":1}"));
    EXPECT_TRUE(proforma->allow_duplicate);
}

// Each record must come out as if the extra keys had not been sent, and their presence must not
// make the reading fail.
TEST(ToolParams, SkipsCommandLineOnlyAndUnknownKeys) {
    auto contractors = read<contractors::ListContractorsParams>(R"({"all":true})");
    ASSERT_TRUE(contractors);
    // The record does have a field named all, yet the key in the JSON leaves it false.
    EXPECT_FALSE(contractors->all);

    auto created = read<contractors::CreateContractorParams>(R"({"name":"A","from_nip":"1","email_language":"pl"})");
    ASSERT_TRUE(created);
    contractors::CreateContractorParams only_name;
    only_name.name = "A";
    // Neither from_nip nor email_language may leave a trace, so the whole record is compared with
    // one where only the name was set.
    EXPECT_EQ(*created, only_name);

    auto invoices = read<invoices_read::ListInvoicesParams>(R"({"invoice_type":"VAT","only_outside_ksef":true})");
    ASSERT_TRUE(invoices);
    // Both keys are ignored, which leaves a record equal to a default-constructed one.
    EXPECT_EQ(*invoices, invoices_read::ListInvoicesParams{});

    auto proforma = read<proformas::CreateProformaParams>(R"({"proforma":{},"from_json":"p.json"})");
    ASSERT_TRUE(proforma);
    // The empty object satisfies the required proforma field, so the reading succeeds and the
    // check can show that from_json was not filled from the JSON.
    EXPECT_FALSE(proforma->from_json);

    auto product =
        read<products::CreateProductParams>(R"({"name":"A","vat_rate":"23","unit_net_price":1,"currency":"EUR"})");
    ASSERT_TRUE(product);
    // The key sent was currency, which is not accepted as another spelling of currency_code. It is
    // skipped without an error, so the field stays empty.
    EXPECT_FALSE(product->currency_code);
}

// The repeat is settled during parsing: the JSON object holds one value per key and a later one
// replaces the earlier, so the record reader sees just {"id":2} and has no duplicate to report.
TEST(ToolParams, KeepsTheLastOfARepeatedKey) {
    auto product = read<products::GetProductParams>(R"({"id":1,"id":2})");
    ASSERT_TRUE(product);
    EXPECT_EQ(product->id, 2);
}

// Enumerations of the payload records: a string, or an object of one key holding null.
TEST(ToolParams, ReadsEnumerationsFromAStringOrAUnitObject) {
    using app_lib::db::Direction;
    // Turns accepted values back into text with enum_text, so a successful row checks both
    // directions of the mapping, and a failed row gives the reader's message.
    auto direction = [](std::string_view text) {
        auto r = app_lib::records::from_value<Direction>(json::parse(text));
        return r ? std::string(app_lib::records::enum_text(*r)) : r.error().text();
    };
    // Names are matched with their case, so "Issued" is unknown in both forms. An object with no
    // keys and one with two fail with the same text. With exactly one known key its value must be
    // null: {"issued":1} gets past the name and then fails on the 1.
    const std::pair<const char*, const char*> table[] = {
        {R"("issued")", "issued"},
        {R"({"received":null})", "received"},
        {R"("Issued")", "unknown variant `Issued`, expected `issued` or `received`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"issued":null,"received":null})", "invalid value: map, expected map with a single key"},
        {R"({"Issued":null})", "unknown variant `Issued`, expected `issued` or `received`"},
        {R"({"issued":1})", "invalid type: integer `1`, expected unit"},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
    };
    for (const auto& [input, expected] : table) EXPECT_EQ(direction(input), expected) << input;

    // Passes a JSON string directly, as the bare text xx would not parse. With three variants the
    // message reads "expected one of" and lists them by commas, where the two of Direction are
    // joined by "or".
    auto language = app_lib::records::from_value<app_lib::db::EmailLanguage>(json("xx"));
    ASSERT_FALSE(language);
    EXPECT_EQ(language.error().text(), "unknown variant `xx`, expected one of `pl`, `en`, `de`");
}

// Covers writing instead of reading. Optional members that are empty must vanish from the output
// rather than appear as null, while false is a real value and is written.
TEST(SessionResults, LeaveOutMembersThatHoldNothing) {
    EnvironmentSnapshot snapshot;
    snapshot.env = "test";
    snapshot.active_company_id = 2;
    CompanyListItem company;
    company.id = 2;
    company.company_name = "A";
    company.nip = "1";
    company.is_session_active = true;
    snapshot.companies.push_back(company);
    // Members are written in the record's own order and not sorted, as env comes before
    // active_company_id. Neither warning nor credential_error appears, but background_enabled
    // does, as false, although the test never sets it.
    EXPECT_EQ(app_lib::records::to_compact(snapshot),
              R"({"env":"test","active_company_id":2,"companies":[{"id":2,"company_name":"A","nip":"1",)"
              R"("is_session_active":true,"background_enabled":false}]})");

    snapshot.warning = std::string("none active");
    // The entry inside the snapshot has to be changed, because push_back stored a copy and editing
    // company would no longer affect the output.
    snapshot.companies[0].is_session_active = false;
    // The three strings fill kind, message and occurred_at in that order, as the expected text
    // below shows.
    snapshot.companies[0].credential_error = CompanyCredentialError{"token_rejected", "m", "2026-01-01"};
    // Once set, the optional members appear at their own places: warning between active_company_id
    // and companies, and credential_error as a nested object at the end of the company. Turning
    // is_session_active to false changes its value but does not remove it.
    EXPECT_EQ(app_lib::records::to_compact(snapshot),
              R"({"env":"test","active_company_id":2,"warning":"none active","companies":[{"id":2,)"
              R"("company_name":"A","nip":"1","is_session_active":false,"background_enabled":false,)"
              R"("credential_error":{"kind":"token_rejected","message":"m","occurred_at":"2026-01-01"}}]})");
}

} // namespace
