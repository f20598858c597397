/*
 * Writes a company's data and attachment files into one tar.gz archive and restores them from it.
 * Export reads the rows into JSON texts, checks their sizes against the import's limits, and only
 * then creates the file. Import goes the other way: it stages files and parses members first,
 * changes the database in one transaction, and moves the files into place after the commit. The
 * table of member names and the shared limits tie the two directions together. A new member needs
 * a place in both.
 */
#include "commands/backup.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "backup/backup_warnings.hpp"
#include "backup/records.hpp"
#include "backup/restore.hpp"
#include "commands/products.hpp"
#include "commands/templates.hpp"
#include "companies/store.hpp"
#include "core_events/payloads.hpp"
#include "daemon/client.hpp"
#include "db/app_preferences.hpp"
#include "db/enums.hpp"
#include "db/models/company_row.hpp"
#include "db/models/export.hpp"
#include "db/models/upo.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/additional_subjects.hpp"
#include "invoices/bank_accounts.hpp"
#include "invoices/files.hpp"
#include "invoices/mapping.hpp"
#include "invoices/orders.hpp"
#include "invoices/settlement_links.hpp"
#include "invoices/store.hpp"
#include "invoices/store_adjustments.hpp"
#include "ksef/store.hpp"
#include "ksef/sync/store.hpp"
#include "records/parse.hpp"
#include "recurring/store.hpp"
#include "recurring/store_subjects.hpp"
#include "registers/bank_accounts.hpp"
#include "registers/contractors.hpp"
#include "registers/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"
#include "version.hpp"
#include "whitelist/journal_records.hpp"
#include "whitelist/store.hpp"

