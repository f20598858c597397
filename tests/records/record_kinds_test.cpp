// The engine's integer kinds narrower than i64 or unsigned, the string-keyed
// map and the any-value kind, in the three input settings and the writers.
#include <gtest/gtest.h>

#include <map>

#include "ksef/api_records.hpp"
#include "record_test_support.hpp"
#include "records/parse.hpp"
#include "records/record.hpp"

namespace kinds {

using app_lib::records::AnyValue;
using app_lib::records::Usize;

// The members stand in the same order as their entries in describe. The writers follow that order,
// and the expected output further down spells it out.
struct Kinds {
    std::int32_t i32 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    Usize count;
    // Absent and null both read as no value here. A value that is given is still held to the u32
    // range, so 4294967296 is refused just as it is for `u32`.
    std::optional<std::uint32_t> maybe;
    std::map<std::string, std::optional<std::string>> names;
    AnyValue any;
};

// The pointer only selects the overload and is not read, so a null pointer is enough. The table is
// a function-local static: it is built on the first call, and the returned reference stays valid
// afterwards.
const app_lib::records::RecordDesc& describe(const Kinds*) {
    using namespace app_lib::records;
    static const RecordDesc desc("Kinds", {
                                              field<&Kinds::i32>("i32"),
                                              field<&Kinds::u16>("u16"),
                                              field<&Kinds::u32>("u32"),
                                              field<&Kinds::u64>("u64"),
                                              field<&Kinds::count>("count"),
                                              field<&Kinds::maybe>("maybe", optional),
                                              field<&Kinds::names>("names", with_default),
                                              field<&Kinds::any>("any"),
                                          });
    return desc;
}

// One field is the whole point of this record: the length error has to say "1 element" and not "1
// elements".
struct One {
    std::uint32_t n = 0;
};
const app_lib::records::RecordDesc& describe(const One*) {
    static const app_lib::records::RecordDesc desc("One", {app_lib::records::field<&One::n>("n")});
    return desc;
}

} // namespace kinds

