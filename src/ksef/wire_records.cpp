/*
 * Reads a JSON body into a record through the record engine and adds the checks and members the
 * engine lacks. `read_body` parses the text into a content tree, has `Spotter` note where each
 * value ends, and lets one `Walker` check the tree before the engine fills the record. A second
 * `Walker` then stores the extra members in that record and looks for missing ones. The extra
 * members come from a registry shared by the whole process, so they must be registered before a
 * body is walked. Token replies take the same path, with quoted values masked in the failure text.
 */
#include "ksef/wire_records.hpp"

#include <mutex>
#include <ostream>
#include <type_traits>
#include <vector>

#include "util/log.hpp"

namespace app_lib::ksef {

using records::Content;
using records::Kind;
using records::RecordDesc;
using records::TypeOps;

// The engine reaches these members through a pointer to their first member.
static_assert(std::is_standard_layout_v<U32> && sizeof(U32) == sizeof(std::int64_t));
static_assert(std::is_standard_layout_v<Secret> && sizeof(Secret) == sizeof(std::string));

namespace detail {
// To the engine a `U32` is a plain 64-bit integer. `Walker` knows it by the address of this
// object, so a copy of it used elsewhere would lose the range check.
const TypeOps u32_ops{.kind = Kind::I64};
} // namespace detail


namespace {

constexpr std::string_view target = "app_lib::ksef::wire_records";

struct Registry {
    std::mutex mutex;
    // Pointer and span own nothing: descriptions and extra-member arrays must live as long as
    // bodies are read.
    std::vector<std::pair<const RecordDesc*, std::span<const ExtraField>>> entries;
};
Registry& registry() {
    static Registry r;
    return r;
}
// Matches by address, not by name. The span returned points into the registering code's array, so
// it stays valid after the lock is released and when `entries` grows.
std::span<const ExtraField> extras_of(const RecordDesc& desc) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [d, extras] : r.entries)
        if (d == &desc) return extras;
    return {};
}

std::string invalid_type(const Content& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_content(value), expected);
}

Result<void> check_u32(const Content& value) {
    switch (value.type) {
    case Content::Type::Unsigned:
        if (value.unsigned_value > 4294967295u)
            return fail(fmt::format("invalid value: integer `{}`, expected u32", value.unsigned_value));
        return {};
    case Content::Type::Signed:
        return fail(fmt::format("invalid value: integer `{}`, expected u32", value.signed_value));
    default: return fail(invalid_type(value, "u32"));
    }
}

// Where each value of a body ends, in the shape of its parsed content: the
// index of its last character, and for an object the last character of each
// key. Only run on a body that parsed, so it needs no checks of its own.
struct Spot {
    // For `{"a":12}` the object has `last` 7, `key_last` {3} and one item with `last` 6.
    std::size_t last = 0;
    std::vector<std::size_t> key_last;
    std::vector<Spot> items;
};

class Spotter {
  public:
    explicit Spotter(std::string_view text) : t_(text) {}

