/*
 * Decides when a party's free address lines count, checks them before a save, and binds a buyer
 * snapshot to SQL parameters. Reading and saving differ: `foreign_address_lines` quietly falls
 * back to no lines, while `validate_address_lines` returns an error for lines that break the
 * rules. The snapshot and the import path both go through that one check, so they refuse the same
 * input.
 */
#include "db/models/party_address.hpp"

#include <fmt/format.h>

#include "db/validation.hpp"
#include "util/text.hpp"
#include "xml/address_lines.hpp"

namespace app_lib::db::models {

namespace {

constexpr std::size_t max_address_line_chars = 512;

// The result holds views into `line1` and `line2`, so the strings passed in must outlive it.
// Country "DE" with lines " Hauptstr. 5 " and "  " gives "Hauptstr. 5" and no second line; a blank
// first line drops the second as well.
std::optional<ForeignAddressLines> lines_of(std::string_view country_code, const std::optional<std::string>& line1,
                                            const std::optional<std::string>& line2) {
    if (!is_foreign_country_code(country_code)) return std::nullopt;
    if (!line1) return std::nullopt;
    auto first = util::trim(*line1);
    if (first.empty()) return std::nullopt;
    ForeignAddressLines lines{first, std::nullopt};
    if (line2) {
        auto second = util::trim(*line2);
        if (!second.empty()) lines.line2 = second;
    }
    return lines;
}

} // namespace

std::optional<ForeignAddressLines> foreign_address_lines(const CompanyConfig& company) {
    return lines_of(company.country_code, company.address_line1, company.address_line2);
}

std::optional<ForeignAddressLines> foreign_address_lines(const ContractorSnapshot& snapshot) {
    return lines_of(snapshot.country_code, snapshot.address_line1, snapshot.address_line2);
}

std::optional<ForeignAddressLines> foreign_address_lines(const AdditionalSubject& subject) {
    return lines_of(subject.country_code, subject.address_line1, subject.address_line2);
}

Result<AddressLines> validate_address_lines(std::string_view country_code, const std::optional<std::string>& line1,
                                            const std::optional<std::string>& line2) {
    AddressLines lines{xml::normalize_address_line(line1), xml::normalize_address_line(line2)};
    // Comes before the country check, so a Polish party without free lines passes.
    if (!lines.line1 && !lines.line2) return lines;
    if (!is_foreign_country_code(country_code))
        return fail("Wolne linie adresu są dostępne tylko dla adresu spoza Polski. Dla adresu w Polsce wypełnij ulicę, "
                    "numer budynku, kod pocztowy i miasto.");
    if (!lines.line1) return fail("Podano drugą linię adresu bez pierwszej. Wpisz adres od linii 1.");
    int number = 0;
    for (const auto* line : {&lines.line1, &lines.line2}) {
        ++number;
        if (!*line) continue;
        // Measured after normalisation and in characters, so a Polish letter of two UTF-8 bytes
        // counts once: 512 pass, 513 are refused.
        std::size_t length = util::utf8_length(**line);
        if (length > max_address_line_chars)
            return fail(fmt::format("Linia adresu {} ma {} znaków, a FA(3) przyjmuje najwyżej {}.", number, length,
                                    max_address_line_chars));
    }
    return lines;
}

// Results keep the order of the input, one per contractor. The first refusal ends the run without
// a partial list, and its message gains the contractor's name.
Result<std::vector<AddressLines>>
validate_imported_contractor_addresses(const std::vector<ImportedContractorAddress>& contractors) {
    std::vector<AddressLines> out;
    out.reserve(contractors.size());
    for (const auto& contractor : contractors) {
        auto lines =
            validate_address_lines(contractor.country_code, contractor.address_line1, contractor.address_line2);
        if (!lines) return fail(lines.error().context(fmt::format("Kontrahent \"{}\"", contractor.name)));
        out.push_back(std::move(*lines));
    }
    return out;
}

Result<void> normalize_snapshot_address_lines(ContractorSnapshot& snapshot) {
    auto lines = TRY(validate_address_lines(snapshot.country_code, snapshot.address_line1, snapshot.address_line2));
    snapshot.address_line1 = std::move(lines.line1);
    snapshot.address_line2 = std::move(lines.line2);
    return {};
}

Result<void> bind_contractor_snapshot(Statement& statement, int first_index,
                                      const std::optional<ContractorSnapshot>& snapshot) {
    // Moves on with each `bind`, so the order of the calls is the column order: from 5, the name
    // goes to 5, `is_jst` to 16 and `address_line2` to 19.
    int index = first_index;
    auto bind = [&](const auto& value) { return statement.bind(index++, value); };
    if (!snapshot) {
        // Eleven NULLs cover `name` to `country_code`; two flags and two address lines make it 15,
        // as in the branch below. A new column has to enter both branches at the same place.
        for (int i = 0; i < 11; ++i) TRY(bind(db::null));
        TRY(bind(false));
        TRY(bind(false));
        TRY(bind(db::null));
        return bind(db::null);
    }
    const auto& s = *snapshot;
    TRY(bind(s.name));
    TRY(bind(s.short_name));
    TRY(bind(s.nip));
    TRY(bind(s.tax_id_type));
    TRY(bind(s.tax_id_value));
    TRY(bind(s.street));
    TRY(bind(s.building_number));
    TRY(bind(s.apartment_number));
    TRY(bind(s.postal_code));
    TRY(bind(s.city));
    TRY(bind(s.country_code));
    TRY(bind(s.is_jst));
    TRY(bind(s.is_gv));
    TRY(bind(s.address_line1));
    return bind(s.address_line2);
}

} // namespace app_lib::db::models
