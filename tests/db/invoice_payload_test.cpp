// The invoice creation payload: read from a command argument (parsed value,
// keys in byte order) and from a pending-action draft (buffered content,
// keys in document order), and written back for the front-end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/models/invoice_mappings.hpp"
#include "db/models/invoice_payload.hpp"
#include "records/content.hpp"
#include "records/record_test_support.hpp"

namespace {

using namespace app_lib::db::models;
using app_lib::db::Direction;
using app_lib::db::DocumentKind;
using app_lib::db::InvoiceType;
using app_lib::db::PaymentAdjustmentKind;
using app_lib::db::PaymentAdjustmentOrigin;
using app_lib::records::from_content;
using app_lib::records::from_value;
using app_lib::records::parse_content;
using app_lib::records::ThreeState;
using nlohmann::json;

using record_test::with_fields;

// Ends in a blank so that the reader's words can follow directly. It is a C string, so joining it
// to a literal needs a std::string on one side.
const char* const prefix = "invalid args `payload` for command `create_invoice`: ";

// The record's reading of the payload of `create_invoice`, in the reader's
// words after the wrapper of its Part; the command itself, a door, tells a
// misfit in Polish naming its field (checked below).
std::string command_result(std::string_view payload) {
    // The parsed object keeps its keys sorted, which is where the byte order of this path comes
    // from. The payload must be valid JSON, because json::parse throws on anything else.
    auto r = from_value<CreateInvoicePayload>(json::parse(payload));
    return r ? "ok" : prefix + r.error().text();
}
// The counterpart of command_result for drafts: parse_content keeps the document's order and its
// repeated keys, and the error comes without the command prefix. A text that does not parse is
// marked "parse: ", so it cannot pass for a refusal by the record's reader.
std::string draft_result(std::string_view payload) {
    auto content = parse_content(payload);
    if (!content) return "parse: " + content.error().text();
    auto r = from_content<CreateInvoicePayload>(*content);
    return r ? "ok" : r.error().text();
}

// A payload array of n values: the 46 values through `line_items` in their
// kinds, then whatever follows.
std::string payload_array(int n) {
    // Builds the array form of the payload, where a value is known by its position alone. Each
    // position needs a value its field accepts, so that the length is the only thing that can be
    // wrong.
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i) s += ",";
        // The fields that need a sequence and refuse null: 30 is `bank_accounts`, 45 `line_items`,
        // 50 `additional_subjects` and 51 `payment_adjustments`. Positions 46 to 48 are lists too,
        // but they accept null.
        const bool list = i == 30 || i == 45 || i == 50 || i == 51;
        // The plain booleans, which refuse null as well: 24 is `save_contractor`, 31 `is_paid`, 36
        // to 38 the cash accounting, self-billing and reverse charge flags, 49 `allow_duplicate`.
        // Optional booleans such as `use_iban` at 35 take null.
        const bool flag = i == 24 || i == 31 || (i >= 36 && i <= 38) || i == 49;
        // Position 3 is `issue_date`, the one text the record demands. A field inserted into the
        // record shifts the positions after it, and the numbers here have to move along.
        s += i == 3 ? "\"2026-01-15\"" : list ? "[]" : flag ? "false" : "null";
    }
    return s + "]";
}