namespace {

using app_lib::records::content_from_value;
using app_lib::records::from_content;
using app_lib::records::from_text;
using app_lib::records::from_value;
using kinds::Kinds;
using nlohmann::json;

// The required members, as the text of an object not yet closed.
const std::string base_text = R"({"i32":0,"u16":0,"u32":0,"u64":0,"count":0)";

// The base document with one member set to `value` (JSON text).
std::string with_member(std::string_view key, std::string_view value) {
    // base_text has no closing brace, so each user can append its own members. Here `any`
    // completes the required set. `maybe` and `names` are left out, which shows that both may be
    // absent.
    json doc = json::parse(base_text + R"(,"any":null})");
    // Going through the JSON library normalises the text: keys come out sorted, and an integer
    // beyond 64 bits becomes a double. So 18446744073709551616, which is 2^64, reaches all three
    // readers as a floating point number.
    doc[std::string(key)] = json::parse(value);
    return doc.dump();
}

using record_test::outcome;

TEST(RecordKinds, IntegerRangesAndTexts) {
    struct Case {
        const char* key;
        const char* value;
        const char* outcome;
    };
    // Each limit is paired with its nearest neighbour outside the range. A whole number out of
    // range is an "invalid value", while a number with a fraction part, a string, a boolean or
    // null is an "invalid type", even when it is whole like 2026.0.
    const Case cases[] = {
        {"i32", "-2147483648", "ok"},
        {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {"i32", "2147483647", "ok"},
        {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"i32", "2026.0", "invalid type: floating point `2026.0`, expected i32"},
        {"u16", "65535", "ok"},
        {"u16", "65536", "invalid value: integer `65536`, expected u16"},
        {"u32", "4294967295", "ok"},
        {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"u32", "0", "ok"},
        {"u32", "-1", "invalid value: integer `-1`, expected u32"},
        {"u32", R"("5")", R"(invalid type: string "5", expected u32)"},
        {"u32", "null", "invalid type: null, expected u32"},
        {"u64", "18446744073709551615", "ok"},
        {"u64", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"u64", "-1", "invalid value: integer `-1`, expected u64"},
        {"count", "-1", "invalid value: integer `-1`, expected usize"},
        {"count", "2.5", "invalid type: floating point `2.5`, expected usize"},
        {"count", "true", "invalid type: boolean `true`, expected usize"},
        {"maybe", "null", "ok"},
        {"maybe", "4294967296", "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : cases) {
        const std::string text = with_member(c.key, c.value);
        // The parsed value and buffered content give the same texts; JSON text adds the position.
        EXPECT_EQ(outcome(from_value<Kinds>(json::parse(text))), c.outcome) << text;
        EXPECT_EQ(outcome(from_content<Kinds>(content_from_value(json::parse(text)))), c.outcome) << text;
        const std::string from_text_outcome = outcome(from_text<Kinds>(text));
        EXPECT_TRUE(from_text_outcome.starts_with(c.outcome)) << text << " -> " << from_text_outcome;
    }
}

TEST(RecordKinds, ValuesAtTheLimitsReadAndWriteBack) {
    // `names` and `any` list their keys out of order on purpose, b before a and z before a, so
    // that the expected output below proves the sorting.
    const std::string text = R"({"i32":-2147483648,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"count":7,)"
                             R"("maybe":null,"names":{"b":null,"a":"x"},"any":{"z":[1,"2",null],"a":1.5}})";
    auto read = from_text<Kinds>(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->i32, INT32_MIN);
    EXPECT_EQ(read->u64, UINT64_MAX);
    EXPECT_EQ(std::uint64_t{read->count}, 7u);
    // The map keeps its keys in order; the held value keeps its own object's keys in byte order.
    EXPECT_EQ(app_lib::records::to_compact(*read),
              R"({"i32":-2147483648,"u16":65535,"u32":4294967295,"u64":18446744073709551615,"count":7,)"
              R"("maybe":null,"names":{"a":"x","b":null},"any":{"a":1.5,"z":[1,"2",null]}})");
    // The two writers are compared with each other, so a change to the key order or number format
    // of one has to be made in the other too.
    EXPECT_EQ(app_lib::records::to_value(*read).dump(), app_lib::records::to_compact(*read));
    // Twenty characters are the brace, the line break, two spaces, `"i32": ` and the first nine
    // characters of the number, which is enough to show the indent.
    EXPECT_EQ(app_lib::records::to_pretty(*read).substr(0, 20), "{\n  \"i32\": -21474836");
}

TEST(RecordKinds, MapReading) {
    struct Case {
        const char* names;
        const char* outcome;
    };
    // Null is accepted as a value inside the map but not in place of the map. The default for
    // `names` covers only an absent key.
    const Case cases[] = {
        {R"({"a":"x","b":null})", "ok"},
        {R"({})", "ok"},
        {R"({"a":1})", "invalid type: integer `1`, expected a string"},
        {R"([])", "invalid type: sequence, expected a map"},
        {R"(null)", "invalid type: null, expected a map"},
    };
    for (const auto& c : cases) {
        const std::string text = with_member("names", c.names);
        EXPECT_EQ(outcome(from_value<Kinds>(json::parse(text))), c.outcome) << text;
        EXPECT_TRUE(outcome(from_text<Kinds>(text)).starts_with(c.outcome)) << text;
    }
    // A name given twice in the text keeps its later value.
    auto twice = from_text<Kinds>(base_text + R"(,"any":null,"names":{"a":"first","a":"second"}})");
    // The text above is joined by hand because with_member parses its document, and that would
    // drop the first `a` before the reader saw it.
    ASSERT_TRUE(twice) << twice.error().text();
    EXPECT_EQ(twice->names.at("a"), "second");
}

TEST(RecordKinds, AnyValueTakesEverythingButAbsence) {
    for (const char* value : {"null", "5", R"("tekst")", R"([1,{"a":null}])", R"({"b":2,"a":1})"}) {
        const std::string text = with_member("any", value);
        auto read = from_value<Kinds>(json::parse(text));
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(read->any.get(), json::parse(value));
        auto from_text_read = from_text<Kinds>(text);
        ASSERT_TRUE(from_text_read) << text;
        EXPECT_EQ(from_text_read->any, read->any);
    }
    // Null is a value this kind holds, so only removing the key can show that the field is
    // required.
    json doc = json::parse(with_member("any", "null"));
    doc.erase("any");
    EXPECT_EQ(outcome(from_value<Kinds>(doc)), "missing field `any`");
    // From JSON text a repeated key inside the held value keeps its last occurrence.
    auto repeated = from_text<Kinds>(base_text + R"(,"any":{"k":1,"k":2}})");
    ASSERT_TRUE(repeated) << repeated.error().text();
    EXPECT_EQ(repeated->any.get(), json::parse(R"({"k":2})"));
}

TEST(RecordKinds, PositionalFormOfOneFieldIsSingular) {
    // A record may also be given as an array, its elements matched to the fields in table order.
    // Too few elements name the record and its size, while too many get the array wording.
    EXPECT_EQ(outcome(from_value<kinds::One>(json::array())), "invalid length 0, expected struct One with 1 element");
    EXPECT_EQ(outcome(from_value<kinds::One>(json::parse("[7]"))), "ok");
    EXPECT_EQ(outcome(from_value<kinds::One>(json::parse("[7,8]"))),
              "invalid length 2, expected fewer elements in array");
}

TEST(RecordKinds, WireFaultsComeInDocumentOrder) {
    using app_lib::ksef::StatusInfo;
    // The description's fault stands first in the text, the code's range fault after it.
    EXPECT_EQ(outcome(from_text<StatusInfo>(R"({"description":5,"code":4294967296})")),
              "invalid type: integer `5`, expected a string at line 1 column 16");
    // The same two faults in the other order give the other error, so the reader stops at the
    // first bad value. The column is that of the value's last character: the ten digits fill
    // columns 9 to 18.
    EXPECT_EQ(outcome(from_text<StatusInfo>(R"({"code":4294967296,"description":5})")),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 18");
}

} // namespace

namespace outside_json {

// Builds balanced brackets around `inner`; nested(2) gives `[[]]`, which is two levels.
std::string nested(int levels, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(levels), ']');
}

TEST(OutsideJson, NestingIsBoundedBeforeParsing) {
    using app_lib::records::parse_json;
    struct Case {
        std::string text;
        std::optional<std::string> refusal; // none: parsed
    };
    const std::string too_deep = "dane JSON są zagnieżdżone głębiej niż na 128 poziomach";
    // Objects and arrays count towards one limit, so an object around 128 arrays makes 129 levels
    // and is refused. In the text with the escaped quote, the braces after that quote are still
    // inside the string and add nothing.
    const Case cases[] = {
        {nested(128), std::nullopt},
        {nested(129), too_deep},
        {R"({"a":)" + nested(128) + "}", too_deep},
        // Brackets inside texts, escaped quotes included, do not nest.
        {R"(["[[[[\"{{{{"])" + std::string(200, ' '), std::nullopt},
        {"[\"" + std::string(200, '[') + "\"]", std::nullopt},
        // A deep text that is no JSON at all is refused for its depth alone.
        {std::string(130'000, '['), too_deep},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        if (!c.refusal) {
            // The streamed part runs only when the check fails, so error() is not called on a
            // successful parse. Cutting the text to 40 characters keeps the huge inputs out of the
            // report.
            EXPECT_TRUE(parsed) << c.text.substr(0, 40) << ": " << parsed.error().text();
        } else {
            ASSERT_FALSE(parsed) << c.text.substr(0, 40);
            EXPECT_EQ(parsed.error().text(), *c.refusal);
        }
    }
    auto broken = app_lib::records::parse_ordered_json("{\"a\":");
    ASSERT_FALSE(broken);
    // The input is five bytes long, so byte 6 is the place just past its end, where a value was
    // expected.
    EXPECT_EQ(broken.error().text(), "błąd składni JSON w bajcie 6");
}

} // namespace outside_json
