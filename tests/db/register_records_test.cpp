// Bank accounts, products, contractors and the company look-up answer: the
// stored records in both input settings, the front-end payloads with their
// array positions, and the argument order of the update commands.
#include <gtest/gtest.h>

#include "company_test_support.hpp"

#include "db/models/registers.hpp"

namespace {

using namespace app_lib::db::models;
using app_lib::db::EmailLanguage;
using app_lib::records::from_text;
using app_lib::records::from_value;
using app_lib::records::to_compact;
using app_lib::records::to_pretty;
using nlohmann::json;
using namespace company_test;

// ---- bank accounts

BankAccount account() {
    // The fields left unset here show their defaults in the written form: account_number and iban
    // come out as "", swift, bank_name and description as null, is_default and send_opis_rachunku
    // as false. Setting one of them changes the expected text in the next test.
    BankAccount a;
    a.id = 4;
    a.kind = "other";
    a.account_name = "PayPal";
    a.identifier = "a@b.pl";
    a.currency_code = "EUR";
    a.is_active = true;
    a.company_id = 1;
    a.created_at = "2025-01-01 10:00:00";
    a.updated_at = "2025-01-02 10:00:00";
    return a;
}

// A record given by position, in the order in which to_compact writes the fields: 16 elements,
// with positions 5 to 8 (swift, bank_name, identifier, description) null. The length cases below
// cut or extend this array, so a field added to BankAccount needs its element here at the same
// position.
json account_array() {
    return json::parse(R"([4,"bank","n","1","PL1",null,null,null,null,"PLN",false,true,false,1,"c","u"])");
}

// Pins the exact text, so field order counts as much as the values. An optional without a value is
// written as null rather than left out, while an empty string stays "".
TEST(BankAccountRecord, WrittenFormReadsBackInBothSettings) {
    const BankAccount a = account();
    EXPECT_EQ(to_compact(a),
              R"({"id":4,"kind":"other","account_name":"PayPal","account_number":"","iban":"",)"
              R"("swift":null,"bank_name":null,"identifier":"a@b.pl","description":null,)"
              R"("currency_code":"EUR","is_default":false,"is_active":true,"send_opis_rachunku":false,)"
              R"("company_id":1,"created_at":"2025-01-01 10:00:00","updated_at":"2025-01-02 10:00:00"})");
    // The record must survive both settings: pretty text read straight from text, and compact text
    // parsed to a JSON value first. The comparison is of whole records, so a field lost on either
    // path fails here.
    EXPECT_EQ(*from_text<BankAccount>(to_pretty(a)), a);
    EXPECT_EQ(*from_value<BankAccount>(json::parse(to_compact(a))), a);
    auto from_array = from_value<BankAccount>(account_array());
    ASSERT_TRUE(from_array) << from_array.error().text();
    EXPECT_EQ(from_array->swift, std::nullopt);
    EXPECT_EQ(from_array->description, std::nullopt);
}

TEST(BankAccountRecord, Cases) {
    // The complete object from which the cases remove or replace fields. Once parsed into json its
    // keys are sorted by name, so the value reader meets them alphabetically and not in the order
    // of the record.
    const json full = json::parse(to_compact(account()));
    // A missing kind falls back to "bank" and a missing swift to no value. The default covers
    // absence alone: the first case below gives kind as null and is refused.
    auto no_kind = from_value<BankAccount>(without(full, {"kind", "swift"}));
    ASSERT_TRUE(no_kind);
    EXPECT_EQ(no_kind->kind, "bank");

    // The number in a length error is the position of the first element that is missing and has no
    // default, not the size of the array. One element gives 2, because kind at position 1 has a
    // default and account_name at 2 has none; seven and eight elements both give 9, currency_code,
    // as identifier and description may be absent.
    const std::string length = ", expected struct BankAccount with 16 elements";
    json seventeen = account_array();
    seventeen.push_back(1);
    // Types are checked while the fields are read, missing fields after that: is_default 1 is
    // reported although id is missing too. Of several missing fields the first in record order is
    // named, so iban comes before currency_code. Keys match by case, hence "IBAN" counts as
    // unknown and is skipped. The id 9223372036854775808 is one above the largest i64; 1.0 is
    // refused although it is whole.
    const std::pair<json, std::string> cases[] = {
        {with(full, "kind", nullptr), "invalid type: null, expected a string"},
        {without(full, {"iban", "currency_code"}), "missing field `iban`"},
        {with(without(full, {"id"}), "is_default", 1), "invalid type: integer `1`, expected a boolean"},
        {with(without(full, {"iban"}), "IBAN", "PL1"), "missing field `iban`"},
        {with(full, "id", 1.0), "invalid type: floating point `1.0`, expected i64"},
        {with(full, "id", 9223372036854775808u), "invalid value: integer `9223372036854775808`, expected i64"},
        {with(full, "id", -4), "ok"},
        {with(full, "extra", R"({"a":[{}]})"_json), "ok"},
        {json("x"), "invalid type: string \"x\", expected struct BankAccount"},
        {json::array(), "invalid length 0" + length},
        {first(account_array(), 1), "invalid length 2" + length},
        {first(account_array(), 7), "invalid length 9" + length},
        {first(account_array(), 8), "invalid length 9" + length},
        {first(account_array(), 15), "invalid length 15" + length},
        {seventeen, "invalid length 17, expected fewer elements in array"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(outcome(from_value<BankAccount>(input)), expected) << input.dump();

    // JSON text: document order, duplicates, surplus elements
    EXPECT_EQ(outcome(from_text<BankAccount>(R"({"id":1,"id":1})")), "duplicate field `id` at line 1 column 12");
    // A null already counts as the field being given, so the second swift is a duplicate. Column
    // 21 is the closing quote of the second key: the fault is raised before its value is read.
    EXPECT_EQ(outcome(from_text<BankAccount>(R"({"swift":null,"swift":"X"})")),
              "duplicate field `swift` at line 1 column 21");
    // Both values have a wrong type, and the one that comes first in the text is reported,
    // although swift precedes is_default in the record.
    EXPECT_EQ(unplaced(from_text<BankAccount>(R"({"is_default":1,"swift":2})")),
              "invalid type: integer `1`, expected a boolean");
    // The same 17 elements give another message than in the cases above: read from text, the
    // surplus element is "trailing characters", read from a value it is "invalid length 17".
    EXPECT_EQ(unplaced(from_text<BankAccount>(seventeen.dump())), "trailing characters");
    EXPECT_EQ(outcome(from_text<BankAccount>(R"({"id":1,)")), "EOF while parsing a value at line 1 column 8");
}

TEST(BankAccountRecord, Lists) {
    const std::string one = to_compact(account());
    // Whitespace around and inside the brackets is accepted, and an empty list is a success with
    // no rows, not an error.
    auto empty = bank_accounts_from_text(" [ ]\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto two = bank_accounts_from_text("[" + one + "," + one + "]");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_EQ(unplaced(bank_accounts_from_text("[] x")), "trailing characters");
    // A single record is not taken as a list of one.
    EXPECT_EQ(unplaced(bank_accounts_from_text(one)), "invalid type: map, expected a sequence");

    using List = std::vector<BankAccount>;
    EXPECT_EQ(outcome(from_value<List>(json::object())), "invalid type: map, expected a sequence");
    // One faulty record fails the whole list, and the message is that of the record alone, without
    // its position in the list.
    EXPECT_EQ(outcome(from_value<List>(json::array({json::parse(one), without(json::parse(one), {"updated_at"})}))),
              "missing field `updated_at`");
}

TEST(CreateBankAccountPayloadRecord, Cases) {
    auto name_only = create_bank_account_args(args_of(R"({"account_name":"A"})"_json));
    ASSERT_TRUE(name_only);
    // Comparing with a default record in which just the name is set proves that the other fields
    // stay unset, without naming them one by one.
    CreateBankAccountPayload expected;
    expected.account_name = "A";
    EXPECT_EQ(*name_only, expected);

    // The name stands at position 1 and the other ten positions are null. The result must equal
    // that of the object with the name alone, so null and absence mean the same for these ten
    // fields.
    json eleven = R"([null,"A",null,null,null,null,null,null,null,null,null])"_json;
    auto from_array = create_bank_account_args(args_of(eleven));
    ASSERT_TRUE(from_array) << from_array.error().text();
    EXPECT_EQ(*from_array, expected);
    auto values =
        create_bank_account_args(args_of(R"({"account_name":"A","kind":"crypto","iban":"","is_default":null})"_json));
    ASSERT_TRUE(values);
    EXPECT_EQ(values->kind, "crypto");
    // An empty string is a given value and stays "", while a null is_default reads as no value.
    EXPECT_EQ(values->iban, "");
    EXPECT_EQ(values->is_default, std::nullopt);

    const std::string wrap = "invalid args `payload` for command `create_bank_account`: ";
    const std::string length = ", expected struct CreateBankAccountPayload with 11 elements";
    json twelve = eleven;
    twelve.push_back(nullptr);
    // Two faults in one array: a number where text belongs, and two elements too few. The elements
    // are read in order, so the wrong type at position 0 is reported before the end of the array
    // is reached.
    json number_first = first(eleven, 9);
    number_first[0] = 5;
    // Position 1 is the required name, the one place in this array where null is refused.
    json name_null = eleven;
    name_null[1] = nullptr;
    // An empty array gives length 1, not 0, because position 0 may be absent and the name at 1 may
    // not. Six elements give 8 in the same way: positions 6 and 7 may be absent. Values are not
    // converted, so "true" and 1 are no booleans. "accountName" is an unknown key, which leaves
    // account_name missing.
    const std::pair<json, std::string> cases[] = {
        {args_of(json::object()), "missing field `account_name`"},
        {args_of(R"({"accountName":"A"})"_json), "missing field `account_name`"},
        {args_of(R"({"account_name":null})"_json), "invalid type: null, expected a string"},
        {args_of(R"({"account_name":"A","is_default":"true"})"_json),
         "invalid type: string \"true\", expected a boolean"},
        {args_of(R"({"account_name":"A","send_opis_rachunku":1})"_json),
         "invalid type: integer `1`, expected a boolean"},
        {args_of(R"({"account_name":1,"iban":2})"_json), "invalid type: integer `1`, expected a string"},
        {args_of(R"({"swift":2})"_json), "invalid type: integer `2`, expected a string"},
        {args_of(nullptr), "invalid type: null, expected struct CreateBankAccountPayload"},
        {args_of(json::array()), "invalid length 1" + length},
        {args_of(first(eleven, 6)), "invalid length 8" + length},
        {args_of(number_first), "invalid type: integer `5`, expected a string"},
        {args_of(name_null), "invalid type: null, expected a string"},
        {args_of(twelve), "invalid length 12, expected fewer elements in array"},
    };
    // The expected text is the command's prefix followed by the cause, and both the record reader
    // and the argument reader of the command are handed over for the comparison.
    for (const auto& [args, cause] : cases)
        EXPECT_EQ(
            read_as_record(args, "payload", wrap, &from_value<CreateBankAccountPayload>, &create_bank_account_args),
            wrap + cause)
            << args.dump();
}

TEST(RegisterCommandArgs, IdIsTakenBeforeThePayload) {
    const json payload = R"({"account_name":"A"})"_json;
    // In the third case both arguments are null and the message is about id, which pins the order.
    // The last has a usable id, so the missing payload is reported. The text "12" is not converted
    // to a number, and 12.5 gets a message of its own.
    const std::pair<json, std::string> cases[] = {
        {with(R"({"id":"12"})"_json, "payload", payload), "Pole id: wartość musi być liczbą całkowitą (jest \"12\")."},
        {with(R"({"id":12.5})"_json, "payload", payload),
         "Pole id: wartość musi być liczbą całkowitą zapisaną bez kropki i wykładnika (jest 12.5)."},
        {R"({"id":null,"payload":null})"_json, "Pole id: wartość musi być liczbą całkowitą (jest null)."},
        {R"({"id":-3})"_json, "invalid args `payload` for command `update_bank_account`: command update_bank_account "
                              "missing required key payload"},
    };
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(outcome(update_bank_account_args(args)), expected) << args.dump();
    // A negative id passes and an unknown argument is ignored: the argument reader checks that id
    // is an integer, not that such a record exists.
    auto taken = update_bank_account_args(with(R"({"id":-3,"extra":1})"_json, "payload", payload));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, -3);
    EXPECT_EQ(taken->record.account_name, "A");

    // The payload is usable here, so the fault can come from the missing id alone.
    EXPECT_EQ(outcome(update_contractor_args(R"({"payload":{"name":"A"}})"_json)),
              "invalid args `id` for command `update_contractor`: command update_contractor missing required key id");
    // Three fields of the product are missing (name, unit_net_price, vat_rate), and the first of
    // them in record order is named.
    EXPECT_EQ(outcome(update_product_args(R"({"id":1,"payload":{}})"_json)), "Pole name: brak wymaganej wartości.");
    EXPECT_EQ(outcome(create_contractor_args(R"({"payload":null})"_json)),
              "Pole payload: wartość musi być obiektem (jest null).");
}

// ---- products

TEST(CreateProductPayloadRecord, Cases) {
    // The price is written as the integer 100 and reads as the double 100.0; a price in quotes is
    // refused below.
    auto minimal = create_product_args(args_of(R"({"name":"N","unit_net_price":100,"vat_rate":"23"})"_json));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->unit_net_price, 100.0);
    EXPECT_EQ(minimal->quantity, std::nullopt);
    EXPECT_EQ(minimal->deposit_per_unit, std::nullopt);

    // The required values stand at positions 0 (name), 2 (unit_net_price) and 4 (vat_rate), and
    // the rest are null. The price of -5 is accepted, so reading the payload sets no lower bound.
    json fifteen = R"(["N",null,-5,null,"zw",null,null,null,null,null,null,null,null,null,null])"_json;
    auto from_array = create_product_args(args_of(fifteen));
    ASSERT_TRUE(from_array) << from_array.error().text();
    EXPECT_EQ(from_array->unit_net_price, -5.0);

    const std::string wrap = "invalid args `payload` for command `create_product`: ";
    const std::string length = ", expected struct CreateProductPayload with 15 elements";
    const json base = R"({"name":"N","unit_net_price":1,"vat_rate":"23"})"_json;
    json sixteen = fifteen;
    sixteen.push_back(nullptr);
    // Position 2 is the required price. The array has its full length, so the null is its one
    // fault.
    json price_null = fifteen;
    price_null[2] = nullptr;
    // With quantity "1" and discount_percent "2" both wrong, the message shows "2": json keeps its
    // keys sorted, and discount_percent comes before quantity. Thirteen and fourteen elements both
    // give length 14, since position 13 may be absent and 14 may not. The vat_rate is text, so the
    // number 23 is refused.
    const std::pair<json, std::string> cases[] = {
        {args_of(json::object()), "missing field `name`"},
        {args_of(without(base, {"unit_net_price"})), "missing field `unit_net_price`"},
        {args_of(without(base, {"vat_rate"})), "missing field `vat_rate`"},
        {args_of(with(base, "unit_net_price", nullptr)), "invalid type: null, expected f64"},
        {args_of(with(base, "unit_net_price", "100")), "invalid type: string \"100\", expected f64"},
        {args_of(with(base, "vat_rate", 23)), "invalid type: integer `23`, expected a string"},
        {args_of(with(with(base, "quantity", "1"), "discount_percent", "2")),
         "invalid type: string \"2\", expected f64"},
        {args_of(R"({"unit_net_price":"x"})"_json), "invalid type: string \"x\", expected f64"},
        {args_of(nullptr), "invalid type: null, expected struct CreateProductPayload"},
        {args_of(json::array()), "invalid length 0" + length},
        {args_of(first(fifteen, 13)), "invalid length 14" + length},
        {args_of(first(fifteen, 14)), "invalid length 14" + length},
        {args_of(sixteen), "invalid length 16, expected fewer elements in array"},
        {args_of(price_null), "invalid type: null, expected f64"},
    };
    for (const auto& [args, cause] : cases)
        EXPECT_EQ(read_as_record(args, "payload", wrap, &from_value<CreateProductPayload>, &create_product_args),
                  wrap + cause)
            << args.dump();
}

// ---- contractors

TEST(CreateContractorPayloadRecord, Cases) {
    auto name_only = create_contractor_args(args_of(R"({"name":"A"})"_json));
    ASSERT_TRUE(name_only);
    CreateContractorPayload expected;
    expected.name = "A";
    EXPECT_EQ(*name_only, expected);

    // Seventeen elements are enough although the record has 21: the last four may be absent and
    // take their defaults, allow_duplicate being false. The nip at position 2 is an empty string
    // and stays one.
    json seventeen = R"(["A",null,"",null,null,null,null,null,null,null,null,null,null,null,null,null,null])"_json;
    auto from_array = create_contractor_args(args_of(seventeen));
    ASSERT_TRUE(from_array) << from_array.error().text();
    EXPECT_EQ(from_array->nip, "");
    EXPECT_FALSE(from_array->allow_duplicate);
    // A language may also be written as an object with the variant as its key and null as its
    // value, which reads the same as the plain text "en".
    auto english = create_contractor_args(args_of(R"({"name":"A","email_language":{"en":null}})"_json));
    ASSERT_TRUE(english);
    EXPECT_EQ(english->email_language, EmailLanguage::En);

    const std::string wrap = "invalid args `payload` for command `create_contractor`: ";
    const std::string length = ", expected struct CreateContractorPayload with 21 elements";
    json twenty_two = seventeen;
    // Five more elements make 22, one above the 21 of the record. The first four must have types
    // their fields accept, because a wrong type would be reported before the surplus element is
    // reached.
    for (json v : {json(false), json(false), json(nullptr), json(false), json(nullptr)}) twenty_two.push_back(v);
    // Twelve elements give length 14, as positions 12 and 13 may be absent; five and sixteen stop
    // at their own length. With email 1 and city 2 the message shows 2, since city sorts before
    // email. A nip given as a number is refused, not turned into text. In the last two cases the
    // arrays are also too short, yet the wrong type is met first.
    const std::pair<json, std::string> cases[] = {
        {args_of(json::object()), "missing field `name`"},
        {args_of(R"({"Name":"A","shortName":"B"})"_json), "missing field `name`"},
        {args_of(R"({"name":null})"_json), "invalid type: null, expected a string"},
        {args_of(R"({"name":"A","is_jst":null})"_json), "invalid type: null, expected a boolean"},
        {args_of(R"({"name":"A","nip":5260250274})"_json), "invalid type: integer `5260250274`, expected a string"},
        {args_of(R"({"name":"A","email":1,"city":2})"_json), "invalid type: integer `2`, expected a string"},
        {args_of(R"({"phone":1})"_json), "invalid type: integer `1`, expected a string"},
        {args_of(R"({"name":"A","email_language":"PL"})"_json),
         "unknown variant `PL`, expected one of `pl`, `en`, `de`"},
        {args_of(first(seventeen, 16)), "invalid length 16" + length},
        {args_of(first(seventeen, 12)), "invalid length 14" + length},
        {args_of(first(seventeen, 5)), "invalid length 5" + length},
        {args_of(twenty_two), "invalid length 22, expected fewer elements in array"},
        {args_of(R"([null])"_json), "invalid type: null, expected a string"},
        {args_of(R"(["A",1,null,null,null])"_json), "invalid type: integer `1`, expected a string"},
    };
    for (const auto& [args, cause] : cases)
        EXPECT_EQ(read_as_record(args, "payload", wrap, &from_value<CreateContractorPayload>, &create_contractor_args),
                  wrap + cause)
            << args.dump();
}

// The seven fields without which a Contractor cannot be read. The remaining ones must have a
// default or be optional, so a new required field has to be added here as well.
json contractor_required() {
    return R"({"id":7,"name":"A","tax_id_type":"NIP","country_code":"PL","is_active":true,
        "created_at":"2025-01-01 00:00:00","updated_at":"2025-01-01 00:00:00"})"_json;
}

