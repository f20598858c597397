/*
 * Builds the placeholder text that query_in_chunks puts into the "IN (...)" of each statement.
 */
#include "db/in_chunks.hpp"

namespace app_lib::db {

// The number of marks must equal the number of values bound afterwards. A count of 0 gives an
// empty text; query_in_chunks does not ask for that, as its loop does not run for an empty list.
std::string in_placeholders(std::size_t count) {
    std::string marks;
    // One mark and one comma per value, a single character more than needed: 3 values give
    // "?,?,?", 5 characters, with 6 reserved. A full chunk of 500 needs 999 and reserves 1000, so
    // the loop appends without reallocating.
    marks.reserve(count * 2);
    // The comma goes before every mark but the first, so the list has no trailing comma, which SQL
    // would reject.
    for (std::size_t i = 0; i < count; ++i) marks += i ? ",?" : "?";
    return marks;
}

} // namespace app_lib::db
