// The interpreter of field tables: three input settings, three output forms.
//
// Each setting is a source class with the same small set of reading
// operations (text, number, integer, boolean, null, enumeration, record,
// list); the record rules (duplicates, missing fields, the array form) are
// written once over those operations. JSON text is read in one pass by our
// own scanner so that every failure can name its line and column; a failure
// found by the record rules rather than by the scanner takes the position
// where the scanner stands when the enclosing value ends, which is the
// record's closing bracket for a missing field.
#include "records/record.hpp"

#include "util/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace app_lib::records {

namespace {

// A value as the messages name it: its JSON kind and, for a scalar, the
// value as they quote it ("12", "5.0", "true", a text in double quotes).
struct Found {
    // Signed and unsigned numbers share `Integer`, since the messages call both "integer". `Bytes`
    // comes only from the binary kind of a parsed value; neither JSON text nor buffered content
    // can hold it.
    enum class Type : std::uint8_t { Null, Bool, Integer, Float, String, Seq, Map, Bytes };
    Type type = Type::Null;
    // Empty for null, lists, objects and bytes. `at_key` relies on this: it masks a secret only
    // where there is a literal to mask.
    std::string literal;
};
Found found_null() { return {}; }
Found found_bool(bool v) { return {Found::Type::Bool, v ? "true" : "false"}; }
Found found_integer(std::uint64_t v) { return {Found::Type::Integer, fmt::format("{}", v)}; }
Found found_integer(std::int64_t v) { return {Found::Type::Integer, fmt::format("{}", v)}; }
// Formatted so that a whole float keeps its point: 5 held as a double is quoted as "5.0", which
// tells the reader why it was refused where an integer was expected.
Found found_float(double v) { return {Found::Type::Float, format_number(v)}; }
// The literal is already shortened, escaped and wrapped in double quotes here, so a line break in
// the input cannot split the message.
Found found_string(std::string_view s) { return {Found::Type::String, quote_text(s)}; }
Found found_seq() { return {Found::Type::Seq, {}}; }
Found found_map() { return {Found::Type::Map, {}}; }

std::string english_of(const Found& f) {
    switch (f.type) {
    case Found::Type::Null: return "null";
    case Found::Type::Bool: return "boolean `" + f.literal + "`";
    case Found::Type::Integer: return "integer `" + f.literal + "`";
    case Found::Type::Float: return "floating point `" + f.literal + "`";
    // No backticks, unlike the other scalars: the literal of a string brings its own double
    // quotes.
    case Found::Type::String: return "string " + f.literal;
    case Found::Type::Seq: return "sequence";
    case Found::Type::Map: return "map";
    case Found::Type::Bytes: return "byte array";
    }
    return "null";
}
std::string door_of(const Found& f) {
    switch (f.type) {
    case Found::Type::Seq: return "lista";
    case Found::Type::Map: return "obiekt";
    case Found::Type::Bytes: return "dane binarne";
    case Found::Type::Null: return "null";
    // Scalars are told by their bare literal (true, 12, 5.0, a quoted text) without a word for
    // their kind.
    default: return f.literal;
    }
}

// What a value should have been, in the reader's words and in the door's
// (the instrumental case: "wartość musi być liczbą").
struct Expected {
    // Only a view: what it points into must outlive the fault. That holds for literals; for a
    // record it is the descriptor's own `expecting` string, so descriptors must outlive any read
    // that uses them.
    std::string_view english;
    std::string door;
    // Set by `expect_int` alone. The wording of an out-of-range misfit dereferences it unchecked,
    // so such a misfit must be built with `expect_int`.
    const IntRange* range = nullptr; // an integer kind
};

constexpr IntRange i64_range{"i64", INT64_MIN, INT64_MAX, true};
constexpr std::string_view integer_door = "liczbą całkowitą";

Expected expect_text() { return {"a string", "tekstem"}; }
Expected expect_f64() { return {"f64", "liczbą"}; }
Expected expect_int(const IntRange& range) { return {range.name, std::string(integer_door), &range}; }
Expected expect_bool() { return {"a boolean", "true albo false"}; }
Expected expect_seq() { return {"a sequence", "listą"}; }
Expected expect_map() { return {"a map", "obiektem"}; }
Expected expect_record(const RecordDesc& desc) { return {desc.expecting, "obiektem"}; }
Expected expect_unit() { return {"unit", "null"}; }
// Joined in table order: the texts `low` and `high` give "low, high"; an enumeration without texts
// gives an empty string.
std::string allowed_texts(const EnumDesc& desc) {
    std::string allowed;
    for (const auto& t : desc.texts) allowed += (allowed.empty() ? "" : ", ") + std::string(t);
    return allowed;
}
Expected expect_enum(const EnumDesc& desc, std::string_view english) {
    return {english, "jedną z wartości: " + allowed_texts(desc)};
}

// A value of the wrong kind, or an integer outside its kind's range.
struct Misfit {
    Found found;
    Expected expected;
    bool out_of_range = false;
};

std::string english_of(const Misfit& m) {
    // "value" means the right kind outside its range, "type" the wrong kind. For an i64,
    // 9223372036854775808 gives "invalid value: integer `9223372036854775808`, expected i64",
    // while 1.5 gives "invalid type: floating point `1.5`, expected i64".
    return fmt::format("invalid {}: {}, expected {}", m.out_of_range ? "value" : "type", english_of(m.found),
                       m.expected.english);
}
std::string door_of(const Misfit& m) {
    if (m.out_of_range) {
        // The range pointer is taken on trust, see `Expected::range`. For an unsigned kind the
        // lower bound is told as 0 whatever `min` holds.
        const IntRange& r = *m.expected.range;
        return fmt::format("wartość musi być {} od {} do {} (jest {}).", integer_door, r.is_signed ? r.min : 0, r.max,
                           door_of(m.found));
    }
    // For 587.0 where an integer is wanted, the door says "wartość musi być liczbą całkowitą
    // zapisaną bez kropki i wykładnika (jest 587.0)."; a text or a list there gets the plain
    // wording.
    std::string what = m.expected.door;
    // A whole number with a point or an exponent ("587.0", "1e3") is no integer to JSON.
    if (m.expected.range && m.found.type == Found::Type::Float) what += " zapisaną bez kropki i wykładnika";
    return fmt::format("wartość musi być {} (jest {}).", what, door_of(m.found));
}

struct Fault {
    std::string text;                     // the reader's words; after a misfit only what follows them (a position)
    bool placed = false;                  // the text already ends with its position
    // Filled in by `finish_object` alone. `to_result` turns it into a failure that carries the
    // field, so a missing field stays distinguishable from every other refusal.
    std::optional<std::string> missing{}; // the key of a required field that did not occur
    std::optional<Misfit> misfit{};
    // The door's words of a fault that is no misfit (after "Pole …: "); empty
    // for a fault of the JSON text itself.
    std::string door{};
    // The value at fault, outermost key first ("lines.2.quantity"), named as
    // the fault travels up; empty for the value read itself.
    std::string path{};
    // Zero means no position: lines are counted from 1, and faults found in a parsed value or in
    // buffered content leave both at 0.
    std::size_t line = 0, column = 0; // of a fault of JSON text
};
using Step = std::expected<void, Fault>;

std::unexpected<Fault> fault(std::string text, std::string door = {}) {
    // The position stays open (`placed` is false). The text source appends it when an enclosing
    // value ends; the other two sources have no positions and leave the text as it is.
    return std::unexpected(Fault{std::move(text), false, {}, {}, std::move(door)});
}
// The text stays empty on purpose: `english_of` prints the misfit's words and then this text,
// which by then may hold the position. Words put here would land after the misfit's.
std::unexpected<Fault> fault(Misfit misfit) { return std::unexpected(Fault{{}, false, {}, std::move(misfit)}); }
std::string english_of(const Fault& f) { return f.misfit ? english_of(*f.misfit) + f.text : f.text; }

// Leaves the enclosing function or lambda with the fault when the step failed, so it may be used
// only where a Step is returned. The do-while keeps it a single statement, which the unbraced
// if/else in `visit_object` needs.
#define CHECK(expr)                                                                                                    \
    do {                                                                                                               \
        if (auto check_step_ = (expr); !check_step_) return std::unexpected(std::move(check_step_.error()));           \
    } while (0)

std::string invalid_type(const Found& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", english_of(found), expected);
}

constexpr std::string_view single_key_map = "invalid value: map, expected map with a single key";

std::string unknown_value_door(std::string_view text, const EnumDesc& desc) {
    return fmt::format("nieznana wartość {}. Dozwolone: {}", quote_text(text), allowed_texts(desc));
}
std::unexpected<Fault> unknown_variant(std::string_view text, const EnumDesc& desc) {
    return fault(unknown_variant_text(text, desc), unknown_value_door(text, desc));
}
// A variant given as an object whose value is not null, told as the
// enumeration it is.
std::string variant_object_door(const EnumDesc& desc) {
    return fmt::format("wartość musi być jedną z wartości: {} (jest obiekt).", allowed_texts(desc));
}
// The order matters: the English words are composed from the misfit, with any position already in
// the text, before the misfit is dropped. It has to go, because the door's wording prefers a
// misfit to `door`, and the caller would read about a null instead of the enumeration.
std::unexpected<Fault> as_variant_object(std::unexpected<Fault> refused, const EnumDesc& desc) {
    Fault& f = refused.error();
    f.text = english_of(f);
    f.misfit.reset();
    f.door = variant_object_door(desc);
    return refused;
}
std::unexpected<Fault> not_single_key(const EnumDesc& desc) {
    return fault(std::string(single_key_map), variant_object_door(desc));
}

// An integer read from a source checked against its kind's range: the bits
// to store, or the misfit.
std::optional<Misfit> fit_unsigned(std::uint64_t v, const IntRange& r, std::uint64_t& bits) {
    // Only the upper bound is compared, so this serves kinds whose range reaches down to 0. `bits`
    // is left untouched on a misfit, and callers store it only after success.
    if (v > r.max) return Misfit{found_integer(v), expect_int(r), true};
    bits = v;
    return std::nullopt;
}
std::optional<Misfit> fit_signed(std::int64_t v, const IntRange& r, std::uint64_t& bits) {
    // Compared while still signed: for a kind whose minimum is 0, -1 is refused here. Converted
    // first, it would become the largest 64-bit number and be reported as that.
    if (v < r.min) return Misfit{found_integer(v), expect_int(r), true};
    if (v >= 0) return fit_unsigned(static_cast<std::uint64_t>(v), r, bits);
    // A negative number travels as its two's complement, so -1 becomes 64 set bits. The writers
    // cast back to signed when the range says `is_signed`.
    bits = static_cast<std::uint64_t>(v);
    return std::nullopt;
}

// The fault of a field's value, named by the field's key as it travels up.
// A secret's value is never quoted: a numeric PIN or token would otherwise
// reach the caller and the logs.
std::unexpected<Fault> at_key(Fault f, std::string_view key, const TypeOps* ops = nullptr) {
    // Each level puts its key in front: a fault in `quantity` becomes "quantity", then
    // "2.quantity" in the list, then "lines.2.quantity" in the record.
    f.path = f.path.empty() ? std::string(key) : fmt::format("{}.{}", key, f.path);
    while (ops && (ops->kind == Kind::Optional || ops->kind == Kind::ThreeState)) ops = ops->inner;
    // A secret is recognised by the address of `secret_ops`, as its kind is the same as that of
    // any text. The optional wrappers were peeled off above, so an optional secret is masked too.
    if (ops == &secret_ops && f.misfit && !f.misfit->found.literal.empty()) {
        f.misfit->found.literal = "***";
        // A text keeps its quotes when masked, so the message still shows that a string was given.
        if (f.misfit->found.type == Found::Type::String) f.misfit->found.literal = "\"***\"";
    }
    return std::unexpected(std::move(f));
}

// Declared early because both `read_json` operations that start from buffered content need it; the
// definition follows `parse_content`.
nlohmann::json json_of(const Content& c);

bool may_end_early(Presence p) {
    // Asked only for the array form, where a value can be left out at the end. The object form
    // goes by `Presence::Required` in `finish_object`.
    return p == Presence::Default || p == Presence::OptionalDefaultAbsent || p == Presence::ThreeState;
}

// Keys are short: the first and last eight bytes and the length tell them
// apart well enough for a table that is at least twice as large as the record.
std::uint64_t load8(const char* p) noexcept {
    std::uint64_t v = 0;
    // memcpy allows any alignment. The caller must have made sure that eight bytes are there.
    std::memcpy(&v, p, 8);
    return v;
}
std::size_t key_hash(std::string_view key) noexcept {
    std::uint64_t a = 0, b = 0;
    // The two loads overlap for keys of 8 to 15 bytes: a 10-byte key gives bytes 0 to 7 and 2 to
    // 9, so each of its bytes takes part. Keys longer than 16 bytes that differ only in the middle
    // collide and are told apart by `same_key`.
    if (key.size() >= 8) {
        a = load8(key.data());
        b = load8(key.data() + key.size() - 8);
    } else {
        // A short key fits into one word: "ab" becomes 0x6162.
        for (char c : key) a = (a << 8) | static_cast<unsigned char>(c);
    }
    const std::uint64_t h = (a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL) ^ key.size();
    // The table uses only the low bits of the hash, so the high half is folded into them.
    return static_cast<std::size_t>(h ^ (h >> 32));
}
[[gnu::always_inline]] inline bool same_key(const FieldDesc& f, std::string_view key) noexcept {
    // A flattened member has no key of its own in the document; its name must not match, or an
    // entry of that name would be read as the whole member.
    if (f.key.size() != key.size() || f.presence == Presence::Flatten) return false;
    const std::size_t n = key.size();
    if (n >= 8) {
        if (load8(f.key.data()) != load8(key.data()) || load8(f.key.data() + n - 8) != load8(key.data() + n - 8))
            return false;
        // Up to 16 bytes the two loads have compared everything; only a longer key needs its
        // middle checked.
        return n <= 16 || std::memcmp(f.key.data(), key.data(), n) == 0;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (f.key[i] != key[i]) return false;
    return true;
}

// Which fields of one object were met (a record has at most 256 fields).
class Seen {
  public:
    // Field 70 is bit 6 of word 1. The index is not checked: four words hold 256 fields, and the
    // RecordDesc constructor aborts on more.
    bool test(std::size_t i) const { return (bits_[i >> 6] >> (i & 63)) & 1U; }
    void set(std::size_t i) { bits_[i >> 6] |= std::uint64_t{1} << (i & 63); }
    // True when every wanted bit is set here; bits set beyond the wanted ones do not matter. One
    // pass over four words replaces a walk over the fields.
    bool covers(const std::array<std::uint64_t, 4>& wanted) const {
        return ((wanted[0] & ~bits_[0]) | (wanted[1] & ~bits_[1]) | (wanted[2] & ~bits_[2]) |
                (wanted[3] & ~bits_[3])) == 0;
    }

  private:
    std::array<std::uint64_t, 4> bits_{};
};

// ---------------------------------------------------------------- the record rules

template <class Src> Step read_any(Src& src, const TypeOps& ops, void* p);

// The scalar members that most fields are, read in place; the rest through
// read_any. Keeps the call and frame of read_any off the common path.
template <class Src> [[gnu::always_inline]] inline Step read_field(Src& src, const TypeOps& ops, void* p) {
    // `read_any` sends the scalar kinds back here and this function sends it the rest. The two
    // sets must stay disjoint, or the calls would go round without end.
    switch (ops.kind) {
    case Kind::Text: return src.read_text(*static_cast<std::string*>(p));
    case Kind::F64: return src.read_f64(*static_cast<double*>(p));
    case Kind::I64: return src.read_i64(*static_cast<std::int64_t*>(p));
    case Kind::Bool: return src.read_bool(*static_cast<bool*>(p));
    case Kind::Optional: {
        // Compared by address, not by kind: an optional of `secret_ops` is also a text, but it
        // takes the general way through `read_any`.
        const TypeOps* inner = ops.inner;
        // Only the engine's own scalars are known to be std::optional of the
        // plain type; a scalar kind declared elsewhere goes the general way.
        if (inner != &text_ops && inner != &f64_ops && inner != &i64_ops && inner != &bool_ops) break;
        // The text source alone has this operation; for the other two sources the test fails at
        // compile time and the steps below do the work.
        if constexpr (requires { src.read_optional_text(*static_cast<std::optional<std::string>*>(p)); }) {
            if (inner == &text_ops) return src.read_optional_text(*static_cast<std::optional<std::string>*>(p));
        }
        bool is_null = false;
        CHECK(src.take_null(is_null));
        if (is_null) {
            ops.clear(p);
            return {};
        }
        // The optional is filled before the read, so a failed read can leave it holding an empty
        // or partial value. The same goes for the whole record: after a fault its contents are not
        // to be used.
        if (inner == &text_ops) return src.read_text(static_cast<std::optional<std::string>*>(p)->emplace());
        if (inner == &f64_ops) return src.read_f64(static_cast<std::optional<double>*>(p)->emplace());
        if (inner == &i64_ops) return src.read_i64(static_cast<std::optional<std::int64_t>*>(p)->emplace());
        return src.read_bool(static_cast<std::optional<bool>*>(p)->emplace());
    }
    default: break;
    }
    return read_any(src, ops, p);
}

// Declared early: flattened members are read through `ContentSource`, which is defined further
// down, while `finish_object` already needs them.
Step read_flat_entries(const RecordDesc& desc, void* out, const std::vector<Entry>& entries);

// After the last entry: flattened members take the kept entries, then the
// first required field that did not occur is refused.
Step finish_object(const RecordDesc& desc, const Seen& seen, const std::vector<Entry>& kept, void* out) {
    // The usual way out: with no flattened member and every required bit met, the fields need no
    // second walk.
    if (!desc.has_flatten && seen.covers(desc.required_bits)) return {};
    for (std::size_t i = 0; i < desc.fields.size(); ++i) {
        const FieldDesc& f = desc.fields[i];
        if (f.presence == Presence::Flatten) {
            // Each flattened member is offered all kept entries and ignores those it does not
            // know. No `at_key` here: its keys stand in the parent object itself, so the path gets
            // no extra step.
            CHECK(read_flat_entries(f.ops->record(), f.at(out), kept));
        } else if (!seen.test(i) && f.presence == Presence::Required) {
            // Left without a position, so in JSON text the fault lands where the object ends.
            // Fields are walked in declaration order, and the first one missing is the one
            // reported.
            Fault missing{fmt::format("missing field `{}`", f.key), false, std::string(f.key)};
            missing.door = "brak wymaganej wartości.";
            missing.path = f.key;
            return std::unexpected(std::move(missing));
        }
    }
    return {};
}

// The fewest values the array form of the record takes: up to the last field
// that may not be left off the end.
std::size_t fewest_values(const RecordDesc& desc) {
    // Walks back from the end: for required, defaulted, required, defaulted the answer is 3, since
    // the last field may be left off but the second cannot be skipped.
    for (std::size_t n = desc.fields.size(); n > 0; --n)
        if (!may_end_early(desc.fields[n - 1].presence)) return n;
    return 0;
}

// The array form of a record with too few or too many values.
std::string too_few_door(std::size_t given, const RecordDesc& desc) {
    return fmt::format("za mało wartości w liście (jest {}, potrzeba {}).", given, fewest_values(desc));
}
std::string too_many_door(std::size_t given, std::size_t fields) {
    return fmt::format("za dużo wartości w liście (jest {}, najwyżej {}).", given, fields);
}

// Object form over a cursor: next_key(key, has), read(fn), skip(), keep(entries, key).
template <class Cursor> Step visit_object(Cursor& cur, const RecordDesc& desc, void* out) {
    Seen seen;
    std::vector<Entry> kept;
    // The field expected next. With fields a, b, c and the keys a, c, the hint is 1 after `a`; `c`
    // does not match b, `lookup` finds it at 2 and moves the hint to 3.
    std::size_t hint = 0;
    for (;;) {
        std::string_view key;
        bool has = false;
        CHECK(cur.next_key(key, has));
        if (!has) break;
        // Documents mostly list the keys in declaration order.
        const int idx = hint < desc.fields.size() && same_key(desc.fields[hint], key) ? static_cast<int>(hint++)
                                                                                      : desc.lookup(key, hint);
        // An unknown key is no fault. Without a flattened member its value is passed over; with
        // one it is buffered, since only that member can tell whether it knows the key.
        if (idx < 0) {
            if (desc.has_flatten)
                CHECK(cur.keep(kept, key));
            else
                CHECK(cur.skip());
            continue;
        }
        auto i = static_cast<std::size_t>(idx);
        const FieldDesc& f = desc.fields[i];
        // Tested before the value is read, so the second value never overwrites the first.
        // Repeated unknown keys pass here; if they are kept, the flattened member that knows the
        // key refuses them by the same test.
        if (seen.test(i))
            return at_key(fault(fmt::format("duplicate field `{}`", f.key), "podane więcej niż raz.").error(), f.key);
        seen.set(i);
        // The member is filled in place in `out`. The fault takes the key and the field's
        // operations on its way up, the latter so that a secret can be masked.
        if (Step read = cur.read([&](auto& src) { return read_field(src, *f.ops, f.at(out)); }); !read)
            return at_key(std::move(read.error()), f.key, f.ops);
    }
    return finish_object(desc, seen, kept, out);
}

// Array form over a cursor: next(has), read(fn). Values in declaration order;
// a field that may be left off the end keeps its initial value.
template <class Cursor> Step visit_array(Cursor& cur, const RecordDesc& desc, void* out) {
    const std::size_t n = desc.fields.size();
    // The values given, which the reader's own words do not count: they name
    // the first field missing, and a field with a default may stand before it.
    std::size_t given = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const FieldDesc& f = desc.fields[i];
        bool has = false;
        // `next` may be called again after it has said there is nothing left, once for each
        // remaining field, so every cursor must go on answering no without moving past its end.
        CHECK(cur.next(has));
        if (!has) {
            if (may_end_early(f.presence)) continue;
            // The two wordings count differently. For a defaulted field followed by a required
            // one, an empty list gives "invalid length 1 ... with 2 elements" in English, but
            // "jest 0, potrzeba 2" at the door.
            return fault(fmt::format("invalid length {}, expected {} with {} {}", i, desc.expecting, n,
                                     n == 1 ? "element" : "elements"),
                         too_few_door(given, desc));
        }
        ++given;
        if (Step read = cur.read([&](auto& src) { return read_field(src, *f.ops, f.at(out)); }); !read)
            return at_key(std::move(read.error()), f.key, f.ops);
    }
    // Surplus values are not noticed here: the text source meets them when it looks for the
    // closing bracket, the other two sources compare the counts after this returns.
    return {};
}

template <class Cursor> Step fill_list(Cursor& cur, const TypeOps& ops, void* list) {
    // Cleared first, so that values the member held by default do not stay in front of the ones
    // read.
    ops.clear(list);
    // Positions in a path count from 1: the second item's fault is named "2".
    for (std::size_t position = 1;; ++position) {
        bool has = false;
        CHECK(cur.next(has));
        if (!has) return {};
        // The pointer is used only until the next `emplace`, so it does not matter if the list
        // moves its items while growing.
        void* item = ops.emplace(list);
        if (Step read = cur.read([&](auto& src) { return read_field(src, *ops.inner, item); }); !read)
            return at_key(std::move(read.error()), fmt::format("{}", position), ops.inner);
    }
}

template <class Src> Step read_any(Src& src, const TypeOps& ops, void* p) {
    switch (ops.kind) {
    case Kind::Text:
    case Kind::F64:
    case Kind::I64:
    case Kind::Bool: return read_field(src, ops, p);
    case Kind::Enum: {
        int index = 0;
        // Read into a local and stored only after success: a refused text or number leaves the
        // member's earlier value in place.
        CHECK(src.read_enum(ops.enumeration(), index));
        ops.set_index(p, index);
        return {};
    }
    case Kind::Int: {
        std::uint64_t bits = 0;
        CHECK(src.read_int(*ops.range, bits));
        ops.set_int(p, bits);
        return {};
    }
    case Kind::Record: return src.read_record(ops.record(), p);
    case Kind::List: return src.read_list(ops, p);
    case Kind::Map: return src.read_map(ops, p);
    case Kind::Json: return src.read_json(*static_cast<AnyValue*>(p));
    case Kind::Optional:
    case Kind::ThreeState: {
        bool is_null = false;
        CHECK(src.take_null(is_null));
        if (is_null) {
            ops.clear(p);
            return {};
        }
        // Back through `read_field`, so the scalars inside an optional take the short way and
        // nested wrappers unfold one at a time.
        return read_field(src, *ops.inner, ops.emplace(p));
    }
    }
    return {};
}

// ---------------------------------------------------------------- JSON text

constexpr int max_depth = 128; // 127 levels, the document's own included

// A cursor over a text it does not own; `i_` is the next unread byte and only moves forward.
// Faults that the scanner finds are placed at once, faults of the record rules when the enclosing
// value ends. The text must outlive the source and the views taken from it.
class TextSource {
  public:
    explicit TextSource(std::string_view text) : b_(text.data()), n_(text.size()) {}

