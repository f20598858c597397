// Column tables: the columns a store writes for one row type, each a name and
// how its value is bound from the row, as the record engine describes a
// record by one table of fields. A store builds its INSERT and UPDATE texts
// from the table and binds the row through it, so a column is added in one
// place and the two statements cannot disagree on order.
//
// The texts come out as the stores write them by hand: names joined by ", ",
// one "?" per column, assignments as "name=?".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/enums.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db {

template <class Row> struct Column {
    std::string_view name;
    Result<void> (*bind)(Statement& statement, int index, const Row& row);
};

namespace detail {
template <class Pointer> struct MemberOf;
template <class Row, class T> struct MemberOf<T Row::*> { using row = Row; };
} // namespace detail

namespace detail {
template <class T> struct IsOptionalEnum : std::false_type {};
template <class E> struct IsOptionalEnum<std::optional<E>> : std::is_enum<E> {};

// An enumeration (or its optional form) by its text of the enumeration
// table; everything else as the statement binds it.
template <class T> Result<void> bind_column_value(Statement& statement, int index, const T& value) {
    if constexpr (std::is_enum_v<T>)
        return statement.bind(index, to_text(value));
    else if constexpr (IsOptionalEnum<T>::value) {
        if (!value) return statement.bind(index, null);
        return statement.bind(index, to_text(*value));
    } else
        return statement.bind(index, value);
}
} // namespace detail

// The member bound as it is (integers, reals, texts, their optional forms);
// an enumeration member by its text.
template <auto Member> constexpr auto column(std::string_view name) {
    using Row = typename detail::MemberOf<decltype(Member)>::row;
    return Column<Row>{name, [](Statement& statement, int index, const Row& row) {
                           return detail::bind_column_value(statement, index, row.*Member);
                       }};
}

// "a, b, c"
template <class Row> std::string column_names(std::span<const Column<Row>> columns) {
    std::string text;
    for (const auto& column : columns) {
        if (!text.empty()) text += ", ";
        text += column.name;
    }
    return text;
}

// "?, ?, ?"
template <class Row> std::string column_placeholders(std::span<const Column<Row>> columns) {
    std::string text;
    for (std::size_t i = 0; i < columns.size(); ++i) text += i == 0 ? "?" : ", ?";
    return text;
}

// "a=?, b=?, c=?"
template <class Row> std::string column_assignments(std::span<const Column<Row>> columns) {
    std::string text;
    for (const auto& column : columns) {
        if (!text.empty()) text += ", ";
        text += column.name;
        text += "=?";
    }
    return text;
}

// "a=excluded.a, b=excluded.b": an upsert's change of a row already there.
template <class Row> std::string column_excluded_assignments(std::span<const Column<Row>> columns) {
    std::string text;
    for (const auto& column : columns) {
        if (!text.empty()) text += ", ";
        text += column.name;
        text += "=excluded.";
        text += column.name;
    }
    return text;
}

// Binds the row's columns from parameter `first`; the next free parameter.
template <class Row>
Result<int> bind_columns(Statement& statement, int first, std::span<const Column<Row>> columns, const Row& row) {
    for (const auto& column : columns) TRY(column.bind(statement, first++, row));
    return first;
}

// Binds `values` one after another from parameter `first`; the next free parameter.
template <class... Values> Result<int> bind_values(Statement& statement, int first, const Values&... values) {
    Result<void> bound{};
    ((bound ? (bound = statement.bind(first++, values), 0) : 0), ...);
    TRY(std::move(bound));
    return first;
}

// Runs a prepared and bound statement to its end; the number of changed rows.
inline Result<std::int64_t> run_statement(Connection& connection, Statement& statement) {
    while (TRY(statement.step())) {
    }
    return connection.changes();
}

// Runs `sql` with `lead` as its first parameter and the row's columns after
// it (an INSERT of a company's row); the number of changed rows.
template <class Row, class Lead>
Result<std::int64_t> execute_after(Connection& connection, std::string_view sql, const Lead& lead,
                                   std::span<const Column<Row>> columns, const Row& row) {
    auto statement = TRY(connection.prepare(sql));
    TRY(statement.bind(1, lead));
    TRY(bind_columns(statement, 2, columns, row));
    return run_statement(connection, statement);
}

// Runs `sql` with the row's columns first and `keys` after them (an UPDATE
// of one row); the number of changed rows.
template <class Row, class... Keys>
Result<std::int64_t> execute_before(Connection& connection, std::string_view sql, std::span<const Column<Row>> columns,
                                    const Row& row, const Keys&... keys) {
    auto statement = TRY(connection.prepare(sql));
    const int next = TRY(bind_columns(statement, 1, columns, row));
    TRY(bind_values(statement, next, keys...));
    return run_statement(connection, statement);
}

} // namespace app_lib::db
