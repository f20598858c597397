// The record engine: every JSON record of the system is described once, by a
// field table, and read and written by one interpreter of such tables.
//
// A record type declares `describe(const T*)` returning its `RecordDesc`: the
// record's name and its fields in declaration order, each with its key, its
// presence and the member it binds. An enumeration declares
// `describe_enum(const E*)` returning its texts in declaration order. From
// these tables come the readers of the three input settings (JSON text with
// positions, a parsed JSON value, buffered content) and the writers (compact,
// indented and value forms, keys in declaration order).
//
// Invariants: a reader returns a complete record or the text of the first
// failure, never a partial record; the error texts are the system's
// interface and do not change with the setting except for the position that
// JSON text adds. Writing cannot fail. The interpreter lives in record.cpp;
// declaring a record instantiates only the small accessors below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/content.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace app_lib::records {

// How a field may be given.
enum class Presence : std::uint8_t {
    Required,              // key must be given, value not null
    Optional,              // missing or null: absent (std::optional member); the array form needs the element
    Default,               // missing (or left off the array's end): the member keeps its initial value
    OptionalDefaultAbsent, // as Optional, and may also be left off the array's end
    ThreeState,            // missing, null and a value kept apart (ThreeState member); omitted when absent
    Flatten,               // a record whose keys stand among this record's own keys
};
inline constexpr Presence required = Presence::Required;
inline constexpr Presence optional = Presence::Optional;
inline constexpr Presence with_default = Presence::Default;
inline constexpr Presence optional_default_absent = Presence::OptionalDefaultAbsent;
inline constexpr Presence three_state = Presence::ThreeState;
// The names tool records use for the same presences: a defaulted field keeps
// its initialiser when absent and refuses null; an omissible one is absent
// when missing, null or left off the array's end.
inline constexpr Presence defaulted = Presence::Default;
inline constexpr Presence omissible = Presence::OptionalDefaultAbsent;

// A value that can be absent (key left out), null, or given.
template <class T> class ThreeState {
  public:
    ThreeState() = default;
    static ThreeState null() {
        ThreeState s;
        s.state_ = State::Null;
        return s;
    }
    ThreeState(T v) : state_(State::Value), value_(std::move(v)) {}

    bool is_absent() const noexcept { return state_ == State::Absent; }
    bool is_null() const noexcept { return state_ == State::Null; }
    bool has_value() const noexcept { return state_ == State::Value; }
    const T& value() const { return value_; }
    T& value() { return value_; }

    void set_null() {
        state_ = State::Null;
        value_ = T{};
    }
    T& emplace() {
        state_ = State::Value;
        value_ = T{};
        return value_;
    }
    friend bool operator==(const ThreeState&, const ThreeState&) = default;

  private:
    enum class State : std::uint8_t { Absent, Null, Value };
    State state_ = State::Absent;
    T value_{};
};

struct RecordDesc;

// An enumeration: its name and its texts in declaration order; the value of
// index i is `static_cast<E>(i)`.
struct EnumDesc {
    std::string_view name;
    std::span<const std::string_view> texts;
    std::optional<int> find(std::string_view text) const noexcept;
};

enum class Kind : std::uint8_t {
    Text,
    F64,
    I64,
    Bool,
    Int, // an integer kind other than i64: narrower or unsigned (IntRange)
    Enum,
    Record,
    List,
    Map,  // std::map<std::string, T>: a JSON object of T values
    Json, // AnyValue: any JSON value, null included, taken whole
    Optional,
    ThreeState,
};

// The range of an integer kind and the name its messages use ("i32", "u32").
struct IntRange {
    std::string_view name;
    std::int64_t min;
    std::uint64_t max;
    bool is_signed;
};

// An unsigned 64-bit count whose messages name it "usize" (a tool's `limit`);
// a plain std::uint64_t member is "u64".
struct Usize {
    std::uint64_t value = 0;
    constexpr Usize() = default;
    constexpr Usize(std::uint64_t v) : value(v) {}
    constexpr operator std::uint64_t() const { return value; }
};