    // ---- positions
    std::string position_of(std::size_t index) const {
        const auto [line, column] = line_column(index);
        return fmt::format(" at line {} column {}", line, column);
    }
    std::pair<std::size_t, std::size_t> line_column(std::size_t index) const {
        std::size_t line = 1, column = 0;
        for (std::size_t k = 0; k < index; ++k) {
            if (b_[k] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return {line, column};
    }
    std::unexpected<Fault> error_at(std::string_view text, std::size_t index) const {
        // Marked as placed, so enclosing values on the way out do not add a second position.
        Fault f{std::string(text) + position_of(index), true};
        std::tie(f.line, f.column) = line_column(index);
        return std::unexpected(std::move(f));
    }
    // At the last character read.
    std::unexpected<Fault> error(std::string_view text) const { return error_at(text, i_); }
    // At the character looked at.
    std::unexpected<Fault> peek_error(std::string_view text) const { return error_at(text, std::min(n_, i_ + 1)); }
    Fault fix(Fault f) const {
        // Only the first call has an effect: the innermost value that ends gives the position, and
        // the calls made further out change nothing.
        if (!f.placed) {
            f.text += position_of(i_);
            std::tie(f.line, f.column) = line_column(i_);
            f.placed = true;
        }
        return f;
    }
    Step fixed(Step s) const {
        if (!s) return std::unexpected(fix(std::move(s.error())));
        return s;
    }

    // The cast keeps bytes of 0x80 and above positive, so -1 stands for the end of the text alone;
    // a zero byte is returned as 0.
    int peek() const { return i_ < n_ ? static_cast<unsigned char>(b_[i_]) : -1; }
    [[gnu::always_inline]] int peek_ws() {
        // Anything above the space character cannot be white space, so the usual byte returns
        // without the loop. Control characters other than the four of JSON are not skipped but
        // handed to the caller, which refuses them.
        if (i_<n_&& static_cast<unsigned char>(b_[i_])> ' ') return static_cast<unsigned char>(b_[i_]);
        while (i_ < n_) {
            char c = b_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++i_;
        }
        return peek();
    }
    void eat() { ++i_; }

    Step end() {
        if (peek_ws() >= 0) return peek_error("trailing characters");
        return {};
    }

    // ---- scalars
    // The rest of null, true or false after its first letter.
    template <std::size_t N> [[gnu::always_inline]] Step parse_ident(const char (&rest)[N]) {
        // N counts the terminating zero of the literal: for "ull" it is 4 and three bytes are
        // compared.
        if (n_ - i_ >= N - 1 && std::memcmp(b_ + i_, rest, N - 1) == 0) {
            i_ += N - 1;
            return {};
        }
        // Reached only when the quick comparison failed. Walking letter by letter places the fault
        // exactly: `nul` at the end of the text is an end of input, `nuxl` fails at the x.
        for (const char* c = rest; *c; ++c) {
            if (i_ >= n_) return error("EOF while parsing a value");
            if (b_[i_++] != *c) return error("expected ident");
        }
        return {};
    }

    struct Number {
        // `Signed` is used for negative integers alone: 5 is Unsigned, -5 Signed, and -0 as well
        // as integers beyond 64 bits are Float.
        enum class Type : std::uint8_t { Unsigned, Signed, Float } type = Type::Unsigned;
        std::uint64_t u = 0;
        std::int64_t s = 0;
        double f = 0;
        Found found() const {
            switch (type) {
            case Type::Unsigned: return found_integer(u);
            case Type::Signed: return found_integer(s);
            case Type::Float: break;
            }
            return found_float(f);
        }
    };

    static bool is_digit(int c) { return c >= '0' && c <= '9'; }

    // Checks the syntax of a number (after its sign). A value being skipped
    // reports a number cut short as invalid rather than as the end of input.
    Step scan_number(bool skipping, bool& integral) {
        // `integral` is only ever cleared here, so the caller has to start it as true.
        const char* cut_short = skipping ? "invalid number" : "EOF while parsing a value";
        if (i_ >= n_) return error(cut_short);
        int c = static_cast<unsigned char>(b_[i_++]);
        if (c == '0') {
            // A leading zero must stand alone in the integer part: `0`, `0.5` and `0e1` pass, `01`
            // is refused at the 1.
            if (is_digit(peek())) return peek_error("invalid number");
        } else if (c >= '1' && c <= '9') {
            while (is_digit(peek())) eat();
        } else {
            return error("invalid number");
        }
        if (peek() == '.') {
            integral = false;
            eat();
            // `1.x` is an invalid number in either mode. `1.` at the end of the text is the end of
            // input for a value being read, but an invalid number for one being skipped.
            if (!is_digit(peek())) return peek_error(peek() >= 0 || skipping ? "invalid number" : cut_short);
            while (is_digit(peek())) eat();
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            eat();
            if (peek() == '+' || peek() == '-') eat();
            if (i_ >= n_) return error(cut_short);
            if (!is_digit(static_cast<unsigned char>(b_[i_++]))) return error("invalid number");
            while (is_digit(peek())) eat();
        }
        return {};
    }

    // A number whose sign, if any, was eaten; the scanner reports the same
    // syntax faults at the same places as for any other JSON value.
    Step parse_number(bool positive, Number& out) {
        // The sign was eaten already, so one step back brings it into the piece that the
        // floating-point conversion reads; the integer conversion below starts after it.
        const std::size_t start = positive ? i_ : i_ - 1;
        bool integral = true;
        CHECK(scan_number(false, integral));
        const char* first = b_ + start;
        const char* last = b_ + i_;
        if (integral) {
            const char* digits = positive ? first : first + 1;
            std::uint64_t v = 0;
            auto r = std::from_chars(digits, last, v);
            // Too many digits for 64 bits is no fault: the number falls through and is read as a
            // float, so 18446744073709551616 is kept as a double.
            if (r.ec == std::errc{} && r.ptr == last) {
                if (positive) {
                    out.type = Number::Type::Unsigned;
                    out.u = v;
                    return {};
                }
                // Zero is left out so that -0 goes on as a float and keeps its sign, which an
                // integer could not hold.
                if (v != 0 && v <= std::uint64_t{1} << 63) {
                    out.type = Number::Type::Signed;
                    // 2^63 has no positive counterpart in a signed 64-bit integer, so the smallest
                    // value is named directly instead of negating.
                    out.s = v == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(v);
                    return {};
                }
                // -0 and integers below -2^63 are floats, as in the JSON value form
            }
        }
        out.type = Number::Type::Float;
        auto r = std::from_chars(first, last, out.f);
        // from_chars reports too large and too small alike and leaves the result unset. 1e400 is
        // refused as out of range, 1e-400 becomes zero with the sign it was written with.
        if (r.ec == std::errc::result_out_of_range) {
            if (!decimal_exponent_is_negative(first, last)) return error("number out of range");
            out.f = positive ? 0.0 : -0.0;
        }
        return {};
    }

    // Whether a number that does not fit a double is tiny rather than huge.
    static bool decimal_exponent_is_negative(const char* first, const char* last) {
        // Works out the power of ten of the first nonzero digit, since the written exponent alone
        // can mislead. The syntax was checked by `scan_number`, so every character met here is a
        // digit, a point, a sign or an exponent mark.
        long exponent = 0;
        const char* p = first;
        if (*p == '-') ++p;
        long leading = 0;
        bool seen_nonzero = false;
        long int_digits = 0;
        for (; p < last && is_digit(*p); ++p) {
            if (*p != '0') seen_nonzero = true;
            if (seen_nonzero) ++int_digits;
        }
        if (p < last && *p == '.') {
            for (++p; p < last && is_digit(*p); ++p) {
                if (!seen_nonzero) {
                    if (*p == '0')
                        ++leading;
                    else
                        seen_nonzero = true;
                }
            }
        }
        if (p < last && (*p == 'e' || *p == 'E')) {
            ++p;
            bool neg = *p == '-';
            if (*p == '-' || *p == '+') ++p;
            // Stops adding digits once the exponent has reached a hundred million, so an endless
            // exponent cannot overflow; the sign of the answer needs no more than that.
            for (; p < last && exponent < 100000000; ++p) exponent = exponent * 10 + (*p - '0');
            if (neg) exponent = -exponent;
        }
        // 123e400 has three integer digits: 2 + 400 = 402, too large. 0.001e-400 has none and two
        // zeros after the point: -400 - 2 - 1 = -403, tiny.
        long magnitude = int_digits > 0 ? int_digits - 1 + exponent : exponent - leading - 1;
        return magnitude < 0;
    }

    static void push_utf8(std::string& out, std::uint32_t cp) { util::append_utf8(out, cp); }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    Step hex_escape(std::uint32_t& out) {
        if (n_ - i_ < 4) {
            // Moves to the end first, so the fault is placed at the end of the text and not at the
            // start of the broken escape.
            i_ = n_;
            return error("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        bool ok = true;
        // All four characters are taken before a bad one is refused, so the position is that of
        // the fourth, whichever of them was wrong.
        for (int k = 0; k < 4; ++k) {
            int h = hex_value(b_[i_ + static_cast<std::size_t>(k)]);
            if (h < 0) ok = false;
            v = v * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
        }
        i_ += 4;
        if (!ok) return error("invalid escape");
        out = v;
        return {};
    }

    Step escape(std::string* out) {
        // The backslash was eaten by `parse_string`. With `out` null the escape is checked but
        // nothing is written.
        if (i_ >= n_) return error("EOF while parsing a string");
        char c = b_[i_++];
        char plain = 0;
        switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            std::uint32_t cp = 0;
            CHECK(hex_escape(cp));
            if (out == nullptr) return {}; // a skipped string is not checked further
            if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
            // Characters beyond U+FFFF are written as two escapes, and the second must follow at
            // once. The pair D83D, DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i_ >= n_) return error("EOF while parsing a string");
                if (b_[i_] != '\\') {
                    // The wrong character is stepped over before reporting, because `error` names
                    // the last character read.
                    ++i_;
                    return error("unexpected end of hex escape");
                }
                ++i_;
                if (i_ >= n_) return error("EOF while parsing a string");
                if (b_[i_] != 'u') {
                    ++i_;
                    return error("unexpected end of hex escape");
                }
                ++i_;
                std::uint32_t low = 0;
                CHECK(hex_escape(low));
                if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            push_utf8(*out, cp);
            return {};
        }
        default: return error("invalid escape");
        }
        if (out != nullptr) out->push_back(plain);
        return {};
    }

    // Length of the well-formed UTF-8 sequence at `k`, or 0.
    std::size_t utf8_length(std::size_t k) const {
        // Lead bytes C0, C1 and F5 upwards are refused by the ranges below: they could only start
        // overlong sequences or code points past the last one.
        const auto* u = reinterpret_cast<const unsigned char*>(b_);
        const unsigned char c = u[k];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2, cp = c & 0x1FU;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3, cp = c & 0x0FU;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4, cp = c & 0x07U;
        else
            return 0;
        // Checked before any continuation byte is read, so a sequence cut off by the end of the
        // text is not followed past it.
        if (k + len > n_) return 0;
        for (std::size_t j = 1; j < len; ++j) {
            if ((u[k + j] & 0xC0U) != 0x80U) return 0;
            cp = (cp << 6) | (u[k + j] & 0x3FU);
        }
        // The shape alone is not enough: E0 80 80 decodes to 0 and is overlong, ED A0 80 to the
        // surrogate U+D800. Both count as malformed.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return 0;
        return len;
    }

    // Printable ASCII that a string holds as itself.
    static constexpr std::array<bool, 256> plain_ascii = [] {
        std::array<bool, 256> t{};
        // The table covers 0x7F as well: JSON lets a string hold the delete character as itself.
        for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
        return t;
    }();

    // The first byte at or after `k` that a string cannot hold as itself:
    // eight bytes at a time while none of them is a quote, a backslash, a
    // control character or a non-ASCII byte.
    std::size_t skip_plain(std::size_t k) const {
        const char* const b = b_;
        const std::size_t n = n_;
#if defined(__SSE2__)
        // Sixteen at a time: a signed compare below 0x20 also catches 0x80 and above.
        const __m128i quote16 = _mm_set1_epi8('"');
        const __m128i backslash16 = _mm_set1_epi8('\\');
        const __m128i space16 = _mm_set1_epi8(0x20);
        // A block is loaded only when all of its sixteen bytes lie in the text. What is left over
        // goes to the eight-byte loop and then to single bytes.
        while (k + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
            const __m128i special = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, quote16), _mm_cmpeq_epi8(v, backslash16)), _mm_cmplt_epi8(v, space16));
            // One bit for each byte, lowest first: a quote in the fifth byte sets bit 4, and the
            // count of trailing zeros gives its offset.
            const int mask = _mm_movemask_epi8(special);
            if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            k += 16;
        }
#endif
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        while (k + 8 <= n) {
            std::uint64_t v = 0;
            std::memcpy(&v, b + k, 8);
            // A byte equal to the quote becomes 0, and subtracting 1 from it below borrows and
            // sets its top bit. Masking with `~v` drops bytes whose own top bit was set, and these
            // are then added back on purpose as non-ASCII.
            const std::uint64_t quote = v ^ (ones * '"');
            const std::uint64_t backslash = v ^ (ones * '\\');
            // The lowest flagged byte is exact: a borrow only flags bytes above it.
            const std::uint64_t special =
                (((v - ones * 0x20) | (quote - ones) | (backslash - ones)) & ~v & highs) | (v & highs);
            // Flags sit in the top bit of each byte, so the bit number divided by 8 is the byte's
            // offset. This takes the first byte of the text as the lowest one, as a little-endian
            // load gives it.
            if (special != 0) return k + static_cast<std::size_t>(__builtin_ctzll(special) / 8);
            k += 8;
        }
        while (k < n && plain_ascii[static_cast<unsigned char>(b[k])]) ++k;
        return k;
    }

