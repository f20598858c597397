// The record engine's reading rules and writers, through a sample record that
// has one field of every kind, in the three input settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/enums.hpp"
#include "records/record.hpp"
#include "util/secret.hpp"

namespace sample {

using app_lib::db::Direction;
using app_lib::db::KsefStatus;
using app_lib::records::ThreeState;

// A single enumerator makes the error for an unknown text read "expected `only`", without the "or"
// and "one of" forms that longer enumerations get.
enum class Solo : std::uint8_t { Only };
// Chosen by the pointer's type, like describe for records. Both statics outlive the call, so the
// returned reference stays valid. The tagged-content test passes a bare nullptr, which a second
// overload in this namespace would make ambiguous.
inline const app_lib::records::EnumDesc& describe_enum(const Solo*) {
    static constexpr std::string_view texts[] = {"only"};
    static const app_lib::records::EnumDesc desc{"Solo", texts};
    return desc;
}

struct Inner {
    std::string name;
    // May be left out of an object and also off the end of an array: `["m"]` reads as a whole
    // Inner with no amount.
    std::optional<double> amount;
    // Needed by the tests that compare items and lists of them with EXPECT_EQ. Sample has no such
    // operator, which is why its round trip is compared as written text.
    friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
    std::string text;
    double number = 0;
    // The initial value is what remains when the key is absent. Seven, rather than zero, lets a
    // test tell a kept default from a number that was merely zeroed.
    std::int64_t integer = 7;
    bool flag = false;
    std::optional<std::string> note;
    Direction direction = Direction::Received;
    std::optional<KsefStatus> status;
    std::vector<Inner> items;
    std::vector<std::string> tags;
    // Keeps apart a key that was left out, a key given as null and a key with a list, and each
    // state is written back in its own way. An optional has room for only two of them.
    ThreeState<std::vector<std::int64_t>> ids;
    std::optional<Inner> inner;
    std::optional<Solo> solo;
};

const app_lib::records::RecordDesc& describe(const Inner*) {
    using app_lib::records::field;
    static const app_lib::records::RecordDesc desc(
        "Inner", {
                     field<&Inner::name>("name"),
                     field<&Inner::amount>("amount", app_lib::records::optional_default_absent),
                 });
    return desc;
}

const app_lib::records::RecordDesc& describe(const Sample*) {
    using namespace app_lib::records;
    // The order of this table is part of the format: it gives each field its place in the array
    // form and its place in the output. Twelve entries give the "12 elements" in the errors. With
    // `["a",1]`, `integer` and `flag` take their defaults and reading stops at the fifth, `note`,
    // which is optional but has no default, hence "invalid length 4".
    static const RecordDesc desc("Sample", {
                                               field<&Sample::text>("text"),
                                               field<&Sample::number>("number"),
                                               field<&Sample::integer>("integer", with_default),
                                               field<&Sample::flag>("flag", with_default),
                                               field<&Sample::note>("note", optional),
                                               field<&Sample::direction>("direction", with_default),
                                               field<&Sample::status>("status", optional_default_absent),
                                               field<&Sample::items>("items", with_default),
                                               field<&Sample::tags>("tags", with_default),
                                               field<&Sample::ids>("ids", three_state),
                                               field<&Sample::inner>("inner", optional_default_absent),
                                               field<&Sample::solo>("solo", optional_default_absent),
                                           });
    return desc;
}

// A record that contains itself, so that the depth limit can be tested through record reading and
// not only through bare arrays. `children` has a default, so `{}` is a complete node.
struct Node {
    std::vector<Node> children;
};
const app_lib::records::RecordDesc& describe(const Node*) {
    using namespace app_lib::records;
    static const RecordDesc desc("Node", {field<&Node::children>("children", with_default)});
    return desc;
}

// The array form of a one-field record tests the singular wording and what happens to a second
// element.
struct Single {
    std::string only;
};
const app_lib::records::RecordDesc& describe(const Single*) {
    using namespace app_lib::records;
    static const RecordDesc desc("Single", {field<&Single::only>("only")});
    return desc;
}

// A record whose keys are partly those of a flattened member.
struct Wrapper {
    // Read from the keys of the enclosing object itself, `name` and `amount`; there is no `inner`
    // key in the JSON.
    Inner inner;
    std::vector<std::string> extra;
};
const app_lib::records::RecordDesc& describe(const Wrapper*) {
    using namespace app_lib::records;
    // Flattening changes three things the tests below pin down: the array form is refused, the
    // flattened record's missing and duplicate keys are reported only at the end of the object,
    // and its keys are written at this place in the order.
    static const RecordDesc desc("Wrapper", {
                                                flatten<&Wrapper::inner>(),
                                                field<&Wrapper::extra>("extra"),
                                            });
    return desc;
}

} // namespace sample