// Covers the reader's own words first, then what parse_create_invoice_payload makes of the same
// kinds of mistakes.
TEST(InvoicePayloadRead, CommandArgument) {
    // Each pair holds a payload and the cause without the command prefix. In the array cases the
    // length in the message is the position of the first value that is missing and has no default,
    // not the number given: with 5 values, positions 5 and 6 (`period_start`, `period_end`) are
    // filled in and 7 (`due_date`) is not, so the text says 7. With 45 values the gap is
    // `line_items` itself, at 45.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"issue_date":"2026-01-15","line_items":[]})", "ok"},
        {"{}", "missing field `issue_date`"},
        {R"({"issue_date":"2026-01-15"})", "missing field `line_items`"},
        {R"({"issueDate":"2026-01-15","line_items":[]})", "missing field `issue_date`"},
        {R"({"issue_date":null,"line_items":[]})", "invalid type: null, expected a string"},
        {R"({"issue_date":"d","line_items":null})", "invalid type: null, expected a sequence"},
        {R"({"issue_date":"d","line_items":5})", "invalid type: integer `5`, expected a sequence"},
        // keys are visited in byte order, and a bad value comes before a missing field
        {R"({"is_paid":"x","contractor_id":"7"})", "invalid type: string \"7\", expected i64"},
        {R"({"is_paid":null,"issue_date":"d","line_items":[]})", "invalid type: null, expected a boolean"},
        {R"({"save_contractor":null,"issue_date":"d","line_items":[]})", "invalid type: null, expected a boolean"},
        {R"({"bank_accounts":null,"issue_date":"d","line_items":[]})", "invalid type: null, expected a sequence"},
        {R"({"advance_invoice_ids":null,"issue_date":"d","line_items":[]})", "ok"},
        {R"({"advance_invoice_ids":[1,null],"issue_date":"d","line_items":[]})", "invalid type: null, expected i64"},
        {R"({"use_iban":null,"contractor_is_jst":null,"issue_date":"d","line_items":[]})", "ok"},
        {R"({"contractor_id":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"contractor_id":4.0})", "invalid type: floating point `4.0`, expected i64"},
        {R"({"derived_from_invoice_id":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected i64"},
        {R"({"vat_exchange_rate":"1.5"})", "invalid type: string \"1.5\", expected f64"},
        {R"({"direction":"ISSUED"})", "unknown variant `ISSUED`, expected `issued` or `received`"},
        {R"({"invoice_type":"vat"})",
         "unknown variant `vat`, expected one of `VAT`, `VAT_CORRECTING`, `ADVANCE`, `ADVANCE_CORRECTING`, "
         "`SETTLEMENT`, `SETTLEMENT_CORRECTING`, `MARGIN`, `RR`, `SIMPLIFIED`"},
        {R"({"invoice_type":{"VAT":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"invoice_type":{"VAT":null,"RR":null}})", "invalid value: map, expected map with a single key"},
        {R"({"direction":true})", "invalid type: boolean `true`, expected string or map"},
        {R"({"gross_total":{"any":[1]},"requested_document_kind":5,"document_kind":5,"issue_date":"d",
            "line_items":[]})",
         "ok"},
        // a failing element is the payload's failure, with no path added
        {R"({"issue_date":"d","line_items":[{"name":"n","quantity":1,"unit_net_price":1,"vat_rate":23}]})",
         "invalid type: integer `23`, expected a string"},
        {R"({"issue_date":"d","line_items":[],"exchange_rate_info":{"date":5,"rate":"x"}})",
         "invalid type: integer `5`, expected a string"},
        {R"({"issue_date":"d","line_items":[],"payment_adjustments":[{"kind":"charge","amount":1,"reason":"r"},
            {"kind":"charge","reason":"r"}]})",
         "missing field `amount`"},
        {R"({"issue_date":"d","line_items":[],"additional_subjects":[{"name":"A","rola":1},7]})",
         "invalid type: integer `7`, expected struct AdditionalSubjectPayload"},
        {R"({"issue_date":"d","line_items":[],"corrected_invoice_refs":[["FV/1"]]})",
         "invalid length 1, expected struct CorrectedInvoiceRefPayload with 3 elements"},
        // array form
        {payload_array(46), "ok"},
        {payload_array(54), "ok"},
        {payload_array(55), "ok"},
        {payload_array(45), "invalid length 45, expected struct CreateInvoicePayload with 55 elements"},
        {payload_array(5), "invalid length 7, expected struct CreateInvoicePayload with 55 elements"},
        {payload_array(56), "invalid length 56, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct CreateInvoicePayload"},
        {R"("x")", "invalid type: string \"x\", expected struct CreateInvoicePayload"},
    };
    // "ok" is compared as it stands; any other cause gets the prefix that command_result puts
    // before an error.
    for (const auto& [payload, cause] : cases)
        EXPECT_EQ(command_result(payload), cause == "ok" ? cause : prefix + cause) << payload;

    // Here the whole argument object goes in, with the record under `payload`. The same text in a
    // number field gave "invalid type: string \"7\", expected i64" in the reader's words above.
    const auto door = parse_create_invoice_payload(
        json::parse(R"({"payload":{"issue_date":"d","line_items":[],"contractor_id":"7"}})"), "create_invoice");
    EXPECT_EQ(door.error().text(), "Pole contractor_id: wartość musi być liczbą całkowitą (jest \"7\").");
    // The field's name is also handed over apart from the text, so a caller need not pick it out
    // of the Polish sentence.
    EXPECT_EQ(door.error().field, "contractor_id");
    // A short list at the door: the values given and the 46 up to `line_items` that the payload needs.
    for (const int given : {0, 5, 45}) {
        // Doubled braces are literal in a fmt format, so for 0 values this gives {"payload":[]}.
        const auto short_list = parse_create_invoice_payload(
            json::parse(fmt::format(R"({{"payload":{}}})", payload_array(given))), "create_invoice");
        // The count told here is the number of values given: 5 values are reported as 5, where the
        // reader's message names position 7. The 46 needed are positions 0 to 45, the last being
        // `line_items`.
        EXPECT_EQ(short_list.error().text(),
                  fmt::format("Pole payload: za mało wartości w liście (jest {}, potrzeba 46).", given));
    }
    // An object without the key and an argument that is no object at all get the same text. No
    // field is named, since no payload was reached.
    const std::string missing = std::string(prefix) + "command create_invoice missing required key payload";
    EXPECT_EQ(parse_create_invoice_payload(json::parse(R"({"id":1})"), "create_invoice").error().text(), missing);
    EXPECT_EQ(parse_create_invoice_payload(json::parse(R"([{}])"), "create_invoice").error().text(), missing);
    // The command's name comes from the second argument and appears twice in the text, in the
    // wrapper and in the cause.
    EXPECT_EQ(parse_create_invoice_payload(json::parse("{}"), "update_proforma").error().text(),
              "invalid args `payload` for command `update_proforma`: command update_proforma missing required key "
              "payload");
}