namespace app_lib::commands::company_backup {

namespace {

using core_events::CoreEvent;
using db::models::InvoiceExport;
namespace models = db::models;

// Import and export share this: the kind says which of them runs, the step which part, and current
// with total how far that part has come.
void emit_progress(core_events::EventSink& sink, CoreEvent kind, std::string_view step, std::int64_t current,
                   std::int64_t total) {
    sink.emit(kind, core_events::event_value(core_events::ProgressPayload{std::string(step), current, total}));
}

// Columns of a row written into a free JSON object under their own names.
enum class Col { Int, OptInt, Text, OptText, Bool, OptBool, Num, OptNum };
struct ColumnSpec {
    std::string_view name;
    Col kind;
};

// The key is written even when the column is null, so a reader of the backup can tell an empty
// column from one that was not exported. A column that cannot be read as its kind ends the export
// with an error.
Result<void> put_column(nlohmann::json& out, const db::Row& row, const ColumnSpec& column) {
    const std::string key(column.name);
    switch (column.kind) {
    case Col::Int: out[key] = TRY(row.get<std::int64_t>(column.name)); break;
    case Col::Text: out[key] = TRY(row.get<std::string>(column.name)); break;
    case Col::Bool: out[key] = TRY(row.get<bool>(column.name)); break;
    case Col::Num: {
        const double value = TRY(row.get<double>(column.name));
        // JSON has no form for NaN or infinity, so such a number becomes null here, even in a
        // column that is not nullable.
        out[key] = std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
        break;
    }
    case Col::OptInt: {
        const auto value = TRY(row.get<std::optional<std::int64_t>>(column.name));
        out[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
        break;
    }
    case Col::OptText: {
        const auto value = TRY(row.get<std::optional<std::string>>(column.name));
        out[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
        break;
    }
    case Col::OptBool: {
        const auto value = TRY(row.get<std::optional<bool>>(column.name));
        out[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
        break;
    }
    case Col::OptNum: {
        const auto value = TRY(row.get<std::optional<double>>(column.name));
        out[key] = value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
        break;
    }
    }
    return {};
}

// The names are both the columns read and the keys written. Their order here does not reach the
// file, since the object sorts its keys. The column line_items_json is not listed: prepare_members
// parses it and writes it as line_items.
constexpr ColumnSpec recurring_columns[] = {
    {"bank_account_id", Col::OptInt},
    {"company_id", Col::Int},
    {"contractor_id", Col::OptInt},
    {"created_at", Col::Text},
    {"currency_code", Col::Text},
    {"day_of_month", Col::Int},
    {"day_of_week", Col::OptInt},
    {"end_date", Col::OptText},
    {"id", Col::Int},
    {"interval_type", Col::Text},
    {"interval_value", Col::Int},
    {"invoice_type", Col::Text},
    {"is_active", Col::Bool},
    {"is_cash_accounting", Col::Bool},
    {"is_reverse_charge", Col::Bool},
    {"is_self_billing", Col::Bool},
    {"is_split_payment", Col::Bool},
    {"issue_place", Col::OptText},
    {"last_generated_at", Col::OptText},
    {"last_generated_invoice_id", Col::OptInt},
    {"margin_procedure_type", Col::OptText},
    {"max_occurrences", Col::OptInt},
    {"mode", Col::Text},
    {"name", Col::Text},
    {"next_occurrence_date", Col::OptText},
    {"notes", Col::OptText},
    {"occurrences_generated", Col::Int},
    {"payment_days", Col::OptInt},
    {"payment_description", Col::OptText},
    {"payment_method", Col::OptText},
    {"prefer_business_day", Col::Bool},
    {"status", Col::Text},
    {"updated_at", Col::Text},
    {"use_iban", Col::OptBool},
};

// An object whose keys come out in ascending byte order (std::map underneath).
std::string pretty(const nlohmann::json& value) { return value.dump(2); }

// Copies the metadata only; the file's bytes are found later through filename, which
// copy_attachment resolves against the attachments folder.
Result<models::AttachmentMetadata> read_attachment_metadata(const db::Row& row) {
    models::AttachmentMetadata a;
    a.id = TRY(row.get<std::int64_t>("id"));
    a.invoice_id = TRY(row.get<std::int64_t>("invoice_id"));
    a.company_id = TRY(row.get<std::int64_t>("company_id"));
    a.attachment_type = TRY(row.get<std::string>("attachment_type"));
    a.filename = TRY(row.get<std::string>("filename"));
    a.original_name = TRY(row.get<std::string>("original_name"));
    a.mime_type = TRY(row.get<std::optional<std::string>>("mime_type"));
    a.created_at = TRY(row.get<std::string>("created_at"));
    return a;
}

// Leaves out upo_xml, which the same query gives: the caller puts it into document members of its
// own, so that upo_data.json stays small.
Result<models::InvoiceUpoExport> read_upo_data_row(const db::Row& row) {
    models::InvoiceUpoExport u;
    u.ksef_number = TRY(row.get<std::string>("ksef_number"));
    u.ksef_reference_number = TRY(row.get<std::optional<std::string>>("ksef_reference_number"));
    u.verification_code = TRY(row.get<std::string>("verification_code"));
    u.upo_timestamp = TRY(row.get<std::string>("upo_timestamp"));
    u.qr_code_url = TRY(row.get<std::optional<std::string>>("qr_code_url"));
    return u;
}

// Unlike the rows of upo_data.json, these keep their XML inside the record, so upo.json grows with
// the documents and stands under the limit for one member.
Result<models::UpoRow> read_upo_row(const db::Row& row) {
    models::UpoRow u;
    u.id = TRY(row.get<std::int64_t>("id"));
    u.invoice_id = TRY(row.get<std::int64_t>("invoice_id"));
    u.ksef_reference_number = TRY(row.get<std::string>("ksef_reference_number"));
    u.upo_xml = TRY(row.get<std::optional<std::string>>("upo_xml"));
    u.downloaded_at = TRY(row.get<std::string>("downloaded_at"));
    return u;
}

Result<app_lib::backup::SyncStateRow> read_sync_state_row(const db::Row& row) {
    app_lib::backup::SyncStateRow s;
    s.id = TRY(row.get<std::int64_t>("id"));
    s.company_id = TRY(row.get<std::int64_t>("company_id"));
    s.subject_type = TRY(row.get<std::string>("subject_type"));
    s.permanent_storage_hwm_date = TRY(row.get<std::optional<std::string>>("permanent_storage_hwm_date"));
    s.last_permanent_storage_date = TRY(row.get<std::optional<std::string>>("last_permanent_storage_date"));
    s.last_sync_at = TRY(row.get<std::optional<std::string>>("last_sync_at"));
    s.last_export_reference = TRY(row.get<std::optional<std::string>>("last_export_reference"));
    s.is_truncated = TRY(row.get<bool>("is_truncated"));
    s.total_synced_count = TRY(row.get<std::int64_t>("total_synced_count"));
    s.created_at = TRY(row.get<std::string>("created_at"));
    s.updated_at = TRY(row.get<std::string>("updated_at"));
    return s;
}

Result<app_lib::backup::SyncedNumberRow> read_synced_number_row(const db::Row& row) {
    app_lib::backup::SyncedNumberRow s;
    s.company_id = TRY(row.get<std::int64_t>("company_id"));
    s.ksef_number = TRY(row.get<std::string>("ksef_number"));
    s.synced_at = TRY(row.get<std::string>("synced_at"));
    return s;
}

// What one export will write, gathered before the archive exists. The attachments are a flat list
// over the invoices, taken from the same rows that go into invoices.json, and used for the size
// check and the copying.
struct PreparedMembers {
    std::vector<std::pair<std::string, std::string>> members; // name, text, in archive order
    std::vector<models::AttachmentMetadata> attachments;
};

// What a document adds to its member before escaping, with room for its keys.
std::uint64_t document_bytes(const app_lib::backup::InvoiceDocuments& d) {
    return 100 + (d.xml_content ? d.xml_content->size() : 0) + (d.upo_xml ? d.upo_xml->size() : 0);
}
std::uint64_t document_bytes(const app_lib::backup::UpoDataDocument& d) { return 100 + d.upo_xml.size(); }

// The documents as members under `prefix`, each holding at most an eighth of
// the import's limit for one member: escaping makes a byte at most six, so
// every member stays within the limit (a single larger document gets a member
// of its own, which the limit check then refuses).
template <class Document>
void add_document_members(std::vector<std::pair<std::string, std::string>>& members, std::string_view prefix,
                          std::vector<Document>& documents, std::uint64_t member_limit) {
    // With a member limit of 8000 the budget is 1000. Documents with 400, 500 and 300 bytes of XML
    // count as 500, 600 and 400: the first two would make 1100, so the first goes alone into 0001,
    // and the other two make exactly 1000 and share 0002. The floor of 1 keeps a tiny limit from
    // giving a budget of zero.
    const std::uint64_t budget = std::max<std::uint64_t>(1, member_limit / 8);
    std::vector<Document> chunk;
    std::uint64_t bytes = 0;
    int number = 0;
    // An empty chunk writes no member and uses no number, so a company without documents gets no
    // document member, and the last call after the loop can be made without a test.
    const auto flush = [&] {
        if (chunk.empty()) return;
        members.emplace_back(fmt::format("{}{:04}.json", prefix, ++number), records::to_pretty(chunk));
        chunk.clear();
        bytes = 0;
    };
    for (auto& document : documents) {
        const auto size = document_bytes(document);
        // The chunk is closed before the document that would pass the budget. The test for an
        // empty chunk lets a document larger than the whole budget start a chunk instead of asking
        // for a flush that has nothing to write.
        if (!chunk.empty() && bytes + size > budget) flush();
        bytes += size;
        chunk.push_back(std::move(document));
    }
    flush();
    // The documents were moved out one by one; clearing leaves the caller an empty list rather
    // than moved-from records.
    documents.clear();
}

// Reads the company over one connection and turns each kind of data into a named JSON text.
// Nothing is written to disk here, so a failed read leaves no archive behind. The invoice XML
// collected on the way is turned into members at the end.
Result<PreparedMembers> prepare_members(db::Connection& c, core_events::EventSink& sink, std::int64_t company_id,
                                        std::string_view environment_name,
                                        const app_lib::backup::ArchiveLimits& limits) {
    const auto progress = [&](std::string_view step, std::int64_t current, std::int64_t total) {
        emit_progress(sink, CoreEvent::BackupExportProgress, step, current, total);
    };
    PreparedMembers out;
    std::vector<std::pair<std::string, std::string>> members;

    progress("company", 0, 1);
    // Comes first, as the later queries rest on the company being there and its name and NIP go
    // into the manifest.
    auto company = TRY(companies::select_active_company(c, company_id));
    if (!company)
        return fail(ErrorKind::NotFound, fmt::format("Firma o ID {} nie istnieje lub jest nieaktywna", company_id));
    members.emplace_back("company.json", records::to_pretty(*company));

    progress("contractors", 0, 1);
    const auto contractors =
        TRY(registers::select_company_contractors(c, company_id, registers::contractors::read_contractor_row));
    members.emplace_back("contractors.json", records::to_pretty(contractors));

    progress("bank_accounts", 0, 1);
    const auto accounts =
        TRY(registers::select_company_bank_accounts(c, company_id, registers::bank_accounts::read_bank_account_row));
    members.emplace_back("bank_accounts.json", records::to_pretty(accounts));

    progress("invoices", 0, 1);
    std::vector<InvoiceExport> invoices;
    std::vector<app_lib::backup::InvoiceDocuments> documents;
    {
        // The rows are collected before the queries per invoice start: the visit is over by then,
        // and the total for the progress events is known.
        std::vector<std::pair<models::Invoice, std::optional<models::ContractorSnapshot>>> rows;
        TRY(invoices::store::visit_company_invoices(c, company_id, [&](const db::Row& row) -> Result<void> {
            auto invoice = TRY(invoices::map_invoice_row(row));
            auto upo = TRY(row.get<std::optional<std::string>>("upo_xml"));
            // The XML is taken out of the invoice, so invoices.json carries none and the document
            // holds the only copy, tied to it by the invoice id. An invoice with neither XML nor
            // UPO gets no document.
            if (invoice.xml_content || upo)
                documents.push_back({invoice.id, std::exchange(invoice.xml_content, std::nullopt), std::move(upo)});
            rows.emplace_back(std::move(invoice), invoices::map_contractor_snapshot(row));
            return {};
        }));
        const auto n = static_cast<std::int64_t>(rows.size());
        invoices.reserve(rows.size());
        for (std::int64_t i = 0; i < n; ++i) {
            // One event per hundred invoices: 250 of them give events at 0, 100 and 200. With no
            // invoices the loop does not run and the event above stands alone.
            if (i % 100 == 0) progress("invoices", i, n);
            auto& [invoice, snapshot] = rows[static_cast<std::size_t>(i)];
            InvoiceExport record;
            // Copied out first, because the record takes over the invoice on the next line and the
            // queries below still need the id.
            const std::int64_t id = invoice.id;
            record.invoice = std::move(invoice);
            record.contractor_snapshot = std::move(snapshot);
            record.bank_accounts = TRY(invoices::select_invoice_bank_accounts(c, id));
            record.payment_adjustments = TRY(invoices::store::load_payment_adjustments(c, id));
            record.line_items = TRY(invoices::store::list_line_items(c, id));
            record.vat_summary = TRY(invoices::store::list_vat_summary(c, id));
            TRY(invoices::store::visit_attachment_rows(
                c, id, company_id, invoices::store::collect_into(record.attachments, read_attachment_metadata)));
            // The second copy of the metadata goes to the flat list, which the archive step uses
            // to find the files.
            out.attachments.insert(out.attachments.end(), record.attachments.begin(), record.attachments.end());
            record.additional_subjects = TRY(invoices::additional_subjects::load_invoice_additional_subjects(c, id));
            // The order goes through its JSON text, since the record holds it as a free JSON value
            // and not as a typed one. An invoice without an order leaves the field unset.
            if (const auto order = TRY(invoices::select_invoice_order(c, id)))
                record.order.set(nlohmann::json::parse(records::to_compact(*order)));
            invoices.push_back(std::move(record));
        }
    }
    members.emplace_back("invoices.json", records::to_pretty(invoices));

    progress("invoice_links", 0, 1);
    models::InvoiceLinkExport links;
    links.advance_links = TRY(invoices::store::list_company_advance_links(c, company_id));
    // Cleared before writing, so the exported links do not carry the settlement invoice's number.
    for (auto& link : links.advance_links) link.settlement_invoice_number.reset();
    links.correction_links = TRY(invoices::store::list_company_correction_links(c, company_id));
    members.emplace_back("invoice_links.json", records::to_pretty(links));

    progress("products", 0, 1);
    {
        nlohmann::json list = nlohmann::json::array();
        // Re-keyed into a sorted object.
        for (const auto& product : TRY(registers::select_all_products(c, company_id)))
            list.push_back(nlohmann::json::parse(records::to_compact(product)));
        members.emplace_back("products.json", pretty(list));
    }

    progress("templates", 0, 1);
    {
        auto templates = TRY(recurring::select_all_company_templates(c, company_id));
        // The ordered kind keeps the keys in the order of the record's fields, unlike the product
        // list above, whose objects sort them.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (auto& t : templates) {
            // The template row comes without its parties and bank accounts, so both are loaded
            // before the record is turned into JSON.
            t.additional_subjects = TRY(recurring::load_template_additional_subjects(c, t.id));
            t.bank_accounts = TRY(templates::load_template_bank_accounts(c, t.id));
            auto value = records::to_value(t);
            // The template's parties are written without the template's id.
            for (auto& party : value["additional_subjects"]) party.erase("template_id");
            list.push_back(std::move(value));
        }
        members.emplace_back("templates.json", list.dump(2));
    }

    progress("recurring", 0, 1);
    {
        nlohmann::json list = nlohmann::json::array();
        TRY(recurring::select_company_schedules(c, company_id, [&](const db::Row& row) -> Result<int> {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& column : recurring_columns) TRY(put_column(object, row, column));
            // Parsed without exceptions: text that is not JSON gives a discarded value, which is
            // written as an empty list. One spoilt schedule therefore loses its line items but
            // does not stop the backup of the company.
            auto parsed = nlohmann::json::parse(TRY(row.get<std::string>("line_items_json")), nullptr, false);
            object["line_items"] = parsed.is_discarded() ? nlohmann::json::array() : std::move(parsed);
            list.push_back(std::move(object));
            return 0;
        }));
        members.emplace_back("recurring.json", pretty(list));
    }

    progress("upo_data", 0, 1);
    std::vector<models::InvoiceUpoExport> upo_data;
    std::vector<app_lib::backup::UpoDataDocument> upo_documents;
    TRY(invoices::store::visit_company_upo_data(c, company_id, [&](const db::Row& row) -> Result<void> {
        // Pushed before the XML is looked at, because the document below takes its KSeF number
        // from the row just added. That number is what joins the two again on import.
        upo_data.push_back(TRY(read_upo_data_row(row)));
        if (auto upo = TRY(row.get<std::optional<std::string>>("upo_xml")))
            upo_documents.push_back({upo_data.back().ksef_number, std::move(*upo)});
        return {};
    }));
    members.emplace_back("upo_data.json", records::to_pretty(upo_data));
    std::vector<models::UpoRow> upo;
    TRY(invoices::store::visit_company_upo(c, company_id, invoices::store::collect_into(upo, read_upo_row)));
    members.emplace_back("upo.json", records::to_pretty(upo));

    progress("sync_state", 0, 1);
    app_lib::backup::SyncStateExport sync;
    sync.sync_state = TRY(ksef::sync::select_company_sync_state(c, company_id, read_sync_state_row));
    sync.synced_numbers = TRY(ksef::sync::select_company_synced_numbers(c, company_id, read_synced_number_row));
    members.emplace_back("sync_state.json", records::to_pretty(sync));

    whitelist::JournalExport journal;
    {
        // The journal errors get a context of their own here, so the user can tell a failed read
        // of the journal from one of the invoices.
        auto subjects = whitelist::select_company_subject_checks(c, company_id);
        if (!subjects) return fail(subjects.error().context("Błąd odczytu dziennika białej listy"));
        auto accounts = whitelist::select_company_account_checks(c, company_id);
        if (!accounts) return fail(accounts.error().context("Błąd odczytu dziennika białej listy"));
        journal.subjects = std::move(*subjects);
        journal.accounts = std::move(*accounts);
    }
    members.emplace_back("whitelist_checks.json", whitelist::write_journal_export(journal));
    // The documents come last, split by the member limit of the same limits that
    // check_readable_back applies later. Both calls empty their list.
    add_document_members(members, app_lib::backup::invoice_documents_prefix, documents, limits.member_bytes);
    add_document_members(members, app_lib::backup::upo_data_documents_prefix, upo_documents, limits.member_bytes);

    // Built last, when the counts are known, but put first into the archive. The attachment count
    // is the number of rows, so it can be higher than the number of files when some are missing on
    // disk.
    app_lib::backup::BackupManifest manifest;
    manifest.format_version = backup_format_version;
    manifest.app_version = app_lib::version;
    manifest.exported_at = app_lib::backup::export_timestamp(util::now());
    manifest.company_name = company->company_name;
    manifest.company_nip = company->nip;
    manifest.environment = std::string(environment_name);
    manifest.invoice_count = invoices.size();
    manifest.attachment_count = out.attachments.size();
    out.members.emplace_back(app_lib::backup::manifest_member, records::to_pretty(manifest));
    // The order of the members vector is the order in the archive, with attachments written after
    // it. Thus invoices.json comes before the files, and the import can tell at once which of them
    // an invoice names.
    for (auto& member : members) out.members.push_back(std::move(member));
    return out;
}

// Streams one file into the archive. A name that does not resolve or a file that is not there
// costs a log line and counts as success; a file that exists but cannot be read ends the export.
Result<void> copy_attachment(app_lib::backup::TarGzWriter& writer, const std::filesystem::path& folder,
                             const models::AttachmentMetadata& attachment) {
    // Stored names are checked like every other attachment path: a name
    // leading out of the folder is not copied.
    auto path = invoices::files::resolve_attachment_path(folder, attachment.filename);
    // The status call reports through the error code instead of throwing, so a folder that cannot
    // be read takes the same way as a missing file.
    std::error_code error;
    const auto status = path ? std::filesystem::status(*path, error) : std::filesystem::file_status{};
    if (!path || error || !std::filesystem::exists(status)) {
        log::warn(log_target, "Attachment file not found during export: {}",
                  invoices::files::path_text_lossy(path ? *path : folder / attachment.filename));
        return {};
    }
    const auto open_failed = [&](int errno_value) {
        return fail(fmt::format("Nie udało się otworzyć załącznika '{}': {}", attachment.filename,
                                util::os_error_text(errno_value)));
    };
    // Tested apart, because on Linux opening a directory for reading can succeed, and the trouble
    // would show only at the first read.
    if (std::filesystem::is_directory(status)) return open_failed(EISDIR);
    std::ifstream in(*path, std::ios::binary);
    if (!in) return open_failed(errno);
    // The size must be known before the first byte, as a tar header states it ahead of the
    // content. Everything below keeps to this number.
    const auto size = std::filesystem::file_size(*path, error);
    if (error) return fail(util::os_error_text(error.value()));
    const std::string name = std::string(app_lib::backup::attachments_prefix) + attachment.filename;
    const auto added_failed = [&](const Error& cause) {
        return fail(
            fmt::format("Nie udało się dodać załącznika '{}' do archiwum: {}", attachment.filename, cause.text()));
    };
    if (auto started = writer.start_member(name, static_cast<std::int64_t>(size)); !started)
        return added_failed(started.error());
    std::array<char, 64 * 1024> buffer;
    std::uint64_t copied = 0;
    // Reads never go past the announced size. A file of 150000 bytes goes in blocks of 65536,
    // 65536 and 18928. A file that grew meanwhile is copied up to the size first seen.
    while (in && copied < size) {
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), size - copied)));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        if (auto written = writer.write(std::string_view(buffer.data(), n)); !written)
            return added_failed(written.error());
        copied += n;
    }
    // Fewer bytes than the header promised would shift whatever follows in the archive, so a file
    // that shrank during the copy fails the export.
    if (copied != size) return added_failed(Error{"plik zmienił się podczas kopiowania"});
    return {};
}

