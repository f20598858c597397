/*
 * Fills a SQLite database with plausible rows for whatever tables its schema holds, and reads
 * databases back in a form that can be compared. The schema comes from SQLite itself, tables are
 * ordered with parents first, and each column gets a function from row number to value, so the
 * same starting database and options give the same data. Inside, failures travel as exceptions
 * thrown by must; fill_user_data and read_all_rows turn them back into a Result. The filling runs
 * in one transaction, committed once both the rows and the start-up flags are in.
 */
#include "support/user_data.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "db/migration_list.hpp"

namespace test_support {

using app_lib::Result;
using app_lib::db::Connection;
using app_lib::db::Row;
using app_lib::db::Statement;

namespace {

// A failed statement ends the whole filling; it is turned back into an Error
// where the filling was asked for.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Unwraps a Result or throws Failure with `what` in front of the error's own text, so the loops
// below need no error paths of their own. The value is moved out, which is why the Result is taken
// by value.
template <class T> T must(Result<T> result, std::string_view what) {
    if (!result) throw Failure(fmt::format("{}: {}", what, result.error().text()));
    return std::move(*result);
}
void must(Result<void> result, std::string_view what) {
    if (!result) throw Failure(fmt::format("{}: {}", what, result.error().text()));
}

struct Column {
    std::string name;
    std::string type;
    bool not_null = false;
    bool has_default = false;
    int key_position = 0;
    // Set when the column refers to another table's column.
    std::string refers_to_table;
    std::string refers_to_column;
    // The texts its CHECK clauses allow, when they name it alone.
    std::vector<std::string> allowed;
};

struct Table {
    std::string name;
    std::string sql;
    std::vector<Column> columns;
    bool integer_key = false; // an INTEGER PRIMARY KEY the database numbers
};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// The cast matters for the bytes of non-ASCII letters: isalnum is undefined for a negative char.
bool is_word_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_'; }

// The words of a SQL fragment outside its quoted texts, and the quoted texts.
void split_clause(std::string_view clause, std::set<std::string>& words, std::vector<std::string>& texts) {
    // Each branch moves i forward, so the scan ends even if a quote is never closed; the text then
    // runs to the end of the clause. For (status IN ('a','it''s')) the words are status and in,
    // and the texts are a and it's.
    for (std::size_t i = 0; i < clause.size();) {
        if (clause[i] == '\'') {
            std::string text;
            for (++i; i < clause.size(); ++i) {
                if (clause[i] == '\'') {
                    // A doubled quote stands for one quote inside the text and does not close it.
                    if (i + 1 < clause.size() && clause[i + 1] == '\'') {
                        text += '\'';
                        ++i;
                        continue;
                    }
                    break;
                }
                text += clause[i];
            }
            ++i;
            texts.push_back(text);
        } else if (is_word_char(clause[i])) {
            std::size_t start = i;
            while (i < clause.size() && is_word_char(clause[i])) ++i;
            words.insert(lower(clause.substr(start, i - start)));
        } else {
            ++i;
        }
    }
}

std::vector<Table> read_schema(Connection& c) {
    // _migrations is left out because fill_user_data writes to it separately. Sorting by name
    // makes the filling order, and with it the data, repeatable.
    auto tables =
        must(c.query_all("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                         "AND name <> '_migrations' ORDER BY name",
                         [](const Row& r) -> Result<Table> {
                             Table t;
                             t.name = r.text(0);
                             t.sql = r.is_null(1) ? "" : r.text(1);
                             return t;
                         }),
             "the tables");
    for (Table& t : tables) {
        t.columns = must(c.query_all(fmt::format("PRAGMA table_info(\"{}\")", t.name),
                                     [](const Row& r) -> Result<Column> {
                                         Column col;
                                         col.name = r.text(1);
                                         col.type = lower(r.is_null(2) ? "" : r.text(2));
                                         col.not_null = r.int64(3) != 0;
                                         col.has_default = !r.is_null(4);
                                         col.key_position = static_cast<int>(r.int64(5));
                                         return col;
                                     }),
                         "the columns of " + t.name);
        const auto keys =
            std::count_if(t.columns.begin(), t.columns.end(), [](const Column& col) { return col.key_position > 0; });
        // Only a lone key column named id and typed integer counts. fill leaves it out of the
        // INSERT so that SQLite assigns the number, while text keys and the parts of a composite
        // key get values like other columns.
        t.integer_key = keys == 1 && std::any_of(t.columns.begin(), t.columns.end(), [](const Column& col) {
                            return col.key_position == 1 && col.type == "integer" && col.name == "id";
                        });
        struct Reference {
            std::string table, from, to;
        };
        auto references = must(c.query_all(fmt::format("PRAGMA foreign_key_list(\"{}\")", t.name),
                                           [](const Row& r) -> Result<Reference> {
                                               return Reference{r.text(2), r.text(3), r.is_null(4) ? "id" : r.text(4)};
                                           }),
                               "the references of " + t.name);
        for (const Reference& ref : references) {
            for (Column& col : t.columns) {
                if (col.name != ref.from) continue;
                col.refers_to_table = ref.table;
                col.refers_to_column = ref.to;
            }
        }
        // A clause limits a column only when it names that column and no other. CHECK (status IN
        // ('new','paid')) gives status those two texts, while (kind = 'x' OR total > 0) names two
        // columns and is passed over, since its texts cannot be tied to one of them. If several
        // clauses fit the same column, the last one's texts replace the earlier ones.
        for (const std::string& clause : check_clauses(t.sql)) {
            std::set<std::string> words;
            std::vector<std::string> texts;
            split_clause(clause, words, texts);
            if (texts.empty()) continue;
            const Column* only = nullptr;
            int named = 0;
            for (const Column& col : t.columns) {
                if (words.count(lower(col.name)) == 0) continue;
                ++named;
                only = &col;
            }
            if (named != 1) continue;
            for (Column& col : t.columns)
                if (&col == only) col.allowed = texts;
        }
    }
    return tables;
}

// Parents before children; a table that refers to itself is filled first and
// its own references set afterwards.
std::vector<const Table*> fill_order(const std::vector<Table>& tables) {
    // Makes passes over the tables and places those whose parents are already placed; a table
    // placed earlier in a pass counts for those after it. If a and c both refer to b, the first
    // pass places b and c and the second places a. The pointers lead into `tables`, which must
    // outlive the result and keep its size.
    std::vector<const Table*> order;
    std::set<std::string> placed;
    while (order.size() < tables.size()) {
        bool progressed = false;
        for (const Table& t : tables) {
            if (placed.count(t.name) != 0) continue;
            bool ready = true;
            for (const Column& col : t.columns) {
                if (col.refers_to_table.empty() || col.refers_to_table == t.name) continue;
                // A reference to a table outside the list is ignored, because that table could
                // never be placed and the child would wait in vain.
                const bool known = std::any_of(tables.begin(), tables.end(),
                                               [&](const Table& other) { return other.name == col.refers_to_table; });
                if (known && placed.count(col.refers_to_table) == 0) ready = false;
            }
            if (!ready) continue;
            order.push_back(&t);
            placed.insert(t.name);
            progressed = true;
        }
        // insert tells whether the name was new, so tables already placed are not added twice, and
        // the outer loop ends after this step.
        if (!progressed) {
            // A cycle between tables: the rest in name order.
            for (const Table& t : tables)
                if (placed.insert(t.name).second) order.push_back(&t);
        }
    }
    return order;
}

constexpr const char* nips[] = {"5260250274", "7740001454", "5213017228", "1132853869", "9542751368", "6772477900"};
constexpr const char* cities[] = {"Warszawa", "Kraków", "Gdańsk", "Łódź", "Poznań", "Wrocław"};
constexpr const char* currencies[] = {"PLN", "PLN", "PLN", "EUR", "PLN", "USD"};
constexpr const char* vat_rates[] = {"23", "8", "5", "0", "zw", "23", "np"};

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}
bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// Each row moves seven days on within 3650 days, then starts over. Row 100 gives day 700: the year
// is 2018 with 335 days left, the month is 335 / 31 + 1 = 11 and the day 335 % 28 + 1 = 28, so
// 2018-11-28. Days stop at 28 because every month has that many. Month and day are worked out
// separately, so dates do not rise steadily with the row number.
std::string date_of(int i) {
    // Spread over the last ten years, always a real day.
    const int day = i * 7 % 3650;
    const int year = 2017 + day / 365;
    const int in_year = day % 365;
    const int month = in_year / 31 + 1;
    const int mday = in_year % 28 + 1;
    return fmt::format("{:04}-{:02}-{:02}", year, std::min(month, 12), mday);
}
// Row 100 gives 2018-11-28 04:40:40.
std::string timestamp_of(int i) { return fmt::format("{} {:02}:{:02}:{:02}", date_of(i), i % 24, i % 60, i * 7 % 60); }

// A value for one column of row `i`; none for SQL NULL.
struct Value {
    // Tells which of the three fields below holds the value; a default-built Value is NULL.
    enum class Kind { Null, Integer, Real, Text } kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
    static Value none() { return {}; }
    static Value of(std::int64_t v) { return Value{Kind::Integer, v, 0, {}}; }
    static Value of_real(double v) { return Value{Kind::Real, 0, v, {}}; }
    static Value of(std::string v) { return Value{Kind::Text, 0, 0, std::move(v)}; }
};

// Plans and writes the rows of the tables. run reads the schema once, and fill then asks
// source_for for one function per column and calls these for one row number after another. keys_
// and last_row_ serve the table being filled, and fill resets them at its end. The connection and
// the options are held by reference and must outlive the object.
class Filler {
  public:
    Filler(Connection& c, const UserDataOptions& options) : c_(c), options_(options) {}