    // The common string, plain ASCII up to its closing quote: taken as a view
    // into the text. Anything else is left to parse_string.
    [[gnu::always_inline]] bool plain_string(std::string_view& view) {
        // `i_` moves only on success. After a false the caller goes on with `parse_string` from
        // the same place, just behind the opening quote.
        const std::size_t k = skip_plain(i_);
        if (k >= n_ || b_[k] != '"') return false;
        view = std::string_view(b_ + i_, k - i_);
        i_ = k + 1;
        return true;
    }

    // The opening quote was eaten. With `out` null the string is only checked
    // for its syntax (a skipped value). `view` receives the text without a
    // copy when it has no escapes. Bad UTF-8 is reported once the string ends.
    Step parse_string(std::string* out, std::string_view* view = nullptr) {
        // `start` marks the text not yet copied to `out`, `k` the place looked at. In `a\nb` the
        // piece "a" is appended, then the line break from the escape, and `start` moves on to the
        // b.
        std::size_t start = i_;
        std::size_t k = i_;
        bool copied = false;
        bool bad_utf8 = false;
        for (;;) {
            k = skip_plain(k);
            if (k >= n_) {
                i_ = n_;
                return error("EOF while parsing a string");
            }
            const auto c = static_cast<unsigned char>(b_[k]);
            if (c >= 0x80) {
                const std::size_t len = utf8_length(k);
                // Remembered, not reported: scanning goes on byte by byte, so the fault takes the
                // position of the closing quote or of the next escape.
                if (len == 0) bad_utf8 = true;
                k += len == 0 ? 1 : len;
                continue;
            }
            const std::string_view piece(b_ + start, k - start);
            i_ = k + 1;
            if (c == '"') {
                // A skipped string ends before the UTF-8 check: bad bytes in a value nobody reads
                // are no fault.
                if (out == nullptr) return {};
                if (bad_utf8) return error("invalid unicode code point");
                // With no escape met, the view points into the source text and `out` stays
                // untouched; callers that ask for a view must use the view, not the buffer.
                if (view != nullptr && !copied) {
                    *view = piece;
                    return {};
                }
                out->append(piece);
                // After an escape the view points into `out`, so it lasts only until that buffer
                // is changed. `out` is appended to, so the caller clears it beforehand.
                if (view != nullptr) *view = *out;
                return {};
            }
            if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
            if (out != nullptr) {
                if (bad_utf8) return error("invalid unicode code point");
                out->append(piece);
            }
            copied = true;
            CHECK(escape(out));
            // Both marks move behind the escape; left where it was, `start` would copy the
            // escape's raw characters along with the next piece.
            start = k = i_;
        }
    }