// Any JSON value held whole (a tool argument the tool reads itself). Empty
// and null are the same value. Kept behind a pointer so that records holding
// one need only the forward declaration of nlohmann::json.
class AnyValue {
  public:
    AnyValue();
    AnyValue(const nlohmann::json& value);
    AnyValue(const AnyValue& other);
    AnyValue(AnyValue&& other) noexcept;
    AnyValue& operator=(const AnyValue& other);
    AnyValue& operator=(AnyValue&& other) noexcept;
    ~AnyValue();

    const nlohmann::json& get() const; // null when nothing was set
    void set(nlohmann::json value);
    bool is_null() const;
    friend bool operator==(const AnyValue& a, const AnyValue& b);

  private:
    std::unique_ptr<nlohmann::json> value_;
};

// How the interpreter reaches one kind of member. Only the entries of the
// member's kind are set.
struct TypeOps {
    Kind kind;
    const TypeOps* inner = nullptr;                            // Optional, ThreeState, List, Map: the element
    const RecordDesc& (*record)() = nullptr;                   // Record
    const EnumDesc& (*enumeration)() = nullptr;                // Enum
    int (*get_index)(const void*) = nullptr;                   // Enum
    void (*set_index)(void*, int) = nullptr;                   // Enum
    void* (*emplace)(void*) = nullptr;                         // Optional/ThreeState: set a value; List: append
    void (*clear)(void*) = nullptr;                            // Optional: absent; ThreeState: null; List: empty
    int (*state)(const void*) = nullptr;                       // Optional: 0/1; ThreeState: 0 absent, 1 null, 2 value
    const void* (*item)(const void*, std::size_t) = nullptr;   // the value, or the list's element
    std::size_t (*size)(const void*) = nullptr;                // List, Map
    const IntRange* range = nullptr;                           // Int
    void (*set_int)(void*, std::uint64_t) = nullptr;           // Int: the value's two's-complement bits
    std::uint64_t (*get_int)(const void*) = nullptr;           // Int
    void* (*emplace_key)(void*, const std::string&) = nullptr; // Map: the entry of this key, reset
    // Map: calls `fn(context, key, value)` for every entry in key order.
    void (*each)(const void*, void*, void (*)(void*, const std::string&, const void*)) = nullptr;
};

extern const TypeOps text_ops;
extern const TypeOps secret_ops; // a text whose value no message quotes
extern const TypeOps f64_ops;
extern const TypeOps i64_ops;
extern const TypeOps bool_ops;
extern const TypeOps json_ops;

struct FieldDesc {
    std::string_view key;
    Presence presence;
    const TypeOps* ops;
    std::size_t offset;             // of the member within the record
    std::string_view description{}; // shown by the input schema; empty: none
    // A file or folder path a caller gives: refused at the door when it holds
    // a control character (`refuse_at_door`, and the command line's reading).
    bool is_path = false;
    void* at(void* record) const { return static_cast<char*>(record) + offset; }
    const void* at(const void* record) const { return static_cast<const char*>(record) + offset; }
    // The same row with its description: `field<&R::id>("id").doc("Invoice ID (ID faktury)")`.
    FieldDesc doc(std::string_view text) const {
        FieldDesc f = *this;
        f.description = text;
        return f;
    }
    // The same row of a path: `field<&R::output_dir>("output_dir", optional).as_path()`.
    FieldDesc as_path() const {
        FieldDesc f = *this;
        f.is_path = true;
        return f;
    }
};