// The import reads an archive within its limits; an archive past them is
// refused here, before anything is written, rather than written and then
// refused by its own import.
Result<void> check_readable_back(const PreparedMembers& prepared, const std::optional<std::filesystem::path>& folder,
                                 const app_lib::backup::ArchiveLimits& limits) {
    const auto bytes = [](std::uint64_t n) { return fmt::format("{} bajtów", n); };
    std::uint64_t total = 0;
    // The manifest is among the prepared members, so it is counted here like the rest; attachments
    // are added below as they are found.
    std::uint64_t entries = prepared.members.size();
    for (const auto& [name, text] : prepared.members) {
        // The limit itself is still allowed: a text of exactly member_bytes passes and one byte
        // more is refused. The later comparisons work the same way.
        if (text.size() > limits.member_bytes)
            return fail(fmt::format("Kopia nie została zapisana: plik '{}' miałby {} (import przyjmuje najwyżej {})",
                                    name, bytes(text.size()), bytes(limits.member_bytes)));
        total += text.size();
    }
    if (folder)
        for (const auto& attachment : prepared.attachments) {
            // Files the copy will leave out (missing, outside the folder) count for nothing.
            const auto path = invoices::files::resolve_attachment_path(*folder, attachment.filename);
            // Taken anew for each file, so one missing file does not make the next look missing. A
            // directory gives an error here too and is passed over; copy_attachment then reports
            // it.
            std::error_code error;
            const auto size = path ? std::filesystem::file_size(*path, error) : 0;
            if (!path || error) continue;
            if (size > limits.member_bytes)
                return fail(fmt::format("Kopia nie została zapisana: załącznik '{}' miałby {} (import przyjmuje "
                                        "najwyżej {})",
                                        attachment.filename, bytes(size), bytes(limits.member_bytes)));
            // Sizes are those before compression, as the import's limit is on the unpacked
            // content.
            total += size;
            ++entries;
        }
    if (entries > limits.entries)
        return fail(fmt::format("Kopia nie została zapisana: miałaby {} plików (import przyjmuje najwyżej {})", entries,
                                limits.entries));
    if (total > limits.unpacked_bytes)
        return fail(fmt::format("Kopia nie została zapisana: po rozpakowaniu miałaby {} (import przyjmuje najwyżej {})",
                                bytes(total), bytes(limits.unpacked_bytes)));
    return {};
}

} // namespace

