// What the VAT white-list check journal says about one bank account of a
// counterparty: listed, not listed, not applicable (not an active VAT payer),
// failed, or unchecked (a fresh query is needed).
//
// Pure: decided from the journal rows the caller loaded for the tax number,
// with no query and no clock. Dates and instants are compared as texts; their
// fixed formats make that the order of time. Among rows with equal instants
// the one that comes later in the caller's order wins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"
#include "whitelist/journal_records.hpp"

namespace app_lib::whitelist {

enum class WhitelistCheckState : std::uint8_t { Unchecked, Listed, NotListed, NotApplicable, Failed };
const records::EnumDesc& describe_enum(const WhitelistCheckState*);

struct AccountWhitelistCheck {
    WhitelistCheckState state = WhitelistCheckState::Unchecked;
    std::optional<std::string> check_date;
    std::optional<std::string> request_id;
    std::optional<std::string> request_date_time;
    std::optional<std::string> status_vat;
    std::optional<std::string> error_kind;
    std::optional<std::string> error;
    friend bool operator==(const AccountWhitelistCheck&, const AccountWhitelistCheck&) = default;
};
const records::RecordDesc& describe(const AccountWhitelistCheck*);

// The account's status from the journal; `nrb` in the form the journal stores.
AccountWhitelistCheck account_whitelist_check(std::span<const SubjectCheckRow> subjects,
                                              std::span<const AccountCheckRow> accounts, std::string_view nrb);
// The decision from the subject checks alone, helped by the account's own checks.
AccountWhitelistCheck subject_whitelist_check(std::span<const SubjectCheckRow> subjects,
                                              std::span<const AccountCheckRow> account_checks, std::string_view nrb);
// A result with the given state and the subject row's date, request and VAT status.
AccountWhitelistCheck whitelist_check_from_subject(WhitelistCheckState state, const SubjectCheckRow& subject);

// Whether the account was checked on `day` or later by a check that did not
// end in "rate_limited"; the account checks are grouped by tax number.
bool has_recent_account_check(const std::map<std::string, std::vector<AccountCheckRow>, std::less<>>& checks_by_nip,
                              std::string_view nip, std::string_view nrb, std::string_view day);

} // namespace app_lib::whitelist
