// Buffered content: JSON parsed but not yet bound to a record.
//
// A parent record keeps entries this way while it decides what they are: a
// tagged record looks for its tag first, a record with a flattened member
// hands the entries it does not know to that member. Unlike a parsed JSON
// value, an object keeps its entries in document order and keeps a repeated
// key twice, so the record reader can refuse the duplicate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace app_lib::records {

struct Entry;

struct Content {
    enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Seq, Map };
    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string text;
    std::vector<Content> seq;
    std::vector<Entry> map;
};

struct Entry {
    std::string key;
    Content value;
};

// Parses JSON text (the same syntax rules, limits and positions as the record
// readers of JSON text).
Result<Content> parse_content(std::string_view text);
// A parsed value as content: object entries in the value's (byte) order.
Content content_from_value(const nlohmann::json& value);

// A tagged object: the value of the tag key, read as an enumeration index,
// and the remaining entries in document order. Fails with "missing field
// `tag`" or "duplicate field `tag`" like a record.
struct Tagged {
    int variant = 0;
    std::vector<Entry> rest;
};
struct EnumDesc;
Result<Tagged> split_tagged(const Content& content, std::string_view tag, const EnumDesc& variants,
                            std::string_view expecting);

} // namespace app_lib::records
