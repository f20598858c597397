// The documents of a stored invoice on demand: its FA(3) document (generated
// from the invoice's current data and kept in `xml_content`, or read back)
// and its PDF in Polish, English or German,
// and the shared loader of a company's configuration with one of its bank
// accounts. Everything acts on an invoice of the given company only.
//
// XML generation writes nothing until every check, the build and the
// validation against the official FA(3) schema have passed, and then only
// `xml_content` and `updated_at`, in one statement; a refused or failed
// generation leaves an earlier document in place. A PDF writes nothing: the
// OFFLINE code of an invoice waiting to be sent hashes its stored document,
// which finalising made, or, for one stored without (finalised before
// documents were made there, or queued by a schedule), the document its
// send will build and store (`document_to_send`), so the code printed and
// the document sent are one and the same.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/models/company_config.hpp"
#include "db/models/invoice_details.hpp"
#include "db/models/registers.hpp"
#include "invoice_pdf/generator.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

inline constexpr std::string_view documents_log_target = "app_lib::commands::invoices::documents";

struct CompanyAndAccount {
    db::models::CompanyConfig company;
    std::optional<db::models::BankAccount> account; // only when an id was asked for
};

// The whole `company_config` row and, given an id, that bank account of the company.
Result<CompanyAndAccount> load_company_and_bank_account(const db::Pool& pool, std::int64_t company_id,
                                                        std::optional<std::int64_t> bank_account_id);

// The FA(3) document an invoice goes to KSeF as, held against the schema and
// dated (`DataWytworzeniaFa`) by the invoice row's last write, `updated_at`:
// built from the same row it is the same document byte for byte, whoever
// builds it, so a reading door can draw the OFFLINE code of the document
// the send will build without storing it.
Result<std::string> document_to_send(const db::models::InvoiceWithDetails& full,
                                     const db::models::CompanyConfig& company);

// What would keep the invoice from a schema-valid FA(3) document, or from
// being paid: a line without a name, a transfer without a bank account, a
// NIP that is none, or anything else the writer or the schema refuses; the
// document (`document_to_send`) when nothing does. On the caller's
// connection (inside its transaction); writes nothing.
Result<std::string> make_checked_document(db::Connection& connection, std::int64_t company_id, std::int64_t invoice_id);

Result<std::string> generate_invoice_xml_core(const db::Pool& pool, std::int64_t company_id, std::int64_t invoice_id);
// None when no document was ever generated.
Result<std::optional<std::string>> get_xml_content_core(const db::Pool& pool, std::int64_t company_id,
                                                        std::int64_t invoice_id);

// The invoice logo from the folder "logos" of the data directory, or none
// (logged) when the company has none usable. Never fails.
std::optional<invoice_pdf::PdfLogo> load_company_logo(const db::models::CompanyConfig& company,
                                                      const std::filesystem::path& data_dir);

// The company's offline certificate in force, or none (logged) when it has
// none usable; asked only for an invoice waiting to be sent, whose PDF carries
// the OFFLINE code.
using OfflineCertificateLookup = std::function<std::optional<invoice_pdf::OfflineCertificate>(std::int64_t company_id)>;

// The PDF bytes of an invoice of the company.
Result<std::string> render_invoice_pdf(const std::filesystem::path& data_dir, const db::Pool& pool,
                                       std::int64_t company_id, std::int64_t invoice_id,
                                       invoice_pdf::PdfLanguage language,
                                       const OfflineCertificateLookup& offline_certificate);

} // namespace app_lib::invoices