    std::map<std::string, std::int64_t> run() {
        const auto tables = read_schema(c_);
        // names_ must be complete before the first fill, since keys_of consults it to avoid
        // querying a table that does not exist.
        for (const Table& t : tables) names_.insert(t.name);
        std::map<std::string, std::int64_t> written;
        for (const Table* t : fill_order(tables)) written[t->name] = fill(*t);
        return written;
    }

  private:
    // The number includes rows already present, which fill subtracts. With rows = 20 and invoices
    // = 0 the target is 20 invoices and 40 line items; a positive invoices option changes the
    // invoice tables and leaves the others at rows.
    int target_rows(const Table& t) const {
        const int invoices = options_.invoices > 0 ? options_.invoices : options_.rows;
        if (t.name == "company_config") return 2;
        if (t.name == "invoices" || t.name == "invoice_vat_summary") return invoices;
        if (t.name == "invoice_line_items") return invoices * 2;
        return options_.rows;
    }

    // Reads a parent column once and caches the values under "table.column". An unknown table
    // gives an empty list, which is cached too. Callers keep the returned reference: std::map
    // leaves its elements in place when others are added, so it stays valid until keys_ is
    // cleared.
    const std::vector<Value>& keys_of(const std::string& table, const std::string& column) {
        auto key = table + "." + column;
        auto found = keys_.find(key);
        if (found != keys_.end()) return found->second;
        std::vector<Value> values;
        if (names_.count(table) != 0) {
            values = must(c_.query_all(fmt::format("SELECT \"{}\" FROM \"{}\" ORDER BY rowid", column, table),
                                       [](const Row& r) -> Result<Value> {
                                           if (r.is_null(0)) return Value::none();
                                           return Value::of(r.int64(0));
                                       }),
                          "the keys of " + key);
        }
        return keys_[key] = std::move(values);
    }