    // What stands at the cursor, for an invalid-type message.
    std::unexpected<Fault> invalid_type_here(Expected expected) {
        // A scalar is read to its end before it is refused: its literal can then be quoted, the
        // position is its last character, and a syntax fault inside it takes precedence over the
        // wrong type.
        Found found;
        switch (peek()) {
        case 'n': {
            eat();
            CHECK(parse_ident("ull"));
            found = found_null();
            break;
        }
        case 't': {
            eat();
            CHECK(parse_ident("rue"));
            found = found_bool(true);
            break;
        }
        case 'f': {
            eat();
            CHECK(parse_ident("alse"));
            found = found_bool(false);
            break;
        }
        case '-': {
            eat();
            Number num;
            CHECK(parse_number(false, num));
            found = num.found();
            break;
        }
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            Number num;
            CHECK(parse_number(true, num));
            found = num.found();
            break;
        }
        case '"': {
            eat();
            scratch_.clear();
            CHECK(parse_string(&scratch_));
            found = found_string(scratch_);
            break;
        }
        // The opening bracket is neither eaten nor followed: the message needs only the kind, and
        // the position is the one in front of the bracket.
        case '[': found = found_seq(); break;
        case '{': found = found_map(); break;
        default: return peek_error("expected value");
        }
        return std::unexpected(fix(fault(Misfit{std::move(found), std::move(expected)}).error()));
    }

    // ---- the source operations
    Step read_text(std::string& out) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c != '"') return invalid_type_here(expect_text());
        eat();
        std::string_view view;
        if (plain_string(view)) {
            out.assign(view);
            return {};
        }
        // `parse_string` appends, so what the member held before must go first.
        out.clear();
        return parse_string(&out);
    }

    // The number at the cursor; any other value is refused as not `expected`.
    Step take_number(const Expected& expected, Number& num) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        bool positive = true;
        if (c == '-') {
            eat();
            positive = false;
        } else if (!is_digit(c)) {
            // Reports whatever else stands there, with the kind it should have been; so the
            // callers need no check of their own before reading the number.
            return invalid_type_here(expected);
        }
        return parse_number(positive, num);
    }

    Step read_number(double* f, std::int64_t* s) {
        Number num;
        // One of the two pointers is set and decides both the expectation and the result: `f`
        // takes any number, `s` integers alone.
        CHECK(take_number(f != nullptr ? expect_f64() : expect_int(i64_range), num));
        if (f != nullptr) {
            *f = num.type == Number::Type::Unsigned ? static_cast<double>(num.u)
                 : num.type == Number::Type::Signed ? static_cast<double>(num.s)
                                                    : num.f;
            return {};
        }
        switch (num.type) {
        case Number::Type::Unsigned:
            // Beyond the largest i64 the kind is still right, so this is a misfit of range. A
            // float, further down, is one of type, even when it is whole like 5.0.
            if (num.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(fix(fault(Misfit{found_integer(num.u), expect_int(i64_range), true}).error()));
            *s = static_cast<std::int64_t>(num.u);
            return {};
        case Number::Type::Signed: *s = num.s; return {};
        case Number::Type::Float: break;
        }
        return std::unexpected(fix(fault(Misfit{found_float(num.f), expect_int(i64_range)}).error()));
    }
    Step read_f64(double& out) { return read_number(&out, nullptr); }
    Step read_i64(std::int64_t& out) { return read_number(nullptr, &out); }

    Step read_int(const IntRange& range, std::uint64_t& bits) {
        Number num;
        CHECK(take_number(expect_int(range), num));
        std::optional<Misfit> wrong;
        switch (num.type) {
        case Number::Type::Unsigned: wrong = fit_unsigned(num.u, range, bits); break;
        case Number::Type::Signed: wrong = fit_signed(num.s, range, bits); break;
        case Number::Type::Float: wrong = Misfit{found_float(num.f), expect_int(range)}; break;
        }
        // The checks shared with the other sources know no position, so it is added here, right
        // behind the number.
        if (wrong) return std::unexpected(fix(fault(std::move(*wrong)).error()));
        return {};
    }

    // An object whose values are all read by the map's element kind; a later
    // entry of the same key replaces the earlier one.
    Step read_map(const TypeOps& ops, void* map) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c != '{') return invalid_type_here(expect_map());
        // Emptied only once an object is certain, so a value of the wrong kind leaves the map as
        // it was.
        ops.clear(map);
        return nested<MapCursor>([&](MapCursor& cur) -> Step {
            for (;;) {
                std::string_view key;
                bool has = false;
                CHECK(cur.next_key(key, has));
                if (!has) return {};
                const std::string name(key);
                void* value = ops.emplace_key(map, name);
                if (Step read = cur.read([&](auto& src) { return read_field(src, *ops.inner, value); }); !read)
                    return at_key(std::move(read.error()), name, ops.inner);
            }
        });
    }

    Step read_json(AnyValue& out) {
        Content content;
        // Goes through buffered content, not the JSON library, so the syntax rules, the nesting
        // limit and the positions are those of every other value in the text.
        CHECK(parse_any(content));
        out.set(json_of(content));
        return {};
    }

    // An optional text in one look at the value: null, or a string built
    // straight from the text when it is plain.
    Step read_optional_text(std::optional<std::string>& out) {
        const int c = peek_ws();
        if (c == '"') {
            eat();
            std::string_view view;
            if (plain_string(view)) {
                out.emplace(view);
                return {};
            }
            out.emplace();
            return parse_string(&*out);
        }
        if (c == 'n') {
            eat();
            out.reset();
            return parse_ident("ull");
        }
        // Neither a string nor null: `read_text` meets the same character again and words the
        // refusal, including the one for the end of the text.
        out.emplace();
        return read_text(*out);
    }

    Step read_bool(bool& out) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c == 't') {
            eat();
            CHECK(parse_ident("rue"));
            out = true;
            return {};
        }
        if (c == 'f') {
            eat();
            CHECK(parse_ident("alse"));
            out = false;
            return {};
        }
        return invalid_type_here(expect_bool());
    }

    [[gnu::always_inline]] Step take_null(bool& is_null) {
        is_null = false;
        // Nothing but white space is consumed when the value is not null, so the caller can read
        // it afterwards. A value that starts with n and is not null is a syntax fault.
        if (peek_ws() == 'n') {
            eat();
            CHECK(parse_ident("ull"));
            is_null = true;
        }
        return {};
    }

    Step enter() {
        // The counter starts at 128 and level 128 brings it to 0, so 127 levels pass. A refused
        // level is not given back; the read is over by then.
        if (--depth_ == 0) return peek_error("recursion limit exceeded");
        return {};
    }
    void leave() { ++depth_; }

    // The variant's name, as a string value.
    Step variant_name(const EnumDesc& desc, int& index, std::string_view expected) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c != '"') return invalid_type_here(expect_enum(desc, expected));
        eat();
        scratch_.clear();
        std::string_view name;
        // The name is a view into the text, or into `scratch_` when it had escapes. It is used up
        // before anything else writes to that buffer.
        CHECK(parse_string(&scratch_, &name));
        auto found = desc.find(name);
        if (!found) return std::unexpected(fix(unknown_variant(name, desc).error()));
        index = *found;
        return {};
    }

    Step read_enum(const EnumDesc& desc, int& index) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c == '"') return variant_name(desc, index, "variant identifier");
        if (c != '{') {
            auto refused = peek_error("expected value");
            // The English text looks like one of a syntax fault. Without these door words
            // `to_door_result` would take it for one and report broken JSON instead of the allowed
            // values.
            refused.error().door = fmt::format("wartość musi być jedną z wartości: {}.", allowed_texts(desc));
            return refused;
        }
        // The object form `{"name": null}` counts as one level, like any other object.
        CHECK(enter());
        eat();
        // Wrapped in a lambda so that every early return inside still passes `leave`, which
        // restores the level.
        Step inner = [&]() -> Step {
            CHECK(variant_name(desc, index, "variant identifier"));
            CHECK(colon());
            int v = peek_ws();
            if (v < 0) return peek_error("EOF while parsing a value");
            if (v != 'n') return as_variant_object(invalid_type_here(expect_unit()), desc);
            eat();
            return parse_ident("ull");
        }();
        leave();
        CHECK(inner);
        // After the null the object has to close: a second entry is refused here, as the form
        // takes a single key.
        if (consume('}')) return {};
        if (peek() < 0) return error("EOF while parsing an object");
        return error("expected value");
    }

    // Eats `c` when it is the next character after white space.
    [[gnu::always_inline]] bool consume(char c) {
        if (peek_ws() != static_cast<unsigned char>(c)) return false;
        eat();
        return true;
    }

    [[gnu::always_inline]] Step colon() {
        if (consume(':')) return {};
        if (peek() < 0) return peek_error("EOF while parsing an object");
        return peek_error("expected `:`");
    }

    Step end_seq() {
        if (consume(']')) return {};
        // A comma at this point means that the body stopped before the list did, as the array form
        // of a record does after its last field: `[1,2,3]` for two fields gives "trailing
        // characters".
        if (consume(',')) return peek_error(peek_ws() == ']' ? "trailing comma" : "trailing characters");
        if (peek() < 0) return peek_error("EOF while parsing a list");
        return peek_error("trailing characters");
    }
    Step end_map() {
        if (consume('}')) return {};
        // The comma is looked at, not eaten, so the position is the comma's own.
        if (peek() == ',') return peek_error("trailing comma");
        if (peek() < 0) return peek_error("EOF while parsing an object");
        return peek_error("trailing characters");
    }

    // An array or object one level deeper: the body runs after the opening
    // bracket; the closing one is checked even after a failure, since a
    // failure of the body takes the position where the value ends.
    template <class Cursor, class Body> Step nested(Body&& body) {
        CHECK(enter());
        eat();
        Cursor cur(*this);
        Step r = body(cur);
        // Runs even when the body failed, because it moves the cursor over white space and the
        // closing bracket; a fault of the record rules then takes that place. Returning earlier
        // would shift the reported positions.
        Step e = std::is_same_v<Cursor, SeqCursor> ? end_seq() : end_map();
        leave();
        // The body's fault wins over one about the closing bracket, which is often just a
        // consequence of it.
        if (!r) return fixed(std::move(r));
        return e;
    }

    struct SeqCursor {
        explicit SeqCursor(TextSource& src) : s(src) {}
        TextSource& s;
        bool first = true;
        Step next(bool& has) {
            int c = s.peek_ws();
            if (c < 0) return s.peek_error("EOF while parsing a list");
            // The bracket stays where it is for `end_seq`. So a further call gives the same
            // answer, which `visit_array` needs when several trailing fields are left off.
            if (c == ']') {
                has = false;
                return {};
            }
            if (first) {
                first = false;
                has = true;
                return {};
            }
            if (c != ',') return s.peek_error("expected `,` or `]`");
            s.eat();
            int d = s.peek_ws();
            // Looked at here because the caller was promised a value: `[1,]` is told as a trailing
            // comma and not as a missing value.
            if (d == ']') return s.peek_error("trailing comma");
            if (d < 0) return s.peek_error("EOF while parsing a value");
            has = true;
            return {};
        }
        template <class F> Step read(F&& fn) { return fn(s); }
    };

    struct MapCursor {
        explicit MapCursor(TextSource& src) : s(src) {}
        TextSource& s;
        bool first = true;
        std::string key_buffer;
        [[gnu::always_inline]] Step next_key(std::string_view& key, bool& has) {
            int c = s.peek_ws();
            if (c == '}') {
                has = false;
                return {};
            }
            if (c < 0) return s.peek_error("EOF while parsing an object");
            // A comma counts only between entries. In `{,` it passes as the first character and is
            // refused below, since a key must be a string.
            if (c == ',' && !first) {
                s.eat();
                c = s.peek_ws();
            } else if (first) {
                first = false;
            } else {
                return s.peek_error("expected `,` or `}`");
            }
            if (c == '"') {
                s.eat();
                has = true;
                if (s.plain_string(key)) return {};
                key_buffer.clear();
                // The key may lie in `key_buffer`, so it is good only until the next call; `keep`
                // copies it.
                return s.parse_string(&key_buffer, &key);
            }
            if (c == '}') return s.peek_error("trailing comma");
            if (c < 0) return s.peek_error("EOF while parsing a value");
            return s.peek_error("key must be a string");
        }
        template <class F> Step read(F&& fn) {
            CHECK(s.colon());
            return fn(s);
        }
        Step skip() {
            CHECK(s.colon());
            // Placed at the fault itself, inside the skipped value.
            return s.fixed(s.skip_value());
        }
        Step keep(std::vector<Entry>& kept, std::string_view key) {
            Entry e{std::string(key), {}};
            CHECK(s.colon());
            CHECK(s.parse_any(e.value));
            kept.push_back(std::move(e));
            return {};
        }
    };

    Step read_record(const RecordDesc& desc, void* out) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        // With a flattened member there is no fixed order of values, so the array form is not
        // offered and a list is refused like any other wrong kind.
        if (c == '[' && !desc.has_flatten)
            return nested<SeqCursor>([&](SeqCursor& cur) { return visit_array(cur, desc, out); });
        if (c == '{') return nested<MapCursor>([&](MapCursor& cur) { return visit_object(cur, desc, out); });
        return invalid_type_here(expect_record(desc));
    }

    Step read_list(const TypeOps& ops, void* list) {
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        if (c != '[') return invalid_type_here(expect_seq());
        return nested<SeqCursor>([&](SeqCursor& cur) { return fill_list(cur, ops, list); });
    }

    // Any value into buffered content (counts toward the nesting limit).
    Step parse_any(Content& out) {
        // Expects a fresh `out`: only the part that belongs to the type found is written, and
        // strings, lists and entries are appended.
        int c = peek_ws();
        if (c < 0) return peek_error("EOF while parsing a value");
        switch (c) {
        case 'n':
            eat();
            out.type = Content::Type::Null;
            return parse_ident("ull");
        case 't':
            eat();
            out.type = Content::Type::Bool;
            out.boolean = true;
            return parse_ident("rue");
        case 'f':
            eat();
            out.type = Content::Type::Bool;
            out.boolean = false;
            return parse_ident("alse");
        case '"':
            eat();
            out.type = Content::Type::String;
            return parse_string(&out.text);
        case '[':
            out.type = Content::Type::Seq;
            return nested<SeqCursor>([&](SeqCursor& cur) -> Step {
                for (;;) {
                    bool has = false;
                    CHECK(cur.next(has));
                    if (!has) return {};
                    // The reference to the new item is used up before the next one is added, so
                    // growth of the vector cannot leave it dangling.
                    CHECK(parse_any(out.seq.emplace_back()));
                }
            });
        case '{':
            out.type = Content::Type::Map;
            return nested<MapCursor>([&](MapCursor& cur) -> Step {
                for (;;) {
                    std::string_view key;
                    bool has = false;
                    CHECK(cur.next_key(key, has));
                    if (!has) return {};
                    // Entries are appended without a look at earlier keys, so a repeated key is
                    // there twice for the record rules to find.
                    CHECK(cur.keep(out.map, key));
                }
            });
        default: break;
        }
        bool positive = true;
        if (c == '-') {
            eat();
            positive = false;
        } else if (!is_digit(c)) {
            return peek_error("expected value");
        }
        Number num;
        CHECK(parse_number(positive, num));
        switch (num.type) {
        case Number::Type::Unsigned:
            out.type = Content::Type::Unsigned;
            out.unsigned_value = num.u;
            break;
        case Number::Type::Signed:
            out.type = Content::Type::Signed;
            out.signed_value = num.s;
            break;
        case Number::Type::Float:
            out.type = Content::Type::Float;
            out.float_value = num.f;
            break;
        }
        return {};
    }

    Step skip_number_here() {
        bool integral = true;
        return scan_number(true, integral);
    }

    Step skip_value() {
        // The open brackets, innermost last. A stack of its own instead of recursion: skipped
        // values do not count toward the nesting limit and cannot use up the call stack, however
        // deep they go.
        std::vector<char> frames;
        for (;;) {
            int c = peek_ws();
            if (c < 0) return peek_error("EOF while parsing a value");
            // Tells an opening bracket from a finished value: right after `[` or `{` a closing
            // bracket or a first element may follow, but no comma.
            bool opened = false;
            switch (c) {
            case 'n':
                eat();
                CHECK(parse_ident("ull"));
                break;
            case 't':
                eat();
                CHECK(parse_ident("rue"));
                break;
            case 'f':
                eat();
                CHECK(parse_ident("alse"));
                break;
            case '-':
                eat();
                CHECK(skip_number_here());
                break;
            case '"':
                eat();
                CHECK(parse_string(nullptr));
                break;
            case '[':
            case '{':
                eat();
                frames.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                if (!is_digit(c)) return peek_error("expected value");
                CHECK(skip_number_here());
            }
            // Each pass of the outer loop takes one value or one opening bracket. In `[1,{}]` the
            // inner loop eats the comma, then closes the object, then the list, and the empty
            // stack ends the skip.
            if (frames.empty()) return {};
            bool accept_comma = !opened;
            for (;;) {
                const char frame = frames.back();
                int d = peek_ws();
                if (d == ',' && accept_comma) {
                    eat();
                    break;
                }
                // A closed container is itself a finished value of the one around it, so the loop
                // goes on there, and a comma is allowed now.
                if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                    eat();
                    frames.pop_back();
                    if (frames.empty()) return {};
                    accept_comma = true;
                    continue;
                }
                if (d < 0) return peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                // After a finished value nothing but a comma or the matching bracket may come.
                // Right after an opening bracket this is passed by, and the first element is read.
                if (accept_comma) return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            // In an object a key and its colon come before each value, so the next pass of the
            // loop again starts at a value.
            if (frames.back() == '{') {
                int k = peek_ws();
                if (k < 0) return peek_error("EOF while parsing an object");
                if (k != '"') return peek_error("key must be a string");
                eat();
                CHECK(parse_string(nullptr));
                CHECK(colon());
            }
        }
    }

  private:
    const char* b_;
    std::size_t n_;
    std::size_t i_ = 0;
    // Levels left, counted down by `enter`; the outermost array or object takes the first.
    int depth_ = max_depth;
    // Shared by the enumeration names and the texts quoted in refusals, to save an allocation each
    // time. Clear it before use and do not hold a view of it across another read.
    std::string scratch_;
};

