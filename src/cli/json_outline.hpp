// What a JSON text from outside says at its top, read without building the
// value: whether it is JSON at all, how deep and how large it is, the
// members a JSON-RPC request is answered by, and the longest list of invoice
// lines it holds.
//
// The reader keeps one small record per open array or object and nothing of
// the values themselves, so it answers for any nesting depth and any size
// of text in memory proportional to the depth. A request nested too deep to
// be parsed, too large to be built, or with a text that is no Unicode (a
// lone surrogate, which the parser refuses as no JSON) is answered from this
// outline under its own id.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvka_cli::cli {

struct JsonOutline {
    // Well-formed JSON, however deep; everything below holds only then.
    bool is_json = false;
    bool is_object = false; // the top value is an object
    int depth = 0;          // the deepest nesting of arrays and objects
    // Every value counted, containers included.
    std::size_t values = 0;
    // Top-level members of an object. `id` holds the member's value when it
    // is a string or an integer; `id_present` tells a member of another type
    // from none at all.
    bool id_present = false;
    std::optional<nlohmann::json> id;
    bool method_present = false;
    std::optional<std::string> method; // when a string
    // A top-level "result" or "error": an answer of the peer's, not a request.
    bool reply_present = false;
    // "params"."name" when a string.
    std::optional<std::string> params_name;
    // The most entries of any array that is the value of a "line_items"
    // member, wherever it stands.
    std::size_t most_line_items = 0;
    // The first text whose "\u" escapes give half of a UTF-16 surrogate pair
    // alone, which no UTF-8 text can hold: the path of the member it stands
    // in ("params.arguments.search"; list positions from 1, a member's name
    // when the name itself is that text), and the escape ("\ud800").
    std::optional<std::string> lone_surrogate_at;
    std::string lone_surrogate;
};

JsonOutline outline_json(std::string_view text);

} // namespace tolvka_cli::cli
