// The company profile and the company, settings and mail payloads: defaults,
// required keys, the array form's positions and the secrets they carry.
#include <gtest/gtest.h>

#include "company_test_support.hpp"

#include "db/models/company_config.hpp"
#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace {

using namespace app_lib::db::models;
using app_lib::db::AccentColor;
using app_lib::db::KsefEnvironment;
using app_lib::db::SmtpEncryption;
using app_lib::records::from_text;
using app_lib::records::from_value;
using app_lib::records::to_compact;
using app_lib::records::to_pretty;
using app_lib::records::to_value;
using nlohmann::json;
using namespace company_test;

struct CompanyCase {
    const char* input;
    const char* expected; // "ok" or the failure text
};

// A profile chosen to strain the round trip: quotes and Polish letters in the name need escaping
// or UTF-8, and the invoice sequence is negative. krs stays unset while regon is set, so the test
// can compare the two in the written form.
CompanyConfig full_company() {
    CompanyConfig c;
    c.id = 3;
    c.company_name = "Firma \"Ząb\" Sp. z o.o.";
    c.nip = "5260250274";
    c.regon = "";
    c.street = "Długa";
    c.building_number = "1";
    c.apartment_number = "2";
    c.postal_code = "00-001";
    c.city = "Warszawa";
    c.country_code = "PL";
    c.address_line2 = "line";
    c.ksef_environment = KsefEnvironment::Demo;
    c.invoice_number_pattern = "FV/{YYYY}/{NNN}";
    c.download_filename_pattern = "{NUMER}";
    c.next_invoice_sequence = -5;
    c.last_sequence_period = "";
    c.correction_number_pattern = "KOR/{NNN}";
    c.next_correction_sequence = 4;
    c.accent_color = AccentColor::Teal;
    c.is_active = true;
    c.podmiot3_filter = "5260250274-00001";
    c.payment_qr_on_pdf = true;
    c.created_at = "2025-01-02 03:04:05";
    c.updated_at = "2025-01-03 03:04:05";
    return c;
}

// These sixteen keys are enough for a successful read. Keys with a default, such as
// download_filename_pattern and payment_qr_on_pdf, and the optional ones are left out on purpose.
json required_company() {
    return json::parse(R"({"id":1,"company_name":"A","nip":"1","street":"s","building_number":"b",
        "postal_code":"p","city":"c","country_code":"PL","ksef_environment":"test",
        "invoice_number_pattern":"FV","next_invoice_sequence":1,"last_sequence_period":"",
        "accent_color":"blue","is_active":true,"created_at":"t","updated_at":"u"})");
}

// The 35 values of required_company() in declaration order, the array form.
json company_array() {
    // Position replaces the key in this form, so defaults are spelled out: the file name pattern
    // at index 17 and false for payment_qr_on_pdf at index 32. A new field in the struct shifts
    // these positions and the lengths expected below.
    return json::parse(R"([1,"A","1",null,null,"s","b",null,"p","c","PL",null,null,null,null,"test","FV",
        "{KIERUNEK}-{NUMER}",1,"",null,null,null,"blue",true,null,null,null,null,null,null,null,false,"t","u"])");
}

TEST(CompanyConfigRecord, WrittenFormsReadBackInBothSettings) {
    const CompanyConfig c = full_company();
    // Both layouts go through both readers, the one that works on text and the one that takes an
    // already parsed value.
    for (const std::string& text : {to_compact(c), to_pretty(c)}) {
        auto from_json_text = from_text<CompanyConfig>(text);
        ASSERT_TRUE(from_json_text) << from_json_text.error().text();
        EXPECT_EQ(*from_json_text, c);
        auto from_parsed = from_value<CompanyConfig>(json::parse(text));
        ASSERT_TRUE(from_parsed) << from_parsed.error().text();
        EXPECT_EQ(*from_parsed, c);
    }
    // Sorted keys would put accent_color first, so this shows that the written value does not use
    // alphabetical order.
    EXPECT_EQ(to_value(c).begin().key(), "id");
    EXPECT_EQ(to_value(c)["regon"], "");
    EXPECT_TRUE(to_value(c)["krs"].is_null());
}