    // How one column's values are made, decided once per column.
    using Source = std::function<Value(int)>;

    Source source_for(const Table& t, const Column& col) {
        Source base = base_source(t, col);
        const std::string& n = col.name;
        // NULL is mixed in only where the schema permits it, outside the key, and not for the
        // three names listed here, whose own source is used unchanged.
        const bool optional = !col.not_null && col.key_position == 0 && n != "verification_code" &&
                              n != "qr_code_url" && n != "xml_content";
        if (!optional) return base;
        // Some optional values are missing, as they are in use.
        const int shift = static_cast<int>(n.size());
        // The length of the name shifts the gaps, so that columns are not all empty in the same
        // row. A five-letter name is NULL in rows 4, 13 and 22.
        return [base, shift](int i) { return (i + shift) % 9 == 0 ? Value::none() : base(i); };
    }

    // The returned function refers to the list instead of copying it, so the list must live in
    // keys_ and the function must not be called once keys_ is cleared. With three keys, rows 0 to
    // 4 take keys 0, 1, 2, 0 and 1. Without keys the value is NULL, which a NOT NULL column
    // refuses.
    Source round_robin(const std::vector<Value>& keys) {
        if (keys.empty()) return [](int) { return Value::none(); };
        return [&keys](int i) { return keys[static_cast<std::size_t>(i) % keys.size()]; };
    }