struct RecordDesc {
    RecordDesc(std::string_view record_name, std::initializer_list<FieldDesc> field_list)
        : RecordDesc(record_name, std::vector<FieldDesc>(field_list)) {}
    // A table built from a list (for example another table's fields in another order).
    RecordDesc(std::string_view record_name, std::vector<FieldDesc> field_list);
    std::string_view name;
    std::string expecting; // "struct Name"
    // Fixed once built: the key index below is derived from it.
    const std::vector<FieldDesc> fields;
    bool has_flatten = false;
    std::array<std::uint64_t, 4> required_bits{}; // positions of the required fields
    // Position of the field with this key, or -1; `hint` speeds up documents
    // whose keys come in declaration order.
    int lookup(std::string_view key, std::size_t& hint) const noexcept;

  private:
    std::vector<std::uint16_t> slots_; // open addressing by key hash: field position + 1, 0 for free
};

template <class T, class = void> struct OpsOf;

template <> struct OpsOf<std::string> {
    static const TypeOps* get() { return &text_ops; }
};
template <> struct OpsOf<double> {
    static const TypeOps* get() { return &f64_ops; }
};
template <> struct OpsOf<std::int64_t> {
    static const TypeOps* get() { return &i64_ops; }
};
template <> struct OpsOf<bool> {
    static const TypeOps* get() { return &bool_ops; }
};
template <> struct OpsOf<AnyValue> {
    static const TypeOps* get() { return &json_ops; }
};

namespace detail {
template <class T> struct IntKind;
template <> struct IntKind<std::int32_t> { static constexpr IntRange range{"i32", INT32_MIN, INT32_MAX, true}; };
template <> struct IntKind<std::uint16_t> { static constexpr IntRange range{"u16", 0, UINT16_MAX, false}; };
template <> struct IntKind<std::uint32_t> { static constexpr IntRange range{"u32", 0, UINT32_MAX, false}; };
template <> struct IntKind<std::uint64_t> { static constexpr IntRange range{"u64", 0, UINT64_MAX, false}; };
template <> struct IntKind<Usize> { static constexpr IntRange range{"usize", 0, UINT64_MAX, false}; };
} // namespace detail

template <class T> struct OpsOf<T, std::void_t<decltype(detail::IntKind<T>::range)>> {
    static const TypeOps* get() {
        static const TypeOps ops{
            .kind = Kind::Int,
            .range = &detail::IntKind<T>::range,
            .set_int = [](void* p, std::uint64_t bits) { *static_cast<T*>(p) = static_cast<T>(bits); },
            .get_int =
                [](const void* p) {
                    // Signed values widen with their sign first, so the bits read back as the value.
                    if constexpr (detail::IntKind<T>::range.is_signed)
                        return static_cast<std::uint64_t>(static_cast<std::int64_t>(*static_cast<const T*>(p)));
                    else
                        return static_cast<std::uint64_t>(*static_cast<const T*>(p));
                },
        };
        return &ops;
    }
};
// A secret is read and written exactly as a text, through its only member.
template <> struct OpsOf<Secret> {
    static_assert(std::is_standard_layout_v<Secret> && sizeof(Secret) == sizeof(std::string));
    static const TypeOps* get() { return &secret_ops; }
};

template <class E> struct OpsOf<E, std::enable_if_t<std::is_enum_v<E>>> {
    static const TypeOps* get() {
        static const TypeOps ops{
            .kind = Kind::Enum,
            .enumeration = []() -> const EnumDesc& { return describe_enum(static_cast<const E*>(nullptr)); },
            .get_index = [](const void* p) { return static_cast<int>(*static_cast<const E*>(p)); },
            .set_index = [](void* p, int i) { *static_cast<E*>(p) = static_cast<E>(i); },
        };
        return &ops;
    }
};

template <class T>
struct OpsOf<T,
             std::enable_if_t<std::is_class_v<T> &&
                              std::is_same_v<decltype(describe(static_cast<const T*>(nullptr))), const RecordDesc&>>> {
    static const TypeOps* get() {
        static const TypeOps ops{
            .kind = Kind::Record,
            .record = []() -> const RecordDesc& { return describe(static_cast<const T*>(nullptr)); },
        };
        return &ops;
    }
};

