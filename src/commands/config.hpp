// The front-end's commands over the active company's configuration and the
// application preferences of the active environment's database, and the export
// and import of a company's configuration (config_transfer.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_state_fwd.hpp"
#include "commands/dispatcher.hpp"
#include "db/models/company_config.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::commands::config {

// ---- configuration transfer

struct ConfigImportResult {
    db::models::CompanyConfig config;
    std::vector<std::string> warnings;
    friend bool operator==(const ConfigImportResult&, const ConfigImportResult&) = default;
};
const records::RecordDesc& describe(const ConfigImportResult*);

// The active company's configuration as the indented document text.
Result<std::string> export_config_document(const app_state::KsefSession& session,
                                           const std::shared_ptr<db::GuardedPool>& pool);
// Applies a document to the active company, all of it or nothing.
Result<ConfigImportResult> import_config_export(const app_state::KsefSession& session,
                                                const std::shared_ptr<db::GuardedPool>& pool, std::string_view text);

std::vector<CommandRow> config_command_rows();

} // namespace app_lib::commands::config
