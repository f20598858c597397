/*
 * Describes the parameters of the invoice reading tools and carries out listing, reading, opening
 * and exporting for the company named in the ToolContext. Each describe overload supplies the
 * field table of one record; each body takes that record together with the context, whose pool and
 * company_id all of them use. The two listing entries share listed_invoices and differ only in how
 * the rows leave: as JSON or printed to a descriptor. The from_mcp flag selects the wording of
 * messages and whether notes go to standard error. A step that fails inside TRY ends the body at
 * once, so the order of the steps decides what has already happened by then.
 */
#include "cli/registry/invoices_read.hpp"

#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/registry/command_line.hpp"
#include "cli/registry/registry.hpp"
#include "companies/companies.hpp"
#include "db/pool.hpp"
#include "invoice_pdf/filename_pattern.hpp"
#include "invoices/documents.hpp"
#include "invoices/list.hpp"
#include "invoices/load.hpp"
#include "ksef/offline_certificate.hpp"
#include "ksef/store_offline.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace tolvka_cli::cli::registry::invoices_read {

using records::defaulted;
using records::field;
using records::optional;

// The unnamed pointer only selects the overload by record type and is never read. The table has no
// entry for invoice_type and only_outside_ksef, although listed_invoices honours both when they
// are set.
const records::RecordDesc& describe(const ListInvoicesParams*) {
    using R = ListInvoicesParams;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; the language makes this first initialisation thread-safe. The other overloads rely on
    // the same pattern.
    static const records::RecordDesc desc(
        "ListInvoicesParams",
        {
            field<&R::direction>("direction", optional)
                .doc("Direction: \"issued\" or \"received\" (Kierunek: wystawione/otrzymane)"),
            field<&R::month>("month", optional).doc("Month in YYYY-MM format, e.g. \"2026-03\" (Miesiac)"),
            field<&R::status>("status", optional)
                .doc("KSeF status: draft, sending, pending, accepted, rejected, synced"),
            field<&R::limit>("limit", optional).doc("Maximum number of results (Maksymalna liczba wynikow)"),
            field<&R::contractor_id>("contractor_id", optional).doc("Contractor ID (ID kontrahenta)"),
            field<&R::invoice_number>("invoice_number", optional)
                .doc("Filter by invoice number, partial match (Filtruj po numerze faktury)"),
            field<&R::contractor_search>("contractor_search", optional)
                .doc("Search contractor by name or NIP (Szukaj kontrahenta po nazwie lub NIP)"),
            field<&R::value_from>("value_from", optional).doc("Minimum gross amount (Kwota brutto od)"),
            field<&R::value_to>("value_to", optional).doc("Maximum gross amount (Kwota brutto do)"),
        });
    return desc;
}

const records::RecordDesc& describe(const GetInvoiceParams*) {
    using R = GetInvoiceParams;
    static const records::RecordDesc desc("GetInvoiceParams", {
                                                                  field<&R::id>("id").doc("Invoice ID (ID faktury)"),
                                                              });
    return desc;
}

// The id here is a plain integer, not an InvoiceRef as in the reading and exporting records, so
// open_invoice uses it without a resolving step.
const records::RecordDesc& describe(const OpenInvoiceParams*) {
    using R = OpenInvoiceParams;
    static const records::RecordDesc desc(
        "OpenInvoiceParams", {
                                 field<&R::id>("id").doc("Invoice ID to open in the editor (ID faktury do otwarcia)"),
                             });
    return desc;
}