namespace {

using app_lib::records::format_number;
using app_lib::records::from_content;
using app_lib::records::from_text;
using app_lib::records::from_value;
using app_lib::records::parse_content;
using nlohmann::json;
using sample::Sample;

std::string text_error(std::string_view text) {
    auto r = from_text<Sample>(text);
    return r ? "ok" : r.error().text();
}
// The parse into a JSON value happens first, so this route sees sorted keys and at most one value
// for each key. Faults that depend on document order or on repeated keys have to be tested through
// the other two helpers.
std::string value_error(std::string_view text) {
    auto r = from_value<Sample>(json::parse(text));
    return r ? "ok" : r.error().text();
}
// Reads in two steps, first text to buffered content and then content to record. The "parse: "
// prefix marks a failure of the first step, so a syntax error in a test input cannot pass for a
// reading error.
std::string content_error(std::string_view text) {
    auto c = parse_content(text);
    if (!c) return "parse: " + c.error().text();
    auto r = from_content<Sample>(*c);
    return r ? "ok" : r.error().text();
}

struct ErrorTextCase {
    const char* input;
    // In common_cases, "*" stands for the one error whose wording differs between the two routes;
    // each test puts in its own text for it.
    const char* error;
};

// Errors that read the same from a parsed value and from buffered content.
const ErrorTextCase common_cases[] = {
    {R"({})", "missing field `text`"},
    {R"({"number":1})", "missing field `text`"},
    {R"({"text":"a"})", "missing field `number`"},
    {R"({"Text":"a","number":1})", "missing field `text`"},
    {R"({"text ":"a","number":1})", "missing field `text`"},
    {R"({"text":null,"number":1})", "invalid type: null, expected a string"},
    {R"({"text":5,"number":1})", "invalid type: integer `5`, expected a string"},
    {R"({"text":-5,"number":1})", "invalid type: integer `-5`, expected a string"},
    {R"({"text":2.0,"number":1})", "invalid type: floating point `2.0`, expected a string"},
    {R"({"text":1e16,"number":1})", "invalid type: floating point `1e16`, expected a string"},
    {R"({"text":true,"number":1})", "invalid type: boolean `true`, expected a string"},
    {R"({"text":[],"number":1})", "invalid type: sequence, expected a string"},
    {R"({"text":{},"number":1})", "invalid type: map, expected a string"},
    {R"({"text":"a","number":"x"})", "invalid type: string \"x\", expected f64"},
    {R"({"text":"a","number":"q\"\\\n"})", R"(invalid type: string "q\"\\\n", expected f64)"},
    {R"({"text":"a","number":null})", "invalid type: null, expected f64"},
    {R"({"text":"a","number":1,"integer":3.0})", "invalid type: floating point `3.0`, expected i64"},
    {R"({"text":"a","number":1,"integer":7.5})", "invalid type: floating point `7.5`, expected i64"},
    {R"({"text":"a","number":1,"integer":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64"},
    {R"({"text":"a","number":1,"integer":"5"})", "invalid type: string \"5\", expected i64"},
    {R"({"text":"a","number":1,"integer":null})", "invalid type: null, expected i64"},
    {R"({"text":"a","number":1,"flag":1})", "invalid type: integer `1`, expected a boolean"},
    {R"({"text":"a","number":1,"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
    {R"({"text":"a","number":1,"items":null})", "invalid type: null, expected a sequence"},
    {R"({"text":"a","number":1,"items":{}})", "invalid type: map, expected a sequence"},
    {R"({"text":"a","number":1,"items":[5]})", "invalid type: integer `5`, expected struct Inner"},
    {R"({"text":"a","number":1,"items":[{"name":"x"},{}]})", "missing field `name`"},
    {R"({"text":"a","number":1,"tags":["x",1]})", "invalid type: integer `1`, expected a string"},
    {R"({"text":"a","number":1,"direction":"Issued"})", "unknown variant `Issued`, expected `issued` or `received`"},
    {R"({"text":"a","number":1,"direction":" issued"})", "unknown variant ` issued`, expected `issued` or `received`"},
    {R"({"text":"a","number":1,"status":"new"})",
     "unknown variant `new`, expected one of `draft`, `local`, `ready_to_send`, `sending`, `pending`, `accepted`, "
     "`rejected`, `synced`"},
    {R"({"text":"a","number":1,"solo":"other"})", "unknown variant `other`, expected `only`"},
    {R"({"text":"a","number":1,"direction":{"issued":true}})", "invalid type: boolean `true`, expected unit"},
    {R"({"text":"a","number":1,"direction":{"nope":null}})", "unknown variant `nope`, expected `issued` or `received`"},
    {R"({"text":"a","number":1,"direction":{}})", "invalid value: map, expected map with a single key"},
    {R"({"text":"a","number":1,"direction":{"issued":null,"received":null}})",
     "invalid value: map, expected map with a single key"},
    {R"({"text":"a","number":1,"direction":null})", "invalid type: null, expected string or map"},
    {R"({"text":"a","number":1,"direction":0})", "invalid type: integer `0`, expected string or map"},
    {R"({"text":"a","number":1,"direction":["issued"]})", "invalid type: sequence, expected string or map"},
    {R"("x")", "invalid type: string \"x\", expected struct Sample"},
    {R"(null)", "invalid type: null, expected struct Sample"},
    {R"([])", "invalid length 0, expected struct Sample with 12 elements"},
    {R"(["a"])", "invalid length 1, expected struct Sample with 12 elements"},
    // `note` is optional without a default: the array needs its element
    {R"(["a",1])", "invalid length 4, expected struct Sample with 12 elements"},
    {R"(["a",1,2,true,null,"issued",null,[],[],null,null,null])", "ok"},
    {R"(["a",1,2,true,null])", "ok"},
    {R"(["a",1,2,true,null,"issued",null,[],[],null,null,null,5])", "*"},
};

TEST(RecordsRead, CommonRulesFromParsedValue) {
    for (const ErrorTextCase& c : common_cases) {
        std::string expected = c.error;
        // Thirteen elements for twelve fields. Here the error speaks of fewer elements in an
        // array, while buffered content states the exact number expected.
        if (expected == "*") expected = "invalid length 13, expected fewer elements in array";
        EXPECT_EQ(value_error(c.input), expected) << c.input;
    }
}

TEST(RecordsRead, CommonRulesFromBufferedContent) {
    for (const ErrorTextCase& c : common_cases) {
        std::string expected = c.error;
        if (expected == "*") expected = "invalid length 13, expected 12 elements in sequence";
        EXPECT_EQ(content_error(c.input), expected) << c.input;
    }
}

TEST(RecordsRead, ParsedValueVisitsKeysInByteOrder) {
    // both `number` and `text` are bad; `number` sorts first
    EXPECT_EQ(value_error(R"({"text":5,"number":"x"})"), "invalid type: string \"x\", expected f64");
    // Buffered content keeps the order of the text, so the same input fails on `text` here and on
    // `number` above. Code that reports only the first error therefore depends on the route taken.
    EXPECT_EQ(content_error(R"({"text":5,"number":"x"})"), "invalid type: integer `5`, expected a string");
    // a bad value is reported before a missing field
    EXPECT_EQ(value_error(R"({"flag":5})"), "invalid type: integer `5`, expected a boolean");
}

TEST(RecordsRead, DuplicateKeysInDocumentOrder) {
    EXPECT_EQ(content_error(R"({"text":"a","number":1,"text":"b"})"), "duplicate field `text`");
    // The first `note` is null and leaves the field empty, yet the second is still a duplicate.
    // What counts is that the key was seen, not whether the field holds a value.
    EXPECT_EQ(content_error(R"({"note":null,"text":"a","number":1,"note":"b"})"), "duplicate field `note`");
    // the duplicate is refused before its value is looked at
    EXPECT_EQ(content_error(R"({"text":"a","text":5})"), "duplicate field `text`");
    // unknown keys may repeat
    EXPECT_EQ(content_error(R"({"x":1,"x":[],"text":"a","number":1})"), "ok");
    // Column 41 is the closing quote of the second `"note"` key, which shows that the reader stops
    // before it reaches the repeated value.
    EXPECT_EQ(text_error(R"({"note":null,"text":"a","number":1,"note":"b"})"),
              "duplicate field `note` at line 1 column 41");
}

TEST(RecordsRead, LongArrayOfAOneFieldRecord) {
    // The three routes word a surplus element in three different ways. For buffered content it is
    // a wrong length, stated with the exact number of elements expected.
    EXPECT_EQ(from_content<sample::Single>(*parse_content(R"(["a","b"])")).error().text(),
              "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(from_value<sample::Single>(json::parse(R"(["a","b"])")).error().text(),
              "invalid length 2, expected fewer elements in array");
    // From text, the record takes its one element and then expects the array to close. Anything
    // else there is "trailing characters", at column 6, where the second element begins.
    EXPECT_EQ(from_text<sample::Single>(R"(["a","b"])").error().text(), "trailing characters at line 1 column 6");
    EXPECT_EQ(from_text<sample::Single>(R"(["a"])").value().only, "a");
    EXPECT_EQ(from_value<sample::Single>(json::parse("[]")).error().text(),
              "invalid length 0, expected struct Single with 1 element");
}

TEST(RecordsRead, EnumerationFromBufferedContentTakesEmptyObjectAsUnit) {
    auto r = from_content<Sample>(*parse_content(R"({"text":"a","number":1,"direction":{"issued":{}}})"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->direction, sample::Direction::Issued);
    // An enumeration may be given as an object with the variant as its single key, and the value
    // under that key must then be empty. A parsed value accepts only null for this, while buffered
    // content also takes `{}`.
    EXPECT_EQ(value_error(R"({"text":"a","number":1,"direction":{"issued":{}}})"), "invalid type: map, expected unit");
}

TEST(RecordsRead, ValuesAndDefaults) {
    // One input covers the lenient cases together: a whole number for a double, an enumeration as
    // an object with null, an item in array form, an absent field with a default, and an unknown
    // key `extra` whose contents are skipped.
    auto r = from_value<Sample>(json::parse(
        R"({"text":"","number":2,"note":null,"direction":{"issued":null},"status":"ready_to_send",
            "items":[{"name":"n","amount":1},["m"]],"tags":["a","b"],"ids":[1,-2],"extra":{"any":[1,2]}})"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->number, 2.0);
    EXPECT_EQ(r->integer, 7); // default kept
    EXPECT_FALSE(r->note);
    EXPECT_EQ(r->direction, sample::Direction::Issued);
    EXPECT_EQ(r->status, sample::KsefStatus::ReadyToSend);
    ASSERT_EQ(r->items.size(), 2U);
    EXPECT_EQ(r->items[0], (sample::Inner{"n", 1.0}));
    EXPECT_EQ(r->items[1], (sample::Inner{"m", std::nullopt}));
    EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(r->ids.has_value());
    EXPECT_EQ(r->ids.value(), (std::vector<std::int64_t>{1, -2}));

    // Both ends of the range must survive exactly. A reader that went through a double would
    // already lose the upper one, because 9223372036854775807 has no exact double.
    auto big = from_value<Sample>(json::parse(R"({"text":"a","number":1,"integer":-9223372036854775808})"));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->integer, std::numeric_limits<std::int64_t>::min());
    auto max = from_text<Sample>(R"({"text":"a","number":1,"integer":9223372036854775807})");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->integer, std::numeric_limits<std::int64_t>::max());
}