    // Each call leaves `i_` just past the value it read, which lets the loop below go on from
    // there. Items are pushed in text order, so index n here is entry n of the parsed sequence or
    // map.
    Spot value() {
        blank();
        Spot s;
        if (i_ >= t_.size()) return s;
        const char c = t_[i_];
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            blank();
            while (i_ < t_.size() && t_[i_] != close) {
                if (c == '{') {
                    s.key_last.push_back(string_end());
                    blank();
                    ++i_; // ':'
                }
                s.items.push_back(value());
                blank();
                if (i_ < t_.size() && t_[i_] == ',') {
                    ++i_;
                    blank();
                }
            }
            s.last = i_++;
        } else if (c == '"') {
            s.last = string_end();
        } else {
            while (i_ < t_.size() && std::string_view(",]} \t\n\r").find(t_[i_]) == std::string_view::npos) ++i_;
            s.last = i_ - 1;
        }
        return s;
    }

  private:
    void blank() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    std::size_t string_end() { // at the opening quote; returns the closing one
        // A backslash is skipped together with the character it escapes, so the inner quote of
        // `"a\"b"` does not end the string.
        ++i_;
        while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
        return i_++;
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

// Goes through a parsed body beside the record's field table. Without a
// record it checks what the engine does not (unsigned ranges, extra members)
// and stops where the engine will fail on its own (a repeated key, a value of
// another shape); with the record the engine has just read, it stores the
// extra members and checks that the required ones were given. Its failures
// carry the position of the value concerned, as the engine's do.
const Spot& spot_at(const Spot& s, std::size_t i) {
    static const Spot none;
    return i < s.items.size() ? s.items[i] : none;
}

// With `filling_` false there is no record and every `p` is null; with it true `p` points at the
// value the engine stored. `stopped_` is never reset, so each pass needs a fresh object.
class Walker {
  public:
    Walker(std::string_view body, bool filling) : body_(body), filling_(filling) {}

    Result<void> value(const Content& c, const Spot& at, const TypeOps& ops, void* p) {
        switch (ops.kind) {
        case Kind::I64: return &ops == &detail::u32_ops ? placed(check_u32(c), at.last) : Result<void>{};
        case Kind::Optional:
        case Kind::ThreeState: {
            if (c.type == Content::Type::Null) return {};
            if (!filling_) return value(c, at, *ops.inner, nullptr);
            if (ops.state(p) != (ops.kind == Kind::Optional ? 1 : 2)) return {};
            return value(c, at, *ops.inner, const_cast<void*>(ops.item(p, 0)));
        }
        case Kind::List: {
            if (c.type != Content::Type::Seq) return stop();
            for (std::size_t i = 0; i < c.seq.size() && !stopped_; ++i) {
                void* item = filling_ ? const_cast<void*>(ops.item(p, i)) : nullptr;
                TRY(value(c.seq[i], spot_at(at, i), *ops.inner, item));
            }
            return {};
        }
        case Kind::Record: return record(c, at, ops.record(), p);
        default: return {};
        }
    }

  private:
    // Success here means no finding, not a valid body: the loops see `stopped_` and unwind without
    // a failure.
    Result<void> stop() {
        stopped_ = true;
        return {};
    }
    Result<void> placed(Result<void> r, std::size_t last) const {
        if (r) return r;
        std::size_t line = 1, column = 0;
        for (std::size_t k = 0; k <= last && k < body_.size(); ++k) {
            if (body_[k] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        return fail(fmt::format("{} at line {} column {}", r.error().message, line, column));
    }
    void* member(const records::FieldDesc& f, void* p) const { return filling_ ? f.at(p) : nullptr; }

    Result<void> record(const Content& c, const Spot& at, const RecordDesc& desc, void* p) {
        if (c.type == Content::Type::Seq) { // the array form: values in field order
            for (std::size_t i = 0; i < c.seq.size() && i < desc.fields.size() && !stopped_; ++i) {
                const auto& f = desc.fields[i];
                if (f.presence == records::Presence::Flatten) return stop();
                TRY(value(c.seq[i], spot_at(at, i), *f.ops, member(f, p)));
            }
            return {};
        }
        if (c.type != Content::Type::Map) return stop();
        const auto extras = extras_of(desc);
        std::vector<bool> field_seen(desc.fields.size());
        std::vector<bool> extra_seen(extras.size());
        for (std::size_t e = 0; e < c.map.size() && !stopped_; ++e) {
            const auto& entry = c.map[e];
            std::size_t hint = 0;
            if (int i = desc.lookup(entry.key, hint); i >= 0) {
                const auto& f = desc.fields[static_cast<std::size_t>(i)];
                if (field_seen[static_cast<std::size_t>(i)] || f.presence == records::Presence::Flatten) return stop();
                field_seen[static_cast<std::size_t>(i)] = true;
                TRY(value(entry.value, spot_at(at, e), *f.ops, member(f, p)));
                continue;
            }
            for (std::size_t k = 0; k < extras.size(); ++k) {
                if (entry.key != extras[k].key) continue;
                // The engine knows nothing of extra members, so their repeats have to be caught
                // here; the position is that of the repeated key, not of its value.
                if (extra_seen[k])
                    return placed(fail(fmt::format("duplicate field `{}`", extras[k].key)),
                                  (e < at.key_last.size() ? at.key_last[e] : at.last));
                extra_seen[k] = true;
                // In the checking pass `p` is null and `read` only validates; the second pass
                // stores through it.
                TRY(placed(extras[k].read(entry.value, p), spot_at(at, e).last));
            }
        }
        // Left to the filling pass, so failures of the engine come before a missing extra member,
        // which is placed at the object's closing brace.
        if (filling_)
            for (std::size_t k = 0; k < extras.size(); ++k)
                if (extras[k].required && !extra_seen[k])
                    return placed(fail(fmt::format("missing field `{}`", extras[k].key)), at.last);
        return {};
    }

    std::string_view body_;
    bool filling_;
    bool stopped_ = false;
};

} // namespace

void register_extras(const RecordDesc& desc, std::span<const ExtraField> extras) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // A second entry for the same description would never be found, as `extras_of` returns the
    // first match.
    r.entries.emplace_back(&desc, extras);
}

std::string describe_content(const Content& c) {
    switch (c.type) {
    case Content::Type::Null: return "null";
    case Content::Type::Bool: return c.boolean ? "boolean `true`" : "boolean `false`";
    case Content::Type::Unsigned: return fmt::format("integer `{}`", c.unsigned_value);
    case Content::Type::Signed: return fmt::format("integer `{}`", c.signed_value);
    case Content::Type::Float: return "floating point `" + records::format_number(c.float_value) + "`";
    // `mask_quoted_values` searches for this exact opening, so the two must change together.
    case Content::Type::String: return "string " + records::quote_text(c.text);
    case Content::Type::Seq: return "sequence";
    case Content::Type::Map: return "map";
    }
    return "null";
}

Result<void> read_u64(const Content& value, std::uint64_t& out) {
    switch (value.type) {
    case Content::Type::Unsigned: out = value.unsigned_value; return {};
    case Content::Type::Signed:
        return fail(fmt::format("invalid value: integer `{}`, expected u64", value.signed_value));
    default: return fail(invalid_type(value, "u64"));
    }
}

std::string mask_quoted_values(std::string_view text) {
    constexpr std::string_view opener = "string \"";
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto at = text.find(opener, i);
        if (at == std::string_view::npos) break;
        at += opener.size();
        // Copies up to and including the opening quote, then the mask. `i` later stops on the
        // closing quote, which the next copy takes along.
        out.append(text.substr(i, at - i)).append(secret_mask);
        // Skip to the closing quote; the quoted form escapes quotes and backslashes.
        std::size_t j = at;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        // An escape at the very end can carry `j` past the text, where `substr` would throw.
        // Without a closing quote the rest is dropped.
        i = std::min(j, text.size());
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

namespace detail {

Result<void> read_body(const TypeOps& ops, void* out, std::string_view body) {
    auto content = TRY(records::parse_content(body));
    const Spot spots = Spotter(body).value();
    Walker checker(body, false);
    TRY(checker.value(content, spots, ops, nullptr));
    // The engine reads the text again by itself. It must run before the filling pass, which
    // follows pointers into lists and optionals that the engine has filled.
    TRY(records::detail::read_text(ops, out, body));
    Walker filler(body, true);
    return filler.value(content, spots, ops, out);
}

Result<void> read_token_reply(const TypeOps& ops, void* out, std::string_view body, std::string_view name) {
    auto read = read_body(ops, out, body);
    if (read) return {};
    // Masked before both uses, the log line and the returned failure; the log comes first because
    // the return moves the text away.
    auto text = mask_quoted_values(read.error().message);
    log::error(target, "KSeF token reply unreadable ({}): {}", name, text);
    return fail(std::move(text));
}

} // namespace detail

} // namespace app_lib::ksef