    // The order sets the priority: a declared reference, then links recognised by column name
    // alone, then the texts a CHECK allows, and by_name last. Moving by_name up would give CHECK
    // columns values that their own clause turns down.
    Source base_source(const Table& t, const Column& col) {
        const std::string& n = col.name;
        if (!col.refers_to_table.empty() && col.refers_to_table != t.name)
            return round_robin(keys_of(col.refers_to_table, col.refers_to_column));
        // last_row_ is read when the row is made, not when the source is built. Row 9 therefore
        // gets the rowid of the last row the database accepted, or NULL if there has been none.
        if (!col.refers_to_table.empty()) {
            // Every tenth row refers to the row written before it.
            return [this](int i) { return i % 10 == 9 && last_row_ ? Value::of(*last_row_) : Value::none(); };
        }
        if (n == "company_id") {
            const auto& keys = keys_of("company_config", "id");
            if (keys.empty()) return [](int) { return Value::of(1); };
            return round_robin(keys);
        }
        if (n == "invoice_id" || n == "last_generated_invoice_id") return round_robin(keys_of("invoices", "id"));
        if (!col.allowed.empty()) {
            std::vector<Value> values;
            for (const std::string& text : col.allowed) {
                Value v = Value::of(text);
                // In an integer column a text that reads as a number is bound as a number. stoll
                // throws for other texts, and the empty handler then leaves the text as it was.
                if (col.type == "integer") {
                    try {
                        v = Value::of(static_cast<std::int64_t>(std::stoll(text)));
                    } catch (const std::exception&) {
                    }
                }
                values.push_back(std::move(v));
            }
            return [values = std::move(values)](int i) { return values[static_cast<std::size_t>(i) % values.size()]; };
        }
        return by_name(t, col);
    }

