// The FA(3) document of a stored invoice on demand: generating it from the
// invoice's current data (and keeping it in `xml_content`) and reading what
// `xml_content` holds. Both act on an invoice of the active company only.
//
// Generation writes nothing until every check, the build and the validation
// against the official FA(3) schema have passed, and then only `xml_content` and `updated_at`, in one statement; a refused or
// failed generation leaves an earlier document in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "db/connection_pool.hpp"
#include "db/models/company_config.hpp"
#include "util/result.hpp"

namespace app_lib::commands::invoices {

inline constexpr std::string_view documents_log_target = "app_lib::commands::invoices::documents";

// The company's configuration as far as its documents read it (the seller's
// name, NIP and address for the FA(3) writer, the payer and the KSeF
// environment for payment files); the other fields keep their defaults.
Result<db::models::CompanyConfig> load_company_for_documents(const db::Pool& pool, std::int64_t company_id);

Result<std::string> generate_invoice_xml_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id);
// None when no document was ever generated.
Result<std::optional<std::string>> get_xml_content_core(const db::Pool& pool, std::int64_t company_id,
                                                        std::int64_t invoice_id);

// `generate_invoice_xml` and `get_xml_content`.
std::vector<CommandRow> invoice_document_command_rows();

} // namespace app_lib::commands::invoices
