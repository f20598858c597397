/*
 * Rewrites long IN lists in the CHECK clauses of a table definition as OR chains, and separately
 * replaces a table's stored definition without rewriting its rows. The rewriting walks the text by
 * character and copies quoted texts whole, so that words and parentheses inside them are not taken
 * for SQL. The replacing first tries the new text in a scratch database, then edits sqlite_master,
 * and compares the table's columns and references at both stages. Neither public function calls
 * the other.
 */
#include "db/schema_edit.hpp"

#include <cctype>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace app_lib::db {

namespace {

bool is_word_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_'; }

// `word` must be given in upper case, as only the text is folded. "check (" matches CHECK, while
// "checked" and "my_check" fail at the word boundaries.
bool keyword_at(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    const bool starts = at == 0 || !is_word_char(text[at - 1]);
    const bool ends = at + word.size() == text.size() || !is_word_char(text[at + word.size()]);
    return starts && ends;
}

// The end (one past the closing quote) of the quoted text starting at `at`.
std::size_t end_of_text(std::string_view sql, std::size_t at) {
    for (std::size_t i = at + 1; i < sql.size(); ++i) {
        if (sql[i] != '\'') continue;
        // A doubled quote stands for one quote inside the text, so both are stepped over: for
        // 'it''s' starting at 0 the result is 7.
        if (i + 1 < sql.size() && sql[i + 1] == '\'') {
            ++i;
            continue;
        }
        return i + 1;
    }
    // A text that is never closed runs to the end of the input, which also ends the callers'
    // loops.
    return sql.size();
}

std::size_t skip_spaces(std::string_view sql, std::size_t at) {
    while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])) != 0) ++at;
    return at;
}

// At `at` a list "('a', 'b', ...)" of quoted texts alone: the texts as
// written, quotes included, and the position after the closing parenthesis.
bool read_text_list(std::string_view sql, std::size_t at, std::vector<std::string_view>& texts, std::size_t& end) {
    // For ('a', 'b') at position 0 this gives the two quoted texts and an end of 10. A number, an
    // empty list or a trailing comma gives false, and `texts` may then already hold some entries.
    if (at >= sql.size() || sql[at] != '(') return false;
    std::size_t i = skip_spaces(sql, at + 1);
    while (i < sql.size() && sql[i] == '\'') {
        const std::size_t text_end = end_of_text(sql, i);
        texts.push_back(sql.substr(i, text_end - i));
        i = skip_spaces(sql, text_end);
        if (i < sql.size() && sql[i] == ',') {
            i = skip_spaces(sql, i + 1);
            continue;
        }
        if (i < sql.size() && sql[i] == ')') {
            end = i + 1;
            return true;
        }
        return false;
    }
    return false;
}

// One CHECK clause (from its opening parenthesis) with its long lists rewritten.
std::string rewrite_clause(std::string_view clause) {
    std::string out;
    for (std::size_t i = 0; i < clause.size();) {
        if (clause[i] == '\'') {
            const std::size_t end = end_of_text(clause, i);
            out.append(clause.substr(i, end - i));
            i = end;
            continue;
        }
        if (!is_word_char(clause[i]) || (i > 0 && is_word_char(clause[i - 1]))) {
            out += clause[i++];
            continue;
        }
        std::size_t word_end = i;
        while (word_end < clause.size() && is_word_char(clause[word_end])) ++word_end;
        const std::string_view column = clause.substr(i, word_end - i);
        const std::size_t in_at = skip_spaces(clause, word_end);
        std::vector<std::string_view> texts;
        std::size_t list_end = 0;
        // A space is required between the word and IN, and a list of one or two texts stays as it
        // is.
        if (in_at > word_end && keyword_at(clause, in_at, "IN") &&
            read_text_list(clause, skip_spaces(clause, in_at + 2), texts, list_end) && texts.size() >= 3) {
            // The parentheses keep the chain whole beside an AND, which binds tighter than OR:
            // "kind IN ('a', 'b', 'c') AND x > 0" becomes "(kind = 'a' OR kind = 'b' OR kind =
            // 'c') AND x > 0".
            out += '(';
            for (std::size_t k = 0; k < texts.size(); ++k) {
                if (k > 0) out += " OR ";
                out += fmt::format("{} = {}", column, texts[k]);
            }
            out += ')';
            i = list_end;
            continue;
        }
        out.append(column);
        i = word_end;
    }
    return out;
}