// The defaults of format and language live in the record's member initialisers, {"pdf"} and "pl".
// The help texts repeat them as plain words, so a changed default must be changed in both places.
// The folder used when output_dir is absent is chosen in export_invoice.
const records::RecordDesc& describe(const ExportInvoiceParams*) {
    using R = ExportInvoiceParams;
    static const records::RecordDesc desc(
        "ExportInvoiceParams",
        {
            field<&R::id>("id").doc("Invoice ID (ID faktury)"),
            field<&R::format>("format", defaulted)
                .doc("Export formats: \"pdf\", \"xml\", or both (Formaty eksportu). Default: [\"pdf\"]"),
            field<&R::language>("language", defaulted)
                .doc("PDF language: \"pl\", \"en\", or \"de\" (Jezyk PDF). Default: \"pl\""),
            field<&R::output_dir>("output_dir", optional)
                .as_path()
                .doc("Output directory (Katalog docelowy). Default: system temp dir"),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::invoices_read

namespace tolvka_cli::cli::registry::invoices_read {

namespace db = app_lib::db;
namespace invoices = app_lib::invoices;
using app_lib::fail;
using nlohmann::ordered_json;

namespace {

// Matches the text against the enum's own spelling, so the comparison is exact and case matters:
// "draft" is found, "Draft" is refused with the list of allowed names.
Result<db::KsefStatus> parse_listed_status(const std::string& text) {
    // The error text below spells these names out by hand; a status added to this list has to be
    // added there as well.
    for (auto status :
         {db::KsefStatus::Draft, db::KsefStatus::Local, db::KsefStatus::ReadyToSend, db::KsefStatus::Sending,
          db::KsefStatus::Pending, db::KsefStatus::Accepted, db::KsefStatus::Rejected, db::KsefStatus::Synced})
        if (records::enum_text(status) == text) return status;
    return fail(fmt::format("Nieznany status KSeF: '{}'. Dozwolone: draft, local, ready_to_send, sending, pending, "
                            "accepted, rejected, synced",
                            text));
}

} // namespace

namespace {

// Checks and converts the arguments first and queries last, so a bad argument is reported without
// running the list query. Filters that were not given stay unset.
Result<std::vector<db::models::InvoiceListItem>> listed_invoices(ToolContext& context,
                                                                 const ListInvoicesParams& params) {
    // The limit is unsigned while the check takes a signed number. Clamping to INT64_MAX keeps a
    // huge value positive: 2^63 + 5 becomes 2^63 - 1 instead of wrapping to a negative limit.
    if (params.limit)
        TRY(invoices::check_list_window(static_cast<std::int64_t>(std::min<std::uint64_t>(*params.limit, INT64_MAX)),
                                        std::nullopt, std::nullopt));
    invoices::InvoiceListFilter filter;
    if (params.direction) filter.direction = TRY(db::parse_direction(*params.direction));
    // The filter accepts several statuses, but this tool passes at most one, as a vector of a
    // single element.
    if (params.status) filter.ksef_statuses = std::vector{TRY(parse_listed_status(*params.status))};
    // A month such as "2026-03" is turned into a pair of dates, and both ends of the filter are
    // set together.
    if (params.month) {
        auto [from, to] = TRY(month_date_range(*params.month));
        filter.date_from = std::move(from);
        filter.date_to = std::move(to);
    }
    // The key is passed twice: once as the field name, once as the name the caller knows, which is
    // the plain key over MCP and the command-line option otherwise.
    for (const auto& [key, bound] : {std::pair{"value_from", params.value_from}, {"value_to", params.value_to}})
        TRY(invoices::check_amount_bound(key, context.from_mcp ? std::string(key) : option_name(key), bound));
    // Equal bounds pass, so 100 to 100 is a valid range while 200 to 100 is refused. With only one
    // bound given there is nothing to compare.
    if (params.value_from && params.value_to && *params.value_from > *params.value_to)
        return fail(fmt::format("value_from ({}) nie moze byc wieksze niz value_to ({})", *params.value_from,
                                *params.value_to));
    filter.contractor_id = params.contractor_id;
    filter.invoice_number_search = params.invoice_number;
    filter.contractor_search = params.contractor_search;
    filter.value_from = params.value_from;
    filter.value_to = params.value_to;
    filter.invoice_type = params.invoice_type;
    if (params.only_outside_ksef) filter.only_outside_ksef = true;
    auto items = TRY(invoices::list_invoices_core(context.pool, context.company_id, filter));
    // The limit never enters the filter: the whole match is loaded and then cut. With 50 rows and
    // a limit of 20 the first 20 in query order remain; with 12 rows nothing changes.
    if (params.limit && items.size() > static_cast<std::size_t>(*params.limit))
        items.resize(static_cast<std::size_t>(*params.limit));
    return items;
}

} // namespace

Result<ordered_json> list_invoices(ToolContext& context, const ListInvoicesParams& params) {
    return db::models::invoice_list_value(TRY(listed_invoices(context, params)));
}

// The rows are collected in full before printing starts, so a failed filter or query leaves
// nothing written to fd.
Result<void> print_list_invoices(ToolContext& context, const ListInvoicesParams& params, int fd) {
    return print_invoice_list(TRY(listed_invoices(context, params)), fd);
}

Result<ordered_json> get_invoice(ToolContext& context, const GetInvoiceParams& params) {
    const std::int64_t id = TRY(resolve_invoice_id(params.id, context.pool, context.company_id));
    return records::to_value(TRY(invoices::load_invoice_by_id(context.pool, context.company_id, id)));
}

Result<ordered_json> open_invoice(ToolContext& context, const OpenInvoiceParams& params) {
    // The loaded invoice is thrown away; the call is here for its failure, which stops an id that
    // cannot be loaded for this company before a pending action is written for it.
    TRY(invoices::load_invoice_by_id(context.pool, context.company_id, params.id));
    // Written before the launch so that a freshly started program already finds the action
    // waiting.
    TRY(write_pending_action(context.data_dir, EditInvoiceAction{params.id}));
    // Both faces start the desktop program the same way; the invoice travels
    // in the pending action, which a running program picks up as well.
    auto started = launch_desktop_app();
    // A failed launch is an error on both faces, but the action stays on disk. The MCP text
    // therefore adds that the invoice will open at the next start.
    if (context.from_mcp) {
        if (!started)
            return fail(fmt::format("Nie udalo sie uruchomic Tolvka: {}. Faktura #{} otworzy sie przy nastepnym "
                                    "uruchomieniu aplikacji.",
                                    started.error().text(), params.id));
        return ordered_json(fmt::format("Otwieram fakture #{} w Tolvka", params.id));
    }
    if (!started) return fail(std::move(started.error()));
    // The note goes to standard error, apart from the returned JSON value. The cast matches %lld
    // on platforms where std::int64_t is not long long.
    std::fprintf(stderr, "Otwieram fakture #%lld w Tolvka...\n", static_cast<long long>(params.id));
    return ordered_json{{"invoice_id", params.id}};
}

// Settles the language and the presence of a format before any invoice lookup, then loads what the
// file names need, and only then writes. Formats are handled in the given order, and a failure
// returns at once, leaving files already written in place.
Result<ordered_json> export_invoice(ToolContext& context, const ExportInvoiceParams& params) {
    namespace names = app_lib::filename_pattern;
    const std::string output_dir = params.output_dir ? *params.output_dir : default_output_dir(context);
    // A textual reference wins over the number; without one, id 42 becomes "42", so one resolver
    // serves both forms.
    const std::string reference = params.id.text ? *params.id.text : std::to_string(params.id.id);
    names::PdfLanguage language{};
    if (params.language == "pl")
        language = names::PdfLanguage::Pl;
    else if (params.language == "en")
        language = names::PdfLanguage::En;
    else if (params.language == "de")
        language = names::PdfLanguage::De;
    else
        return fail(fmt::format("Nieznany jezyk '{}'. Dostepne: pl, en, de", params.language));
    if (params.format.empty()) return fail("Nie podano formatu eksportu. Dostepne: pdf, xml");

    const std::int64_t id = TRY(resolve_invoice_id_or_number(context.pool, reference, context.company_id));
    const auto details = TRY(invoices::load_invoice_by_id(context.pool, context.company_id, id));
    const auto company = TRY(app_lib::companies::load_active_company_by_id(context.pool, context.company_id));
    const auto prefix = names::environment_name_prefix(app_lib::startup::database_environment(context.pool, company));
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as no
    // directory and is refused. The folder is never created here, and an empty path is refused
    // too.
    if (!std::filesystem::is_directory(output_dir, ec))
        return fail(fmt::format("Sciezka '{}' nie jest katalogiem lub nie istnieje", output_dir));

    const auto& invoice = details.invoice;
    names::FilenameFields fields;
    fields.issue_date = invoice.issue_date;
    fields.invoice_number = invoice.invoice_number;
    // Without a contractor snapshot the name keeps the default of FilenameFields.
    if (details.contractor_snapshot) fields.contractor_name = details.contractor_snapshot->name;
    fields.ksef_number = invoice.ksef_number;
    fields.direction = invoice.direction;

    ordered_json files = ordered_json::array();
    bool any_written = false;
    // Each file is replaced whole: a reader never sees half a document.
    const auto write = [&](std::string_view format, const std::string& name, std::string_view bytes,
                           const char* what) -> Result<void> {
        const std::filesystem::path path = std::filesystem::path(output_dir) / name;
        if (auto written = app_lib::util::write_file_atomic(path, bytes); !written)
            return fail(fmt::format("Nie udalo sie zapisac {}: {}", what, written.error().text()));
        // A path may hold bytes that are not UTF-8, and nlohmann's dump throws on those by
        // default, hence the lossy conversion before the path enters the reply.
        files.push_back({{"format", std::string(format)}, {"path", app_lib::util::lossy_utf8(path.native())}});
        any_written = true;
        return {};
    };
    for (const std::string& format : params.format) {
        if (format == "pdf") {
            const std::string pdf =
                TRY(invoices::render_invoice_pdf(context.data_dir, context.pool, context.company_id, id, language,
                                                 app_lib::ksef::offline_certificates(context.pool)));
            TRY(write("pdf",
                      names::pdf_file_name_with_language(company.download_filename_pattern, fields, prefix, language),
                      pdf, "PDF"));
        } else if (format == "xml") {
            const auto xml = TRY(invoices::get_xml_content_core(context.pool, context.company_id, id));
            // A missing XML is a skip, not a failure: asking for pdf and xml on such an invoice
            // yields one entry with a path and one with a reason. Since any_written is untouched,
            // asking for xml alone ends in the error after the loop.
            if (!xml) {
                files.push_back(
                    {{"format", "xml"},
                     {"skipped", true},
                     {"reason", fmt::format("Faktura {} nie ma wygenerowanego XML (draft?)", invoice.invoice_number)}});
                continue;
            }
            TRY(write("xml", names::format_download_filename(company.download_filename_pattern, fields, "xml", prefix),
                      *xml, "XML"));
        } else {
            return fail(fmt::format("Nieznany format '{}'. Dostepne: pdf, xml", format));
        }
    }
    if (!any_written) return fail("Nie wyeksportowano zadnego pliku — wszystkie formaty pominiete");
    if (!context.from_mcp)
        for (const auto& file : files) {
            // The presence of "path" tells a written file from a skipped one, so entries of both
            // kinds must keep their keys. This loop has to run before files is moved into the
            // reply.
            if (file.contains("path"))
                std::fputs(fmt::format("Zapisano: {}\n", file["path"].get<std::string>()).c_str(), stderr);
            else
                std::fputs(fmt::format("Pominieto {}: {}\n", file["format"].get<std::string>(),
                                       file["reason"].get<std::string>())
                               .c_str(),
                           stderr);
        }
    return ordered_json{{"files", std::move(files)}, {"status", "exported"}};
}

} // namespace tolvka_cli::cli::registry::invoices_read