// ---------------------------------------------------------------- parsed JSON value

Found found_of(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null: return found_null();
    case T::boolean: return found_bool(v.get<bool>());
    case T::number_unsigned: return found_integer(v.get<std::uint64_t>());
    case T::number_integer: return found_integer(v.get<std::int64_t>());
    case T::number_float: return found_float(v.get<double>());
    case T::string: return found_string(v.get_ref<const std::string&>());
    case T::array: return found_seq();
    case T::object: return found_map();
    // A parsed value can carry binary data that was put in by code; it is refused like any other
    // wrong kind, with words of its own.
    case T::binary: return {Found::Type::Bytes, {}};
    case T::discarded: break;
    }
    return found_null();
}

// Reads a parsed value through the same operations as the text source. It keeps a reference, so
// the value must outlive it. There are no positions: faults are told by their path alone.
class ValueSource {
  public:
    explicit ValueSource(const nlohmann::json& v) : v_(v) {}

    Step read_text(std::string& out) {
        if (!v_.is_string()) return fault(Misfit{found_of(v_), expect_text()});
        out = v_.get_ref<const std::string&>();
        return {};
    }
    Step read_f64(double& out) {
        // The unsigned test has to come first: the library's `is_number_integer` is also true for
        // unsigned numbers, and a large one would turn negative if taken as signed.
        if (v_.is_number_unsigned())
            out = static_cast<double>(v_.get<std::uint64_t>());
        else if (v_.is_number_integer())
            out = static_cast<double>(v_.get<std::int64_t>());
        else if (v_.is_number_float())
            out = v_.get<double>();
        else
            return fault(Misfit{found_of(v_), expect_f64()});
        return {};
    }
    Step read_i64(std::int64_t& out) {
        if (v_.is_number_unsigned()) {
            auto u = v_.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fault(Misfit{found_integer(u), expect_int(i64_range), true});
            out = static_cast<std::int64_t>(u);
            return {};
        }
        if (v_.is_number_integer()) {
            out = v_.get<std::int64_t>();
            return {};
        }
        return fault(Misfit{found_of(v_), expect_int(i64_range)});
    }
    Step read_int(const IntRange& range, std::uint64_t& bits) {
        std::optional<Misfit> wrong;
        if (v_.is_number_unsigned())
            wrong = fit_unsigned(v_.get<std::uint64_t>(), range, bits);
        else if (v_.is_number_integer())
            wrong = fit_signed(v_.get<std::int64_t>(), range, bits);
        else
            wrong = Misfit{found_of(v_), expect_int(range)};
        if (wrong) return fault(std::move(*wrong));
        return {};
    }
    Step read_bool(bool& out) {
        if (!v_.is_boolean()) return fault(Misfit{found_of(v_), expect_bool()});
        out = v_.get<bool>();
        return {};
    }
    Step read_map(const TypeOps& ops, void* map) {
        if (!v_.is_object()) return fault(Misfit{found_of(v_), expect_map()});
        ops.clear(map);
        for (auto it = v_.begin(); it != v_.end(); ++it) {
            ValueSource s(*it);
            if (Step read = read_field(s, *ops.inner, ops.emplace_key(map, it.key())); !read)
                return at_key(std::move(read.error()), it.key(), ops.inner);
        }
        return {};
    }
    Step read_json(AnyValue& out) {
        out.set(v_);
        return {};
    }
    [[gnu::always_inline]] Step take_null(bool& is_null) {
        is_null = v_.is_null();
        return {};
    }
    Step read_enum(const EnumDesc& desc, int& index) {
        const std::string* name = nullptr;
        const nlohmann::json* unit = nullptr;
        if (v_.is_string()) {
            name = &v_.get_ref<const std::string&>();
        } else if (v_.is_object()) {
            // The form `{"name": null}` has one key; an empty object or one with two is refused
            // before any name is looked up.
            if (v_.size() != 1) return not_single_key(desc);
            name = &v_.begin().key();
            unit = &v_.begin().value();
        } else {
            return fault(Misfit{found_of(v_), expect_enum(desc, "string or map")});
        }
        auto found = desc.find(*name);
        // The name is judged before the value beside it, so an unknown name is reported even when
        // that value is wrong as well.
        if (!found) return unknown_variant(*name, desc);
        if (unit != nullptr && !unit->is_null())
            return as_variant_object(fault(Misfit{found_of(*unit), expect_unit()}), desc);
        index = *found;
        return {};
    }

    struct SeqCursor {
        nlohmann::json::const_iterator it, end;
        bool started = false;
        // How many values the record took. `visit_array` stops after the last field, so a list
        // with more values is recognised by this count being below its size.
        std::size_t taken = 0;
        Step next(bool& has) {
            // The first call must not move, as the iterator already stands on the first value; at
            // the end it must not move either, since `visit_array` may ask again.
            if (started && it != end) ++it;
            started = true;
            has = it != end;
            if (has) ++taken;
            return {};
        }
        template <class F> Step read(F&& fn) {
            ValueSource s(*it);
            return fn(s);
        }
    };
    struct MapCursor {
        nlohmann::json::const_iterator it, end;
        bool started = false;
        Step next_key(std::string_view& key, bool& has) {
            // Unlike the list cursor this has no guard at the end: `visit_object` stops at the
            // first answer without an entry and must go on doing so.
            if (started) ++it;
            started = true;
            has = it != end;
            if (has) key = it.key();
            return {};
        }
        template <class F> Step read(F&& fn) {
            ValueSource s(*it);
            return fn(s);
        }
        Step skip() { return {}; }
        Step keep(std::vector<Entry>& kept, std::string_view key) {
            // The entry is copied into buffered content, because flattened members are read from
            // that form whatever the source was.
            kept.push_back(Entry{std::string(key), content_from_value(*it)});
            return {};
        }
    };

    Step read_record(const RecordDesc& desc, void* out) {
        if (v_.is_object()) {
            MapCursor cur{v_.begin(), v_.end()};
            return visit_object(cur, desc, out);
        }
        if (v_.is_array() && !desc.has_flatten) {
            SeqCursor cur{v_.begin(), v_.end()};
            // The fields are read first, so a bad value is reported before the surplus is.
            CHECK(visit_array(cur, desc, out));
            if (cur.taken < v_.size())
                return fault(fmt::format("invalid length {}, expected fewer elements in array", v_.size()),
                             too_many_door(v_.size(), desc.fields.size()));
            return {};
        }
        return fault(Misfit{found_of(v_), expect_record(desc)});
    }
    Step read_list(const TypeOps& ops, void* list) {
        if (!v_.is_array()) return fault(Misfit{found_of(v_), expect_seq()});
        SeqCursor cur{v_.begin(), v_.end()};
        return fill_list(cur, ops, list);
    }