    // The first matching test wins, so the order carries meaning. line_items_json stands before
    // the _json ending it shares, and tests on names stand before those on types; an integer port
    // would otherwise fall into the general range of 1 to 28.
    Source by_name(const Table& t, const Column& col) {
        const std::string& n = col.name;
        const std::string& type = col.type;
        const auto text = [](std::string value) {
            return [value = std::move(value)](int) { return Value::of(value); };
        };
        // The returned function refers to the array, which works because the arrays passed in have
        // static lifetime. Repeats in a list set how often a value occurs: PLN takes four rows of
        // every six.
        const auto cycle = [](const auto& list) {
            return
                [&list](int i) { return Value::of(std::string(list[static_cast<std::size_t>(i) % std::size(list)])); };
        };
        if (n == "xml_content" || n == "raw_xml") return text(options_.invoice_xml);
        if (n == "upo_xml") {
            return [this](int i) { return i % 2 == 0 ? Value::of(options_.upo_xml) : Value::none(); };
        }
        if (n == "nip" || ends_with(n, "_nip")) return cycle(nips);
        if (n == "iban" || ends_with(n, "_iban")) return text("PL61109010140000071219812874");
        if (n == "account_number" || n == "nrb" || n == "identifier") return text("61109010140000071219812874");
        if (n == "account_numbers") return text(R"(["61109010140000071219812874"])");
        if (n == "swift") return text("BPKOPLPW");
        if (n == "ksef_number" || ends_with(n, "_ksef_number") || n == "ksef_ref") {
            // The length of the table's name is added so that tables with names of different
            // lengths get different numbers for the same row. In invoices (8 letters) row 1 gives
            // 7740001454-20170115-00009E3779B9-01. The unsigned product wraps at 32 bits, so the
            // first four digits of the third group stay zero.
            const unsigned salt = static_cast<unsigned>(t.name.size());
            return [salt](int i) {
                return Value::of(
                    fmt::format("{}-{}0115-{:012X}-{:02X}", nips[static_cast<std::size_t>(i) % std::size(nips)],
                                date_of(i).substr(0, 4), static_cast<unsigned>(i) * 2654435761u + salt, i % 256));
            };
        }
        // Row 1 gives 20250115-SE-00000003E9-00009E37-01; the third group is the row number plus
        // 1000, which keeps the rows apart.
        if (ends_with(n, "reference_number") || ends_with(n, "_reference"))
            return [](int i) {
                return Value::of(fmt::format("20250115-SE-{:010X}-{:08X}-{:02X}", static_cast<unsigned>(i) + 1000,
                                             static_cast<unsigned>(i) * 40503u, i % 256));
            };
        if (n == "email" || ends_with(n, "_email"))
            return [](int i) { return Value::of(fmt::format("biuro{}@firma{}.pl", i, i % 7)); };
        if (n == "phone")
            return [](int i) { return Value::of(fmt::format("+48 600 {:03} {:03}", i % 1000, i * 7 % 1000)); };
        // Doubled braces are literal braces to fmt. Row 1 becomes one line with quantity 2 and a
        // net price of 11.50.
        if (n == "line_items_json")
            return [](int i) {
                return Value::of(
                    fmt::format(R"([{{"name":"Usługa {}","quantity":{},"unit":"szt.","unit_net_price":{}.50,)"
                                R"("vat_rate":"23"}}])",
                                i, i % 5 + 1, i % 900 + 10));
            };
        if (ends_with(n, "_json") || n == "advance_vat_summary" || n == "additional_descriptions") return text("[]");
        if (n == "order_data") return text(R"({"items":[]})");
        if (n == "key") return [](int i) { return Value::of(fmt::format("preference_{}", i)); };
        if (n == "invoice_number" || ends_with(n, "_invoice_number"))
            return [](int i) { return Value::of(fmt::format("FV/{}/{}", i + 1, date_of(i).substr(0, 4))); };
        // Zeros pad the row number to 43 digits, so the width is fixed and each row has its own
        // code.
        if (n == "verification_code") return [](int i) { return Value::of(fmt::format("{:043}", i)); };
        if (n == "qr_code_url")
            return [](int i) { return Value::of(fmt::format("https://qr-test.ksef.mf.gov.pl/invoice/{}", i)); };
        if (n == "currency_code") return cycle(currencies);
        if (n == "country_code" || ends_with(n, "_country_code"))
            return [](int i) { return Value::of(i % 11 == 0 ? "DE" : "PL"); };
        if (n == "postal_code" || ends_with(n, "_postal_code"))
            return [](int i) { return Value::of(fmt::format("{:02}-{:03}", i % 100, i % 1000)); };
        if (n == "city" || ends_with(n, "_city")) return cycle(cities);
        if (n == "vat_rate") return cycle(vat_rates);
        if (ends_with(n, "_encrypted"))
            return [](int i) {
                return Value::of(fmt::format("enc1:{:032x}:{:064x}", static_cast<unsigned>(i) + 77, i * 31));
            };
        // The product wraps at 32 bits, but because the factor is odd, different row numbers still
        // give different values. Zeros fill it up to 64 digits.
        if (n == "token" || n == "content_hash" || n == "credential_fingerprint")
            return [](int i) { return Value::of(fmt::format("{:064x}", static_cast<unsigned>(i) * 2246822519u)); };
        if (ends_with(n, "_pattern")) return text("FV/{YYYY}/{MM}/{NNN}");
        if (ends_with(n, "_period")) return [](int i) { return Value::of(date_of(i).substr(0, 7)); };
        if (n == "port") return [](int) { return Value::of(587); };
        if (n == "pid") return [](int i) { return Value::of(1000 + i); };

        // Flags alternate between 0 and 1 by row. Other integers stay within 1 to 28, so a column
        // that holds a day of the month gets a day that every month has.
        if (type == "integer" || type == "boolean" || type == "int") {
            if (starts_with(n, "is_") || starts_with(n, "use_") || starts_with(n, "has_") || starts_with(n, "send_") ||
                starts_with(n, "auto_") || starts_with(n, "prefer_") || n == "enabled" || n == "found" ||
                ends_with(n, "_enabled") || ends_with(n, "_paid") || ends_with(n, "_is_jst") ||
                ends_with(n, "_is_gv") || ends_with(n, "_on_pdf") || ends_with(n, "_truncated"))
                return [](int i) { return Value::of(i % 2); };
            return [](int i) { return Value::of(i % 28 + 1); };
        }
        if (type == "real" || type == "double" || type == "numeric") {
            if (n == "quantity") return [](int i) { return Value::of_real(i % 10 + 1); };
            // Row 3 gives 4.2512 + 0.03 = 4.2812. The rows with a rate are those where the
            // currencies list yields EUR. In a NOT NULL column the rows between them are refused,
            // five at a time, which is well under the limit in fill.
            if (ends_with(n, "rate"))
                return [](int i) { return i % 6 == 3 ? Value::of_real(4.2512 + i % 10 / 100.0) : Value::none(); };
            if (ends_with(n, "percent")) return [](int i) { return Value::of_real(i % 4 * 5); };
            // Row 1 gives 37.19 + 0.5 = 37.69; the remainder keeps amounts to two decimals and
            // below 10001.
            return [](int i) { return Value::of_real(static_cast<double>(i * 3719 % 1000000) / 100.0 + 0.5); };
        }
        // Integer and real columns have returned by now, so these date tests reach only columns of
        // other types, such as text.
        if (n == "date" || ends_with(n, "_date") || n == "valid_from" || n == "valid_to" || n == "period_start" ||
            n == "period_end")
            return [](int i) { return Value::of(date_of(i)); };
        if (ends_with(n, "_at") || ends_with(n, "timestamp") || ends_with(n, "date_time") || n == "blocked_until" ||
            n == "process_start")
            return [](int i) { return Value::of(timestamp_of(i)); };
        if (n == "name" || ends_with(n, "_name")) {
            const std::string what = t.name == "products" ? "Towar" : "Firma";
            return [what](int i) { return Value::of(fmt::format("{} {} Zażółć sp. z o.o.", what, i + 1)); };
        }
        // The column's name inside the value shows where a stray text came from, and the non-ASCII
        // letters take part in each write and read.
        return [n](int i) { return Value::of(fmt::format("{} {} — ąęść", n, i + 1)); };
    }

