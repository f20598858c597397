// Statements with a list of values in "IN (...)": the list goes to the
// database 500 values a statement (well under SQLite's limit of bound
// parameters), each chunk in the order given, its rows handed on in the
// statement's order. Values are always bound, never spliced into the text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db {

inline constexpr std::size_t in_list_chunk = 500;

// "?,?,?" for `count` values.
std::string in_placeholders(std::size_t count);

// Runs `sql`, whose one "{}" stands for the placeholders, for each chunk of
// `values`: the leading values are bound first (a company id), then the
// chunk's. Every row goes to `read(const Row&) -> Result<void>`; the first
// failure ends the run. An empty list runs nothing.
template <class Value, class Read, class... Leading>
Result<void> query_in_chunks(Connection& connection, std::string_view sql, const std::vector<Value>& values,
                             Read&& read, const Leading&... leading) {
    for (std::size_t start = 0; start < values.size(); start += in_list_chunk) {
        const std::span<const Value> chunk(values.data() + start, std::min(in_list_chunk, values.size() - start));
        auto statement = TRY(connection.prepare(fmt::format(fmt::runtime(sql), in_placeholders(chunk.size()))));
        int index = 0;
        Result<void> bound{};
        ((bound = bound ? statement.bind(++index, leading) : bound), ...);
        TRY(std::move(bound));
        for (const auto& value : chunk) TRY(statement.bind(++index, value));
        while (TRY(statement.step())) TRY(read(statement.row()));
    }
    return {};
}

} // namespace app_lib::db