  private:
    const nlohmann::json& v_;
};

// ---------------------------------------------------------------- buffered content

Found found_of(const Content& c) {
    switch (c.type) {
    case Content::Type::Null: return found_null();
    case Content::Type::Bool: return found_bool(c.boolean);
    case Content::Type::Unsigned: return found_integer(c.unsigned_value);
    case Content::Type::Signed: return found_integer(c.signed_value);
    case Content::Type::Float: return found_float(c.float_value);
    case Content::Type::String: return found_string(c.text);
    case Content::Type::Seq: return found_seq();
    case Content::Type::Map: return found_map();
    }
    return found_null();
}

// The same operations over buffered content, for flattened and tagged records. It too keeps a
// reference and knows no positions; the limit on nesting was applied when the content was parsed
// from text.
class ContentSource {
  public:
    explicit ContentSource(const Content& c) : c_(c) {}

    Step read_text(std::string& out) {
        if (c_.type != Content::Type::String) return fault(Misfit{found_of(c_), expect_text()});
        out = c_.text;
        return {};
    }
    Step read_f64(double& out) {
        switch (c_.type) {
        case Content::Type::Unsigned: out = static_cast<double>(c_.unsigned_value); return {};
        case Content::Type::Signed: out = static_cast<double>(c_.signed_value); return {};
        case Content::Type::Float: out = c_.float_value; return {};
        default: return fault(Misfit{found_of(c_), expect_f64()});
        }
    }
    Step read_i64(std::int64_t& out) {
        switch (c_.type) {
        case Content::Type::Unsigned:
            if (c_.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fault(Misfit{found_integer(c_.unsigned_value), expect_int(i64_range), true});
            out = static_cast<std::int64_t>(c_.unsigned_value);
            return {};
        case Content::Type::Signed: out = c_.signed_value; return {};
        default: return fault(Misfit{found_of(c_), expect_int(i64_range)});
        }
    }
    Step read_int(const IntRange& range, std::uint64_t& bits) {
        std::optional<Misfit> wrong;
        switch (c_.type) {
        case Content::Type::Unsigned: wrong = fit_unsigned(c_.unsigned_value, range, bits); break;
        case Content::Type::Signed: wrong = fit_signed(c_.signed_value, range, bits); break;
        default: wrong = Misfit{found_of(c_), expect_int(range)}; break;
        }
        if (wrong) return fault(std::move(*wrong));
        return {};
    }
    Step read_bool(bool& out) {
        if (c_.type != Content::Type::Bool) return fault(Misfit{found_of(c_), expect_bool()});
        out = c_.boolean;
        return {};
    }
    Step read_map(const TypeOps& ops, void* map) {
        if (c_.type != Content::Type::Map) return fault(Misfit{found_of(c_), expect_map()});
        ops.clear(map);
        for (const Entry& e : c_.map) {
            ContentSource s(e.value);
            if (Step read = read_field(s, *ops.inner, ops.emplace_key(map, e.key)); !read)
                return at_key(std::move(read.error()), e.key, ops.inner);
        }
        return {};
    }
    Step read_json(AnyValue& out) {
        out.set(json_of(c_));
        return {};
    }
    [[gnu::always_inline]] Step take_null(bool& is_null) {
        is_null = c_.type == Content::Type::Null;
        return {};
    }
    Step read_enum(const EnumDesc& desc, int& index) {
        const std::string* name = nullptr;
        const Content* unit = nullptr;
        if (c_.type == Content::Type::String) {
            name = &c_.text;
        } else if (c_.type == Content::Type::Map) {
            // Entries are counted, not distinct keys: `{"a": null, "a": null}` has two and is
            // refused.
            if (c_.map.size() != 1) return not_single_key(desc);
            name = &c_.map.front().key;
            unit = &c_.map.front().value;
        } else {
            return fault(Misfit{found_of(c_), expect_enum(desc, "string or map")});
        }
        auto found = desc.find(*name);
        if (!found) return unknown_variant(*name, desc);
        // From buffered content an empty object also stands for the unit value.
        if (unit != nullptr && unit->type != Content::Type::Null &&
            !(unit->type == Content::Type::Map && unit->map.empty()))
            return as_variant_object(fault(Misfit{found_of(*unit), expect_unit()}), desc);
        index = *found;
        return {};
    }

    struct SeqCursor {
        const Content* it;
        const Content* end;
        bool started = false;
        Step next(bool& has) {
            // Stays at the end once there, for the same reason as in the other sources: the record
            // rules may ask again for each field left off.
            if (started && it != end) ++it;
            started = true;
            has = it != end;
            return {};
        }
        template <class F> Step read(F&& fn) {
            ContentSource s(*it);
            return fn(s);
        }
    };
    struct MapCursor {
        const Entry* it;
        const Entry* end;
        bool started = false;
        Step next_key(std::string_view& key, bool& has) {
            if (started) ++it;
            started = true;
            has = it != end;
            if (has) key = it->key;
            return {};
        }
        template <class F> Step read(F&& fn) {
            ContentSource s(it->value);
            return fn(s);
        }
        Step skip() { return {}; }
        Step keep(std::vector<Entry>& kept, std::string_view) {
            // Kept once more for a flattened member inside a flattened one; the entry is copied,
            // so the outer list stays whole for its other members.
            kept.push_back(*it);
            return {};
        }
    };

    Step read_record(const RecordDesc& desc, void* out) {
        if (c_.type == Content::Type::Map) {
            MapCursor cur{c_.map.data(), c_.map.data() + c_.map.size()};
            return visit_object(cur, desc, out);
        }
        if (c_.type == Content::Type::Seq && !desc.has_flatten) {
            SeqCursor cur{c_.seq.data(), c_.seq.data() + c_.seq.size()};
            CHECK(visit_array(cur, desc, out));
            const std::size_t n = desc.fields.size();
            if (c_.seq.size() > n)
                return fault(fmt::format("invalid length {}, expected {} {} in sequence", c_.seq.size(), n,
                                         n == 1 ? "element" : "elements"),
                             too_many_door(c_.seq.size(), n));
            return {};
        }
        return fault(Misfit{found_of(c_), expect_record(desc)});
    }
    Step read_list(const TypeOps& ops, void* list) {
        if (c_.type != Content::Type::Seq) return fault(Misfit{found_of(c_), expect_seq()});
        SeqCursor cur{c_.seq.data(), c_.seq.data() + c_.seq.size()};
        return fill_list(cur, ops, list);
    }

  private:
    const Content& c_;
};

Step read_flat_entries(const RecordDesc& desc, void* out, const std::vector<Entry>& entries) {
    // Treats the entries as an object of their own: duplicates and missing fields of the member
    // are judged as in any record, while keys it does not know are ignored, since they may belong
    // to another member.
    ContentSource::MapCursor cur{entries.data(), entries.data() + entries.size()};
    return visit_object(cur, desc, out);
}

// A missing field is a refusal of that field; every other fault has no kind of its own.
Result<void> to_result(Step s) {
    // The key is moved out while the text is composed in the same call. That works in either
    // order, because `english_of` does not look at `missing`.
    if (!s && s.error().missing) return fail_field(std::move(*s.error().missing), english_of(s.error()));
    if (!s) return fail(english_of(s.error()));
    return {};
}

// The door's wording of a fault: the field named by its whole path (a
// record's own keys alone, anything else under the value's `name`), kind
// Invalid; a fault of the JSON text by its line and column.
Result<void> to_door_result(Step s, const TypeOps& ops, std::string_view name) {
    if (s) return {};
    Fault& f = s.error();
    // The scanner fills in neither a misfit nor door words, so their absence marks broken JSON. A
    // new fault of the record rules must therefore bring door words, or the caller is told of a
    // syntax error.
    if (!f.misfit && f.door.empty()) {
        const std::string where =
            f.line != 0 ? fmt::format(" w wierszu {}, kolumnie {}", f.line, f.column) : std::string();
        return fail(ErrorKind::Invalid, fmt::format("Błąd składni JSON{}.", where));
    }
    const TypeOps* top = &ops;
    while (top->kind == Kind::Optional || top->kind == Kind::ThreeState) top = top->inner;
    // With the name `items`, a fault at "2.price" in a list becomes "items.2.price". In a record
    // the path "price" stands alone, and a fault of the value itself takes just the name.
    std::string field = f.path;
    if (field.empty())
        field = name;
    else if (top->kind != Kind::Record && !name.empty())
        field = fmt::format("{}.{}", name, field);
    std::string said = f.misfit ? door_of(*f.misfit) : std::move(f.door);
    if (field.empty()) {
        // With no field to name, the wording opens the sentence and gets a capital. It is never
        // empty here, and every door wording starts with an ASCII letter, so changing one byte is
        // enough.
        said[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(said[0])));
        return fail(ErrorKind::Invalid, std::move(said));
    }
    return fail_field(field, fmt::format("Pole {}: {}", field, said), FieldNamed::InText);
}

// ---------------------------------------------------------------- writers

class TextWriter {
  public:
    // Appends to `out` and never clears it; the string must outlive the writer.
    TextWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    void value(const TypeOps& ops, const void* p) {
        switch (ops.kind) {
        case Kind::Text: append_json_string(out_, *static_cast<const std::string*>(p)); return;
        case Kind::F64: number(*static_cast<const double*>(p)); return;
        case Kind::I64: {
            // 24 characters are enough: the longest i64 takes 20 with its sign, so the conversion
            // cannot fail.
            std::array<char, 24> buf{};
            const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), *static_cast<const std::int64_t*>(p));
            out_.append(buf.data(), r.ptr);
            return;
        }
        case Kind::Bool: out_ += *static_cast<const bool*>(p) ? "true" : "false"; return;
        case Kind::Int: integer(ops.get_int(p), ops.range->is_signed); return;
        case Kind::Enum: {
            const EnumDesc& d = ops.enumeration();
            // The index is used unchecked: a member must hold one of its enumeration's own
            // indices.
            append_json_string(out_, d.texts[static_cast<std::size_t>(ops.get_index(p))]);
            return;
        }
        case Kind::Record: record(ops.record(), p); return;
        case Kind::List: list(ops, p); return;
        case Kind::Map: map(ops, p); return;
        case Kind::Json: json(static_cast<const AnyValue*>(p)->get()); return;
        case Kind::Optional:
            if (ops.state(p) == 0)
                out_ += "null";
            else
                value(*ops.inner, ops.item(p, 0));
            return;
        case Kind::ThreeState:
            // State 2 is a value, 0 absent, anything else null. In a record an absent member was
            // left out before this point; elsewhere, as in a list, it has no other form than null.
            if (ops.state(p) != 2)
                out_ += "null";
            else
                value(*ops.inner, ops.item(p, 0));
            return;
        }
    }

  private:
    void number(double v) {
        // JSON has no spelling for infinity or NaN. The test must stay in front, since
        // `append_number` would write them out as words.
        if (!std::isfinite(v))
            out_ += "null";
        else
            append_number(out_, v);
    }
    void integer(std::uint64_t bits, bool is_signed) {
        std::array<char, 24> buf{};
        // The same 64 bits read two ways: with all bits set they are -1 for a signed kind and
        // 18446744073709551615 for an unsigned one.
        const auto r = is_signed ? std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<std::int64_t>(bits))
                                 : std::to_chars(buf.data(), buf.data() + buf.size(), bits);
        out_.append(buf.data(), r.ptr);
    }
    void map(const TypeOps& ops, const void* p) {
        out_.push_back('{');
        ++level_;
        // `each` calls back with a bare pointer, so a lambda with captures cannot be passed; this
        // carries what the callback needs and remembers whether anything was written.
        struct Context {
            TextWriter* self;
            const TypeOps* inner;
            bool first;
        } context{this, ops.inner, true};
        ops.each(p, &context, [](void* c, const std::string& key, const void* value) {
            auto* ctx = static_cast<Context*>(c);
            ctx->self->entry(key, ctx->first);
            ctx->first = false;
            ctx->self->value(*ctx->inner, value);
        });
        close(!context.first, '}');
    }
    void entry(std::string_view key, bool first) {
        separator(first);
        append_json_string(out_, key);
        out_ += pretty_ ? ": " : ":";
    }
    void json(const nlohmann::json& v) {
        using T = nlohmann::json::value_t;
        switch (v.type()) {
        case T::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
        case T::number_unsigned: integer(v.get<std::uint64_t>(), false); return;
        case T::number_integer: integer(static_cast<std::uint64_t>(v.get<std::int64_t>()), true); return;
        case T::number_float: number(v.get<double>()); return;
        case T::string: append_json_string(out_, v.get_ref<const std::string&>()); return;
        case T::array: {
            out_.push_back('[');
            ++level_;
            bool first = true;
            // Recursion follows the nesting of the held value, so its depth has to be bounded
            // where the value comes from.
            for (const auto& item : v) {
                separator(first);
                first = false;
                json(item);
            }
            close(!first, ']');
            return;
        }
        case T::object: {
            out_.push_back('{');
            ++level_;
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                entry(it.key(), first);
                first = false;
                json(*it);
            }
            close(!first, '}');
            return;
        }
        default: out_ += "null"; return;
        }
    }
    void separator(bool first) {
        // Runs before each item, not after it, so there is no comma to take back at the end. In
        // the pretty form it also starts the line: two spaces for each open level.
        if (!first) out_.push_back(',');
        if (pretty_) {
            out_.push_back('\n');
            out_.append(static_cast<std::size_t>(level_) * 2, ' ');
        }
    }
    void close(bool any, char c) {
        // The level drops first, so the bracket lines up with the line that opened it. An empty
        // container skips the line break and stays `{}` or `[]`.
        --level_;
        if (pretty_ && any) {
            out_.push_back('\n');
            out_.append(static_cast<std::size_t>(level_) * 2, ' ');
        }
        out_.push_back(c);
    }
    void members(const RecordDesc& desc, const void* rec, bool& first) {
        for (const FieldDesc& f : desc.fields) {
            const void* p = f.at(rec);
            if (f.presence == Presence::Flatten) {
                // `first` is passed by reference: a flattened member writes into the same braces,
                // and the comma after its entries depends on whether it wrote any.
                members(f.ops->record(), p, first);
                continue;
            }
            // Left out together with its key, so a reader can tell absent from null. The check
            // stands before the separator, or a stray comma would remain.
            if (f.ops->kind == Kind::ThreeState && f.ops->state(p) == 0) continue;
            separator(first);
            first = false;
            append_json_string(out_, f.key);
            out_ += pretty_ ? ": " : ":";
            value(*f.ops, p);
        }
    }
    void record(const RecordDesc& desc, const void* rec) {
        out_.push_back('{');
        ++level_;
        bool first = true;
        members(desc, rec, first);
        close(!first, '}');
    }
    void list(const TypeOps& ops, const void* p) {
        out_.push_back('[');
        ++level_;
        const std::size_t n = ops.size(p);
        for (std::size_t i = 0; i < n; ++i) {
            separator(i == 0);
            value(*ops.inner, ops.item(p, i));
        }
        close(n > 0, ']');
    }

    std::string& out_;
    bool pretty_;
    int level_ = 0;
};