    // SQLite numbers parameters from 1. The kind picks the overload, so integers and reals are
    // bound as numbers and not as text.
    Result<void> bind(Statement& stmt, int index, const Value& v) {
        switch (v.kind) {
        case Value::Kind::Null: return stmt.bind(index, app_lib::db::null);
        case Value::Kind::Integer: return stmt.bind(index, v.integer);
        case Value::Kind::Real: return stmt.bind(index, v.real);
        case Value::Kind::Text: return stmt.bind(index, std::string_view(v.text));
        }
        return {};
    }

    // Adds rows until the table reaches its target or 64 candidates in a row are refused. The
    // result is the number of rows added here, adjusted at the end for invoices and
    // company_config.
    std::int64_t fill(const Table& t) {
        if (t.name == "app_preferences") return fill_preferences();
        std::vector<const Column*> columns;
        for (const Column& col : t.columns) {
            if (t.integer_key && col.key_position == 1) continue;
            columns.push_back(&col);
        }
        if (columns.empty()) return 0;
        // The update has no WHERE clause, so it has to run before new companies are inserted;
        // later it would give them all the same name and nip.
        if (t.name == "company_config") {
            // The first version kept one company row of its own; it gets a name.
            must(c_.execute("UPDATE company_config SET company_name = 'Firma Testowa sp. z o.o.', nip = ?",
                            std::string(nips[0])),
                 "the first company");
        }
        std::string names;
        std::string marks;
        for (const Column* col : columns) {
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += "\"" + col->name + "\"";
            marks += "?";
        }
        const std::string sql = fmt::format("INSERT INTO \"{}\" ({}) VALUES ({})", t.name, names, marks);
        const auto before = must(c_.query_scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM \"{}\"", t.name)),
                                 "the count of " + t.name);
        // Building the sources is what queries the parents' keys, so it is done once per column
        // and not once per row.
        std::vector<Source> sources;
        for (const Column* col : columns) sources.push_back(source_for(t, *col));
        std::int64_t written = 0;
        int refused_in_a_row = 0;
        // Rows already there count towards the target: with one company present, one more is
        // written. A negative result means the loop does not run.
        const int target = target_rows(t) - static_cast<int>(before);
        // i counts candidates, not rows written. A refused candidate, for instance one repeating a
        // unique value, is skipped and the next i brings other values: if nip is unique, candidate
        // 0 of company_config repeats the nip set above and candidate 1 brings the next one. The
        // limit ends the loop for a table that can take no more rows, such as one whose unique
        // column allows only a few texts.
        for (int i = 0; written < target && refused_in_a_row < 64; ++i) {
            // A failed prepare throws, because the same SQL would fail for each row; a failed bind
            // or step costs only this candidate.
            Statement stmt = must(c_.prepare(sql), "the insert of " + t.name);
            bool bound = true;
            for (std::size_t k = 0; k < columns.size() && bound; ++k)
                bound = bind(stmt, static_cast<int>(k) + 1, sources[k](i)).has_value();
            if (bound && stmt.step().has_value()) {
                ++written;
                refused_in_a_row = 0;
                last_row_ = c_.last_insert_rowid();
            } else {
                ++refused_in_a_row;
            }
        }
        // With 20 invoices asked for and accepted, 19 remain and 19 is returned. The deletion
        // comes before the cached keys are dropped, so tables filled later draw on the remaining
        // invoices.
        if (t.name == "invoices") {
            // A deleted invoice: the sequence stays ahead of the largest id.
            must(c_.execute_batch("DELETE FROM invoices WHERE id = (SELECT MAX(id) FROM invoices)"),
                 "the deleted invoice");
            --written;
        }
        // The cached lists may be out of date once this table has grown, so the next one reads
        // them afresh. The sources refer into keys_, which is why it is cleared only after the
        // loop.
        keys_.clear();
        last_row_.reset();
        // The first version's own company row, named above, counts.
        return t.name == "company_config" ? written + before : written;
    }

    std::int64_t fill_preferences() {
        // The company with the lowest rowid becomes the active one, and "1" stands in when there
        // is none.
        const auto& companies = keys_of("company_config", "id");
        const std::string active = companies.empty() ? "1" : std::to_string(companies.front().integer);
        const std::pair<const char*, std::string> preferences[] = {
            {"active_company_id", active},
            {"init_sequence_periods_done", "true"},
            {"auto_sync", "true"},
            {"sync_interval_minutes", "30"},
            {"background_mode", "always"},
            {"background_close_notice_shown", "true"},
            {"background_prompt_shown", "true"},
            {"split_profiles_by_name", "false"},
            {"auto_exchange_rate", "true"},
            {"allowed_currencies", R"(["PLN","EUR","USD"])"},
            {"max_template_payment_days", "60"},
            {"invoice_month_date", "issue_date"},
            {"tray_icon", "true"},
        };
        std::int64_t written = 0;
        for (const auto& [key, value] : preferences)
            written += must(c_.execute("INSERT OR REPLACE INTO app_preferences (key, value) VALUES (?, ?)",
                                       std::string(key), value),
                            "a preference");
        return written;
    }

    Connection& c_;
    const UserDataOptions& options_;
    std::set<std::string> names_;
    // Sources hold references to these lists, so nothing may be erased while a table's rows are
    // being made.
    std::map<std::string, std::vector<Value>> keys_;
    std::optional<std::int64_t> last_row_;
};