// The same record read from buffered content, where order and repetition in the text still show.
TEST(InvoicePayloadRead, PendingActionDraft) {
    // Repeated keys can only be refused on this path, because json::parse keeps one value per key
    // and the command reader never learns of the other. An overlong array differs too: the draft
    // reader names the 55 elements it expected, while the command reader only asks for fewer.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"issue_date":"d","line_items":[]})", "ok"},
        {R"({"notes":null,"issue_date":"d","line_items":[],"notes":"x"})", "duplicate field `notes`"},
        {R"({"issue_date":"d","issue_date":"e","line_items":[]})", "duplicate field `issue_date`"},
        // the first wrong value in the file, not in byte order
        {R"({"is_paid":"x","contractor_id":"7"})", "invalid type: string \"x\", expected a boolean"},
        {R"({"issue_date":"d","line_items":[],"additional_subjects":[{"rola":"x","city":5}]})",
         "invalid type: string \"x\", expected i64"},
        {R"({"issue_date":"d","line_items":[{"name":"n","name":"m"}]})", "duplicate field `name`"},
        {payload_array(46), "ok"},
        {payload_array(56), "invalid length 56, expected 55 elements in sequence"},
        {"5", "invalid type: integer `5`, expected struct CreateInvoicePayload"},
    };
    // The expected texts carry no prefix, since a draft does not belong to a command call.
    for (const auto& [payload, error] : cases) EXPECT_EQ(draft_result(payload), error) << payload;
    // the same additional party from a command: `city` sorts first
    EXPECT_EQ(command_result(R"({"issue_date":"d","line_items":[],"additional_subjects":[{"rola":"x","city":5}]})"),
              std::string(prefix) + "invalid type: integer `5`, expected a string");
}