TEST(CompanyConfigRecord, RequiredKeysOnlyTakeTheDefaults) {
    auto c = from_value<CompanyConfig>(required_company());
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->download_filename_pattern, "{KIERUNEK}-{NUMER}");
    EXPECT_FALSE(c->payment_qr_on_pdf);
    EXPECT_EQ(c->regon, std::nullopt);
    EXPECT_EQ(c->next_correction_sequence, std::nullopt);
    EXPECT_EQ(c->auth_context_idwew, std::nullopt);
    // Equality with the object form proves that the positions line up with the keys and that the
    // written-out defaults match the implied ones.
    auto same = from_value<CompanyConfig>(company_array());
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(*same, *c);
}

TEST(CompanyConfigRecord, ParsedValueCases) {
    const json base = required_company();
    json longer = company_array();
    longer.push_back(1);
    // Keys are read in the parsed object's sorted order, so a bad accent_color is reported before
    // a bad nip; missing fields follow declaration order, nip before city. A default covers an
    // absent key, not an explicit null. For a short array the reported length is the index of the
    // first absent position without a default: 11 elements give 13 because indexes 11 and 12 are
    // filled in, and 30 give 33 because 30 to 32 are. The id 9223372036854775808 is one above the
    // largest i64.
    const std::pair<json, const char*> cases[] = {
        {json::object(), "missing field `id`"},
        {without(base, {"nip", "city"}), "missing field `nip`"},
        {without(base, {"created_at"}), "missing field `created_at`"},
        {with(with(base, "accent_color", 5), "nip", nullptr), "invalid type: integer `5`, expected string or map"},
        {with(base, "ksef_environment", nullptr), "invalid type: null, expected string or map"},
        {with(base, "ksef_environment", "Test"),
         "unknown variant `Test`, expected one of `test`, `demo`, `production`"},
        {with(base, "ksef_environment", R"({"test":null})"_json), "ok"},
        {with(base, "accent_color", "Blue"),
         "unknown variant `Blue`, expected one of `blue`, `green`, `amber`, `red`, `purple`, `pink`, `teal`, "
         "`indigo`, `orange`, `cyan`"},
        {with(base, "id", 1.5), "invalid type: floating point `1.5`, expected i64"},
        {with(base, "id", 9223372036854775808u), "invalid value: integer `9223372036854775808`, expected i64"},
        {with(base, "id", -1), "ok"},
        {with(base, "is_active", 1), "invalid type: integer `1`, expected a boolean"},
        {with(base, "payment_qr_on_pdf", nullptr), "invalid type: null, expected a boolean"},
        {with(base, "download_filename_pattern", nullptr), "invalid type: null, expected a string"},
        {with(base, "regon", 123), "invalid type: integer `123`, expected a string"},
        {with(with(base, "Nip", 5), "ksef_token_encrypted", R"({"a":[1]})"_json), "ok"},
        {json(nullptr), "invalid type: null, expected struct CompanyConfig"},
        {json::array(), "invalid length 0, expected struct CompanyConfig with 35 elements"},
        {first(company_array(), 11), "invalid length 13, expected struct CompanyConfig with 35 elements"},
        {first(company_array(), 30), "invalid length 33, expected struct CompanyConfig with 35 elements"},
        {first(company_array(), 34), "invalid length 34, expected struct CompanyConfig with 35 elements"},
        {longer, "invalid length 36, expected fewer elements in array"},
    };
    // outcome yields "ok" for a successful read, so accepted and refused inputs share one table.
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(outcome(from_value<CompanyConfig>(input)), expected) << input.dump();
}