// The program's one-off steps of its start, as a program that already ran
// them records them.
constexpr const char* step_flags[] = {"039_repair_jst_gv_columns",        "026_backfill_xml_fields",
                                      "backfill_gross_line_items",        "064_backfill_payment_method",
                                      "082_backfill_payment_adjustments", "068_normalize_recurring_other"};

} // namespace

// Counts the migrations up to and including the named one, so the third in the list gives 3. An
// unknown name throws instead of returning a count, so a misspelt name cannot pass for a position.
std::size_t migrations_through(std::string_view name) {
    const auto list = app_lib::db::migration_list();
    const auto at = std::ranges::find(list, name, &app_lib::db::Migration::name);
    if (at == list.end()) throw std::invalid_argument(fmt::format("no migration {}", name));
    return static_cast<std::size_t>(at - list.begin()) + 1;
}

// Returns each CHECK condition with its outer parentheses, in the order of the SQL. For CHECK (a
// IN ('x)')) the result is (a IN ('x)')): the parenthesis inside the quotes is not counted, and
// the depth falls to 0 only at the last one.
std::vector<std::string> check_clauses(std::string_view sql) {
    std::vector<std::string> checks;
    bool quoted = false;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        // A doubled quote flips the state twice and so leaves it as it was. This keeps the word
        // check inside a quoted default from being taken for a clause.
        if (sql[i] == '\'') quoted = !quoted;
        if (quoted || lower(sql.substr(i, 5)) != "check") continue;
        // Without this test a name that ends in check, such as recheck, would start a clause.
        if (i > 0 && is_word_char(sql[i - 1])) continue;
        std::size_t open = sql.find('(', i);
        if (open == std::string_view::npos) break;
        int depth = 0;
        bool in_text = false;
        std::size_t end = open;
        for (; end < sql.size(); ++end) {
            if (sql[end] == '\'') in_text = !in_text;
            if (in_text) continue;
            if (sql[end] == '(') ++depth;
            if (sql[end] == ')' && --depth == 0) break;
        }
        checks.emplace_back(sql.substr(open, end - open + 1));
        // Resuming at the closing parenthesis steps over the clause's quotes in pairs, so `quoted`
        // is still right. If no closing parenthesis is found, end is the length of the SQL and the
        // scan stops with the rest taken as the clause.
        i = end;
    }
    return checks;
}