// Runs the export in a fixed order: read the rows, check the sizes, create the file, write the
// JSON members, copy the attachments, commit. The done event is sent only after the commit has
// succeeded.
Result<std::string> export_backup_package(const db::Pool& pool, core_events::EventSink& sink, std::int64_t company_id,
                                          std::string_view environment_name, const std::filesystem::path& data_dir,
                                          const std::filesystem::path& destination,
                                          const app_lib::backup::ArchiveLimits& limits) {
    PreparedMembers prepared;
    {
        // The inner block gives the connection back before the files are copied, so a long copy
        // does not keep it from others.
        auto connection = TRY(pool->acquire());
        prepared = TRY(prepare_members(*connection, sink, company_id, environment_name, limits));
    }
    emit_progress(sink, CoreEvent::BackupExportProgress, "archive", 0, 1);
    std::optional<std::filesystem::path> folder;
    // Resolved only when there are attachments to copy. A company without any can be exported even
    // if the attachments folder cannot be used, and the empty value switches off the attachment
    // steps below.
    if (!prepared.attachments.empty()) folder = TRY(invoices::files::resolve_attachments_dir(pool, data_dir));
    TRY(check_readable_back(prepared, folder, limits));
    // Created after the size check on purpose: a backup that would be refused does not touch the
    // destination.
    auto created = app_lib::backup::TarGzWriter::create(destination);
    if (!created) return fail(created.error().context("Nie udało się utworzyć pliku archiwum"));
    auto& writer = *created;
    for (const auto& [name, text] : prepared.members)
        if (auto added = writer.add_member(name, text); !added)
            return fail(added.error().context(fmt::format("Nie udało się dodać '{}' do archiwum", name)));
    if (folder) {
        const auto m = static_cast<std::int64_t>(prepared.attachments.size());
        for (std::int64_t j = 0; j < m; ++j) {
            // Every tenth file gives an event: 25 attachments give events at 0, 10 and 20.
            if (j % 10 == 0) emit_progress(sink, CoreEvent::BackupExportProgress, "attachments", j, m);
            TRY(copy_attachment(writer, *folder, prepared.attachments[static_cast<std::size_t>(j)]));
        }
    }
    if (auto committed = writer.commit(); !committed)
        return fail(committed.error().context("Nie udało się zakończyć archiwum"));
    emit_progress(sink, CoreEvent::BackupExportProgress, "done", 1, 1);
    // The returned path is for showing; bytes that are no valid text may be replaced in it.
    return invoices::files::path_text_lossy(destination);
}

// ---- import