nlohmann::ordered_json value_of(const TypeOps& ops, const void* p);

// A held value in the writers' value form (its object keys stay in byte order).
nlohmann::ordered_json ordered_of(const nlohmann::json& v) {
    // Rebuilds the value node by node, as the two library types differ in how they hold object
    // keys. Null, and the binary kind too, come out as null.
    switch (v.type()) {
    case nlohmann::json::value_t::array: {
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        for (const auto& item : v) arr.push_back(ordered_of(item));
        return arr;
    }
    case nlohmann::json::value_t::object: {
        nlohmann::ordered_json obj = nlohmann::ordered_json::object();
        for (auto it = v.begin(); it != v.end(); ++it) obj[it.key()] = ordered_of(*it);
        return obj;
    }
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>();
    case nlohmann::json::value_t::number_float: return v.get<double>();
    case nlohmann::json::value_t::string: return v.get_ref<const std::string&>();
    default: return nullptr;
    }
}

void members_of(const RecordDesc& desc, const void* rec, nlohmann::ordered_json& obj) {
    // Must leave out, flatten and order the members exactly as `TextWriter::members` does, so that
    // the value form and the text form of a record agree.
    for (const FieldDesc& f : desc.fields) {
        const void* p = f.at(rec);
        if (f.presence == Presence::Flatten) {
            members_of(f.ops->record(), p, obj);
            continue;
        }
        if (f.ops->kind == Kind::ThreeState && f.ops->state(p) == 0) continue;
        obj[std::string(f.key)] = value_of(*f.ops, p);
    }
}

nlohmann::ordered_json value_of(const TypeOps& ops, const void* p) {
    switch (ops.kind) {
    case Kind::Text: return *static_cast<const std::string*>(p);
    case Kind::F64: {
        double v = *static_cast<const double*>(p);
        // Null as in the text form; the library's value could hold an infinity, and the two
        // outputs would differ.
        if (!std::isfinite(v)) return nullptr;
        return v;
    }
    case Kind::I64: return *static_cast<const std::int64_t*>(p);
    case Kind::Bool: return *static_cast<const bool*>(p);
    case Kind::Int: {
        const std::uint64_t bits = ops.get_int(p);
        if (ops.range->is_signed) return static_cast<std::int64_t>(bits);
        return bits;
    }
    case Kind::Map: {
        // Started as an object, so an empty map is written as `{}`; a default value would be null.
        // The same holds for records and, with an array, for lists.
        nlohmann::ordered_json obj = nlohmann::ordered_json::object();
        struct Context {
            nlohmann::ordered_json* obj;
            const TypeOps* inner;
        } context{&obj, ops.inner};
        ops.each(p, &context, [](void* c, const std::string& key, const void* value) {
            auto* ctx = static_cast<Context*>(c);
            (*ctx->obj)[key] = value_of(*ctx->inner, value);
        });
        return obj;
    }
    case Kind::Json: return ordered_of(static_cast<const AnyValue*>(p)->get());
    case Kind::Enum: return std::string(ops.enumeration().texts[static_cast<std::size_t>(ops.get_index(p))]);
    case Kind::Record: {
        nlohmann::ordered_json obj = nlohmann::ordered_json::object();
        members_of(ops.record(), p, obj);
        return obj;
    }
    case Kind::List: {
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        const std::size_t n = ops.size(p);
        for (std::size_t i = 0; i < n; ++i) arr.push_back(value_of(*ops.inner, ops.item(p, i)));
        return arr;
    }
    case Kind::Optional:
        if (ops.state(p) == 0) return nullptr;
        return value_of(*ops.inner, ops.item(p, 0));
    case Kind::ThreeState:
        if (ops.state(p) != 2) return nullptr;
        return value_of(*ops.inner, ops.item(p, 0));
    }
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------- tables

const TypeOps text_ops{.kind = Kind::Text};
// Equal to `text_ops` in content, so it reads and writes like any text. What counts is that it is
// a separate object: `at_key` compares its address to mask refused values. The writers do not mask
// it.
const TypeOps secret_ops{.kind = Kind::Text};
const TypeOps f64_ops{.kind = Kind::F64};
const TypeOps i64_ops{.kind = Kind::I64};
const TypeOps bool_ops{.kind = Kind::Bool};
const TypeOps json_ops{.kind = Kind::Json};

AnyValue::AnyValue() = default;
AnyValue::AnyValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
// A deep copy: each AnyValue owns its JSON value, and a change to one does not show in another.
AnyValue::AnyValue(const AnyValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
AnyValue::AnyValue(AnyValue&& other) noexcept = default;
AnyValue& AnyValue::operator=(const AnyValue& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
    return *this;
}
AnyValue& AnyValue::operator=(AnyValue&& other) noexcept = default;
AnyValue::~AnyValue() = default;

const nlohmann::json& AnyValue::get() const {
    // One shared null for all empty values, so `get` can return a reference without allocating;
    // being static, it outlives them.
    static const nlohmann::json null_value;
    return value_ ? *value_ : null_value;
}
void AnyValue::set(nlohmann::json value) {
    // Null is stored as an empty pointer, which saves the allocation and is what `is_null` looks
    // at.
    if (value.is_null())
        value_.reset();
    else
        value_ = std::make_unique<nlohmann::json>(std::move(value));
}
bool AnyValue::is_null() const { return !value_; }
// Compared through `get`, so two empty values are equal and neither pointer is followed unchecked.
bool operator==(const AnyValue& a, const AnyValue& b) { return a.get() == b.get(); }

void detail_too_many_fields(std::string_view record) {
    // The name is a view and may lack a terminating zero, hence the explicit length. Ending the
    // program is meant for a mistake in a table, which no input can cause or cure.
    std::fprintf(stderr, "record table `%.*s`: over 256 fields\n", static_cast<int>(record.size()), record.data());
    std::abort();
}

std::optional<int> EnumDesc::find(std::string_view text) const noexcept {
    // Exact comparison, byte for byte, in table order; the index returned is the one the members
    // store and the writers look up again.
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text) return static_cast<int>(i);
    return std::nullopt;
}

RecordDesc::RecordDesc(std::string_view record_name, std::vector<FieldDesc> field_list)
    : name(record_name), expecting("struct " + std::string(record_name)), fields(std::move(field_list)) {
    // `Seen` and `required_bits` have four words of 64 bits; a field past 256 would be written
    // outside them.
    if (fields.size() > 256) detail_too_many_fields(record_name);
    // A power of two, so a mask replaces the division, and at least twice the number of fields: 5
    // fields take 16 slots. Free slots are therefore certain, and the probing loops end.
    std::size_t size = 8;
    while (size < fields.size() * 2) size *= 2;
    // 0 marks a free slot, so a slot holds the field's index plus one.
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].presence == Presence::Flatten) {
            // Flattened members stay out of the table and the required bits: their keys must come
            // back as unknown so that the entries are kept for them.
            has_flatten = true;
            continue;
        }
        if (fields[i].presence == Presence::Required) required_bits[i >> 6] |= std::uint64_t{1} << (i & 63);
        // When the slot is taken, the next free one is used, wrapping round at the end. `lookup`
        // has to walk the same way to find it.
        std::size_t slot = key_hash(fields[i].key) & (size - 1);
        while (slots_[slot] != 0) slot = (slot + 1) & (size - 1);
        slots_[slot] = static_cast<std::uint16_t>(i + 1);
    }
}