TEST(RecordsRead, ThreeStates) {
    auto absent = from_value<Sample>(json::parse(R"({"text":"a","number":1})"));
    auto null = from_value<Sample>(json::parse(R"({"text":"a","number":1,"ids":null})"));
    auto empty = from_text<Sample>(R"({"text":"a","number":1,"ids":[]})");
    // All three results are checked together before they are dereferenced; ASSERT leaves the test
    // if one of them failed.
    ASSERT_TRUE(absent && null && empty);
    EXPECT_TRUE(absent->ids.is_absent());
    EXPECT_TRUE(null->ids.is_null());
    EXPECT_TRUE(empty->ids.has_value());
    EXPECT_TRUE(empty->ids.value().empty());
    // written back: left out, null, []
    EXPECT_EQ(app_lib::records::to_compact(*absent).find("\"ids\""), std::string::npos);
    // The two searches above and below include the colon and the value, so they tell null from an
    // empty list. For the absent state, the key itself must not occur anywhere in the text.
    EXPECT_NE(app_lib::records::to_compact(*null).find(R"("ids":null)"), std::string::npos);
    EXPECT_NE(app_lib::records::to_compact(*empty).find(R"("ids":[])"), std::string::npos);
}

// JSON text: the same rules, each failure with its position.
TEST(RecordsRead, TextPositions) {
    // Columns count from 1. A scalar of the wrong type is reported at its last character: in
    // `{"text":5}` that is column 9. A list or object of the wrong type is reported just before
    // its opening bracket: in `{"text": [1]}` the bracket is at 10 and the error at 9. A missing
    // field is reported at the closing brace, since only there is it certain that the key will not
    // come. Empty input gives column 0.
    const ErrorTextCase cases[] = {
        {"{}", "missing field `text` at line 1 column 2"},
        {"{\n  \"text\": \"a\"\n}", "missing field `number` at line 3 column 1"},
        {R"({"text":"a","number":1,"text":"b"})", "duplicate field `text` at line 1 column 29"},
        {R"({"text":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"text": [1]})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"text":"a","number":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 24"},
        {R"({"text":"a","number":1,"integer":3.0})",
         "invalid type: floating point `3.0`, expected i64 at line 1 column 36"},
        {R"({"text":"a","number":1,"integer":-0})",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 35"},
        {R"({"text":"a","number":1,"integer":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
        {R"({"text":"a","number":1,"integer":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 53"},
        {R"({"text":"a","number":1,"direction":"x"})",
         "unknown variant `x`, expected `issued` or `received` at line 1 column 38"},
        {R"({"text":"a","number":1,"direction":5})", "expected value at line 1 column 36"},
        {R"({"text":"a","number":1,"direction":null})", "expected value at line 1 column 36"},
        {R"({"text":"a","number":1,"direction":{}})", "expected value at line 1 column 37"},
        {R"({"text":"a","number":1,"direction":{"issued":true}})",
         "invalid type: boolean `true`, expected unit at line 1 column 49"},
        {R"({"text":"a","number":1,"direction":{"issued":null,"x":null}})", "expected value at line 1 column 49"},
        {R"({"text":"a","number":1,"direction":{"issued":null}})", "ok"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 12 elements at line 1 column 5"},
        {R"(["a",1,2,true,null,"issued",null,[],[],null,null,null,5])", "trailing characters at line 1 column 55"},
        {R"(["a",1,2,true,null,"issued",null,[],[],null,null,null,])", "trailing comma at line 1 column 55"},
        {R"({"text":"a","number":1,"items":[{"name":"x"},{}]})", "missing field `name` at line 1 column 47"},
        {R"({"text":"a","number":1,"x":{"deep":[1,{"a":"\u00e9"}]}})", "ok"},
        {R"({"text":"a","number":1} x)", "trailing characters at line 1 column 25"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"text":"a")", "EOF while parsing an object at line 1 column 11"},
        {R"({"text":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"({"text" "a"})", "expected `:` at line 1 column 9"},
        {R"({"text":"a" "number":1})", "expected `,` or `}` at line 1 column 13"},
        {R"({"text":"a","number":1,"tags":["a" "b"]})", "expected `,` or `]` at line 1 column 36"},
        {R"({"text":"a","number":1,"tags":["a"})", "expected `,` or `]` at line 1 column 35"},
        {R"({"text":"a","number":1,"tags":["a",]})", "trailing comma at line 1 column 36"},
        {R"({"text":"a","number":1,})", "trailing comma at line 1 column 24"},
        {R"({"text":"a","number":1,"tags":[)", "EOF while parsing a list at line 1 column 31"},
        {R"({"text":"a","number":1,"flag":tru})", "expected ident at line 1 column 34"},
        {R"({"text":"a","number":1,"x":nul})", "expected ident at line 1 column 31"},
        {R"({"text":"a","number":1,"x":+1})", "expected value at line 1 column 28"},
        {R"({"text":"a","number":01})", "invalid number at line 1 column 23"},
        {R"({"text":"a","number":1.})", "invalid number at line 1 column 24"},
        {R"({"text":"a","number":1e})", "invalid number at line 1 column 24"},
        {R"({"text":"a","number":-x})", "invalid number at line 1 column 23"},
        {R"({"text":"a","number":1e400})", "number out of range at line 1 column 26"},
        {R"({"text":"\q","number":1})", "invalid escape at line 1 column 11"},
        {R"({"text":"\u12G4","number":1})", "invalid escape at line 1 column 15"},
        {R"({"text":"\uDC00","number":1})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"text":"\uD800x","number":1})", "unexpected end of hex escape at line 1 column 16"},
        {"{\"text\":\"a\tb\",\"number\":1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"text\":\"\xff\",\"number\":1}", "invalid unicode code point at line 1 column 11"},
        {R"({5:1})", "key must be a string at line 1 column 2"},
        {R"({"text":"a","number":1,"tags":5})", "invalid type: integer `5`, expected a sequence at line 1 column 31"},
    };
    // Some errors differ from the common table by more than the added position. A number or null
    // for `direction` is "expected value" here, but "expected string or map" on the other routes,
    // so the two tables cannot be merged by cutting off the position.
    for (const ErrorTextCase& c : cases) EXPECT_EQ(text_error(c.input), c.error) << c.input;
}

TEST(RecordsRead, TextEscapesAndSurrogates) {
    auto r = from_text<Sample>(R"({"text":"a\"\\\/\b\f\n\r\t\u0105\ud83d\ude00","number":1})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, "a\"\\/\b\f\n\r\t\u0105\U0001F600");
}

TEST(RecordsRead, TextNestingLimit) {
    // n nested nodes, the innermost with an empty list when `closed`: each node
    // and each list is one level.
    auto nodes = [](int n, bool closed) {
        std::string s;
        // Starts at 1 because the innermost node is added separately: n nodes need n - 1 wrappers.
        // With n = 2 and `closed` false the result is `{"children":[{}]}`, which is three levels.
        for (int i = 1; i < n; ++i) s += R"({"children":[)";
        s += closed ? R"({"children":[]})" : "{}";
        for (int i = 1; i < n; ++i) s += "]}";
        return s;
    };
    EXPECT_TRUE(from_text<sample::Node>(nodes(64, false))); // 127 levels
    // The 63 wrappers make 126 levels, the innermost node is the 127th and its empty list the
    // 128th. Each opening `{"children":[` is 13 characters long, so the last bracket stands at 64
    // * 13 = 832, where the limit is reported.
    EXPECT_EQ(from_text<sample::Node>(nodes(64, true)).error().text(), "recursion limit exceeded at line 1 column 832");

    // Skipped values are not counted against the limit.
    std::string skipped = R"({"text":"a","number":1,"x":)" + std::string(300, '[') + std::string(300, ']') + "}";
    // The key `x` is unknown to Sample, so its 300 nested arrays are passed over without building
    // anything. The same arrays under a known key would be read as a value.
    EXPECT_EQ(text_error(skipped), "ok");

    // Buffered content counts every level: 127 levels are read, the 128th fails.
    auto levels = [](int n) {
        return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']');
    };
    EXPECT_TRUE(parse_content(levels(127)));
    // The error stands at the 128th opening bracket, so reading stops on the way down and not
    // after the whole text has been taken in. Unlike in a record, there are no skipped values
    // here, because every value is kept.
    EXPECT_EQ(parse_content(levels(128)).error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(RecordsRead, RecordListsFromText) {
    // A list of records can be the whole document, and each element may choose the object or the
    // array form for itself.
    auto list = from_text<std::vector<sample::Inner>>(R"([{"name":"a"},["b",2]])");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(*list, (std::vector<sample::Inner>{{"a", std::nullopt}, {"b", 2.0}}));
    EXPECT_EQ(from_text<std::vector<sample::Inner>>(R"([{"name":"a"},{}])").error().text(),
              "missing field `name` at line 1 column 16");
    // Column 0 means that the type was refused before a single character was consumed, in line
    // with the rule that a bracketed value is reported just before its opening.
    EXPECT_EQ(from_text<std::vector<sample::Inner>>("{}").error().text(),
              "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(RecordsRead, FlattenedRecordTakesTheParentsOtherKeys) {
    // `extra` comes before `name` in the text although the flattened record stands first in the
    // table: input order does not matter for objects. The key `other` belongs to neither record
    // and is ignored.
    auto r = from_text<sample::Wrapper>(R"({"extra":["x"],"name":"n","other":1})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->inner.name, "n");
    EXPECT_EQ(r->extra, (std::vector<std::string>{"x"}));

    // the parent's own keys are checked first, then the flattened record's
    EXPECT_EQ(from_text<sample::Wrapper>(R"({"name":"n"})").error().text(),
              "missing field `extra` at line 1 column 12");
    EXPECT_EQ(from_text<sample::Wrapper>(R"({"extra":[]})").error().text(), "missing field `name` at line 1 column 12");
    // Column 34 is the closing brace. The parent does not know `name`, so the repeat is found only
    // when the flattened record is read from the leftover keys, after the object has ended. The
    // parent's own repeated `extra`, checked next, is caught at once, at the key in column 19.
    EXPECT_EQ(from_text<sample::Wrapper>(R"({"extra":[],"name":"a","name":"b"})").error().text(),
              "duplicate field `name` at line 1 column 34");
    EXPECT_EQ(from_text<sample::Wrapper>(R"({"extra":[],"extra":[]})").error().text(),
              "duplicate field `extra` at line 1 column 19");
    EXPECT_EQ(from_text<sample::Wrapper>(R"(["n",[]])").error().text(),
              "invalid type: sequence, expected struct Wrapper at line 1 column 0");
    // A parsed value carries no position, so the flattened field's error is the plain text without
    // line and column.
    EXPECT_EQ(from_value<sample::Wrapper>(json::parse(R"({"extra":[],"name":5})")).error().text(),
              "invalid type: integer `5`, expected a string");

    // written with the flattened keys in its place
    EXPECT_EQ(app_lib::records::to_compact(*r), R"({"name":"n","amount":null,"extra":["x"]})");
}

TEST(RecordsRead, TaggedContent) {
    // The tag comes after the payload on purpose: the text is buffered first, so the tag can
    // decide how the payload is read wherever it stands.
    auto c = parse_content(R"({"payload":{"name":"x"},"action":"only"})");
    ASSERT_TRUE(c);
    auto tagged =
        app_lib::records::split_tagged(*c, "action", sample::describe_enum(nullptr), "internally tagged enum");
    ASSERT_TRUE(tagged) << tagged.error().text();
    // Only the payload is left, so the tag has been taken out of the members. Its value is still
    // buffered content and can go straight into from_content.
    ASSERT_EQ(tagged->rest.size(), 1U);
    auto inner = from_content<sample::Inner>(tagged->rest[0].value);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->name, "x");
    auto missing = app_lib::records::split_tagged(*parse_content("{}"), "action", sample::describe_enum(nullptr), "x");
    EXPECT_EQ(missing.error().text(), "missing field `action`");
}

// ---------------------------------------------------------------- writers

TEST(RecordsWrite, NumbersInShortestRoundTripForm) {
    // The cases fix where the form switches: 1e15 is written in full and 1e16 with an exponent,
    // 0.00001 in full and 1e-6 with an exponent. Whole numbers in the full form keep ".0", so they
    // read back as floating point. The exponent has no plus sign and no leading zeros, and
    // negative zero keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {12.5, "12.5"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e-7, "1.5e-7"},
        {0.00001, "0.00001"},
        {1e-6, "1e-6"},
        {2.0 / 3, "0.6666666666666666"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {-250.75, "-250.75"},
        {1e300, "1e300"},
    };
    for (auto [value, text] : cases) EXPECT_EQ(format_number(value), text) << text;
}

sample::Sample written_sample() {
    sample::Sample s;
    // One text with a quote, a backslash, a line break, a control byte, a slash and a two-byte
    // letter. The slash also ends the \x01 escape; a hexadecimal digit there would be taken into
    // it.
    s.text = "a\"b\\c\n\x01/ż";
    s.number = 1.0;
    s.integer = -3;
    s.flag = true;
    s.direction = sample::Direction::Issued;
    // JSON has no form for NaN, so the second amount is expected to be written as null.
    s.items = {{"n", 2.5}, {"m", std::numeric_limits<double>::quiet_NaN()}};
    s.ids = app_lib::records::ThreeState<std::vector<std::int64_t>>::null();
    return s;
}

TEST(RecordsWrite, StringEscapes) {
    // The zero byte is appended separately because building a string from a literal stops at the
    // first zero. Only quotes, backslashes and bytes below 0x20 are escaped; a slash, 0x7f and the
    // bytes of Polish letters pass unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text longer than eight", R"("plain text longer than eight")"},
        {"zażółć gęślą jaźń ę ę", R"("zażółć gęślą jaźń ę ę")"}, // a space after a continuation byte
        {"a\"b\\c/d\x7f", "\"a\\\"b\\\\c/d\x7f\""},
        {std::string("\b\f\n\r\t\x01\x1f") + '\0', R"("\b\f\n\r\t\u0001\u001f\u0000")"},
        {"0123456789abcdef\n", R"("0123456789abcdef\n")"},
    };
    for (const auto& [text, json_text] : cases) {
        std::string out;
        // The function adds to the string it is given and does not replace it, hence the fresh
        // `out` in each round.
        app_lib::records::append_json_string(out, text);
        EXPECT_EQ(out, json_text);
        // Reading the result with a separate JSON parser checks that it is valid JSON and not
        // merely equal to the text expected here.
        EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), text);
    }
}

TEST(RecordsWrite, CompactInDeclarationOrder) {
    // Keys without a value are written as null and not left out; only the absent state of `ids`
    // drops its key. Here `ids` is in its null state, so it shows up as well.
    EXPECT_EQ(app_lib::records::to_compact(written_sample()),
              R"({"text":"a\"b\\c\n\u0001/ż","number":1.0,"integer":-3,"flag":true,"note":null,)"
              R"("direction":"issued","status":null,"items":[{"name":"n","amount":2.5},{"name":"m","amount":null}],)"
              R"("tags":[],"ids":null,"inner":null,"solo":null})");
}