// Only `issue_date` and `line_items` have to be given; this pins what all other fields become.
TEST(InvoicePayloadRead, MinimalPayloadTakesTheDefaults) {
    // The three further values check that nothing is tidied up on reading: an empty name stays an
    // empty text instead of becoming no value, the blanks around the note are kept, and the
    // integer 4 is accepted for a floating point field.
    auto r = parse_create_invoice_payload(json::parse(R"({"payload":{"issue_date":"2026-01-15","line_items":[],
        "contractor_name":"","notes":" x ","vat_exchange_rate":4}})"),
                                          "create_invoice");
    ASSERT_TRUE(r) << r.error().text();
    // Starts from a default-constructed record and sets just the fields given, so the comparison
    // of whole records also reveals a field that the reader fills with something other than its
    // default.
    CreateInvoicePayload expected;
    expected.issue_date = "2026-01-15";
    expected.contractor_name = "";
    expected.notes = " x ";
    expected.vat_exchange_rate = 4.0;
    EXPECT_EQ(*r, expected);
    // An absent list is a state of its own, apart from null and from an empty list; the writer
    // relies on it to leave the key out.
    EXPECT_TRUE(r->advance_invoice_ids.is_absent());
    EXPECT_FALSE(r->requested_document_kind);
    // The comparison above would still hold if the record's own defaults were changed to true, so
    // the flags are checked by themselves.
    EXPECT_FALSE(r->save_contractor || r->is_paid || r->is_cash_accounting || r->allow_duplicate);

    // An enum may also be given as a map with one key, the variant, and null as its content. Other
    // content is refused, as {"VAT":1} was among the cases above. A null in place of the enum
    // means no value.
    auto tagged = parse_create_invoice_payload(
        json::parse(R"({"payload":{"direction":{"received":null},"invoice_type":null,"issue_date":"d",
            "line_items":[]}})"),
        "create_invoice");
    ASSERT_TRUE(tagged) << tagged.error().text();
    EXPECT_EQ(tagged->direction, Direction::Received);
    EXPECT_FALSE(tagged->invoice_type);
}

