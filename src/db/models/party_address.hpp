// The address rules the three party records share (the company, a buyer
// snapshot frozen on an invoice, a further party), and the fixed binding of
// the buyer snapshot columns of `invoices`.
//
// A party outside Poland may be addressed by two free lines instead of
// street, building number, postal code and city; the lines that reach the
// writers are already normalised by the save paths. The buyer columns are
// always bound as one block of 15 in the order of `ContractorSnapshot`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/company_config.hpp"
#include "db/models/invoice.hpp"
#include "db/sqlite.hpp"
#include "util/result.hpp"

namespace app_lib::db::models {

// Both lines trimmed; they borrow from the record.
struct ForeignAddressLines {
    std::string_view line1;
    std::optional<std::string_view> line2;
    friend bool operator==(const ForeignAddressLines&, const ForeignAddressLines&) = default;
};

// The party's own lines when its country is set and not Poland and its first
// line is not blank; otherwise none (the structured fields apply).
std::optional<ForeignAddressLines> foreign_address_lines(const CompanyConfig& company);
std::optional<ForeignAddressLines> foreign_address_lines(const ContractorSnapshot& snapshot);
std::optional<ForeignAddressLines> foreign_address_lines(const AdditionalSubject& subject);

// The free lines as a save checks them.
struct AddressLines {
    std::optional<std::string> line1;
    std::optional<std::string> line2;
    friend bool operator==(const AddressLines&, const AddressLines&) = default;
};
// Collapses white space; lines are only for addresses outside Poland, line 2
// needs line 1, and each holds at most 512 characters.
Result<AddressLines> validate_address_lines(std::string_view country_code, const std::optional<std::string>& line1,
                                            const std::optional<std::string>& line2);

// A contractor of an imported configuration file, as far as its address goes.
struct ImportedContractorAddress {
    std::string name;
    std::string country_code;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
};
Result<std::vector<AddressLines>>
validate_imported_contractor_addresses(const std::vector<ImportedContractorAddress>& contractors);

// Replaces both lines by their normalised forms, or leaves the snapshot as it
// was and returns the address-line refusal.
Result<void> normalize_snapshot_address_lines(ContractorSnapshot& snapshot);

// Binds the 15 buyer columns from parameter `first_index` on. Without a
// snapshot every column is NULL except the two flags, which are NOT NULL
// columns and get 0.
Result<void> bind_contractor_snapshot(Statement& statement, int first_index,
                                      const std::optional<ContractorSnapshot>& snapshot);

} // namespace app_lib::db::models