TEST(RecordsWrite, PrettyWithTwoSpaces) {
    sample::Sample s;
    s.text = "t";
    // Infinity is written as null, like NaN. `number` is a required double and the reader refuses
    // null for it, so a record with such a value does not read back.
    s.number = std::numeric_limits<double>::infinity();
    s.items = {{"n", std::nullopt}};
    s.ids = std::vector<std::int64_t>{4};
    // An empty list stays on one line as `[]`, while a list with elements puts each on its own
    // line, even a single number. The raw string holds the line breaks themselves, so reindenting
    // it would change what is expected.
    EXPECT_EQ(app_lib::records::to_pretty(s), R"({
  "text": "t",
  "number": null,
  "integer": 7,
  "flag": false,
  "note": null,
  "direction": "received",
  "status": null,
  "items": [
    {
      "name": "n",
      "amount": null
    }
  ],
  "tags": [],
  "ids": [
    4
  ],
  "inner": null,
  "solo": null
})");
}

TEST(RecordsWrite, ValueFormKeepsDeclarationOrder) {
    auto v = app_lib::records::to_value(written_sample());
    std::vector<std::string> keys;
    // The keys are collected by walking the value, because a lookup by name would succeed in any
    // order. A value type that sorts its keys would put `direction` first.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "number", "integer", "flag", "note", "direction", "status",
                                              "items", "tags", "ids", "inner", "solo"}));
    EXPECT_TRUE(v["items"][1]["amount"].is_null());
    EXPECT_EQ(v["direction"], "issued");
    EXPECT_EQ(v["number"].get<double>(), 1.0);
}