TEST(InvoicePayloadRead, PartsInTheirArrayForms) {
    // The first line is an array of 14 values for 16 members: `quantity` is at position 4,
    // `calc_mode` at 6 and `vat_rate` at 8. The last two, `deposit_per_unit` and
    // `is_before_correction`, may be left off. The second line is an object, so both forms can
    // stand in one list.
    auto lines = from_value<std::vector<CreateInvoiceLinePayload>>(json::parse(
        R"([["n",null,null,null,2,0,"x",null,"23",null,null,null,null,null],{"name":"m","quantity":1,
            "unit_net_price":0,"unit_gross_price":null,"is_before_correction":null,"vat_rate":"zw"}])"));
    ASSERT_TRUE(lines) << lines.error().text();
    // ASSERT, because the lines below index both elements.
    ASSERT_EQ(lines->size(), 2U);
    EXPECT_EQ((*lines)[0].quantity, 2.0);
    EXPECT_EQ((*lines)[0].calc_mode, "x"); // any text; the create path judges it
    EXPECT_FALSE((*lines)[1].calc_mode);   // no default here
    EXPECT_FALSE((*lines)[1].is_before_correction);

    // Generic, because each record type gives a result type of its own and the table needs plain
    // text.
    auto error = [](auto parsed) { return parsed ? std::string("ok") : parsed.error().text(); };
    // The left text is computed while the table is built; the right one is expected. Lengths again
    // name the first gap without a default: "[3]" for a bank account fails at 2, since position 1
    // is filled in, and nine of its ten values are enough. An additional subject with 12 values
    // fails at 14, as 12 and 13 are filled in. In the object with a wrong `vat_rate` and a wrong
    // `quantity`, `quantity` sorts first and is the one reported.
    const std::pair<std::string, std::string> cases[] = {
        {error(from_value<CreateInvoiceLinePayload>(json::parse(R"(["n",null,null,null,2,0,null,null,"23",null,null,
             null,null])"))),
         "invalid length 13, expected struct CreateInvoiceLinePayload with 16 elements"},
        {error(from_value<CreateInvoiceLinePayload>(json::parse(R"({"vat_rate":5,"quantity":"2"})"))),
         "invalid type: string \"2\", expected f64"},
        {error(from_value<CreateInvoiceLinePayload>(json::parse(R"({"name":"n"})"))), "missing field `quantity`"},
        {error(from_value<CreateInvoiceBankAccountPayload>(json::parse("[]"))),
         "invalid length 0, expected struct CreateInvoiceBankAccountPayload with 10 elements"},
        {error(from_value<CreateInvoiceBankAccountPayload>(json::parse("[3]"))),
         "invalid length 2, expected struct CreateInvoiceBankAccountPayload with 10 elements"},
        {error(from_value<CreateInvoiceBankAccountPayload>(json::parse("[3,null,null,null,null,null,null,null,null]"))),
         "ok"},
        {error(from_value<CreateInvoiceBankAccountPayload>(json::parse(R"({"bank_account_id":3.5})"))),
         "invalid type: floating point `3.5`, expected i64"},
        {error(from_value<CreateInvoiceBankAccountPayload>(json::parse(R"({"kind":"crypto","description":1})"))), "ok"},
        {error(from_value<AdditionalSubjectPayload>(json::parse("[]"))),
         "invalid length 0, expected struct AdditionalSubjectPayload with 19 elements"},
        {error(from_value<AdditionalSubjectPayload>(json::parse(R"([null,"X",null,null,null,null,null,null,null,null,
             null,null])"))),
         "invalid length 14, expected struct AdditionalSubjectPayload with 19 elements"},
        {error(from_value<AdditionalSubjectPayload>(json::parse(R"({"rola":2})"))), "missing field `name`"},
        {error(from_value<AdditionalSubjectPayload>(json::parse(R"({"name":"X","rola":2,"udzial":50})"))),
         "invalid type: integer `50`, expected a string"},
        {error(from_value<AdditionalSubjectPayload>(
             json::parse(R"({"name":"X","rola":-1,"tax_id_type":"IDWEW","tax_id_value":"5260250274-00001","id":1})"))),
         "ok"},
    };
    for (const auto& [result, expected] : cases) EXPECT_EQ(result, expected);
}

// Gives a value to each of the 55 fields that can be read or written, so that a key lost or mixed
// up on the way out or back makes the records differ. A field added to the record should be set
// here too, or the round trip will not notice it. `requested_document_kind` stays unset, since it
// is not part of the written form.
CreateInvoicePayload full_payload() {
    CreateInvoicePayload p;
    p.direction = Direction::Received;
    p.invoice_type = InvoiceType::VatCorrecting;
    p.invoice_number = "KOR/1/2026";
    p.issue_date = "2026-01-15";
    p.sale_date = "2026-01-14";
    p.period_start = "2026-01-01";
    p.period_end = "2026-01-31";
    p.due_date = "2026-01-29";
    p.contractor_id = 7;
    // A quote and a letter outside ASCII, to send both escaping and UTF-8 through the round trip.
    p.contractor_name = "Nabywca \"Ą\"";
    p.contractor_short_name = "N";
    p.contractor_nip = "5260250274";
    p.contractor_tax_id_type = "IDWEW";
    p.contractor_tax_id_value = "5260250274-00001";
    p.contractor_street = "Prosta";
    p.contractor_building_number = "1";
    p.contractor_apartment_number = "2";
    p.contractor_postal_code = "00-001";
    p.contractor_city = "Warszawa";
    p.contractor_country_code = "PL";
    p.contractor_is_jst = true;
    // False in an optional field: it must come back as false and not as no value.
    p.contractor_is_gv = false;
    p.contractor_address_line1 = "L1";
    p.contractor_address_line2 = "L2";
    p.save_contractor = true;
    p.currency_code = "EUR";
    // The last member has no value, so a null inside a nested record is covered as well.
    p.exchange_rate_info = ExchangeRateInfo{4.2512, "2026-01-14", std::nullopt};
    p.vat_exchange_rate = 4.25;
    p.payment_method = "other";
    // A negative number, which must keep its sign; the readers take any i64 and do not judge it as
    // an id.
    p.bank_account_id = -3;
    // The two accounts fill different members, so values that slip from one element to the other
    // would show.
    p.bank_accounts = {with_fields<CreateInvoiceBankAccountPayload>([](CreateInvoiceBankAccountPayload& r) {
                           r.bank_account_id = 1;
                           r.opis_rachunku = "główne";
                       }),
                       with_fields<CreateInvoiceBankAccountPayload>([](CreateInvoiceBankAccountPayload& r) {
                           r.kind = "other";
                           r.identifier = "a@b.pl";
                       })};
    p.is_paid = true;
    p.payment_date = "2026-01-20";
    p.payment_description = "gotówka";
    p.is_split_payment = false;
    p.use_iban = true;
    p.is_cash_accounting = true;
    p.is_self_billing = true;
    p.is_reverse_charge = true;
    p.issue_place = "Kraków";
    p.margin_procedure_type = "ART";
    p.notes = "n";
    p.correction_reason = "r";
    p.correction_type = "2";
    p.correction_period = "01.2026";
    // The first line sets all 16 members by position and so depends on the order in which the
    // struct declares them. The second sets four by name and leaves the others at their defaults,
    // which puts a full and a sparse element into one list.
    p.line_items = {
        CreateInvoiceLinePayload{"A", "62.01", "GTU_12", "h", 1.5, 0, "w_stu", 123.45, "23", 5, "8471", "d", "statute",
                                 "art. 43", 0.5, true},
        with_fields<CreateInvoiceLinePayload>([](CreateInvoiceLinePayload& r) {
            r.name = "B";
            r.quantity = 1;
            r.unit_net_price = 10;
            r.vat_rate = "zw";
        }),
    };
    // This list and the next two cover the states that must not be confused: present but empty,
    // explicitly null, and filled. The absent state is tested separately, in
    // ThreeStateListsAndNulls.
    p.advance_invoice_ids = std::vector<std::int64_t>{};
    p.original_invoice_ids = ThreeState<std::vector<std::int64_t>>::null();
    p.corrected_invoice_refs = std::vector<CorrectedInvoiceRefPayload>{{"FV/1", "2026-01-02", "KSEF-1"}};
    p.allow_duplicate = true;
    p.additional_subjects = {with_fields<AdditionalSubjectPayload>([](AdditionalSubjectPayload& r) {
        r.name = "P3";
        r.tax_id_type = "IDWEW";
        r.rola = 2;
    })};
    // Both enums are written as text and have to be found again by that text on reading.
    p.payment_adjustments = {{PaymentAdjustmentKind::Deduction, 12.5, "kaucja", PaymentAdjustmentOrigin::Manual}};
    p.derived_from_invoice_id = 4;
    p.derived_from_template_id = 5;
    InvoiceOrderLine order_line;
    order_line.line_number = 1;
    order_line.name = "Test";
    order_line.quantity = 1;
    order_line.net_amount = 100;
    order_line.vat_rate = "23";
    order_line.annex_15 = true;
    p.order = InvoiceOrder{123, {order_line}};
    return p;
}

// What the writer produces must be accepted by both readers and give the same record, although one
// meets the keys sorted and the other in the order written.
TEST(InvoicePayloadWrite, ReadsBackInBothSettings) {
    CreateInvoicePayload p = full_payload();
    // Kept for later: the same text is read twice and then compared with a second writing of the
    // record.
    const std::string text = serialize_create_invoice_payload(p);
    // The text is put into the argument object as it is, so it also has to be valid JSON by
    // itself.
    auto from_command = parse_create_invoice_payload(json::parse(R"({"payload":)" + text + "}"), "create_invoice");
    ASSERT_TRUE(from_command) << from_command.error().text();
    EXPECT_EQ(*from_command, p);
    auto from_draft = from_content<CreateInvoicePayload>(*parse_content(text));
    ASSERT_TRUE(from_draft) << from_draft.error().text();
    EXPECT_EQ(*from_draft, p);

    // the internal member is neither written nor read
    p.requested_document_kind = DocumentKind::Proforma;
    // The member gets its value only after the comparisons above, which therefore ran with it
    // unset. An unchanged text shows that the writer ignores it.
    EXPECT_EQ(serialize_create_invoice_payload(p), text);
    // Searching for the shorter name also finds `requested_document_kind`, so neither spelling can
    // slip into the output.
    EXPECT_EQ(text.find("document_kind"), std::string::npos);
}

TEST(InvoicePayloadWrite, ThreeStateListsAndNulls) {
    // The left text is added to the payload, the right one must appear in the output; nullptr
    // means that the key must not appear at all.
    const std::pair<const char*, const char*> states[] = {
        {"", nullptr},
        {R"(,"advance_invoice_ids":null)", R"("advance_invoice_ids":null)"},
        {R"(,"advance_invoice_ids":[])", R"("advance_invoice_ids":[])"},
        {R"(,"advance_invoice_ids":[5])", R"("advance_invoice_ids":[5])"},
    };
    for (auto [input, written] : states) {
        // The added piece follows `line_items`, which is why it begins with a comma, and "}}"
        // closes the payload and the arguments. The command's name would only matter in an error
        // text.
        auto r = parse_create_invoice_payload(
            json::parse(std::string(R"({"payload":{"issue_date":"d","line_items":[])") + input + "}}"), "x");
        ASSERT_TRUE(r) << r.error().text();
        const std::string text = serialize_create_invoice_payload(*r);
        if (written == nullptr)
            EXPECT_EQ(text.find("advance_invoice_ids"), std::string::npos) << text;
        else
            EXPECT_NE(text.find(written), std::string::npos) << text;
        // Never given in these payloads, so it has to stay out whatever state its neighbour is in.
        EXPECT_EQ(text.find("original_invoice_ids"), std::string::npos);
    }

    CreateInvoicePayload bare;
    bare.issue_date = "d";
    // The exact text pins the order of the keys and how each kind of empty field is written: null
    // for an optional value, false for a flag, [] for a plain list. It has 52 of the 55 keys,
    // because the three lists with an absent state are left out rather than written as null.
    EXPECT_EQ(serialize_create_invoice_payload(bare),
              R"({"direction":null,"invoice_type":null,"invoice_number":null,"issue_date":"d","sale_date":null,)"
              R"("period_start":null,"period_end":null,"due_date":null,"contractor_id":null,"contractor_name":null,)"
              R"("contractor_short_name":null,"contractor_nip":null,"contractor_tax_id_type":null,)"
              R"("contractor_tax_id_value":null,"contractor_street":null,"contractor_building_number":null,)"
              R"("contractor_apartment_number":null,"contractor_postal_code":null,"contractor_city":null,)"
              R"("contractor_country_code":null,"contractor_is_jst":null,"contractor_is_gv":null,)"
              R"("contractor_address_line1":null,"contractor_address_line2":null,"save_contractor":false,)"
              R"("currency_code":null,"exchange_rate_info":null,"vat_exchange_rate":null,"payment_method":null,)"
              R"("bank_account_id":null,"bank_accounts":[],"is_paid":false,"payment_date":null,)"
              R"("payment_description":null,"is_split_payment":null,"use_iban":null,"is_cash_accounting":false,)"
              R"("is_self_billing":false,"is_reverse_charge":false,"issue_place":null,"margin_procedure_type":null,)"
              R"("notes":null,"correction_reason":null,"correction_type":null,"correction_period":null,)"
              R"("line_items":[],"allow_duplicate":false,"additional_subjects":[],"payment_adjustments":[],)"
              R"("derived_from_invoice_id":null,"derived_from_template_id":null,"order":null})");
    // A line has no absent state, so all 16 keys are written, unset ones as null. Zero amounts
    // come out as 0.0, which keeps them floating point numbers in the text.
    EXPECT_EQ(app_lib::records::to_compact(with_fields<CreateInvoiceLinePayload>([](CreateInvoiceLinePayload& r) {
                  r.name = "n";
                  r.vat_rate = "23";
              })),
              R"({"name":"n","pkwiu":null,"gtu_code":null,"unit":null,"quantity":0.0,"unit_net_price":0.0,)"
              R"("calc_mode":null,"unit_gross_price":null,"vat_rate":"23","discount_percent":null,"cn_code":null,)"
              R"("description":null,"vat_exemption_reason_type":null,"vat_exemption_reason":null,)"
              R"("deposit_per_unit":null,"is_before_correction":null})");
}

} // namespace