int RecordDesc::lookup(std::string_view key, std::size_t& hint) const noexcept {
    // The guess for documents in declaration order. `visit_object` makes the same test inline
    // before it calls; this one serves any other caller.
    if (hint < fields.size() && same_key(fields[hint], key)) return static_cast<int>(hint++);
    const std::size_t mask = slots_.size() - 1;
    // A free slot ends the search, as the constructor would have used it for this key. Keys that
    // merely share the slot are passed over by `same_key`.
    for (std::size_t slot = key_hash(key) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const std::size_t i = slots_[slot] - 1U;
        if (same_key(fields[i], key)) {
            // The guess moves on behind the field just found, so a document that skips some
            // optional fields is back on the quick way with its next key.
            hint = i + 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// ---------------------------------------------------------------- entry points

namespace {
// A whole JSON text: the value, then nothing but white space; a fault takes
// the position where the scanner stands.
Step read_whole_text(const TypeOps& ops, void* out, std::string_view text) {
    TextSource src(text);
    Step s = read_any(src, ops, out);
    // Trailing characters are found only after the whole value was read into `out`, so a failure
    // can leave `out` completely filled.
    if (s) return src.end();
    // Gives a position to faults that no enclosing array or object has placed yet; a fault already
    // placed keeps its own.
    return std::unexpected(src.fix(std::move(s.error())));
}
} // namespace

namespace detail {

Result<void> read_text(const TypeOps& ops, void* out, std::string_view text) {
    return to_result(read_whole_text(ops, out, text));
}

Result<void> read_value(const TypeOps& ops, void* out, const nlohmann::json& value) {
    ValueSource src(value);
    return to_result(read_any(src, ops, out));
}

Result<void> read_content(const TypeOps& ops, void* out, const Content& content) {
    ContentSource src(content);
    return to_result(read_any(src, ops, out));
}

Result<void> read_flattened(const RecordDesc& desc, void* out, const std::vector<Entry>& entries) {
    // No name is given to the parent here: the faults name the member's own keys, as they stand in
    // the parent object.
    return to_result(read_flat_entries(desc, out, entries));
}

Result<void> read_value_at_door(const TypeOps& ops, void* out, const nlohmann::json& value, std::string_view name) {
    ValueSource src(value);
    return to_door_result(read_any(src, ops, out), ops, name);
}

Result<void> read_text_at_door(const TypeOps& ops, void* out, std::string_view text, std::string_view name) {
    // Reads exactly as `read_text` does and differs only in how a fault is told, so a text
    // accepted by one is accepted by the other.
    return to_door_result(read_whole_text(ops, out, text), ops, name);
}

void write_compact(const TypeOps& ops, const void* value, std::string& out) {
    // The output is appended, so a caller that wants the value alone passes an empty string.
    TextWriter(out, false).value(ops, value);
}
void write_pretty(const TypeOps& ops, const void* value, std::string& out) { TextWriter(out, true).value(ops, value); }
nlohmann::ordered_json write_value(const TypeOps& ops, const void* value) { return value_of(ops, value); }

Result<const nlohmann::json*> command_arg_value(const nlohmann::json& args, std::string_view command,
                                                std::string_view key) {
    // Arguments that are no object are told like a missing key. The pointer returned leads into
    // `args` and lasts only as long as it does; a key that is present with null counts as found.
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) return &*it;
    }
    return fail(fmt::format("command {} missing required key {}", command, key));
}

Error command_arg_error(std::string_view command, std::string_view key, const Error& cause) {
    // Built on the cause, so its text is kept; kind and field are then overwritten below, whatever
    // the cause had set.
    Error error = cause.context(fmt::format("invalid args `{}` for command `{}`", key, command));
    error.kind = ErrorKind::Invalid;
    // The argument is the input at fault as the caller names it, whatever
    // field inside its value the reader named.
    error.field = std::string(key);
    return error;
}

} // namespace detail

Result<Content> parse_content(std::string_view text) {
    TextSource src(text);
    Content out;
    Step s = src.parse_any(out);
    // Only a complete value is checked for what follows it; after a fault the cursor stands
    // somewhere inside the value, and the check would hide the real reason.
    if (s) s = src.end();
    TRY(to_result(std::move(s)));
    return out;
}

namespace {
// Buffered content as a parsed value: a repeated key keeps its last value.
nlohmann::json json_of(const Content& c) {
    switch (c.type) {
    case Content::Type::Null: return nullptr;
    case Content::Type::Bool: return c.boolean;
    case Content::Type::Unsigned: return c.unsigned_value;
    case Content::Type::Signed: return c.signed_value;
    case Content::Type::Float: return c.float_value;
    case Content::Type::String: return c.text;
    case Content::Type::Seq: {
        nlohmann::json arr = nlohmann::json::array();
        for (const Content& item : c.seq) arr.push_back(json_of(item));
        return arr;
    }
    case Content::Type::Map: {
        nlohmann::json obj = nlohmann::json::object();
        // Assignment by key, so for `{"a": 1, "a": 2}` the result is 2; the duplicate can no
        // longer be seen from here on.
        for (const Entry& e : c.map) obj[e.key] = json_of(e.value);
        return obj;
    }
    }
    return nullptr;
}
} // namespace

Content content_from_value(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    // Starts as null, which is also what null, binary and discarded values end up as, since no
    // case below changes the type.
    Content c;
    switch (value.type()) {
    case T::boolean:
        c.type = Content::Type::Bool;
        c.boolean = value.get<bool>();
        break;
    case T::number_unsigned:
        c.type = Content::Type::Unsigned;
        c.unsigned_value = value.get<std::uint64_t>();
        break;
    case T::number_integer:
        c.type = Content::Type::Signed;
        c.signed_value = value.get<std::int64_t>();
        break;
    case T::number_float:
        c.type = Content::Type::Float;
        c.float_value = value.get<double>();
        break;
    case T::string:
        c.type = Content::Type::String;
        c.text = value.get_ref<const std::string&>();
        break;
    case T::array:
        c.type = Content::Type::Seq;
        for (const auto& v : value) c.seq.push_back(content_from_value(v));
        break;
    case T::object:
        c.type = Content::Type::Map;
        for (auto it = value.begin(); it != value.end(); ++it)
            c.map.push_back(Entry{it.key(), content_from_value(*it)});
        break;
    default: break;
    }
    return c;
}

Result<Tagged> split_tagged(const Content& content, std::string_view tag, const EnumDesc& variants,
                            std::string_view expecting) {
    if (content.type != Content::Type::Map) return fail(invalid_type(found_of(content), expecting));
    Tagged out;
    bool found = false;
    // Goes through all entries even after the tag was found: the tag may stand anywhere, the
    // others must be collected, and a second tag must be refused.
    for (const Entry& e : content.map) {
        if (e.key != tag) {
            out.rest.push_back(e);
            continue;
        }
        if (found) return fail(fmt::format("duplicate field `{}`", tag));
        // The tag must be a string here; the object form `{"name": null}` that enumeration members
        // accept does not serve as a tag.
        if (e.value.type != Content::Type::String) return fail(invalid_type(found_of(e.value), "variant identifier"));
        auto index = variants.find(e.value.text);
        if (!index) return fail(unknown_variant_text(e.value.text, variants));
        out.variant = *index;
        found = true;
    }
    // Carries the tag as the field at fault, like a missing field of a record; an empty object
    // ends here as well.
    if (!found) return fail_field(std::string(tag), fmt::format("missing field `{}`", tag));
    return out;
}

// ---------------------------------------------------------------- texts

void append_number(std::string& out, double value) {
    // The words for NaN and the infinities serve messages only. The JSON writers replace such
    // numbers with null before they come here.
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits and exponent, laid out as the writers do:
    // plain notation while the decimal point falls within 16 digits.
    std::array<char, 32> sci{};
    // Without a precision this gives the fewest digits that read back as the same double: 1234.5
    // becomes "1.2345e+03".
    const auto r = std::to_chars(sci.data(), sci.data() + sci.size(), value, std::chars_format::scientific);
    const char* p = sci.data();
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    std::array<char, 24> digits{};
    int length = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[static_cast<std::size_t>(length++)] = *p;
    ++p; // 'e'
    // from_chars takes a minus but no plus, so a plus has to be stepped over.
    if (*p == '+') ++p;
    int exponent = 0;
    std::from_chars(p, r.ptr, exponent);
    const std::string_view d(digits.data(), static_cast<std::size_t>(length));
    // For 1234.5 the digits are 12345 and the exponent 3, so the point belongs after the fourth
    // digit: kk is 4.
    const int kk = exponent + 1; // position of the decimal point
    // A whole number: filled up with zeros and given ".0" to show that it is a float. 5 gives
    // "5.0", 1e15 has kk 16 and gives "1000000000000000.0"; 1e16 has kk 17 and stays "1e16".
    if (length <= kk && kk <= 16) {
        out += d;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        // The point falls among the digits: 12345 with kk 4 is written as 1234.5.
        out += d.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += d.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        // Small numbers: 0.00001 has kk -4, so four zeros follow the point before the digit.
        // 0.000001 has kk -5 and goes to the exponent form as "1e-6".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d;
    } else {
        // The exponent form has neither a plus nor leading zeros, and a single digit gets no
        // point: "1e16", "1.5e-7".
        out.push_back(d[0]);
        if (length > 1) {
            out.push_back('.');
            out += d.substr(1);
        }
        out.push_back('e');
        std::array<char, 8> e{};
        const auto er = std::to_chars(e.data(), e.data() + e.size(), kk - 1);
        out.append(e.data(), er.ptr);
    }
}

std::string format_number(double value) {
    std::string out;
    append_number(out, value);
    return out;
}

std::string quote_text(std::string_view whole) {
    // Cut before escaping, so the limit applies to the input's own text and no escape is cut in
    // half; the result can therefore be longer than the excerpt.
    const std::string cut = util::excerpt(whole);
    const std::string_view text = cut;
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = static_cast<unsigned char>(text[pos]);
        switch (c) {
        case '"':
            out += "\\\"";
            ++pos;
            continue;
        case '\\':
            out += "\\\\";
            ++pos;
            continue;
        case '\n':
            out += "\\n";
            ++pos;
            continue;
        case '\r':
            out += "\\r";
            ++pos;
            continue;
        case '\t':
            out += "\\t";
            ++pos;
            continue;
        case '\0':
            out += "\\0";
            ++pos;
            continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
            ++pos;
            continue;
        }
        // C1 controls, two bytes in UTF-8
        if (c == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
            // For U+0080 to U+009F the second byte equals the code point: C2 85 is U+0085. Both
            // bytes are used up, or the second would be copied on its own.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[pos + 1]));
            pos += 2;
            continue;
        }
        out.push_back(static_cast<char>(c));
        ++pos;
    }
    out.push_back('"');
    return out;
}

namespace {

// `path` is empty for the value itself: a record's keys are then named
// alone, and anything else by `top`.
Result<void> check_door(const TypeOps& ops, const nlohmann::json& value, const std::string& path,
                        std::string_view top) {
    // Checks a parsed value before it is read, for control characters in paths and unknown
    // enumeration texts. Wrong kinds are passed over throughout, because the reader itself reports
    // them.
    const std::string base = path.empty() ? std::string(top) : path;
    const auto under = [&](std::string_view key) {
        return base.empty() ? std::string(key) : base + "." + std::string(key);
    };
    switch (ops.kind) {
    case Kind::Optional:
    case Kind::ThreeState: return value.is_null() ? Result<void>{} : check_door(*ops.inner, value, path, top);
    case Kind::List:
        if (!value.is_array()) return {};
        // Items are named from 1, as in the reader's own paths.
        for (std::size_t i = 0; i < value.size(); ++i)
            TRY(check_door(*ops.inner, value[i], under(std::to_string(i + 1)), top));
        return {};
    case Kind::Map:
        if (!value.is_object()) return {};
        for (const auto& [key, item] : value.items()) TRY(check_door(*ops.inner, item, under(key), top));
        return {};
    case Kind::Record: {
        if (!value.is_object()) return {};
        for (const FieldDesc& f : ops.record().fields) {
            if (f.presence == Presence::Flatten) {
                // Checked against the same object under the same path, since the member's keys
                // stand directly in it.
                TRY(check_door(*f.ops, value, path, top));
                continue;
            }
            const auto found = value.find(std::string(f.key));
            if (found == value.end()) continue;
            // A record's keys at the top are named alone, without `top`: "seller", then
            // "seller.name" further down. This matches the paths that `to_door_result` gives.
            const std::string at = path.empty() ? std::string(f.key) : path + "." + std::string(f.key);
            // Only fields marked `is_path` are searched for control characters, and only when a
            // string is given.
            if (f.is_path && found->is_string()) TRY(refuse_path_text(found->get_ref<const std::string&>(), at));
            TRY(check_door(*f.ops, *found, at, top));
        }
        return {};
    }
    case Kind::Enum: {
        // The object form of a variant passes here and is judged by the reader.
        if (!value.is_string()) return {};
        const EnumDesc& desc = ops.enumeration();
        const std::string& text = value.get_ref<const std::string&>();
        if (desc.find(text)) return {};
        return fail_field(base, fmt::format("Pole {}: {}", base, unknown_value_door(text, desc)), FieldNamed::InText);
    }
    default: return {};
    }
}

} // namespace

namespace detail {
Result<void> refuse_at_door(const TypeOps& ops, const nlohmann::json& value, std::string_view name) {
    // Starts with an empty path, which is how `check_door` knows that it stands at the value
    // itself.
    return check_door(ops, value, "", name);
}
} // namespace detail

Result<void> refuse_path_text(std::string_view text, std::string_view field) {
    const auto at = util::control_character_at(text);
    if (!at) return {};
    const std::string where = field.empty() ? std::string("Ścieżka") : fmt::format("Ścieżka w polu {}", field);
    // The position counts from 1: in "ab" followed by a line break the character at fault is the
    // third, and it is shown as U+000A.
    return fail_field(
        std::string(field),
        fmt::format("{} zawiera znak sterujący U+{:04X} (znak {}), którego nie może mieć nazwa pliku; nic "
                    "nie zostało otwarte ani zapisane.",
                    where, static_cast<unsigned>(static_cast<unsigned char>(text[*at])),
                    util::utf8_length(text.substr(0, *at)) + 1),
        FieldNamed::InText);
}

std::string unknown_variant_text(std::string_view found, const EnumDesc& desc) {
    // The text is shortened before it is quoted. The wording then depends on the table: "expected
    // `a`", "expected `a` or `b`", or "expected one of `a`, `b`, `c`".
    std::string out = fmt::format("unknown variant `{}`, ", util::excerpt(found));
    const auto& t = desc.texts;
    if (t.empty()) return out + "there are no variants";
    out += "expected ";
    if (t.size() == 1) return out + fmt::format("`{}`", t[0]);
    if (t.size() == 2) return out + fmt::format("`{}` or `{}`", t[0], t[1]);
    out += "one of ";
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", t[i]);
    }
    return out;
}

namespace {
// Length of the leading run that a JSON string holds as itself (no quote,
// backslash or control character), eight bytes at a time.
std::size_t plain_json_run(const char* p, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t k = 0;
    // Unlike the scanner's search, this one runs on over bytes of 0x80 and above: they are written
    // as they are, and their UTF-8 is not checked.
    while (k + 8 <= n) {
        std::uint64_t v = 0;
        std::memcpy(&v, p + k, 8);
        const std::uint64_t quote = v ^ (ones * '"');
        const std::uint64_t backslash = v ^ (ones * '\\');
        // Bytes of 0x80 and above never need escaping. A flag can be false
        // (a borrow out of such a byte), so the flagged byte is checked.
        const std::uint64_t special = (((v & ~highs) - ones * 0x20) | (quote - ones) | (backslash - ones)) & ~v & highs;
        if (special == 0) {
            k += 8;
            continue;
        }
        // The lowest flag gives the first candidate; the bytes before it are known to be plain, so
        // returning `j` is correct once the byte itself has been confirmed.
        const std::size_t j = k + static_cast<std::size_t>(__builtin_ctzll(special) / 8);
        const auto c = static_cast<unsigned char>(p[j]);
        if (c < 0x20 || c == '"' || c == '\\') return j;
        // A false flag: go on right behind the byte just cleared, not behind the whole word, since
        // a real quote may follow in the rest of it.
        k = j + 1;
    }
    while (k < n) {
        const auto c = static_cast<unsigned char>(p[k]);
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++k;
    }
    return k;
}
} // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Copies whole stretches at once; the byte after a run is one that needs an escape, so
        // each round of the loop moves forward by at least one byte.
        const std::size_t run = plain_json_run(text.data() + i, text.size() - i);
        out.append(text.data() + i, run);
        i += run;
        if (i >= text.size()) break;
        const auto c = static_cast<unsigned char>(text[i++]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            constexpr char hex[] = "0123456789abcdef";
            const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(esc, sizeof esc);
            break;
        }
        }
    }
    out.push_back('"');
}

} // namespace app_lib::records
