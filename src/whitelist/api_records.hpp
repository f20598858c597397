// The answers of the Ministry of Finance VAT white-list service as the system
// reads them: the search envelope, the account-check envelope and the error
// body that comes with any status other than 200.
//
// Only read, never written; keys are the service's camelCase names, matched
// exactly. Pairing entries with tax numbers, the quota and the meaning of a
// result belong to the white-list client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace app_lib::whitelist {

struct ErrorJson {
    std::optional<std::string> code;
    std::optional<std::string> message;
    friend bool operator==(const ErrorJson&, const ErrorJson&) = default;
};

struct SubjectJson {
    std::optional<std::string> status_vat;
    std::optional<std::string> removal_date;
    std::optional<std::string> restoration_date;
    std::optional<bool> has_virtual_accounts;
    std::optional<std::vector<std::string>> account_numbers;
    friend bool operator==(const SubjectJson&, const SubjectJson&) = default;
};

struct EntryJson {
    std::string identifier;
    std::optional<std::vector<SubjectJson>> subjects; // empty: nobody registered; absent: see `error`
    std::optional<ErrorJson> error;
    friend bool operator==(const EntryJson&, const EntryJson&) = default;
};

struct EntryListResult {
    std::vector<EntryJson> entries; // absent: empty; null fails
    std::string request_id;
    std::string request_date_time;
    friend bool operator==(const EntryListResult&, const EntryListResult&) = default;
};

struct CheckResultJson {
    std::string account_assigned; // "TAK" or "NIE"; the client refuses anything else
    std::string request_id;
    std::string request_date_time;
    friend bool operator==(const CheckResultJson&, const CheckResultJson&) = default;
};

// The outer object of a successful answer; `result` is required and never null.
template <class T> struct Envelope {
    T result;
    friend bool operator==(const Envelope&, const Envelope&) = default;
};
using SearchEnvelope = Envelope<EntryListResult>;
using CheckEnvelope = Envelope<CheckResultJson>;

const records::RecordDesc& describe(const ErrorJson*);
const records::RecordDesc& describe(const SubjectJson*);
const records::RecordDesc& describe(const EntryJson*);
const records::RecordDesc& describe(const EntryListResult*);
const records::RecordDesc& describe(const CheckResultJson*);
const records::RecordDesc& describe(const SearchEnvelope*);
const records::RecordDesc& describe(const CheckEnvelope*);

// Whole answer bodies.
Result<SearchEnvelope> read_search_answer(std::string_view body);
Result<CheckEnvelope> read_check_answer(std::string_view body);
Result<ErrorJson> read_error_answer(std::string_view body);

} // namespace app_lib::whitelist