namespace {

using app_lib::db::models::InvoiceCorrectionLink;
using app_lib::db::models::InvoiceLineItem;

// Lines from before and after a correction are both carried over, in the order given; the mapping
// does not pick one of them.
TEST(InvoiceMappings, InvoiceLinesBecomeTemplateLinesInOrder) {
    // No lines in, no lines out, without an error.
    EXPECT_TRUE(app_lib::db::models::invoice_lines_to_template_lines({}).empty());
    InvoiceLineItem before;
    before.name = "Stara";
    before.is_before_correction = true;
    // An empty unit is set here and no unit on the second line, to show that the mapping keeps the
    // two apart.
    before.unit = "";
    before.quantity = 2;
    before.unit_net_price = 10;
    before.vat_rate = "23";
    before.net_amount = 20;
    // A copy, so the second line differs from the first only in the members set below.
    InvoiceLineItem after = before;
    after.name = "Nowa";
    after.is_before_correction = false;
    after.unit = std::nullopt;
    after.calc_mode = "w_stu";
    after.discount_percent = 5;
    const auto lines = app_lib::db::models::invoice_lines_to_template_lines({before, after});
    // ASSERT, since a shorter result would make the indexing below invalid.
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].name, "Stara");
    EXPECT_EQ(lines[0].unit, std::optional<std::string>(""));
    EXPECT_EQ(lines[0].pkwiu, std::nullopt);
    EXPECT_EQ(lines[0].quantity, 2);
    EXPECT_EQ(lines[1].name, "Nowa");
    EXPECT_EQ(lines[1].unit, std::nullopt);
    EXPECT_EQ(lines[1].calc_mode, "w_stu");
    EXPECT_EQ(lines[1].discount_percent, std::optional<double>(5));
}