TEST(RecordsWrite, WrittenTextReadsBack) {
    sample::Sample s = written_sample();
    // Replaces the NaN, which would be written as null and come back as no amount, with a number
    // that has no exact binary form. The round trip then depends on enough digits being written.
    s.items[1].amount = 0.1;
    s.ids = std::vector<std::int64_t>{1, 2};
    s.status = sample::KsefStatus::Synced;
    auto back = from_text<sample::Sample>(app_lib::records::to_compact(s));
    ASSERT_TRUE(back) << back.error().text();
    // Comparing the written texts stands in for comparing the records. It covers every field,
    // because the writer names each one, but it cannot show a difference that both writes lose in
    // the same way.
    EXPECT_EQ(app_lib::records::to_compact(*back), app_lib::records::to_compact(s));
    // The pretty form must lead to the same record, so this also exercises the reader on line
    // breaks and indents between all the tokens.
    auto pretty = from_text<sample::Sample>(app_lib::records::to_pretty(s));
    ASSERT_TRUE(pretty) << pretty.error().text();
    EXPECT_EQ(app_lib::records::to_compact(*pretty), app_lib::records::to_compact(s));
}

// ---------------------------------------------------------------- doors

namespace sample {
// This `sample` lies inside the unnamed namespace and is not the one at the top of the file. From
// here to the end of that namespace, `sample::` finds this inner one, so the earlier types are
// reachable only through names already brought in, such as `Sample`.
struct Login {
    std::string user;
    std::optional<app_lib::Secret> password;
};
// Has to stand in the same namespace as Login, where the lookup through the argument's type finds
// it.
const app_lib::records::RecordDesc& describe(const Login*) {
    using namespace app_lib::records;
    static const RecordDesc desc("Login", {field<&Login::user>("user"), field<&Login::password>("password", optional)});
    return desc;
}
} // namespace sample

