#include "cli/json_outline.hpp"

#include <algorithm>
#include <vector>

namespace tolvka_cli::cli {

namespace {

using nlohmann::json;

// The member a value of an object belongs to, as far as the outline cares.
enum class Member { Other, Id, Method, Params, Name, LineItems };

struct Frame {
    bool array = false;
    bool params = false;   // the top-level "params" object
    bool counting = false; // an array that is the value of "line_items"
    std::size_t count = 0;
    Member member = Member::Other; // objects: the member whose value comes next
    std::string key;               // objects: its name
    std::size_t entries = 0;       // arrays: the values so far
};

class OutlineReader {
  public:
    // `marked`: the text, counted from 0 over names and string values in
    // their order, whose path the outline gives as `lone_surrogate_at`.
    OutlineReader(JsonOutline& out, std::optional<std::size_t> marked) : out_(out), marked_(marked) {}

    bool null() { return scalar(Scalar{}); }
    bool boolean(bool) { return scalar(Scalar{}); }
    bool number_integer(json::number_integer_t value) {
        Scalar id;
        id.integer = value;
        return scalar(id);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        Scalar id;
        id.whole = value;
        return scalar(id);
    }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(Scalar{}); }
    bool string(json::string_t& value) {
        note_text();
        Scalar text;
        text.text = &value;
        return scalar(text);
    }
    bool binary(json::binary_t&) { return scalar(Scalar{}); }

    bool start_object(std::size_t) {
        Frame frame;
        frame.params = frames_.size() == 1 && frames_.back().member == Member::Params;
        if (frames_.empty()) out_.is_object = true;
        open(frame);
        return true;
    }
    bool key(json::string_t& name) {
        frames_.back().key = name;
        note_text();
        Frame& frame = frames_.back();
        if (name == "line_items")
            frame.member = Member::LineItems;
        else if (frames_.size() == 1) {
            if (name == "result" || name == "error") out_.reply_present = true;
            frame.member = name == "id"       ? Member::Id
                           : name == "method" ? Member::Method
                           : name == "params" ? Member::Params
                                              : Member::Other;
        } else
            frame.member = frame.params && name == "name" ? Member::Name : Member::Other;
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Frame frame;
        frame.array = true;
        frame.counting = !frames_.empty() && !frames_.back().array && frames_.back().member == Member::LineItems;
        open(frame);
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  private:
    // What the outline may keep of a value: a text or an integer.
    struct Scalar {
        const json::string_t* text = nullptr;
        std::optional<json::number_integer_t> integer;
        std::optional<json::number_unsigned_t> whole;
    };

    // The path of the value that comes next, or of the member just named.
    std::string path_here() const {
        std::string path;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            if (!path.empty()) path += '.';
            // An outer list stands at the element open in it; the innermost at the one to come.
            path += frame.array ? std::to_string(frame.entries + (i + 1 == frames_.size() ? 1 : 0)) : frame.key;
        }
        return path;
    }
    void note_text() {
        if (marked_ && texts_++ == *marked_) out_.lone_surrogate_at = path_here();
    }

    // Counts a value in the container it stands in; at the top of an
    // object, notes the members a request is answered by.
    void count_value(const Scalar& value) {
        ++out_.values;
        if (frames_.empty()) return;
        Frame& parent = frames_.back();
        if (parent.array) {
            ++parent.entries;
            if (parent.counting) out_.most_line_items = std::max(out_.most_line_items, ++parent.count);
            return;
        }
        if (frames_.size() == 1 && parent.member == Member::Id) {
            out_.id_present = true;
            if (value.text) out_.id = *value.text;
            if (value.integer) out_.id = *value.integer;
            if (value.whole) out_.id = *value.whole;
        } else if (frames_.size() == 1 && parent.member == Member::Method) {
            out_.method_present = true;
            if (value.text) out_.method = *value.text;
        } else if (parent.params && parent.member == Member::Name && value.text) {
            out_.params_name = *value.text;
        }
    }
    bool scalar(const Scalar& value) {
        count_value(value);
        return true;
    }
    void open(const Frame& frame) {
        count_value(Scalar{});
        frames_.push_back(frame);
        out_.depth = std::max(out_.depth, static_cast<int>(frames_.size()));
    }

    JsonOutline& out_;
    std::optional<std::size_t> marked_;
    std::size_t texts_ = 0;
    std::vector<Frame> frames_;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at `at` (the backslash), or none.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_value(text[i]);
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

struct LoneSurrogates {
    std::string mended;   // the text with each lone half written "\ufffd"
    std::size_t text = 0; // the first text holding one, counted as OutlineReader counts
    std::string escape;   // as it was written
};

// The strings of a JSON text, scanned for escapes of a surrogate half that
// stands alone; none when there is none (or the text is no JSON, which the
// outline then tells).
std::optional<LoneSurrogates> find_lone_surrogates(std::string_view text) {
    std::optional<LoneSurrogates> found;
    std::size_t texts = 0;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '"') continue;
        // One string, from its opening quote to its closing one.
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] != '\\') continue;
            const auto unit = escape_at(text, at);
            if (!unit) {
                ++at; // the escaped character
                continue;
            }
            const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
            const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
            if (high) {
                const auto next = escape_at(text, at + 6);
                if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                    at += 11; // the pair
                    continue;
                }
            }
            if (high || low) {
                if (!found) found.emplace(LoneSurrogates{{}, texts, std::string(text.substr(at, 6))});
                found->mended.append(text.substr(copied, at - copied)).append("\\ufffd");
                copied = at + 6;
            }
            at += 5;
        }
        ++texts;
    }
    if (found) found->mended.append(text.substr(copied));
    return found;
}

} // namespace

JsonOutline outline_json(std::string_view text) {
    const auto lone = find_lone_surrogates(text);
    JsonOutline outline;
    OutlineReader reader(outline, lone ? std::optional(lone->text) : std::nullopt);
    bool well_formed = false;
    try {
        well_formed = json::sax_parse(lone ? std::string_view(lone->mended) : text, &reader);
    } catch (const json::exception&) {
        well_formed = false;
    }
    if (!well_formed) return JsonOutline{};
    outline.is_json = true;
    if (lone) outline.lone_surrogate = lone->escape;
    return outline;
}

} // namespace tolvka_cli::cli