// The labels are finished texts, so the tests compare them to the last blank.
TEST(InvoiceMappings, CorrectedInvoiceLabels) {
    // Sets just the three members that the labels are checked for; the others keep their defaults.
    auto link = [](std::string number, std::string date, std::optional<std::string> ksef) {
        InvoiceCorrectionLink l;
        l.original_invoice_number = std::move(number);
        l.original_issue_date = std::move(date);
        l.original_ksef_number = std::move(ksef);
        return l;
    };
    EXPECT_TRUE(app_lib::db::models::corrected_invoice_labels({}).empty());
    // The KSeF part depends on whether there is a value, not on whether it is empty: without one
    // the label ends after the date, while an empty number still adds ", KSeF: " with nothing
    // behind it. The date is shown as stored, so "01.03.2026" is not brought into the form of the
    // others.
    EXPECT_EQ(app_lib::db::models::corrected_invoice_labels(
                  {link("FV/1/2026", "2026-03-01", std::nullopt), link("FV/2/2026", "01.03.2026", ""),
                   link("FV/3/2026", "2026-03-02", "5265877635-20260302-0100001234AB-12")}),
              (std::vector<std::string>{"FV/1/2026 (2026-03-01)", "FV/2/2026 (01.03.2026), KSeF: ",
                                        "FV/3/2026 (2026-03-02), KSeF: 5265877635-20260302-0100001234AB-12"}));
}

} // namespace