// What a door tells of a value it cannot take: the field by its path and the
// value in our words, kind Invalid; the reader's own texts stay as they are.
TEST(RecordsAtTheDoor, AMisfitNamesItsFieldInPolish) {
    using app_lib::records::from_door;
    struct Case {
        const char* input;
        const char* text;  // "ok": taken
        const char* field; // the field at fault; empty: none
    };
    const std::string head = R"({"text":"a","number":1,)";
    // Positions in lists count from 1 in a field's path, so `items.2.name` is the second item. The
    // value 1e3 is refused for an integer although it is whole, because it is held as floating
    // point, and it is quoted as 1000.0. An error in the record as a whole names no field and
    // starts with a capital letter instead of "Pole".
    const Case cases[] = {
        {R"({"text":5,"number":1})", "Pole text: wartość musi być tekstem (jest 5).", "text"},
        {R"({"text":"a","number":"1"})", "Pole number: wartość musi być liczbą (jest \"1\").", "number"},
        {R"({"text":"a","number":1,"integer":587})", "ok", ""},
        {R"({"text":"a","number":1,"integer":587.5})",
         "Pole integer: wartość musi być liczbą całkowitą zapisaną bez kropki i wykładnika (jest 587.5).", "integer"},
        {R"({"text":"a","number":1,"integer":1e3})",
         "Pole integer: wartość musi być liczbą całkowitą zapisaną bez kropki i wykładnika (jest 1000.0).", "integer"},
        {R"({"text":"a","number":1,"integer":"587"})",
         "Pole integer: wartość musi być liczbą całkowitą (jest \"587\").", "integer"},
        {R"({"text":"a","number":1,"integer":true})", "Pole integer: wartość musi być liczbą całkowitą (jest true).",
         "integer"},
        {R"({"text":"a","number":1,"integer":null})", "Pole integer: wartość musi być liczbą całkowitą (jest null).",
         "integer"},
        {R"({"text":"a","number":1,"integer":9223372036854775807})", "ok", ""},
        {R"({"text":"a","number":1,"integer":9223372036854775808})",
         "Pole integer: wartość musi być liczbą całkowitą od -9223372036854775808 do 9223372036854775807 (jest "
         "9223372036854775808).",
         "integer"},
        {R"({"text":"a","number":1,"flag":"yes"})", "Pole flag: wartość musi być true albo false (jest \"yes\").",
         "flag"},
        {R"({"text":"a","number":1,"direction":5})",
         "Pole direction: wartość musi być jedną z wartości: issued, received (jest 5).", "direction"},
        {R"({"text":"a","number":1,"direction":"out"})",
         "Pole direction: nieznana wartość \"out\". Dozwolone: issued, received", "direction"},
        {R"({"text":"a","number":1,"items":[{"name":"a"},{"name":2}]})",
         "Pole items.2.name: wartość musi być tekstem (jest 2).", "items.2.name"},
        {R"({"text":"a","number":1,"tags":"x"})", "Pole tags: wartość musi być listą (jest \"x\").", "tags"},
        {R"({"text":"a","number":1,"inner":["a"]})", "ok", ""},
        // A short list names the values given and the fewest the record takes: here the first value
        // alone, the second having a default; in Sample's own list the fifth, `note`, needs its value
        // (null for none), and the values after it have defaults.
        {R"({"text":"a","number":1,"inner":[]})", "Pole inner: za mało wartości w liście (jest 0, potrzeba 1).",
         "inner"},
        {R"(["a",1])", "Za mało wartości w liście (jest 2, potrzeba 5).", ""},
        {R"(["a",1,2,true])", "Za mało wartości w liście (jest 4, potrzeba 5).", ""},
        {R"(["a",1,2,true,null])", "ok", ""},
        {R"({"text":"a","number":1,"inner":["a",1,2]})", "Pole inner: za dużo wartości w liście (jest 3, najwyżej 2).",
         "inner"},
        {R"({"text":"a","number":1,"inner":{}})", "Pole inner.name: brak wymaganej wartości.", "inner.name"},
        {R"({"number":1})", "Pole text: brak wymaganej wartości.", "text"},
        {R"("x")", "Wartość musi być obiektem (jest \"x\").", ""},
    };
    for (const Case& c : cases) {
        // Adds the input to every failure reported in this round, so the checks below need not
        // repeat it.
        SCOPED_TRACE(c.input);
        const auto read = from_door<Sample>(json::parse(c.input));
        EXPECT_EQ(read ? "ok" : read.error().text(), c.text);
        // The checks that follow look into the error, which a successful read does not have.
        if (read) continue;
        EXPECT_EQ(read.error().kind, app_lib::ErrorKind::Invalid);
        // `field` is optional and is left unset for errors of the whole record; value_or lets
        // those be compared with the same table column.
        EXPECT_EQ(read.error().field.value_or(""), c.field);
    }
    // The reader's own words where no door asks.
    EXPECT_EQ(value_error(R"({"text":"a","number":1,"integer":587.5})"),
              "invalid type: floating point `587.5`, expected i64");
    // A secret's value is never quoted, at the door or not.
    const auto login = from_door<sample::Login>(json::parse(R"({"user":"u","password":1234})"));
    // The field's type decides the masking, not its name: the number 1234 does not fit a Secret
    // and appears as `***`. Both this text and the reader's own below have to be checked, since
    // they are worded separately.
    EXPECT_EQ(login.error().text(), "Pole password: wartość musi być tekstem (jest ***).");
    EXPECT_EQ(from_value<sample::Login>(json::parse(R"({"user":"u","password":1234})")).error().text(),
              "invalid type: integer `***`, expected a string");
}