template <class T> struct OpsOf<std::optional<T>> {
    static const TypeOps* get() {
        static const TypeOps ops{
            .kind = Kind::Optional,
            .inner = OpsOf<T>::get(),
            .emplace = [](void* p) -> void* { return &static_cast<std::optional<T>*>(p)->emplace(); },
            .clear = [](void* p) { static_cast<std::optional<T>*>(p)->reset(); },
            .state = [](const void* p) { return static_cast<const std::optional<T>*>(p)->has_value() ? 1 : 0; },
            .item = [](const void* p, std::size_t) -> const void* {
                return &**static_cast<const std::optional<T>*>(p);
            },
        };
        return &ops;
    }
};

template <class T> struct OpsOf<ThreeState<T>> {
    static const TypeOps* get() {
        static const TypeOps ops{
            .kind = Kind::ThreeState,
            .inner = OpsOf<T>::get(),
            .emplace = [](void* p) -> void* { return &static_cast<ThreeState<T>*>(p)->emplace(); },
            .clear = [](void* p) { static_cast<ThreeState<T>*>(p)->set_null(); },
            .state =
                [](const void* p) {
                    auto* s = static_cast<const ThreeState<T>*>(p);
                    return s->is_absent() ? 0 : s->is_null() ? 1 : 2;
                },
            .item = [](const void* p, std::size_t) -> const void* {
                return &static_cast<const ThreeState<T>*>(p)->value();
            },
        };
        return &ops;
    }
};

template <class T> struct OpsOf<std::vector<T>> {
    static const TypeOps* get() {
        static const TypeOps ops{
            .kind = Kind::List,
            .inner = OpsOf<T>::get(),
            .emplace = [](void* p) -> void* { return &static_cast<std::vector<T>*>(p)->emplace_back(); },
            .clear = [](void* p) { static_cast<std::vector<T>*>(p)->clear(); },
            .item = [](const void* p, std::size_t i) -> const void* {
                return &(*static_cast<const std::vector<T>*>(p))[i];
            },
            .size = [](const void* p) { return static_cast<const std::vector<T>*>(p)->size(); },
        };
        return &ops;
    }
};

template <class T> struct OpsOf<std::map<std::string, T>> {
    using Map = std::map<std::string, T>;
    static const TypeOps* get() {
        static const TypeOps ops{
            .kind = Kind::Map,
            .inner = OpsOf<T>::get(),
            .clear = [](void* p) { static_cast<Map*>(p)->clear(); },
            .size = [](const void* p) { return static_cast<const Map*>(p)->size(); },
            .emplace_key = [](void* p, const std::string& key) -> void* {
                return &static_cast<Map*>(p)->insert_or_assign(key, T{}).first->second;
            },
            .each =
                [](const void* p, void* context, void (*fn)(void*, const std::string&, const void*)) {
                    for (const auto& [key, value] : *static_cast<const Map*>(p)) fn(context, key, &value);
                },
        };
        return &ops;
    }
};

namespace detail {
template <class M> struct MemberOf;
template <class C, class T> struct MemberOf<T C::*> {
    using Record = C;
    using Type = T;
};
template <class T> inline constexpr bool is_optional = false;
template <class T> inline constexpr bool is_optional<std::optional<T>> = true;
template <class T> inline constexpr bool is_three_state = false;
template <class T> inline constexpr bool is_three_state<ThreeState<T>> = true;
} // namespace detail

// A table of more fields than a record can keep apart; stops the program.
[[noreturn]] void detail_too_many_fields(std::string_view record);

