// Enumeration values written into SQL text as string literals.
//
// A statement that names a fixed value ("WHERE ksef_status = 'sending'")
// takes the text from the enumeration's table through these, so the texts of
// a column live in one place. A literal rather than a bound parameter keeps
// the statement's text, and with it its plan, as it was. The tables' texts are
// plain words; a quote would still be doubled.
#pragma once

#include <initializer_list>
#include <string>

#include "db/enums.hpp"

namespace app_lib::db {

// 'accepted'
template <class E> std::string sql_literal(E value) {
    std::string out = "'";
    for (char c : to_text(value)) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

// ('accepted', 'synced')
template <class E> std::string sql_list(std::initializer_list<E> values) {
    std::string out = "(";
    for (E value : values) {
        if (out.size() > 1) out += ", ";
        out += sql_literal(value);
    }
    out += ')';
    return out;
}

} // namespace app_lib::db