namespace {

// One JSON member of the archive: whether an import may do without it, and how the error begins
// when it does not read.
struct MemberSpec {
    std::string_view name;
    bool required;
    std::string_view parse_text; // "…: {}"
};

// The parser reaches the rows by position, text(0) to text(11), and error texts use the same
// positions. A new row belongs at the end; one put in between would shift the numbers in
// parse_archive. The manifest and the document members are not listed, as they are picked out
// before the table is searched.
constexpr MemberSpec member_specs[] = {
    {"company.json", true, "Nieprawidłowe dane firmy"},
    {"contractors.json", true, "Nieprawidłowe dane kontrahentów"},
    {"bank_accounts.json", true, "Nieprawidłowe dane kont bankowych"},
    {"invoices.json", true, "Nieprawidłowe dane faktur"},
    {"invoice_links.json", false, "Nieprawidłowe dane powiązań faktur"},
    {"products.json", false, "Nieprawidłowe dane produktów"},
    {"templates.json", false, "Nieprawidłowe dane szablonów"},
    {"recurring.json", false, "Nieprawidłowe dane faktur cyklicznych"},
    {"upo_data.json", false, "Nieprawidłowe dane UPO"},
    {"upo.json", false, "Nieprawidłowe dane UPO (legacy)"},
    {"sync_state.json", false, "Nieprawidłowe dane synchronizacji"},
    {"whitelist_checks.json", false, "Nieprawidłowy dziennik białej listy VAT"},
};

// A whole archive in memory, except the attachment files. Products, templates and schedules stay
// JSON lists, checked here only for being lists. Members that are optional and absent leave their
// field empty. The restore gets pointers into this object, so it must outlive that call.
struct ParsedArchive {
    db::models::CompanyConfig company;
    std::vector<db::models::Contractor> contractors;
    std::vector<db::models::BankAccount> bank_accounts;
    std::vector<InvoiceExport> invoices;
    db::models::InvoiceLinkExport links;
    nlohmann::json products = nlohmann::json::array();
    nlohmann::json templates = nlohmann::json::array();
    nlohmann::json recurring = nlohmann::json::array();
    std::vector<db::models::InvoiceUpoExport> upo_data;
    std::vector<db::models::UpoRow> upo;
    app_lib::backup::SyncStateExport sync_state;
    whitelist::JournalExport journal;
    app_lib::backup::ArchivedDocuments documents;
    // One per contractor, in order: what the contractor pass found in it.
    std::vector<backup_warnings::ContractorReading> contractor_readings;
};

// A member that does not read, told in the door's words: the record by its
// place in the member's list ("wpis 2") and the field by its key; the
// reader's own words reach no report.
Error member_refusal(Error refused, std::string_view parse_text) {
    // Only a refusal tied to a field is rewritten; one without a field, such as text that is not
    // JSON, keeps its own words and just gets the context. The path "2.nip" becomes "wpis 2, pole
    // nip", the path "2" becomes "wpis 2", and "nip" becomes "pole nip".
    if (refused.field) {
        const std::string& path = *refused.field;
        std::string said = refused.text();
        // The text may already begin with the full path. It is cut off so that the place is not
        // told twice.
        if (const auto prefix = fmt::format("Pole {}: ", path); said.starts_with(prefix)) said.erase(0, prefix.size());
        const auto dot = path.find('.');
        const std::string_view place = std::string_view(path).substr(0, dot);
        // Digits before the first dot mean a place in a list; anything else is a field of a single
        // record. Without a dot, substr takes the whole path, so a bare "2" counts as a list place
        // as well.
        const bool listed =
            !place.empty() && std::all_of(place.begin(), place.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!listed)
            said = fmt::format("pole {}: {}", path, said);
        else if (dot == std::string::npos)
            said = fmt::format("wpis {}: {}", place, said);
        else
            said = fmt::format("wpis {}, pole {}: {}", place, path.substr(dot + 1), said);
        // Set after the text is fully built, since place and path are views into the refusal
        // itself.
        refused.set_text(std::move(said));
    }
    return std::move(refused).context(parse_text);
}

// A member of stored documents, merged into `out` by its key (a later one wins).
template <class Document, class Put>
Result<void> read_document_member(const std::string& name, std::string_view text, Put put) {
    // The member is read in full before the first document is handed on, so a member with one bad
    // entry adds nothing. The caller's function picks the key.
    auto read = records::from_door_text<std::vector<Document>>(text);
    if (!read)
        return fail(
            member_refusal(std::move(read.error()), fmt::format("Nieprawidłowe dokumenty faktur w '{}'", name)));
    for (auto& document : *read) put(std::move(document));
    return {};
}

// Ties the strict record reader to the wording of member_refusal, so each typed member reports its
// trouble in the same form.
template <class T> Result<T> parse_member(std::string_view text, std::string_view parse_text) {
    auto read = records::from_door_text<T>(text);
    if (!read) return fail(member_refusal(std::move(read.error()), parse_text));
    return read;
}

// Checks the outer shape only: the entries of the list are not looked at here, and go on to the
// restore as plain JSON.
Result<nlohmann::json> parse_json_list(std::string_view text, std::string_view parse_text) {
    auto value = records::parse_json(text);
    if (!value) return fail(fmt::format("{}: {}", parse_text, value.error().text()));
    if (!value->is_array()) return fail(fmt::format("{}: oczekiwano listy", parse_text));
    return value;
}

// A staging folder is named ".przywracanie-<pid>-<clock>-<attempt>" after
// the process whose restore made it.
constexpr std::string_view staging_prefix = ".przywracanie-";

// The attachment files of a restore until its data are committed: in a
// folder of their own inside the attachments folder, removed with it unless
// moved into their places. Numbered, not named: a name is checked only where
// it is placed.
class StagedAttachments {
  public:
    static Result<StagedAttachments> create(const std::filesystem::path& attachments) {
        // Holds no folder yet, so the failing returns below destroy an object whose destructor
        // does nothing.
        StagedAttachments staged;
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto folder =
                attachments / fmt::format("{}{}-{}-{}", staging_prefix, ::getpid(),
                                          std::chrono::steady_clock::now().time_since_epoch().count(), attempt);
            std::error_code error;
            // False without an error means the name exists already, and the next attempt takes
            // another number. An error, such as a folder without write permission, would meet each
            // attempt alike and ends the loop at once.
            if (std::filesystem::create_directory(folder, error)) {
                staged.folder_ = std::move(folder);
                return staged;
            }
            if (error) {
                log::error(log_target, "Import kopii: folder {}: {}", invoices::files::path_text_lossy(folder),
                           error.message());
                return fail("Nie udało się przygotować zapisu załączników z kopii: nie można utworzyć folderu w "
                            "folderze załączników (szczegóły w logu programu); nic nie zostało zmienione.");
            }
        }
        return fail("Nie udało się przygotować zapisu załączników z kopii; nic nie zostało zmienione.");
    }
    // The source is left with an empty folder and no descriptor, so its destructor neither closes
    // the file nor deletes the folder the new object now owns. A plain move would leave the number
    // in fd_ behind. Assignment is deleted, as it would also have to clean up the old folder.
    StagedAttachments(StagedAttachments&& other) noexcept
        : folder_(std::exchange(other.folder_, {})), files_(std::move(other.files_)),
          fd_(std::exchange(other.fd_, -1)) {}
    StagedAttachments& operator=(StagedAttachments&&) = delete;
    // Ends each failing path of the import: the open file is closed, then the folder goes with
    // what is still in it. Files already moved to their places are no longer there and stay.
    // Errors are ignored; remove_abandoned_staging takes leftovers once this process has ended.
    ~StagedAttachments() {
        if (fd_ >= 0) ::close(fd_);
        if (folder_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Opens the next numbered file. There is one descriptor, so end must be called before the next
    // begin, or the earlier one would be lost.
    Result<void> begin(const std::string& name) {
        // The number is the count of files so far, which holds only while none has been removed.
        // After files 0, 1 and 2 with 0 dropped, the next would again be 2 and fail on O_EXCL, so
        // keep_only belongs after the last begin.
        auto path = folder_ / std::to_string(files_.size());
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // The name is passed in, because the file is not yet in the list from which write and end
        // take it.
        if (fd_ < 0) return failed(name, errno);
        files_.push_back({name, std::move(path)});
        return {};
    }
    Result<void> write(std::string_view bytes) {
        while (!bytes.empty()) {
            // The system may take fewer bytes than offered: if 4096 of 10000 are written, the loop
            // goes on with the remaining 5904. A call broken off by a signal is simply made again.
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(files_.back().first, errno);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }
    Result<void> end() {
        // The descriptor is forgotten before the result is known, so the destructor does not close
        // it a second time, not even after a failure. An error at close counts, since some file
        // systems report a failed write only then.
        if (::close(std::exchange(fd_, -1)) != 0) return failed(files_.back().first, errno);
        return {};
    }
    // Archive name, staged file, in archive order.
    const std::vector<std::pair<std::string, std::filesystem::path>>& files() const { return files_; }
    // Removes the staged files of the names outside `names` and flushes the
    // others to the disk: only a file that is kept costs a flush.
    Result<void> keep_only(const std::set<std::string>& names) {
        // A file that cannot be removed here is no failure: it leaves the list, so it is never
        // placed, and the folder's own removal tries it again.
        std::erase_if(files_, [&](const auto& file) {
            if (names.contains(file.first)) return false;
            std::error_code ignored;
            std::filesystem::remove(file.second, ignored);
            return true;
        });
        for (const auto& [name, path] : files_) {
            // Opened anew because end has closed the descriptor used for writing; fsync works on
            // the file, whichever descriptor asks for it. This runs before the database
            // transaction, so a full or failing disk is met while nothing has been changed.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return failed(name, errno);
            const int flushed = ::fsync(fd);
            // Kept aside, as the close that follows may overwrite errno.
            const int error = errno;
            ::close(fd);
            if (flushed != 0) return failed(name, error);
        }
        return {};
    }

  private:
    StagedAttachments() = default;
    std::unexpected<Error> failed(const std::string& name, int error) const {
        // The log gets the folder and the system's text, the user a short sentence with the name
        // cut to an excerpt. A full disk is the one cause told directly, since the user can act on
        // it.
        log::error(log_target, "Import kopii: załącznik '{}' w {}: {}", name, invoices::files::path_text_lossy(folder_),
                   util::os_error_text(error));
        return fail(fmt::format("Nie udało się zapisać załącznika '{}' z kopii{}; nic nie zostało zmienione.",
                                util::excerpt(name),
                                error == ENOSPC ? ": na dysku brakuje miejsca" : " (szczegóły w logu programu)"));
    }
    std::filesystem::path folder_;
    std::vector<std::pair<std::string, std::filesystem::path>> files_;
    int fd_ = -1;
};

// The import's one pass over the archive: the archive is read once, so the
// files staged are from the archive whose checks passed. It keeps the JSON
// members and streams the attachment files into the staging folder: once
// "invoices.json" has come, those its invoices name, the others read through
// for the archive's checks only; before it, every one, as whether an invoice
// names it is not known yet (the caller drops those none names).
class ImportVisitor final : public app_lib::backup::ArchiveVisitor {
  public:
    using Staging = std::function<Result<StagedAttachments*>()>;
    // Takes a function instead of a finished folder: the staging folder comes into being with the
    // first file that needs it.
    explicit ImportVisitor(Staging staging) : staging_(std::move(staging)) {}

    Result<app_lib::backup::MemberUse> start(const app_lib::backup::MemberInfo& member) override {
        using app_lib::backup::MemberUse;
        if (!member.is_attachment) return MemberUse::Keep;
        std::string name = member.path.substr(app_lib::backup::attachments_prefix.size());
        // Noted before the decision to skip, so the list holds skipped files too and the report
        // can name those that no invoice refers to.
        names.push_back(name);
        // An unset list means invoices.json has not come yet, which is different from an empty
        // one: then no invoice names a file and each later attachment is skipped.
        if (referenced && !referenced->contains(name)) return MemberUse::Skip;
        // The pointer stays good for write and end, which the reader calls for this member after
        // Stream was returned.
        staged_ = TRY(staging_());
        TRY(staged_->begin(name));
        return MemberUse::Stream;
    }
    Result<void> kept(app_lib::backup::ArchiveEntry entry) override {
        if (entry.path == "invoices.json") {
            // Read on arrival because the names decide about the attachments that follow. A
            // failure is stored and not returned: parse_archive reports it in its turn, after the
            // manifest and the members before it.
            invoices = db::models::deserialize_invoice_export_list(entry.bytes);
            // Set even when the invoices did not read. The import will fail anyway, so the
            // attachments still to come are not written to disk for nothing.
            referenced.emplace();
            if (*invoices)
                for (const auto& record : **invoices)
                    for (const auto& attachment : record.attachments) referenced->insert(attachment.filename);
            return {};
        }
        entries.push_back(std::move(entry));
        return {};
    }
    Result<void> write(std::string_view bytes) override { return staged_->write(bytes); }
    Result<void> end() override { return staged_->end(); }

    std::vector<app_lib::backup::ArchiveEntry> entries;         // the JSON members but "invoices.json"
    std::optional<Result<std::vector<InvoiceExport>>> invoices; // "invoices.json", read as it came
    std::optional<std::set<std::string>> referenced;            // the files its invoices name
    std::vector<std::string> names;                             // every attachment member, in archive order

  private:
    Staging staging_;
    StagedAttachments* staged_ = nullptr;
};

// "manifest.json", of a version this program reads.
Result<app_lib::backup::BackupManifest> read_manifest(const std::optional<std::string>& text) {
    // A missing manifest, an unreadable one and one of another version each get their own text.
    // The version must match exactly, so older and newer formats are both refused.
    if (!text) return fail("Brak manifest.json w archiwum");
    auto manifest = TRY(parse_member<app_lib::backup::BackupManifest>(*text, "Nieprawidłowy manifest"));
    if (manifest.format_version != backup_format_version)
        return fail(fmt::format("Nieobsługiwana wersja formatu: {}. Wymagana: {}", manifest.format_version,
                                backup_format_version));
    return manifest;
}

// The archive's members read into records, checked in the order of the
// members' table; nothing is written.
Result<ParsedArchive> parse_archive(core_events::EventSink& sink, ImportVisitor& read) {
    // The entries' texts are moved out as they are sorted, so the visitor can serve this function
    // only once.
    auto& entries = read.entries;
    std::optional<std::string> manifest;
    // The keys are views of the names in the constant table, not of the entry paths, so they stay
    // good however the entries change.
    std::map<std::string_view, std::string> texts;
    std::vector<const app_lib::backup::ArchiveEntry*> document_members;
    ParsedArchive out;
    for (auto& entry : entries) {
        if (entry.path.starts_with(app_lib::backup::invoice_documents_prefix) ||
            entry.path.starts_with(app_lib::backup::upo_data_documents_prefix)) {
            // The pointer stays good, since no entry is added to or removed from the vector until
            // the documents are read at the end.
            document_members.push_back(&entry);
            continue;
        }
        if (entry.path == app_lib::backup::manifest_member) {
            manifest = std::move(entry.bytes);
            continue;
        }
        bool known = false;
        for (const auto& member : member_specs)
            if (member.name == entry.path) {
                texts[member.name] = std::move(entry.bytes);
                known = true;
            }
        // An unknown member is logged and otherwise passed over; it does not make the archive
        // unusable.
        if (!known) log::warn(log_target, "Unknown file in backup archive: {}", entry.path);
    }
    // Checked before the other members are parsed: an archive of another format version is told as
    // such and not as a wrong field somewhere in it.
    TRY(read_manifest(manifest));
    emit_progress(sink, CoreEvent::BackupImportProgress, "validating", 1, 1);

    // Three results: the text, an error for a missing required member, or null for a missing
    // optional one. Callers of positions 0 to 2 may therefore use the pointer without a test,
    // while those from 4 on must ask first.
    const auto text = [&](std::size_t index) -> Result<const std::string*> {
        const auto& member = member_specs[index];
        const auto found = texts.find(member.name);
        if (found != texts.end()) return &found->second;
        if (member.required) return fail(fmt::format("Brak {} w archiwum", member.name));
        return nullptr;
    };
    out.company = TRY(parse_member<db::models::CompanyConfig>(*TRY(text(0)), member_specs[0].parse_text));
    {
        auto list = TRY(parse_json_list(*TRY(text(1)), member_specs[1].parse_text));
        // Runs on the JSON list before it becomes typed records. Both results come from the same
        // list in the same order, so a reading belongs to the contractor at the same index.
        out.contractor_readings = TRY(backup_warnings::import_backup_contractors(list));
        auto read = records::from_door<std::vector<db::models::Contractor>>(list);
        if (!read) return fail(member_refusal(std::move(read.error()), member_specs[1].parse_text));
        out.contractors = std::move(*read);
    }
    out.bank_accounts =
        TRY(parse_member<std::vector<db::models::BankAccount>>(*TRY(text(2)), member_specs[2].parse_text));
    // The invoices are held by the visitor in three states: never seen, seen but not readable, and
    // read. The two failing ones are told apart here, in the table's place for position 3.
    if (!read.invoices) return fail(fmt::format("Brak {} w archiwum", member_specs[3].name));
    if (!*read.invoices) return fail(member_refusal(std::move(read.invoices->error()), member_specs[3].parse_text));
    out.invoices = std::move(**read.invoices);
    if (const auto* t = TRY(text(4)))
        out.links = TRY(parse_member<db::models::InvoiceLinkExport>(*t, member_specs[4].parse_text));
    if (const auto* t = TRY(text(5))) out.products = TRY(parse_json_list(*t, member_specs[5].parse_text));
    if (const auto* t = TRY(text(6))) out.templates = TRY(parse_json_list(*t, member_specs[6].parse_text));
    if (const auto* t = TRY(text(7))) out.recurring = TRY(parse_json_list(*t, member_specs[7].parse_text));
    if (const auto* t = TRY(text(8)))
        out.upo_data = TRY(parse_member<std::vector<db::models::InvoiceUpoExport>>(*t, member_specs[8].parse_text));
    if (const auto* t = TRY(text(9)))
        out.upo = TRY(parse_member<std::vector<db::models::UpoRow>>(*t, member_specs[9].parse_text));
    if (const auto* t = TRY(text(10)))
        out.sync_state = TRY(parse_member<app_lib::backup::SyncStateExport>(*t, member_specs[10].parse_text));
    if (const auto* t = TRY(text(11))) {
        out.journal = TRY(parse_member<whitelist::JournalExport>(*t, member_specs[11].parse_text));
    }
    // Read after the members of the table. Several members may hold documents of one kind; they
    // are merged by invoice id or by KSeF number, and if an id stands in both 0001 and 0002, the
    // one from the later member stays.
    for (const auto* member : document_members) {
        if (member->path.starts_with(app_lib::backup::invoice_documents_prefix))
            TRY(read_document_member<app_lib::backup::InvoiceDocuments>(member->path, member->bytes, [&](auto&& d) {
                out.documents.invoices.insert_or_assign(d.invoice_id, std::move(d));
            }));
        else
            TRY(read_document_member<app_lib::backup::UpoDataDocument>(member->path, member->bytes, [&](auto&& d) {
                out.documents.upo_data.insert_or_assign(d.ksef_number, std::move(d.upo_xml));
            }));
    }
    return out;
}

// Called inside the restore's transaction, so neither the company nor its activation lasts if a
// later step fails. The active id is stored in the database here; import_data updates the one in
// memory afterwards.
Result<std::int64_t> create_company(db::Connection& c, const db::models::CompanyConfig& a) {
    // The archived identifier is checked against the company's NIP, and the value that comes out
    // of the check is stored, not the archived one as it stands.
    const auto idwew = backup_warnings::validate_backup_idwew(a.auth_context_idwew, a.nip).value;
    auto created = companies::insert_restored_company(c, a, idwew);
    if (!created)
        return fail(app_lib::backup::restore_failure(std::move(created.error()), "Nie udało się utworzyć firmy"));
    const std::int64_t id = *created;
    auto activated = db::store_active_company_id(c, id);
    if (!activated)
        return fail(app_lib::backup::restore_failure(std::move(activated.error()), "Nie udało się aktywować firmy"));
    return id;
}

// The journal rows not yet held; returns the number of unusable rows skipped.
Result<std::int64_t> import_journal(db::Connection& c, std::int64_t company, const whitelist::JournalExport& journal) {
    std::int64_t skipped = 0;
    // The two helpers add the right context to a database failure, so the loops over subjects and
    // accounts read alike. Such a failure ends the restore, unlike an unusable row.
    const auto present = [](Result<bool> found) -> Result<bool> {
        if (!found)
            return fail(
                app_lib::backup::restore_failure(std::move(found.error()), "Błąd importu dziennika białej listy"));
        return *found;
    };
    const auto stored = [](Result<void> done, const std::string& nip) -> Result<void> {
        if (!done)
            return fail(app_lib::backup::restore_failure(
                std::move(done.error()), fmt::format("Błąd zapisu sprawdzenia białej listy (NIP {})", nip)));
        return {};
    };
    for (const auto& row : journal.subjects) {
        // Tested first, so an unusable row is neither looked up nor written. It is logged with its
        // reason and counted, and the import goes on with the next.
        if (const auto problem = whitelist::whitelist_problem_text(row)) {
            log::warn("app_lib::whitelist::store", "Biała lista: pomijam wiersz kopii (NIP {}): {}", row.nip, *problem);
            ++skipped;
            continue;
        }
        // A check the company already holds is passed over without being counted, so restoring the
        // same backup again neither doubles the journal nor reports skipped rows.
        if (TRY(present(whitelist::holds_subject_check(c, company, row)))) continue;
        TRY(stored(whitelist::record_whitelist_subject_check(c, company, row), row.nip));
    }
    for (const auto& row : journal.accounts) {
        if (const auto problem = whitelist::whitelist_problem_text(row)) {
            log::warn("app_lib::whitelist::store", "Biała lista: pomijam wiersz kopii (NIP {}): {}", row.nip, *problem);
            ++skipped;
            continue;
        }
        if (TRY(present(whitelist::holds_account_check(c, company, row)))) continue;
        TRY(stored(whitelist::record_whitelist_account_check(c, company, row), row.nip));
    }
    return skipped;
}

// What the transaction hands back: the company the rows went to, whether it was made for this
// restore, and the outcome with counts, report and file names.
struct Restored {
    std::int64_t company = 0;
    bool created = false;
    app_lib::backup::RestoreOutcome outcome;
};

// The company (created when none is active), the rows and the journal inside
// one exclusive transaction, so that a failure leaves nothing behind, not
// even the new company; the report of both.
Result<Restored> restore_in_transaction(db::Connection& c, core_events::EventSink& sink,
                                        std::optional<std::int64_t> active_company, const ParsedArchive& a) {
    // A transaction that is not committed is undone when the object goes, which is why the early
    // returns below need no cleanup of their own.
    auto transaction = db::Transaction::begin(c, db::Begin::Exclusive);
    if (!transaction)
        return fail(
            app_lib::backup::restore_failure(std::move(transaction.error()), "Nie udało się rozpocząć transakcji"));
    Restored done;
    // With an active company, the rows go to that one, whatever id the archive has. The archive's
    // own company data are passed on in the input in either case.
    done.company = active_company ? *active_company : TRY(create_company(c, a.company));
    done.created = !active_company;
    emit_progress(sink, CoreEvent::BackupImportProgress, "wiping", 0, 1);
    // Pointers into the parsed archive, given by position: two swapped fields of the same type,
    // such as products and templates, would compile without a word.
    const app_lib::backup::RestoreInput input{done.company,     &a.company,   &a.contractors, &a.contractor_readings,
                                              &a.bank_accounts, &a.invoices,  &a.links,       &a.products,
                                              &a.templates,     &a.recurring, &a.upo_data,    &a.upo,
                                              &a.sync_state,    &a.documents};
    done.outcome = TRY(app_lib::backup::restore_backup_rows(c, sink, input));
    // Comes after the rows but before the commit, so the journal stands or falls with the rest of
    // the restore.
    const auto skipped = TRY(import_journal(c, done.company, a.journal));
    if (skipped > 0)
        done.outcome.report.push_back(
            fmt::format("Pominięto uszkodzone wpisy dziennika białej listy VAT: {}.", skipped));
    // The files are still in the staging folder at this point. A failed commit leaves the
    // attachments folder as it was.
    if (auto committed = transaction->commit(); !committed)
        return fail(
            app_lib::backup::restore_failure(std::move(committed.error()), "Nie udało się zatwierdzić transakcji"));
    return done;
}

// After the commit the staged files go to their places, under the names
// their rows got: a file that cannot be placed costs a report line, never
// the restored data. The file of an invoice the restore left out has no row
// and stays in the staging folder, which goes.
void place_attachments(core_events::EventSink& sink, const std::filesystem::path& folder,
                       const StagedAttachments& staged, const app_lib::backup::RestoreOutcome& restored,
                       std::vector<std::string>& report) {
    const auto& files = staged.files();
    const auto n = static_cast<std::int64_t>(files.size());
    std::vector<std::string> failed;
    std::optional<std::string> first_error;
    for (std::int64_t i = 0; i < n; ++i) {
        if (i % 10 == 0) emit_progress(sink, CoreEvent::BackupImportProgress, "attachments", i, n);
        const auto& [archived, file] = files[static_cast<std::size_t>(i)];
        // Compared by the name in the archive, as the restore reports it. The file stays staged
        // and does not count as failed.
        if (std::find(restored.left_out_files.begin(), restored.left_out_files.end(), archived) !=
            restored.left_out_files.end())
            continue;
        // Starts as the archived name and changes only if the restore gave the row another one.
        // The file must go where its row points, or the invoice would show an attachment that is
        // not found.
        std::string name = archived;
        // A file whose row got a name of its own goes under that name only:
        // the archived name is another company's file.
        for (const auto& r : restored.renamed_files)
            if (r.archived == archived) name = r.restored;
        // The names the export writes: the stored names, with their year/month folders.
        auto placed = [&]() -> Result<void> {
            // The name from the archive is checked before folders are made for it, so a name
            // leading out of the attachments folder creates nothing. The check after it sees the
            // path with its folders really there.
            const auto target = TRY(invoices::files::resolve_attachment_path(folder, name));
            TRY(invoices::files::create_attachment_folders(folder, target,
                                                           invoices::files::invalid_attachment_path_text));
            // Again now that the folders exist: the file itself may be a link.
            const auto checked = TRY(invoices::files::resolve_attachment_path(folder, name));
            // The staging folder lies inside the attachments folder, so the move is normally a
            // rename within one file system: the file appears whole and nothing is copied. A file
            // already under that name is replaced.
            if (::rename(file.c_str(), checked.c_str()) != 0) {
                log::error(log_target, "Import kopii: rename {}: {}", invoices::files::path_text_lossy(checked),
                           util::os_error_text(errno));
                return fail("nie udało się przenieść pliku do folderu załączników (szczegóły w logu programu)");
            }
            return {};
        }();
        // The loop goes on with the next file, so one bad name does not cost the others. The names
        // are gathered for one report line with the count and the first error.
        if (!placed) {
            log::error(log_target, "Import kopii: nie zapisano załącznika '{}': {}", name, placed.error().text());
            failed.push_back(name);
            if (!first_error) first_error = placed.error().text();
        }
    }
    if (failed.empty()) return;
    report.push_back(fmt::format("Aplikacja przywróciła dane, ale nie zapisała załączników ({}): {}. Pierwszy błąd: {}",
                                 failed.size(), backup_warnings::first_five_names(failed), *first_error));
}

// Whether the company has a current certificate of the type with its key.
Result<bool> has_certificate(db::Connection& c, std::int64_t company, std::string_view type) {
    // The two columns are read by position, 4 for the certificate and 5 for its key, so they
    // depend on the column order of this query. An empty text counts as missing.
    const auto found = TRY(ksef::select_current_certificate(c, company, type, [](const db::Row& row) -> Result<bool> {
        const auto certificate = row.opt_text(4);
        const auto key = row.opt_text(5);
        return certificate && !certificate->empty() && key && !key->empty();
    }));
    // No row at all means no current certificate, and so false.
    return found.value_or(false);
}

Result<KsefAccessAfterRestore> ksef_access_of(db::Connection& c, std::int64_t company) {
    KsefAccessAfterRestore access;
    const auto token = TRY(companies::read_ksef_token(c, company));
    // There are two levels of optional here: no company row, and a row without a token. An empty
    // token counts as none too.
    access.token = token && *token && !(*token)->empty();
    access.authentication_certificate = TRY(has_certificate(c, company, "authentication"));
    access.offline_certificate = TRY(has_certificate(c, company, "offline"));
    // The note is built from the three answers just read, so its text cannot disagree with the
    // flags beside it.
    access.note = ksef_access_note(access.token, access.authentication_certificate, access.offline_certificate);
    return access;
}

// "a", "a i b", "a, b i c".
std::string listed_pl(const std::vector<std::string_view>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += i + 1 == items.size() ? " i " : ", ";
        out += items[i];
    }
    return out;
}

} // namespace

// With a token but no certificates the note ends: "Firma zachowała swój token KSeF. Brakuje
// certyfikatu uwierzytelniającego i certyfikatu offline: dodasz je na stronie KSeF." With one
// thing missing, "je" becomes "go".
std::string ksef_access_note(bool token, bool authentication_certificate, bool offline_certificate) {
    // Each: what the company has it as, what it lacks it as.
    const std::array<std::tuple<bool, std::string_view, std::string_view>, 3> parts{{
        {token, "token KSeF", "tokenu KSeF"},
        {authentication_certificate, "certyfikat uwierzytelniający", "certyfikatu uwierzytelniającego"},
        {offline_certificate, "certyfikat offline", "certyfikatu offline"},
    }};
    std::vector<std::string_view> kept, missing;
    // Each item lands in exactly one list, in the form its sentence needs: Polish has one case for
    // what is kept and another for what is missing.
    for (const auto& [has, as_kept, as_missing] : parts) (has ? kept : missing).push_back(has ? as_kept : as_missing);
    std::string note = "Kopia nie zawiera tokenu KSeF ani certyfikatów KSeF: kopia zapasowa nie przechowuje danych "
                       "logowania.";
    if (!kept.empty()) note += fmt::format(" Firma zachowała swój {}.", listed_pl(kept));
    if (!missing.empty())
        note += fmt::format(" Brakuje {}: dodasz {} na stronie KSeF.", listed_pl(missing),
                            missing.size() == 1 ? "go" : "je");
    return note;
}

std::size_t remove_abandoned_staging(const std::filesystem::path& attachments) {
    std::error_code error;
    std::filesystem::directory_iterator entries(attachments, error);
    // A folder that does not exist or cannot be listed has nothing to clean up for this function,
    // so it is no error.
    if (error) return 0;
    std::size_t removed = 0;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(staging_prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(staging_prefix.size());
        std::uint32_t pid = 0;
        const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // Only names with a number followed by a dash are taken. From ".przywracanie-4242-98765-0"
        // the rest is "4242-98765-0", and parsing stops at the dash with 4242. The names
        // ".przywracanie-abc" and ".przywracanie-4242" are left alone, as are numbers too large
        // for 32 bits.
        if (parsed != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-') continue;
        // A folder of a process that runs (this one's own restores included) is in use, or
        // its id went to another process: kept until that one is gone too.
        if (app_lib::daemon::process_alive(pid)) continue;
        std::error_code ignored;
        // is_directory follows links, so a link to a folder would pass it; the second test keeps
        // the cleanup to real folders.
        if (!entry.is_directory(ignored) || entry.is_symlink(ignored)) continue;
        std::filesystem::remove_all(entry.path(), error);
        // A folder that cannot be removed is logged and left out of the count, and the others are
        // still tried.
        if (error) {
            log::warn(log_target, "Import kopii: nie udało się usunąć pozostałości przerwanego przywracania {}: {}",
                      invoices::files::path_text_lossy(entry.path()), error.message());
            continue;
        }
        log::info(log_target, "Import kopii: usunięto pozostałość przerwanego przywracania {}",
                  invoices::files::path_text_lossy(entry.path()));
        ++removed;
    }
    return removed;
}

std::size_t remove_abandoned_restores(const db::Pool& pool, const std::filesystem::path& data_dir) {
    // A failure to learn the folder is only logged. The cleanup is a side task, and the import
    // that calls it goes on.
    auto attachments = invoices::files::configured_attachments_dir(pool, data_dir);
    if (!attachments) {
        log::warn(log_target, "Import kopii: pomijam sprzątanie po przerwanych przywracaniach: {}",
                  attachments.error().text());
        return 0;
    }
    return remove_abandoned_staging(*attachments);
}

ImportOutcome import_backup(core_events::EventSink& sink, const std::filesystem::path& data_dir,
                            const std::filesystem::path& archive_path, const db::Pool& pool,
                            std::optional<std::int64_t> active_company_id,
                            const app_lib::backup::ArchiveLimits& limits) {
    // The created company's id stands beside the report, not in it, so the caller learns of a
    // committed company even when a step after the commit fails.
    ImportOutcome outcome;
    outcome.report = [&]() -> Result<ImportReport> {
        emit_progress(sink, CoreEvent::BackupImportProgress, "reading", 0, 1);
        // What an earlier restore, killed on its way, left there goes first.
        remove_abandoned_restores(pool, data_dir);
        // The attachments folder and the staging folder in it, made for the
        // first file to stage.
        std::optional<std::filesystem::path> folder;
        // Owned by this lambda, so the staging folder is removed on each way out of it: after an
        // error before the commit with the staged files, after placing with those left out.
        std::optional<StagedAttachments> staged;
        const auto staging = [&]() -> Result<StagedAttachments*> {
            // Made once and then reused for the later files. An archive without attachments needs
            // neither folder, and so imports even where the attachments folder cannot be used.
            if (!staged) {
                if (!folder) {
                    auto resolved = invoices::files::resolve_attachments_dir(pool, data_dir);
                    if (!resolved)
                        return fail(resolved.error().context(
                            "Nie udało się przygotować zapisu załączników z kopii; nic nie zostało zmienione"));
                    folder = std::move(*resolved);
                }
                staged.emplace(TRY(StagedAttachments::create(*folder)));
            }
            return &*staged;
        };
        // The whole archive is read and checked before anything changes; the
        // staged files go with `staged` when a later step fails.
        ImportVisitor first(staging);
        // Reading, parsing and flushing all come before the connection is taken. Each may take
        // long or fail, and up to here neither the rows nor the company's files have changed.
        TRY(app_lib::backup::read_tar_gz(archive_path, limits, first));
        auto archive = TRY(parse_archive(sink, first));
        // Drops the files that were staged before invoices.json had come and turned out to belong
        // to no invoice. The parse before it fails without that member, so the list of names is
        // set here.
        if (staged) TRY(staged->keep_only(first.referenced.value_or(std::set<std::string>{})));
        std::vector<std::string> unreferenced;
        // Built from the names seen in the archive, so files that were skipped and files that were
        // staged and dropped are both reported.
        for (const auto& name : first.names)
            if (!first.referenced || !first.referenced->contains(name)) unreferenced.push_back(name);

        auto connection = pool->acquire();
        if (!connection)
            return fail(
                app_lib::backup::restore_failure(std::move(connection.error()), "Nie udało się uzyskać połączenia"));
        auto restored = restore_in_transaction(**connection, sink, active_company_id, archive);
        if (!restored) {
            // The sentence that the company's data are unchanged is true for any failure of the
            // transaction, so it is added in one place. The test for a final dot keeps the text
            // from ending in two dots or running on without one.
            Error error = std::move(restored.error());
            error.cause +=
                error.cause.ends_with('.') ? " Dane firmy pozostały bez zmian." : ". Dane firmy pozostały bez zmian.";
            return fail(std::move(error));
        }
        // Noted right after the commit, before the steps below that can still return an error.
        if (restored->created) outcome.created_company_id = restored->company;
        std::vector<std::string> report = std::move(restored->outcome.report);
        const auto attachments = static_cast<std::int64_t>(staged ? staged->files().size() : 0);
        emit_progress(sink, CoreEvent::BackupImportProgress, "attachments", 0, attachments);
        // Given the outcome for its left-out and renamed files, whose report was moved out above
        // and is now extended by the failures to place.
        if (staged) place_attachments(sink, *folder, *staged, restored->outcome, report);
        if (!unreferenced.empty())
            report.push_back(fmt::format("Kopia zawiera pliki załączników, których nie ma żadna przywrócona faktura "
                                         "({}): {}. Aplikacja ich nie zapisała.",
                                         unreferenced.size(), backup_warnings::first_five_names(unreferenced)));
        // Read after the commit, so it tells of the company as it now stands, with the token and
        // certificates it kept. A failure here fails the report although the rows are restored.
        auto access = TRY(
            ksef_access_of(**connection, restored->company).context("Nie udało się sprawdzić dostępu firmy do KSeF"));
        emit_progress(sink, CoreEvent::BackupImportProgress, "done", 1, 1);
        return ImportReport{std::move(restored->outcome.counts), std::move(report), std::move(access)};
    }();
    return outcome;
}

Result<BackupSummary> read_backup_summary(const std::filesystem::path& archive_path,
                                          const app_lib::backup::ArchiveLimits& limits) {
    struct Heads final : app_lib::backup::ArchiveVisitor {
        std::optional<std::string> manifest, company;
        Result<app_lib::backup::MemberUse> start(const app_lib::backup::MemberInfo& member) override {
            // Keeps the two members the summary needs and skips the rest, so neither invoices nor
            // attachments are held in memory and nothing is staged.
            const bool wanted = member.path == app_lib::backup::manifest_member || member.path == "company.json";
            return wanted ? app_lib::backup::MemberUse::Keep : app_lib::backup::MemberUse::Skip;
        }
        Result<void> kept(app_lib::backup::ArchiveEntry entry) override {
            (entry.path == "company.json" ? company : manifest) = std::move(entry.bytes);
            return {};
        }
        // The reader hands content to write and end for streamed members, and start above never
        // asks for streaming; they are there because the interface demands them.
        Result<void> write(std::string_view) override { return {}; }
        Result<void> end() override { return {}; }
    } heads;
    TRY(app_lib::backup::read_tar_gz(archive_path, limits, heads));
    BackupSummary summary;
    // The version is checked before the company is looked at, as in a full import, so both give
    // the same answer for an archive of another format.
    summary.manifest = TRY(read_manifest(heads.manifest));
    if (!heads.company) return fail(fmt::format("Brak {} w archiwum", member_specs[0].name));
    summary.company = TRY(parse_member<db::models::CompanyConfig>(*heads.company, member_specs[0].parse_text));
    return summary;
}

namespace {

Result<BackupSummary> read_backup_summary_command(const CommandContext&, std::string path) {
    return read_backup_summary(path);
}

Result<ImportReport> import_data(const CommandContext& context, std::string path) {
    auto& state = *context.state;
    // The state's fields before the pool guard, in the state's lock order.
    const auto active = app_state::read_active_company_id(state);
    // Without an event sink the progress goes to the log, so the import itself need not ask
    // whether anyone listens. It is declared out here because the sink refers to it.
    core_events::LogSink fallback;
    core_events::EventSink& sink = context.app.events ? *context.app.events : fallback;
    ImportOutcome outcome;
    {
        // Held for the whole import, so an environment switch waits until the restore is done with
        // the database. The block ends it before the session fields are written below.
        auto guard = app_state::read_db_pool(state);
        outcome = import_backup(sink, state.data_dir, path, *guard, active);
    }
    // Done before the report is tested. A company that was committed becomes the active one in
    // memory as it is in the database, even if a later step failed.
    if (outcome.created_company_id)
        state.ksef_session.active_company_id.write([&](auto& slot) { slot = outcome.created_company_id; });
    if (!outcome.report) return fail(outcome.report.error());
    // The tokens in memory were obtained before the restore, so they are dropped, which happens
    // only when the import gave a report.
    state.ksef_session.access_token.write([](auto& token) { token.reset(); });
    state.ksef_session.refresh_token.write([](auto& token) { token.reset(); });
    // Read anew after the slot was set, so for a company made by this import it is the new id
    // whose sessions are erased. Sessions of other companies stay.
    if (const auto company = app_state::require_active_company_id(state))
        state.ksef_session.sessions.write([&](auto& sessions) { sessions.erase(*company); });
    log::info(log_target, "Import kopii: wyczyszczono sesje KSeF — następna operacja uwierzytelni się ponownie");
    return std::move(*outcome.report);
}

} // namespace

namespace {

Result<std::string> export_data(const CommandContext& context, std::string destination) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    // Read before the pool guard, in the same order of locks as import_data. The environment's
    // name ends up in the manifest.
    const auto environment = app_state::read_environment(*context.state);
    // Held until the archive is finished, so rows and attachments come from the environment that
    // was active at the start of the export.
    auto guard = app_state::read_db_pool(*context.state);
    core_events::LogSink fallback;
    core_events::EventSink& sink = context.app.events ? *context.app.events : fallback;
    return export_backup_package(*guard, sink, company_id, db::to_text(environment), context.state->data_dir,
                                 destination);
}

} // namespace

const records::RecordDesc& describe(const KsefAccessAfterRestore*) {
    using R = KsefAccessAfterRestore;
    using records::field;
    // A static built at the first call and shared by later ones; the keys are what the front-end
    // sees. The same holds for the two descriptions below.
    static const records::RecordDesc desc("KsefAccessAfterRestore",
                                          {
                                              field<&R::token>("token"),
                                              field<&R::authentication_certificate>("authentication_certificate"),
                                              field<&R::offline_certificate>("offline_certificate"),
                                              field<&R::note>("note"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const BackupSummary*) {
    using records::field;
    static const records::RecordDesc desc("BackupSummary", {
                                                               field<&BackupSummary::manifest>("manifest"),
                                                               field<&BackupSummary::company>("company"),
                                                           });
    return desc;
}

const records::RecordDesc& describe(const ImportReport*) {
    using records::field;
    static const records::RecordDesc desc("ImportReport", {
                                                              field<&ImportReport::restored>("restored"),
                                                              field<&ImportReport::notes>("notes"),
                                                              field<&ImportReport::ksef_access>("ksef_access"),
                                                          });
    return desc;
}

// The names in the rows are those the front-end calls, and the parameter names are the keys of its
// arguments, so a rename here needs one there.
std::vector<CommandRow> backup_command_rows() {
    return {
        command("export_data", RunMode::Task, ErrorForm::Text, &export_data, path_param<std::string>("destination")),
        command("read_backup_summary", RunMode::Task, ErrorForm::Text, &read_backup_summary_command,
                path_param<std::string>("path")),
        command("import_data", RunMode::Task, ErrorForm::Text, &import_data, path_param<std::string>("path")),
    };
}

} // namespace app_lib::commands::company_backup