namespace detail {
template <class T> constexpr bool fits_presence(Presence presence) {
    switch (presence) {
    case Presence::ThreeState: return is_three_state<T>;
    case Presence::Optional:
    case Presence::OptionalDefaultAbsent: return is_optional<T>;
    case Presence::Flatten: return std::is_class_v<T>;
    case Presence::Required:
    case Presence::Default: break;
    }
    return !is_optional<T> && !is_three_state<T>;
}
// Not constexpr: reaching it while a table compiles stops the build there.
void member_type_does_not_fit_its_presence();
// A field's presence, checked against its member's type when the table is
// compiled: a table whose member cannot hold what its presence reads (an
// optional key into a plain member) does not build, so no write of the
// record can meet it.
template <class T> struct FittingPresence {
    Presence value;
    consteval FittingPresence(Presence presence) : value(presence) {
        if (!fits_presence<T>(presence)) member_type_does_not_fit_its_presence();
    }
};
} // namespace detail

// One row of a field table: `field<&Record::member>("key", presence)`.
template <auto Member>
FieldDesc
field(std::string_view key,
      detail::FittingPresence<typename detail::MemberOf<decltype(Member)>::Type> fitting = Presence::Required) {
    using M = detail::MemberOf<decltype(Member)>;
    using T = typename M::Type;
    using R = typename M::Record;
    const Presence presence = fitting.value;
    // Measured on a real object once, when the table is built.
    static const std::size_t offset = [] {
        const R sample{};
        return static_cast<std::size_t>(reinterpret_cast<const char*>(&(sample.*Member)) -
                                        reinterpret_cast<const char*>(&sample));
    }();
    return FieldDesc{key, presence, OpsOf<T>::get(), offset};
}
// A record whose keys are read from and written among the parent's own keys.
template <auto Member> FieldDesc flatten() { return field<Member>({}, Presence::Flatten); }

// ---- reading and writing through the tables

namespace detail {
Result<void> read_text(const TypeOps& ops, void* out, std::string_view text);
Result<void> read_value(const TypeOps& ops, void* out, const nlohmann::json& value);
Result<void> read_content(const TypeOps& ops, void* out, const Content& content);
Result<void> read_flattened(const RecordDesc& desc, void* out, const std::vector<Entry>& entries);
Result<void> read_value_at_door(const TypeOps& ops, void* out, const nlohmann::json& value, std::string_view name);
Result<void> read_text_at_door(const TypeOps& ops, void* out, std::string_view text, std::string_view name);
void write_compact(const TypeOps& ops, const void* value, std::string& out);
void write_pretty(const TypeOps& ops, const void* value, std::string& out);
nlohmann::ordered_json write_value(const TypeOps& ops, const void* value);
} // namespace detail

namespace detail {
Result<void> refuse_at_door(const TypeOps& ops, const nlohmann::json& value, std::string_view name);
} // namespace detail

// A door's own check of a parsed value before its record is read, wherever
// the value stands in the record: the first text that names no value of its
// enumeration, and the first path (a field marked `as_path`) that holds a
// control character (`refuse_path_text`). Refused with kind Invalid, the
// field's path (dots between levels, list positions from 1) and a Polish
// text naming the field. Anything else is left to the reader. `name` names
// the value itself when it is no record (a command's argument).
template <class T> Result<void> refuse_at_door(const nlohmann::json& value, std::string_view name = {}) {
    return detail::refuse_at_door(*OpsOf<T>::get(), value, name);
}

// A path that a caller gives, checked before anything is opened or written:
// one that holds a NUL or another control character (U+0000 to U+001F,
// U+007F) names no file the caller meant (the system would cut it at a NUL),
// and is refused with kind Invalid and `field`, which the text names (a
// text without the field where it is empty).
Result<void> refuse_path_text(std::string_view text, std::string_view field);

// JSON text: document order, duplicate keys refused, " at line L column C".
template <class T> Result<T> from_text(std::string_view text) {
    T out{};
    TRY(detail::read_text(*OpsOf<T>::get(), &out, text));
    return out;
}
// A parsed JSON value: object keys in ascending byte order, no positions.
template <class T> Result<T> from_value(const nlohmann::json& value) {
    T out{};
    TRY(detail::read_value(*OpsOf<T>::get(), &out, value));
    return out;
}
// Buffered content: document order, duplicates refused, no positions.
template <class T> Result<T> from_content(const Content& content) {
    T out{};
    TRY(detail::read_content(*OpsOf<T>::get(), &out, content));
    return out;
}
// A flattened record read from entries that a parent object kept.
template <class T> Result<T> from_entries(const std::vector<Entry>& entries) {
    T out{};
    TRY(detail::read_flattened(describe(static_cast<const T*>(nullptr)), &out, entries));
    return out;
}