// Reading from text adds the line and column to a failure and notices what a parsed value can no
// longer show, such as a repeated key or characters after the end.
TEST(CompanyConfigRecord, JsonTextCases) {
    const std::string base = required_company().dump();
    // Leaves the object open so that the cases below can append a further key, including one that
    // is already there.
    const std::string body = base.substr(0, base.size() - 1); // without the closing brace
    const CompanyCase cases[] = {
        {"{}", "missing field `id` at line 1 column 2"},
        {"null", "invalid type: null, expected struct CompanyConfig at line 1 column 4"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {"[]", "invalid length 0, expected struct CompanyConfig with 35 elements at line 1 column 2"},
    };
    for (const CompanyCase& c : cases) EXPECT_EQ(outcome(from_text<CompanyConfig>(c.input)), c.expected) << c.input;

    // The appended comma and quoted key are 6 characters long, so the column is that of the key's
    // closing quote: the repeat is reported before its value is read.
    EXPECT_EQ(outcome(from_text<CompanyConfig>(body + R"(,"nip":"1"})")),
              "duplicate field `nip` at line 1 column " + std::to_string(body.size() + 6));
    // A null also counts as the first occurrence, so a second email is refused although the first
    // one set nothing.
    EXPECT_EQ(unplaced(from_text<CompanyConfig>(body + R"(,"email":null,"email":"a"})")), "duplicate field `email`");
    // Nested data under ksef_token_encrypted does not stop the read, and white space after the
    // closing brace is accepted.
    EXPECT_EQ(outcome(from_text<CompanyConfig>(body + R"(,"ksef_token_encrypted":{"x":[[1]]}} )"
                                                      "\n")),
              "ok");
    EXPECT_EQ(unplaced(from_text<CompanyConfig>(base + " x")), "trailing characters");
    auto production = json::parse(base);
    production["ksef_environment"] = "Production";
    EXPECT_EQ(unplaced(from_text<CompanyConfig>(production.dump())),
              "unknown variant `Production`, expected one of `test`, `demo`, `production`");
    auto no_environment = json::parse(base);
    // The two readers differ here: the text reader says "expected value", while the parsed null
    // above gives "invalid type: null, expected string or map".
    no_environment["ksef_environment"] = nullptr;
    EXPECT_EQ(unplaced(from_text<CompanyConfig>(no_environment.dump())), "expected value");
    auto teal = json::parse(base);
    // An enum may also be written as an object whose single key is the variant and whose value is
    // null.
    teal["accent_color"] = R"({"teal":null})"_json;
    EXPECT_EQ(from_text<CompanyConfig>(teal.dump())->accent_color, AccentColor::Teal);
    std::string array36 = company_array().dump();
    // Inserted before the closing bracket to make a 36th element. The text reader calls this
    // trailing characters, where the parsed form reports invalid length 36.
    array36.insert(array36.size() - 1, ",1");
    EXPECT_EQ(unplaced(from_text<CompanyConfig>(array36)), "trailing characters");
}

// ---- payloads

json company_payload() {
    // The six keys that a new company cannot be created without in these tests; the cases remove
    // or spoil one or two at a time.
    return R"({"company_name":"A","nip":"1","street":"s","building_number":"b","postal_code":"p","city":"c"})"_json;
}

TEST(CreateCompanyPayloadRecord, Cases) {
    auto only_required = create_company_args(args_of(company_payload()));
    ASSERT_TRUE(only_required) << only_required.error().text();
    // Fields not assigned here keep the struct's own initial values, so the comparison also checks
    // what absent keys turn into.
    CreateCompanyPayload expected;
    expected.company_name = "A";
    expected.nip = "1";
    expected.street = "s";
    expected.building_number = "b";
    expected.postal_code = "p";
    expected.city = "c";
    EXPECT_EQ(*only_required, expected);

    auto teal = create_company_args(args_of(with(company_payload(), "accent_color", R"({"teal":null})"_json)));
    ASSERT_TRUE(teal);
    EXPECT_EQ(teal->accent_color, AccentColor::Teal);

    // country_code is the tenth element, so reading "DE" back confirms its position in the array
    // form.
    json seventeen = R"(["A","1","s","b","p","c",null,null,null,"DE",null,null,null,null,null,null,null])"_json;
    auto from_array = create_company_args(args_of(seventeen));
    ASSERT_TRUE(from_array);
    EXPECT_EQ(from_array->country_code, "DE");

    // Failures of a command's arguments carry this prefix, so the table lists just the cause after
    // it.
    const std::string wrap = "invalid args `payload` for command `create_company`: ";
    json eighteen = seventeen;
    eighteen.push_back(nullptr);
    // An absent payload and a null one fail differently: the first is a missing key of the
    // command, the second a wrong type for the record. Names must match exactly, so companyName
    // does not stand in for company_name. Arrays of 10 and of 11 elements both report length 12,
    // since indexes 10 and 11 have defaults and index 12 does not; with 16 elements the last
    // position is the one that fails.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "command create_company missing required key payload"},
        {json::array(), "command create_company missing required key payload"},
        {args_of(nullptr), "invalid type: null, expected struct CreateCompanyPayload"},
        {args_of("x"), "invalid type: string \"x\", expected struct CreateCompanyPayload"},
        {args_of(with(company_payload(), "nip", nullptr)), "invalid type: null, expected a string"},
        {args_of(with(company_payload(), "nip", 123)), "invalid type: integer `123`, expected a string"},
        {args_of(without(company_payload(), {"company_name", "city"})), "missing field `company_name`"},
        {args_of(with(without(company_payload(), {"company_name"}), "companyName", "A")),
         "missing field `company_name`"},
        {args_of(with(with(company_payload(), "accent_color", 5), "nip", 5)),
         "invalid type: integer `5`, expected string or map"},
        {args_of(with(company_payload(), "accent_color", "Blue")),
         "unknown variant `Blue`, expected one of `blue`, `green`, `amber`, `red`, `purple`, `pink`, `teal`, "
         "`indigo`, `orange`, `cyan`"},
        {args_of(first(seventeen, 16)), "invalid length 16, expected struct CreateCompanyPayload with 17 elements"},
        {args_of(first(seventeen, 10)), "invalid length 12, expected struct CreateCompanyPayload with 17 elements"},
        {args_of(first(seventeen, 11)), "invalid length 12, expected struct CreateCompanyPayload with 17 elements"},
        {args_of(eighteen), "invalid length 18, expected fewer elements in array"},
    };
    // read_as_record gets both the record's own reader and the command's reader, so a cause listed
    // here has to hold for the two routes.
    for (const auto& [args, cause] : cases)
        EXPECT_EQ(read_as_record(args, "payload", wrap, &from_value<CreateCompanyPayload>, &create_company_args),
                  wrap + cause)
            << args.dump();
}