// A request body read as text: the same words, and a text that is no JSON
// told by where it breaks.
TEST(RecordsAtTheDoor, JsonTextIsToldByItsFieldOrItsPosition) {
    using app_lib::records::from_door_text;
    // The duplicate key can be reported here because the text is read directly, without a parsed
    // value that would already have merged the two. For broken JSON the position replaces the
    // field: `{"text":` ends at column 8, and the stray x stands at column 13 of the second line.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"text":"a","number":1,"note":12})", "Pole note: wartość musi być tekstem (jest 12)."},
        {R"({"text":"a","text":"b","number":1})", "Pole text: podane więcej niż raz."},
        {R"({"text":)", "Błąd składni JSON w wierszu 1, kolumnie 8."},
        {"{\"text\":\"a\",\n\"number\":1} x", "Błąd składni JSON w wierszu 2, kolumnie 13."},
    };
    for (const auto& [input, text] : cases) {
        const auto read = from_door_text<Sample>(input);
        EXPECT_EQ(read ? "ok" : read.error().text(), text) << input;
    }
}

// A front-end argument: the record's fields by their own keys, any other
// value under the argument's key; an absent argument in the wrapper's words.
TEST(RecordsAtTheDoor, CommandArgumentsNameTheirKeyOrTheirRecordsField) {
    using app_lib::records::command_arg;
    // Generic so that it takes results of different types: a record, a list and the enumeration
    // arguments below.
    const auto text_of = [](const auto& read) { return read ? std::string("ok") : read.error().text(); };
    EXPECT_EQ(text_of(command_arg<Sample>(json::parse(R"({"payload":null})"), "c", "payload")),
              "Pole payload: wartość musi być obiektem (jest null).");
    // The path starts at the record's own field, giving `number` and not `payload.number`. Only
    // when the argument as a whole has the wrong type, as above, is its key named.
    EXPECT_EQ(text_of(command_arg<Sample>(json::parse(R"({"payload":{"text":"a","number":false}})"), "c", "payload")),
              "Pole number: wartość musi być liczbą (jest false).");
    // A list has no field names of its own, so the path is the argument's key followed by the
    // position counted from 1: `ids.2` is the "2".
    const auto ids = command_arg<std::vector<std::int64_t>>(json::parse(R"({"ids":[1,"2"]})"), "c", "ids");
    EXPECT_EQ(text_of(ids), "Pole ids.2: wartość musi być liczbą całkowitą (jest \"2\").");
    EXPECT_EQ(ids.error().field, "ids.2");
    // A missing argument does not get the door's Polish wording. The text names both the command
    // and the key, which is why the command's name is passed in.
    EXPECT_EQ(text_of(app_lib::db::direction_command_arg(json::parse(R"({})"), "check_invoice_duplicate")),
              "invalid args `direction` for command `check_invoice_duplicate`: command check_invoice_duplicate missing "
              "required key direction");
    // Null is refused as an element of the list, and the error lists every status that is allowed,
    // in the words used in the JSON.
    EXPECT_EQ(text_of(app_lib::db::ksef_statuses_command_arg(json::parse(R"({"ksefStatuses":["draft",null]})"),
                                                             "list_invoices")),
              "Pole ksefStatuses.2: wartość musi być jedną z wartości: draft, local, ready_to_send, sending, pending, "
              "accepted, rejected, synced (jest null).");
    auto statuses =
        app_lib::db::ksef_statuses_command_arg(json::parse(R"({"ksefStatuses":["draft","synced"]})"), "list_invoices");
    // The result has two layers, success or failure and then a value that may be missing, so both
    // are tested before the double dereference below.
    ASSERT_TRUE(statuses && *statuses);
    EXPECT_EQ(**statuses,
              (std::vector<app_lib::db::KsefStatus>{app_lib::db::KsefStatus::Draft, app_lib::db::KsefStatus::Synced}));
}

} // namespace
