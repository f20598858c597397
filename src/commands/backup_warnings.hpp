// Warnings of an import that reads some record fields leniently: a field
// that is absent, null or unusable takes a fallback value and adds a warning
// to the import's report instead of failing it. Warnings that differ only in
// the record concerned merge into one report line naming every record.
//
// Here: the contractor pass (`is_jst`, `is_gv`, `email_language`) that runs
// before a contractors list is read as strict records, the report and its
// conversion to the lines the user sees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace app_lib::commands::backup_warnings {

enum class BackupEntity { Product, Template, TemplateSubject, RecurringInvoice, Contractor };
enum class BackupWarningReason { Missing, Empty, Invalid };

struct BackupWarning {
    // A field warning, or a finished note when `note` is set.
    std::string fallback;
    std::vector<std::string> labels;
    std::string key;
    BackupWarningReason reason = BackupWarningReason::Invalid;
    BackupEntity entity = BackupEntity::Contractor;
    std::optional<std::string> note;
};
using BackupReport = std::vector<BackupWarning>;

// The quoted trimmed name, or "bez nazwy (id {})".
std::string backup_record_label(const nlohmann::json& record);
// Logs the warning and merges it into an equal one of the report, or appends it.
void record_backup_field_warning(BackupReport& report, BackupEntity entity, std::string_view key,
                                 BackupWarningReason reason, std::string_view fallback, std::string label);
std::string format_backup_warning(const BackupWarning& warning);
std::vector<std::string> backup_report_lines(const BackupReport& report);

// Gives every element usable `is_jst`, `is_gv` and `email_language` values in
// place; an element that is no object fails the pass.
Result<void> import_backup_contractors(nlohmann::json& values, BackupReport& report);

} // namespace app_lib::commands::backup_warnings