TEST(UpdateCompanyConfigPayloadRecord, Cases) {
    // An update may leave out every field. An empty object and an array of 23 nulls both give a
    // payload with nothing set.
    auto empty = update_company_config_args(args_of(json::object()));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, UpdateCompanyConfigPayload{});
    auto nulls = update_company_config_args(args_of(json(std::vector<json>(23, nullptr))));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, UpdateCompanyConfigPayload{});

    // nextInvoiceSequence is an unknown key, so its text value is ignored while the snake_case key
    // beside it supplies -3. The number is not checked for being positive at this stage.
    auto values = update_company_config_args(args_of(R"({"nip":"","nextInvoiceSequence":"x","next_invoice_sequence":-3,
        "ksef_environment":"demo","disable_correction_numbering":false})"_json));
    ASSERT_TRUE(values) << values.error().text();
    EXPECT_EQ(values->nip, "");
    EXPECT_EQ(values->next_invoice_sequence, -3);
    EXPECT_EQ(values->ksef_environment, KsefEnvironment::Demo);
    // The field is optional, and an unset optional does not compare equal to false. The check
    // therefore also proves that a supplied false is kept apart from an absent key.
    EXPECT_EQ(values->disable_correction_numbering, false);

    const std::string wrap = "invalid args `payload` for command `update_company_config`: ";
    // Numbers are not converted: 5.0 is refused although it is whole, and so is "5". In the object
    // form of an enum the value must be null, and an empty object names no variant. With two bad
    // fields the alphabetically first key is reported, city before nip. In an array a wrong type
    // at index 1 is reported before the missing length, and 11 elements give 12 because index 11
    // has a default.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "command update_company_config missing required key payload"},
        {args_of(true), "invalid type: boolean `true`, expected struct UpdateCompanyConfigPayload"},
        {args_of(R"({"next_invoice_sequence":5.0})"_json), "invalid type: floating point `5.0`, expected i64"},
        {args_of(R"({"next_invoice_sequence":"5"})"_json), "invalid type: string \"5\", expected i64"},
        {args_of(R"({"next_invoice_sequence":9223372036854775808})"_json),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {args_of(R"({"disable_correction_numbering":1})"_json), "invalid type: integer `1`, expected a boolean"},
        {args_of(R"({"accent_color":{"teal":1}})"_json), "invalid type: integer `1`, expected unit"},
        {args_of(R"({"accent_color":{}})"_json), "invalid value: map, expected map with a single key"},
        {args_of(R"({"nip":1,"city":2})"_json), "invalid type: integer `2`, expected a string"},
        {args_of(R"({"accent_color":3,"phone":1})"_json), "invalid type: integer `3`, expected string or map"},
        {args_of(json::array()), "invalid length 0, expected struct UpdateCompanyConfigPayload with 23 elements"},
        {args_of(json(std::vector<json>(11, nullptr))),
         "invalid length 12, expected struct UpdateCompanyConfigPayload with 23 elements"},
        {args_of(json(std::vector<json>(24, nullptr))), "invalid length 24, expected fewer elements in array"},
        {args_of(R"([null,5,null])"_json), "invalid type: integer `5`, expected a string"},
    };
    for (const auto& [args, cause] : cases)
        EXPECT_EQ(read_as_record(args, "payload", wrap, &update_company_config_payload_from_value,
                                 &update_company_config_args),
                  wrap + cause)
            << args.dump();

    // `update_company` takes its `id` first
    EXPECT_EQ(outcome(update_company_args(R"({"id":"7"})"_json)),
              "Pole id: wartość musi być liczbą całkowitą (jest \"7\").");
    // The call above also lacks a payload, yet its failure names the id, which shows the order of
    // the checks. On success the id and the payload are returned side by side as id and record.
    auto update = update_company_args(R"({"id":7,"payload":{"city":"Kraków"}})"_json);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->id, 7);
    EXPECT_EQ(update->record.city, "Kraków");
}

