/*
 * Turns text cells into enumeration indexes and builds the messages for cells that cannot be
 * decoded. `decode_enum_cell` does the lookup; when it fails, the strict or lenient failure
 * function reads the cell again through `classify_cell` to log what was stored. The strict one
 * returns an error message, the lenient one the text to show in place of the value.
 */
#include "db/enum_columns.hpp"

#include "util/log.hpp"

namespace app_lib::db {

namespace {
constexpr std::string_view enum_columns_target = "app_lib::db";

Error decoding_error(std::string_view column, std::string_view cause) {
    return Error(fmt::format("error occurred while decoding column \"{}\": {}", column, cause));
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the number of continuation bytes. For C5 BC, C5 gives 1 and BC
        // passes the 80 check, so `i` moves by 2; a C5 at the very end fails the length test.
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) return false;
        for (int k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0xC0) != 0x80) return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}
} // namespace

std::string describe_enum_decode_failure(const RawCell& cell) {
    switch (cell.kind) {
    case RawEnumCell::Text: return "'" + cell.text + "'";
    case RawEnumCell::Null: return "SQL NULL w kolumnie NOT NULL (uszkodzony zapis, import lub odtworzenie kopii)";
    case RawEnumCell::Empty: return "pusty łańcuch zamiast wartości słownikowej";
    case RawEnumCell::NotText: break;
    }
    return "wartość nie do odczytania jako tekst (BLOB lub błędne UTF-8)";
}

namespace detail {

// The index is cast straight to the enumeration by the templates in the header, so the order of
// the descriptor must match the numeric values of the enumerators.
Result<std::optional<int>> decode_enum_cell(const Row& row, std::string_view column, const records::EnumDesc& desc,
                                            bool allow_null) {
    int index = TRY(row.index_of(column));
    if (row.is_null(index)) {
        // An empty optional comes back only with `allow_null`, which is why readers of required
        // columns dereference the result without checking it.
        if (allow_null) return std::optional<int>{};
        // A NULL in a required column decodes as the empty text.
        return fail(decoding_error(column, column_decode_failure("", desc.name)));
    }
    auto text = row.get_at<std::string>(index);
    if (!text) return fail(text.error());
    if (auto found = desc.find(*text)) return std::optional<int>(*found);
    return fail(decoding_error(column, column_decode_failure(*text, desc.name)));
}

// Has no error result, since it runs while another failure is being reported; a failed lookup or
// read counts as `NotText`. NULL is tested first to keep it apart from empty text, which the
// decoding error does not do.
RawCell classify_cell(const Row& row, std::string_view column) {
    auto index = row.index_of(column);
    if (!index) return {RawEnumCell::NotText, {}};
    if (row.is_null(*index)) return {RawEnumCell::Null, {}};
    auto text = row.get_at<std::string>(*index);
    if (!text || !valid_utf8(*text)) return {RawEnumCell::NotText, {}};
    if (text->empty()) return {RawEnumCell::Empty, {}};
    return {RawEnumCell::Text, std::move(*text)};
}

std::string strict_failure(const Row& row, std::string_view column, const Error& decode_error) {
    RawCell cell = classify_cell(row, column);
    log::error(enum_columns_target, "Nieprawidłowa wartość {}: {} ({})", column, describe_enum_decode_failure(cell),
               decode_error.text());
    // Only a `Text` cell is quoted as stored; NULL, empty and non-text cells show
    // `unreadable_text` here, and the log line tells them apart.
    return fmt::format("Nieprawidłowa wartość {}: '{}' ({})", column,
                       cell.kind == RawEnumCell::Text ? std::string_view(cell.text) : unreadable_text,
                       decode_error.text());
}

std::string lenient_failure(const Row& row, std::string_view column, std::int64_t row_id, const Error& decode_error) {
    RawCell cell = classify_cell(row, column);
    log::error(enum_columns_target, "Nieczytelna wartość {}: {} w wierszu id={}: {}", column,
               describe_enum_decode_failure(cell), row_id, decode_error.text());
    // The text is moved out last, because the log call above still needs it. `row_id` goes only
    // into the log.
    return cell.kind == RawEnumCell::Text ? std::move(cell.text) : std::string(unreadable_text);
}

} // namespace detail

} // namespace app_lib::db