TEST(ContractorRecord, Cases) {
    auto required = from_value<Contractor>(contractor_required());
    ASSERT_TRUE(required) << required.error().text();
    EXPECT_EQ(required->company_id, std::nullopt);
    EXPECT_FALSE(required->is_jst);
    EXPECT_FALSE(required->is_gv);
    EXPECT_EQ(required->email_language, EmailLanguage::Pl);

    // Writing and reading back keeps absent optional fields absent.
    Contractor c = *required;
    // These values differ from the defaults, so a field dropped in writing or reading shows up as
    // a difference. The empty email must come back as "" and not as no value.
    c.company_id = 2;
    c.email = "";
    c.is_gv = true;
    c.email_language = EmailLanguage::De;
    const std::string text = to_compact(c);
    EXPECT_NE(text.find(R"("short_name":null,)"), std::string::npos);
    EXPECT_EQ(*from_value<Contractor>(json::parse(text)), c);
    EXPECT_EQ(*from_value<Contractor>(json::parse(to_compact(*required))), *required);
    json as_array = json::array();
    // The values are taken in the order in which the record writes them, which turns the object
    // into its array form. Each goes through text to become a plain json value.
    for (const auto& value : app_lib::records::to_value(c)) as_array.push_back(json::parse(value.dump()));
    EXPECT_EQ(*from_value<Contractor>(as_array), c);

    const json base = contractor_required();
    json twenty_six = as_array;
    twenty_six.push_back(nullptr);
    // For the optional company_id and short_name null is fine, but is_jst, is_gv and
    // email_language refuse it: they have a default for absence and none for null. Variants match
    // by case, so "DE" is unknown. The tax_id_type is free text at this stage, and "KRS" passes.
    const std::pair<json, std::string> cases[] = {
        {with(base, "company_id", nullptr), "ok"},
        {with(base, "short_name", nullptr), "ok"},
        {with(base, "tax_id_type", "KRS"), "ok"},
        {with(base, "is_jst", nullptr), "invalid type: null, expected a boolean"},
        {with(base, "is_gv", nullptr), "invalid type: null, expected a boolean"},
        {with(base, "email_language", nullptr), "invalid type: null, expected string or map"},
        {with(base, "email_language", "fr"), "unknown variant `fr`, expected one of `pl`, `en`, `de`"},
        {with(base, "email_language", "DE"), "unknown variant `DE`, expected one of `pl`, `en`, `de`"},
        {with(base, "id", 7.0), "invalid type: floating point `7.0`, expected i64"},
        {with(base, "id", "7"), "invalid type: string \"7\", expected i64"},
        {with(base, "id", -7), "ok"},
        {with(base, "company_id", 1.5), "invalid type: floating point `1.5`, expected i64"},
        {with(base, "unknown", R"([1,2])"_json), "ok"},
        {without(base, {"tax_id_type"}), "missing field `tax_id_type`"},
        {json(3), "invalid type: integer `3`, expected struct Contractor"},
        {first(as_array, 24), "invalid length 24, expected struct Contractor with 25 elements"},
        {twenty_six, "invalid length 26, expected fewer elements in array"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(outcome(from_value<Contractor>(input)), expected) << input.dump();

    // The faulty record stands between two good ones and still fails the whole list.
    EXPECT_EQ(outcome(from_value<std::vector<Contractor>>(json::array({base, without(base, {"created_at"}), base}))),
              "missing field `created_at`");
    EXPECT_EQ(outcome(from_value<std::vector<Contractor>>(base)), "invalid type: map, expected a sequence");
    // The repeated key is reported although id and other required fields are missing too, because
    // missing fields are looked for after the object has been read to its end.
    EXPECT_EQ(unplaced(from_text<Contractor>(R"({"name":"A","name":"A"})")), "duplicate field `name`");
}

// ---- company look-up

TEST(CompanyLookupResultRecord, Cases) {
    // The keys are out of record order and one of them, extra, is unknown and nested. The reader
    // must skip its whole value and go on with regon after it; writing the record back gives the
    // fixed order without extra.
    const char* answer = R"({"city":"Warszawa","name":"Firma","nip":"5260250274","extra":{"a":[1,{"b":null}]},
        "regon":"","street":"Długa","building_number":"1","apartment_number":"","postal_code":"00-001"})";
    auto read = from_text<CompanyLookupResult>(answer);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(to_compact(*read), R"({"nip":"5260250274","name":"Firma","regon":"","street":"Długa",)"
                                 R"("building_number":"1","apartment_number":"","postal_code":"00-001",)"
                                 R"("city":"Warszawa"})");
    EXPECT_EQ(*from_text<CompanyLookupResult>(R"(["5260250274","Firma","","Długa","1","","00-001","Warszawa"])"),
              *read);
    // Empty strings satisfy required fields, and blanks after the closing brace are not trailing
    // characters.
    EXPECT_EQ(outcome(from_text<CompanyLookupResult>(R"({"nip":"1","name":"","regon":"","street":"",)"
                                                     R"("building_number":"","apartment_number":"",)"
                                                     R"("postal_code":"","city":""}  )")),
              "ok");

    // The column tells how far the reader got. A wrong type points at the last character of the
    // value: null ends at column 24. A missing field points at the closing brace, column 11 of
    // {"name":""}, and a duplicate at the end of the second key, column 28. With nine elements the
    // eighth ends at column 32 and the comma is at 33, so the surplus one is reported at 34.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"apartment_number":null})", "invalid type: null, expected a string at line 1 column 24"},
        {R"({"nip":"1","name":"","regon":"","street":"","building_number":"","apartment_number":"",)"
         R"("postal_code":""})",
         "missing field `city` at line 1 column 104"},
        {R"({"name":""})", "missing field `nip` at line 1 column 11"},
        {R"({"NIP":"1","name":"a","name":"a"})", "duplicate field `name` at line 1 column 28"},
        {R"(["1","2","3","4","5","6","7"])",
         "invalid length 7, expected struct CompanyLookupResult with 8 elements at line 1 column 29"},
        {R"(["1","2","3","4","5","6","7","8","9"])", "trailing characters at line 1 column 34"},
        {"null", "invalid type: null, expected struct CompanyLookupResult at line 1 column 4"},
        {"12", "invalid type: integer `12`, expected struct CompanyLookupResult at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"(["1","2","3","4","5","6","7","8"] {})", "trailing characters at line 1 column 35"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(outcome(from_text<CompanyLookupResult>(input)), expected) << input;
}

} // namespace