// Holds no password and none of the settings that have defaults, so it doubles as the smallest
// accepted request.
json smtp_payload() {
    return R"({"host":"smtp.example.org","port":587,"encryption":"starttls","username":"u","sender_email":"a@b.pl",
        "sender_name":"A","enabled":true})"_json;
}

TEST(SaveSmtpConfigPayloadRecord, Cases) {
    auto minimal = smtp_save_config_args(args_of(smtp_payload()));
    ASSERT_TRUE(minimal) << minimal.error().text();
    EXPECT_EQ(minimal->encryption, SmtpEncryption::Starttls);
    // An absent password stays unset and is not turned into some stored value, so callers can tell
    // that none was sent.
    EXPECT_EQ(minimal->password, std::nullopt);
    EXPECT_FALSE(minimal->auto_send_after_ksef);
    EXPECT_EQ(minimal->template_body_de, std::nullopt);

    // Stops after enabled, the last position without a default. The seven positions behind it are
    // filled in, so 8 of 15 elements are accepted.
    json eight = R"(["h",70000,"none","u",null,"s","n",false])"_json;
    auto short_array = smtp_save_config_args(args_of(eight));
    ASSERT_TRUE(short_array) << short_array.error().text();
    // 70000 is beyond the TCP port range. Reading checks just the type, so a caller cannot rely on
    // the range from here.
    EXPECT_EQ(short_array->port, 70000);
    EXPECT_FALSE(short_array->auto_send_after_ksef);

    auto with_password = smtp_save_config_args(args_of(with(smtp_payload(), "password", "tajne")));
    ASSERT_TRUE(with_password);
    // The text comes out through an explicit reveal(), which keeps each use of the plain password
    // visible in the code.
    EXPECT_EQ(with_password->password->reveal(), "tajne");

    const std::string wrap = "invalid args `payload` for command `smtp_save_config`: ";
    // 8 elements plus one false plus 7 nulls make 16, one more than the record has. The ninth must
    // be a boolean because auto_send_after_ksef refuses null.
    json sixteen = eight;
    sixteen.push_back(false);
    for (int i = 0; i < 7; ++i) sixteen.push_back(nullptr);
    // A wrong type wins over a missing field: with host absent and port given as text, the port is
    // reported, because missing fields are looked for after the keys have been read. Key order
    // again picks auto_send_after_ksef before username. Seven elements fail at index 7, enabled,
    // which has no default.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "command smtp_save_config missing required key payload"},
        {args_of(1), "invalid type: integer `1`, expected struct SaveSmtpConfigPayload"},
        {args_of(json::object()), "missing field `host`"},
        {args_of(without(smtp_payload(), {"enabled"})), "missing field `enabled`"},
        {args_of(with(without(smtp_payload(), {"host"}), "Host", "h")), "missing field `host`"},
        {args_of(with(without(smtp_payload(), {"host"}), "port", "587")), "invalid type: string \"587\", expected i64"},
        {args_of(with(smtp_payload(), "port", 1.5)), "invalid type: floating point `1.5`, expected i64"},
        {args_of(with(with(smtp_payload(), "username", 1), "auto_send_after_ksef", "x")),
         "invalid type: string \"x\", expected a boolean"},
        {args_of(with(smtp_payload(), "auto_send_after_ksef", nullptr)), "invalid type: null, expected a boolean"},
        {args_of(with(smtp_payload(), "encryption", "TLS")),
         "unknown variant `TLS`, expected one of `tls`, `starttls`, `none`"},
        {args_of(first(eight, 7)), "invalid length 7, expected struct SaveSmtpConfigPayload with 15 elements"},
        {args_of(R"(["h","587","tls"])"_json), "invalid type: string \"587\", expected i64"},
        {args_of(sixteen), "invalid length 16, expected fewer elements in array"},
    };
    for (const auto& [args, cause] : cases)
        EXPECT_EQ(read_as_record(args, "payload", wrap, &save_smtp_config_payload_from_value, &smtp_save_config_args),
                  wrap + cause)
            << args.dump();
}

