// Records of the MCP session tools: the parameters of switch_company and
// switch_environment, and the results of the four session tools, written
// as JSON in declaration order (records::to_pretty). A result member that
// holds nothing is left out, never written as null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace tolvka_cli::cli::mcp::session {

namespace records = app_lib::records;

struct SwitchCompanyParams {
    std::int64_t company_id = 0;
    friend bool operator==(const SwitchCompanyParams&, const SwitchCompanyParams&) = default;
};
const records::RecordDesc& describe(const SwitchCompanyParams*);

// Any text: the tool decides whether it names an environment.
struct SwitchEnvironmentParams {
    std::string env;
    friend bool operator==(const SwitchEnvironmentParams&, const SwitchEnvironmentParams&) = default;
};
const records::RecordDesc& describe(const SwitchEnvironmentParams*);

struct EnvironmentInfo {
    std::string env;
    std::int64_t company_id = 0;
    std::string company_name;
};
const records::RecordDesc& describe(const EnvironmentInfo*);

struct CompanyCredentialError {
    std::string kind;
    std::string message;
    std::string occurred_at;
};
const records::RecordDesc& describe(const CompanyCredentialError*);

struct CompanyListItem {
    std::int64_t id = 0;
    std::string company_name;
    std::string nip;
    bool is_session_active = false;
    bool background_enabled = false;
    records::ThreeState<CompanyCredentialError> credential_error; // absent: none recorded
};
const records::RecordDesc& describe(const CompanyListItem*);

struct EnvironmentSnapshot {
    std::string env;
    std::int64_t active_company_id = 0;
    records::ThreeState<std::string> warning; // only when no listed company is the active one
    std::vector<CompanyListItem> companies;
};
const records::RecordDesc& describe(const EnvironmentSnapshot*);

struct SwitchCompanyResult {
    std::string env;
    std::int64_t previous_company_id = 0;
    std::int64_t current_company_id = 0;
    std::string current_company_name;
};
const records::RecordDesc& describe(const SwitchCompanyResult*);

struct SwitchEnvironmentResult {
    std::string previous;
    std::string current;
    std::int64_t company_id = 0;
    std::string company_name;
};
const records::RecordDesc& describe(const SwitchEnvironmentResult*);

} // namespace tolvka_cli::cli::mcp::session
