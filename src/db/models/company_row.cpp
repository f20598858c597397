/*
 * Turns one row of `company_config` into a `CompanyConfig`, in a strict form and a lenient form
 * that share one field-by-field pass. That pass hands each column to a `ColumnReader`, whose
 * `settle` decides whether a failure ends the read or is noted and passed over. The choice hangs
 * on one pointer: null means strict, a list means collect. Two nullable texts are tidied right
 * after their own column is read.
 */
#include "db/models/company_row.hpp"

#include "db/enum_columns.hpp"
#include "util/text.hpp"

namespace app_lib::db::models {

namespace {

// A yes/no column's failure names the table and the column itself.
template <class T> Result<void> read_column(const Row& row, std::string_view column, T& field) {
    auto value = row.get<T>(column);
    // A failure on `nip` gains the context "company_config.nip". A bool failure skips this branch
    // and leaves through the TRY below unchanged, or its column would be named twice.
    if (!value && !std::is_same_v<T, bool>)
        return fail(value.error().context(fmt::format("company_config.{}", column)));
    // TRY returns before the assignment when the read failed, so the field still holds its
    // default; the lenient read relies on that.
    field = TRY(std::move(value));
    return {};
}

template <class E> Result<void> read_enum_column(const Row& row, std::string_view column, E& field) {
    field = TRY(get_enum_column<E>(row, column));
    return {};
}

// Reads each column in record order. Without `unreadable` the first column
// that does not read fails the read; with it, that column keeps its default,
// is noted with its text, and the rest are read on.
class ColumnReader {
  public:
    ColumnReader(const Row& row, std::vector<UnreadableColumn>* unreadable) : row_(row), unreadable_(unreadable) {}
    template <class T> Result<void> column(std::string_view name, T& field) {
        return settle(name, read_column(row_, name, field));
    }
    template <class E> Result<void> enumeration(std::string_view name, E& field) {
        return settle(name, read_enum_column(row_, name, field));
    }

  private:
    Result<void> settle(std::string_view name, Result<void> read) {
        // The failure is returned as it came when there is no list to note it in. Otherwise it is
        // turned into success, so the TRY in `read_fields` goes on to the next column.
        if (read || unreadable_ == nullptr) return read;
        unreadable_->push_back({std::string(name), read.error().text()});
        return {};
    }
    const Row& row_;
    std::vector<UnreadableColumn>* unreadable_;
};

Result<CompanyConfig> read_fields(const Row& row, std::vector<UnreadableColumn>* unreadable) {
    ColumnReader read{row, unreadable};
    CompanyConfig c;
    TRY(read.column("id", c.id));
    TRY(read.column("company_name", c.company_name));
    TRY(read.column("nip", c.nip));
    TRY(read.column("regon", c.regon));
    TRY(read.column("krs", c.krs));
    TRY(read.column("street", c.street));
    TRY(read.column("building_number", c.building_number));
    TRY(read.column("apartment_number", c.apartment_number));
    TRY(read.column("postal_code", c.postal_code));
    TRY(read.column("city", c.city));
    TRY(read.column("country_code", c.country_code));
    TRY(read.column("address_line1", c.address_line1));
    TRY(read.column("address_line2", c.address_line2));
    TRY(read.column("email", c.email));
    TRY(read.column("phone", c.phone));
    // In a lenient read an unreadable environment stays `Test`, so check the `unreadable` list
    // before relying on this value.
    TRY(read.enumeration("ksef_environment", c.ksef_environment));
    TRY(read.column("invoice_number_pattern", c.invoice_number_pattern));
    TRY(read.column("download_filename_pattern", c.download_filename_pattern));
    TRY(read.column("next_invoice_sequence", c.next_invoice_sequence));
    TRY(read.column("last_sequence_period", c.last_sequence_period));
    TRY(read.column("correction_number_pattern", c.correction_number_pattern));
    TRY(read.column("next_correction_sequence", c.next_correction_sequence));
    TRY(read.column("last_correction_period", c.last_correction_period));
    TRY(read.enumeration("accent_color", c.accent_color));
    TRY(read.column("is_active", c.is_active));
    TRY(read.column("logo_filename", c.logo_filename));
    TRY(read.column("invoice_extra_text", c.invoice_extra_text));
    TRY(read.column("sidebar_logo_filename", c.sidebar_logo_filename));
    TRY(read.column("last_vat_exemption_reason_type", c.last_vat_exemption_reason_type));
    TRY(read.column("last_vat_exemption_reason", c.last_vat_exemption_reason));
    TRY(read.column("podmiot3_filter", c.podmiot3_filter));
    // A blank filter is no filter; any other text is kept as stored.
    if (c.podmiot3_filter && util::is_blank(*c.podmiot3_filter)) c.podmiot3_filter.reset();
    TRY(read.column("auth_context_idwew", c.auth_context_idwew));
    // A stored " 123 " becomes "123" and "   " becomes none. The new optional is built before the
    // assignment, so the old text is intact while it is copied.
    if (c.auth_context_idwew) {
        const auto trimmed = util::trim(*c.auth_context_idwew);
        c.auth_context_idwew = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }
    TRY(read.column("payment_qr_on_pdf", c.payment_qr_on_pdf));
    TRY(read.column("created_at", c.created_at));
    TRY(read.column("updated_at", c.updated_at));
    return c;
}

} // namespace

Result<CompanyConfig> read_company_config_row(const Row& row) { return read_fields(row, nullptr); }

CompanyConfigReading read_company_config_row_for_list(const Row& row) {
    CompanyConfigReading reading;
    // MUST holds because `settle` never returns a failure when it has a list. A new step in
    // `read_fields` that can fail must go through the `ColumnReader` too.
    reading.company = MUST(read_fields(row, &reading.unreadable));
    return reading;
}

} // namespace app_lib::db::models
