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
};

class OutlineReader {
  public:
    explicit OutlineReader(JsonOutline& out) : out_(out) {}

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
        Frame& frame = frames_.back();
        if (name == "line_items")
            frame.member = Member::LineItems;
        else if (frames_.size() == 1)
            frame.member = name == "id"       ? Member::Id
                           : name == "method" ? Member::Method
                           : name == "params" ? Member::Params
                                              : Member::Other;
        else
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

    // Counts a value in the container it stands in; at the top of an
    // object, notes the members a request is answered by.
    void count_value(const Scalar& value) {
        ++out_.values;
        if (frames_.empty()) return;
        Frame& parent = frames_.back();
        if (parent.array) {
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
    std::vector<Frame> frames_;
};

} // namespace

JsonOutline outline_json(std::string_view text) {
    JsonOutline outline;
    OutlineReader reader(outline);
    bool well_formed = false;
    try {
        well_formed = json::sax_parse(text, &reader);
    } catch (const json::exception&) {
        well_formed = false;
    }
    if (!well_formed) return JsonOutline{};
    outline.is_json = true;
    return outline;
}

} // namespace tolvka_cli::cli