// A value handed in at a door (a front-end command's argument, an MCP tool's
// arguments, a file given to a console tool, a request body): read as
// `from_value` reads it, after the door's own check (`refuse_at_door`), and
// refused in the user's words, kind Invalid, naming the field at fault by its
// path ("Pole port: wartość musi być liczbą całkowitą (jest 587.5)."; a
// record's own keys alone, any other value under `name`). The reader's own
// texts stay those of `from_value`; only the wording differs.
template <class T> Result<T> from_door(const nlohmann::json& value, std::string_view name = {}) {
    TRY(refuse_at_door<T>(value, name));
    T out{};
    TRY(detail::read_value_at_door(*OpsOf<T>::get(), &out, value, name));
    return out;
}
// The same from JSON text, read in document order; a fault of the text
// itself is told by its line and column ("Błąd składni JSON w wierszu 1,
// kolumnie 5.").
template <class T> Result<T> from_door_text(std::string_view text, std::string_view name = {}) {
    T out{};
    TRY(detail::read_text_at_door(*OpsOf<T>::get(), &out, text, name));
    return out;
}

// {"a":1,"b":null}
template <class T> std::string to_compact(const T& value) {
    std::string out;
    detail::write_compact(*OpsOf<T>::get(), &value, out);
    return out;
}
// Two spaces per level, ": " between key and value.
template <class T> std::string to_pretty(const T& value) {
    std::string out;
    detail::write_pretty(*OpsOf<T>::get(), &value, out);
    return out;
}
template <class T> nlohmann::ordered_json to_value(const T& value) {
    return detail::write_value(*OpsOf<T>::get(), &value);
}

// The text of an enumeration value.
template <class E> std::string_view enum_text(E value) {
    return describe_enum(static_cast<const E*>(nullptr)).texts[static_cast<std::size_t>(value)];
}

// ---- texts shared with other readers

// Shortest round-trip decimal: 1.0, 0.1, 1e16, 1.5e-7; non-finite as "NaN", "inf".
std::string format_number(double value);
void append_number(std::string& out, double value);
// A text as the found-value part of messages shows it: in double quotes,
// quotes, backslashes and control characters escaped; a long one cut to its
// first util::quoted_value_chars characters and "…".
std::string quote_text(std::string_view text);
// "unknown variant `x`, expected `a` or `b`"
std::string unknown_variant_text(std::string_view found, const EnumDesc& desc);
// A JSON string literal as the writers write it.
void append_json_string(std::string& out, std::string_view text);

// Front-end command arguments: the value under `key` of the arguments object,
// read as T at the door (`from_door`, the value named `key`). An argument
// object without the key reads "invalid args `key` for command `name`:
// command name missing required key key", kind Invalid, the key as the field.
namespace detail {
Result<const nlohmann::json*> command_arg_value(const nlohmann::json& args, std::string_view command,
                                                std::string_view key);
Error command_arg_error(std::string_view command, std::string_view key, const Error& cause);
} // namespace detail
template <class T> Result<T> command_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
    auto value = detail::command_arg_value(args, command, key);
    if (!value) return fail(detail::command_arg_error(command, key, value.error()));
    return from_door<T>(**value, key);
}
// As command_arg, but an absent key gives no value.
template <class T>
Result<std::optional<T>> optional_command_arg(const nlohmann::json& args, std::string_view command,
                                              std::string_view key) {
    auto value = detail::command_arg_value(args, command, key);
    if (!value) return std::optional<T>{};
    return from_door<std::optional<T>>(**value, key);
}

} // namespace app_lib::records
