// The ZIP export of invoice documents: for each selected invoice of the
// active company its PDF, its stored FA(3) XML and its attachments, as the
// user chose, in one archive; the proposed archive name; the number of
// selected invoices that have attachments; and which of them have an XML to
// export.
//
// The export only reads the database. The archive is written to a temporary
// sibling of the destination and renamed over it once finished and flushed:
// a failed export, or one with nothing to write, leaves whatever lay at the
// destination as it was and no partial file behind. Each entry carries its
// document's time: a PDF and an XML the start of their invoice's issue day,
// an attachment the time its stored file was last written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "db/connection_pool.hpp"
#include "db/enums.hpp"
#include "records/record.hpp"
#include "util/result.hpp"

namespace app_lib::commands::export_zip {

inline constexpr std::string_view log_target = "app_lib::commands::export_zip";

enum class ExportFormat : std::uint8_t { Pdf, Xml, Attachments };
const records::EnumDesc& describe_enum(const ExportFormat*);

struct ZipExportReport {
    std::int64_t pdfs_written = 0;
    std::int64_t xmls_written = 0;
    std::int64_t attachments_written = 0;
    std::int64_t invoices_processed = 0;
    std::vector<std::int64_t> skipped_invoice_ids;
    std::vector<std::int64_t> missing_xml_invoice_ids;
    friend bool operator==(const ZipExportReport&, const ZipExportReport&) = default;
};
const records::RecordDesc& describe(const ZipExportReport*);

// What the export needs besides the database: the PDF of an invoice, and the
// attachments folder (asked for only when attachments are exported).
struct ZipExportSources {
    std::function<Result<std::string>(std::int64_t invoice_id)> render_pdf;
    std::function<Result<std::filesystem::path>()> attachments_dir;
};

// The invoice number with "/" and "\" as "-", then every character but ASCII
// letters, digits, "_", "-" and "." as "_" (a multi-byte UTF-8 letter gives one "_").
std::string safe_document_number(std::string_view number);
// Every character but ASCII letters, digits, "_", "-" and "." as "_", one per character.
std::string safe_file_name(std::string_view name);

Result<ZipExportReport> export_to_zip_core(const db::Pool& pool, std::int64_t company_id,
                                           db::KsefEnvironment environment, std::string_view nip,
                                           const ZipExportSources& sources, std::vector<std::int64_t> invoice_ids,
                                           const std::vector<ExportFormat>& formats,
                                           const std::filesystem::path& dest_path);

Result<std::int64_t> count_invoices_with_attachments_core(const db::Pool& pool, std::int64_t company_id,
                                                          const std::vector<std::int64_t>& invoice_ids);

// Those of `invoice_ids` for which the export writes an XML: a KSeF number
// and a stored FA(3) document that is not empty; in the order given, each once.
Result<std::vector<std::int64_t>> invoices_with_stored_xml_core(const db::Pool& pool, std::int64_t company_id,
                                                                const std::vector<std::int64_t>& invoice_ids);

// `export_to_zip`, `default_zip_archive_name`, `count_invoices_with_attachments`, `invoices_with_stored_xml`.
std::vector<CommandRow> export_zip_command_rows();

} // namespace app_lib::commands::export_zip