// Columns, keys and references of a table as its pragmas report them.
Result<std::vector<std::string>> shape_of(Connection& connection, std::string_view table) {
    // CHECK clauses are not part of the shape, so a definition may change them and still compare
    // equal. A table that does not exist gives an empty shape.
    std::vector<std::string> shape;
    auto columns = TRY(
        connection.query_all(fmt::format("PRAGMA table_info(\"{}\")", table), [](const Row& r) -> Result<std::string> {
            return fmt::format("column {} {} notnull={} default={} pk={}", r.text(1), r.text(2), r.int64(3),
                               r.is_null(4) ? "NULL" : r.text(4), r.int64(5));
        }));
    // The parent column is null when the reference names only its table, hence the empty text.
    auto references = TRY(connection.query_all(
        fmt::format("PRAGMA foreign_key_list(\"{}\")", table), [](const Row& r) -> Result<std::string> {
            return fmt::format("reference {} -> {}({}) {} {}", r.text(3), r.text(2), r.is_null(4) ? "" : r.text(4),
                               r.text(5), r.text(6));
        }));
    shape.insert(shape.end(), columns.begin(), columns.end());
    shape.insert(shape.end(), references.begin(), references.end());
    return shape;
}

} // namespace

std::string check_lists_as_comparisons(std::string_view sql) {
    std::string out;
    for (std::size_t i = 0; i < sql.size();) {
        // Copied whole, so the word CHECK inside a default value starts no clause.
        if (sql[i] == '\'') {
            const std::size_t end = end_of_text(sql, i);
            out.append(sql.substr(i, end - i));
            i = end;
            continue;
        }
        if (!keyword_at(sql, i, "CHECK")) {
            out += sql[i++];
            continue;
        }
        const std::size_t open = skip_spaces(sql, i + 5);
        if (open >= sql.size() || sql[open] != '(') {
            out += sql[i++];
            continue;
        }
        int depth = 0;
        std::size_t close = open;
        for (; close < sql.size(); ++close) {
            if (sql[close] == '\'') {
                // One less than the end, because the loop's own step then moves past the closing
                // quote.
                close = end_of_text(sql, close) - 1;
                continue;
            }
            if (sql[close] == '(') ++depth;
            if (sql[close] == ')' && --depth == 0) break;
        }
        // The parentheses never balance, so the rest is copied as written.
        if (close >= sql.size()) {
            out.append(sql.substr(i));
            break;
        }
        out.append(sql.substr(i, open - i));
        out += rewrite_clause(sql.substr(open, close - open + 1));
        i = close + 1;
    }
    return out;
}

// Stored rows are neither rewritten nor tested against the new text. No transaction is begun here,
// so taking the edit back when a later step fails rests with the caller.
Result<void> redefine_table_in_place(Connection& connection, std::string_view table, std::string_view sql) {
    const auto shape = TRY(shape_of(connection, table));
    {
        // The new text must make the same table on its own before it may
        // stand in the file: a definition SQLite cannot read makes the whole
        // file unreadable.
        auto scratch = TRY(Connection::open({.path = ":memory:", .foreign_keys = false}));
        TRY(scratch.execute_batch(sql));
        const auto name = TRY(scratch.query_optional("SELECT name FROM sqlite_master WHERE type = 'table'",
                                                     [](const Row& r) { return r.get_first<std::string>(); }));
        if (!name || *name != table)
            return fail(Error(fmt::format("nowa definicja tabeli {} tworzy inną tabelę", table)));
        // The comparison is by order as well as content, since stored rows are read by column
        // position. A missing table also stops here, before anything is edited.
        if (TRY(shape_of(scratch, table)) != shape)
            return fail(Error(fmt::format("nowa definicja tabeli {} zmienia jej kolumny", table)));
    }
    const auto version = TRY(connection.query_scalar<std::int64_t>("PRAGMA schema_version"));
    // SQLite refuses an UPDATE of sqlite_master unless this is on.
    TRY(connection.execute_batch("PRAGMA writable_schema = ON"));
    auto edited = connection.execute("UPDATE sqlite_master SET sql = ? WHERE type = 'table' AND name = ?", sql,
                                     std::string(table));
    // Raising the version makes every connection, this one included, read
    // the definitions again before its next statement.
    auto raised =
        edited ? connection.execute_batch(fmt::format("PRAGMA schema_version = {}", version + 1)) : Result<void>{};
    // Switched off before any result is looked at, so that a failed edit does not return with the
    // schema still writable.
    auto closed = connection.execute_batch("PRAGMA writable_schema = OFF");
    if (!edited) return fail(edited.error());
    if (*edited != 1) return fail(Error(fmt::format("brak definicji tabeli {} do zmiany", table)));
    TRY(std::move(raised));
    TRY(std::move(closed));
    // Reading the shape again makes SQLite parse the edited definition from the file itself.
    if (TRY(shape_of(connection, table)) != shape)
        return fail(Error(fmt::format("tabela {} po zmianie definicji ma inne kolumny", table)));
    return {};
}

} // namespace app_lib::db