// Runs the whole filling in one immediate transaction and returns the number of rows per table.
// Only Failure is turned into an Error; an exception of another type passes on to the caller.
Result<std::map<std::string, std::int64_t>> fill_user_data(Connection& connection, const UserDataOptions& options) {
    auto transaction = TRY(app_lib::db::Transaction::begin(connection, app_lib::db::Begin::Immediate));
    try {
        auto written = Filler(connection, options).run();
        for (const char* flag : step_flags)
            must(connection.execute("INSERT OR IGNORE INTO _migrations (name) VALUES (?)", std::string(flag)),
                 "a step's flag");
        // Reached only when each table and each flag went through, since a Failure leaves by the
        // handler below without committing.
        TRY(transaction.commit());
        return written;
    } catch (const Failure& failure) {
        return app_lib::fail(app_lib::Error(failure.what()));
    }
}

// Reads each table, _migrations and SQLite's own included, with values as SQL literals. The
// handler belongs to the whole function, so a Failure from any query here comes back as an Error.
Result<std::map<std::string, TableRows>> read_all_rows(Connection& connection) try {
    std::map<std::string, TableRows> all;
    auto names = must(connection.query_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                                           [](const Row& r) { return r.get_first<std::string>(); }),
                      "the tables");
    for (const std::string& name : names) {
        TableRows table;
        table.columns = must(connection.query_all(fmt::format("PRAGMA table_info(\"{}\")", name),
                                                  [](const Row& r) { return r.get_at<std::string>(1); }),
                             "the columns of " + name);
        // quote() keeps types apart that plain text would merge: the integer 1 reads as 1, the
        // text 1 as '1', and NULL as the word NULL. It never yields SQL NULL, so each field can be
        // read as text.
        std::string select;
        for (const std::string& col : table.columns)
            select += (select.empty() ? "" : ", ") + ("quote(\"" + col + "\")");
        const auto count = static_cast<int>(table.columns.size());
        // Sorting by each column in turn, as in ORDER BY 1, 2, makes the result independent of
        // rowids and insertion order, so two databases with equal contents give equal lists.
        std::string order;
        for (std::size_t i = 1; i <= table.columns.size(); ++i) order += (i == 1 ? "" : ", ") + std::to_string(i);
        table.rows = must(connection.query_all(fmt::format("SELECT {} FROM \"{}\" ORDER BY {}", select, name, order),
                                               [count](const Row& r) -> Result<std::vector<std::string>> {
                                                   std::vector<std::string> row;
                                                   row.reserve(static_cast<std::size_t>(count));
                                                   for (int i = 0; i < count; ++i) row.push_back(r.text(i));
                                                   return row;
                                               }),
                          "the rows of " + name);
        all[name] = std::move(table);
    }
    return all;
} catch (const Failure& failure) {
    return app_lib::fail(app_lib::Error(failure.what()));
}

// Reduces a table to the named columns, in the order asked for. Names the table lacks are dropped
// without an error, so the result can be narrower than the request. Rows that become equal are all
// kept, so the row count does not change.
TableRows project(const TableRows& table, const std::vector<std::string>& columns) {
    std::vector<std::size_t> at;
    for (const std::string& col : columns) {
        auto found = std::find(table.columns.begin(), table.columns.end(), col);
        if (found != table.columns.end()) at.push_back(static_cast<std::size_t>(found - table.columns.begin()));
    }
    // When the request is the table's own columns in their own order, the table is returned as it
    // is, with its rows in the order they came.
    if (at.size() == table.columns.size()) {
        bool same = true;
        for (std::size_t i = 0; i < at.size(); ++i) same = same && at[i] == i;
        if (same) return table;
    }
    TableRows out;
    for (std::size_t i : at) out.columns.push_back(table.columns[i]);
    out.rows.reserve(table.rows.size());
    for (const auto& row : table.rows) {
        std::vector<std::string> picked;
        picked.reserve(at.size());
        for (std::size_t i : at) picked.push_back(row[i]);
        out.rows.push_back(std::move(picked));
    }
    // Dropping or moving columns can break the row order, so it is made anew: (1, b) and (2, a)
    // cut down to the second column give b, a, and sorting makes that a, b.
    std::sort(out.rows.begin(), out.rows.end());
    return out;
}

} // namespace test_support