// ---- secrets

template <class T>
concept Writable = requires(const T& value) {
    // The concept is false when this call does not compile, which turns "cannot be written as
    // JSON" into something a static_assert can test.
    app_lib::records::to_compact(value);
};
// The same test for the generic reader. A type that fails it has to be read through a function of
// its own, as save_smtp_config_payload_from_value does for the mail settings.
template <class T>
concept ReadableByTheEngine = requires(const json& value) {
    app_lib::records::from_value<T>(value);
};

TEST(CompanySecrets, NeverFormattedNorWritten) {
    EXPECT_EQ(fmt::format("{}", Secret("tajne-haslo")), "***");
    // These checks run at compile time: making a payload with a secret writable would break the
    // build of this test. CompanyConfig is the counter-check, showing that Writable is not simply
    // false for every type.
    static_assert(!Writable<UpdateCompanyConfigPayload>);
    static_assert(!Writable<SaveSmtpConfigPayload>);
    static_assert(!ReadableByTheEngine<SaveSmtpConfigPayload>);
    static_assert(Writable<CompanyConfig>);
}

TEST(CompanySecrets, MistypedSecretIsNotQuoted) {
    // A type failure normally quotes the value it met, which would put a mistyped password into
    // the message. For a secret field the kind of value stays and the value becomes ***. In the
    // array case 24680 sits at index 4, the password's position, so masking works without a key as
    // well.
    const std::pair<json, std::string> cases[] = {
        {with(smtp_payload(), "password", 13579), "invalid type: integer `***`, expected a string"},
        {with(smtp_payload(), "password", -2.5), "invalid type: floating point `***`, expected a string"},
        {R"(["h",1,"tls","u",24680])"_json, "invalid type: integer `***`, expected a string"},
        // another field's failure is quoted as usual
        {with(with(smtp_payload(), "password", "tajne"), "port", "25"), "invalid type: string \"25\", expected i64"},
    };
    for (const auto& [payload, cause] : cases)
        EXPECT_EQ(outcome(save_smtp_config_payload_from_value(payload)), cause) << payload.dump();
    // ksef_token follows the same rule in the other payload that carries a secret.
    EXPECT_EQ(outcome(update_company_config_payload_from_value(R"({"ksef_token":987654321})"_json)),
              "invalid type: integer `***`, expected a string");
}

TEST(CompanySecrets, FailuresLoggedWithoutTheSecret) {
    test_support::LogCapture capture;
    // Two ways to fail: in the first call the password is valid and another field, enabled, is
    // wrong; in the second the password itself has the wrong type.
    const json calls[] = {
        args_of(with(with(smtp_payload(), "password", "P@ss-777"), "enabled", "yes")),
        args_of(with(smtp_payload(), "password", 777777)),
    };
    for (const json& args : calls) {
        auto read = smtp_save_config_args(args);
        ASSERT_FALSE(read);
        app_lib::log::warn("app_lib::commands::smtp", "smtp_save_config: {}", read.error().text());
    }
    // The token is well formed and city is not, so the message is about city and must not carry
    // the token along.
    auto token = update_company_args(R"({"id":1,"payload":{"ksef_token":"TOKEN-XYZ","city":5}})"_json);
    ASSERT_FALSE(token);
    app_lib::log::warn("app_lib::commands::company", "update_company: {}", token.error().text());
    auto read = update_company_config_payload_from_value(R"({"ksef_token":"TOKEN-XYZ"})"_json);
    ASSERT_TRUE(read);
    // A successful read is logged too. The value goes through the secret's own formatting, so the
    // record reads "token ***".
    app_lib::log::info("app_lib::commands::company", "token {}", *read->ksef_token);

    // Two failed mail calls, one failed update and one token line make four. Without this count
    // the absence checks below would also pass if nothing had been captured.
    ASSERT_EQ(capture.records().size(), 4u);
    EXPECT_TRUE(capture.any_message_contains("token ***"));
    for (const char* secret : {"P@ss-777", "777777", "TOKEN-XYZ"}) EXPECT_FALSE(capture.any_message_contains(secret));
}

} // namespace
