/*
 * Replaces one company's rows with those of a backup archive, one kind after another, and returns
 * the report lines, file lists and counts. A row that a check refuses becomes a report line and
 * the restore goes on; a failed store call ends it through `restore_failure`. `Identifiers` is
 * shared by the passes: contractors, bank accounts and invoices record the id each row received,
 * and later rows translate their links through it. Deletions therefore come first, and rows that
 * are pointed at come before the rows pointing at them. Products, templates and schedules arrive
 * as raw JSON and pass through the lenient readers.
 */
#include "backup/restore.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "companies/companies.hpp"
#include "companies/store.hpp"
#include "companies/store_ksef.hpp"
#include "companies/store_restore.hpp"
#include "core_events/payloads.hpp"
#include "db/models/templates.hpp"
#include "db/value_checks.hpp"
#include "invoice_rules/payment_adjustments.hpp"
#include "invoices/archived_invoice.hpp"
#include "invoices/orders.hpp"
#include "invoices/settlement_links.hpp"
#include "invoices/store.hpp"
#include "invoices/store_adjustments.hpp"
#include "invoices/store_restore.hpp"
#include "ksef/store_restore.hpp"
#include "recurring/recurring_rules.hpp"
#include "recurring/store.hpp"
#include "recurring/store_restore.hpp"
#include "registers/bank_accounts.hpp"
#include "registers/contractors.hpp"
#include "registers/products.hpp"
#include "registers/store_restore.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::backup {

namespace {

namespace bw = commands::backup_warnings;
using bw::BackupEntity;
using bw::BackupReport;
using bw::SilentWhenAbsent;
using core_events::CoreEvent;
using OptText = std::optional<std::string>;

// The 64-bit pair as a range admits any integer the column type can hold, so such a read judges
// the type alone. The 32-bit pair narrows fields such as `payment_days` and `interval_value`.
constexpr std::int64_t i64_min = INT64_MIN;
constexpr std::int64_t i64_max = INT64_MAX;
constexpr std::int64_t i32_min = INT32_MIN;
constexpr std::int64_t i32_max = INT32_MAX;

// `current` of `total` counts rows inside one step, not over the whole restore. Steps whose rows
// are not reported one by one send a single event with `current` 0 when they begin.
void progress(core_events::EventSink& sink, std::string_view step, std::int64_t current, std::int64_t total) {
    sink.emit(CoreEvent::BackupImportProgress,
              core_events::event_value(core_events::ProgressPayload{std::string(step), current, total}));
}

// A store's answer, its failure under the restore step's context.
template <class T> Result<T> in_context(Result<T>&& done, std::string_view context) {
    // Failures of the stores pass through here, so that `restore_failure` can swap database
    // wording for a sentence the user understands. The caller gives up the result: its error or
    // its value is moved out, and the argument must not be used afterwards.
    if (!done) return fail(restore_failure(std::move(done.error()), context));
    return std::move(done);
}

// The identifiers the restore gave the archive's rows. A row keeps its
// archived id while no row in the database holds it, so a restore over the
// company it came from, or into an empty database, changes no id. When a row
// of another company holds it (a backup restored into a second company of the
// same database), the database gives the row a new id, and every link inside
// the archive follows. A link to a row the archive does not carry stays as
// archived. A register row that the register's checks refuse, or a
// contractor whose yes or no the contractor pass refused, is left out
// (reported, never stored broken), and links to it are left empty: the
// documents keep their own copy of the party's data. An invoice its save's
// checks refuse is left out whole, with every row of its own; the links of
// other invoices to it are told where they are left out or emptied.
using IdMap = std::unordered_map<std::int64_t, std::optional<std::int64_t>>;
// Working state of one restore, filled while the rows are written and read by the passes that
// follow. A map entry with a value is a stored row, an entry without one is a row left out, and no
// entry means that the archive has not supplied such a row so far.
struct Identifiers {
    IdMap contractors;
    IdMap bank_accounts;
    IdMap invoices;
    // Pairs of the archived and the new name, for attachments whose name was already taken. The
    // rows already carry the new name, so the files have to be written under it too.
    std::vector<RenamedFile> renamed_files;
    // The archived invoices' numbers by their archived ids, for the report.
    std::unordered_map<std::int64_t, std::string> invoice_numbers;
    // Of the invoices left out: their KSeF numbers, which no synchronised
    // number may then claim as stored, and their attachment files.
    std::set<std::string> left_out_ksef_numbers;
    // This set and `kept_files` hold archived names, before any renaming, so the two can be
    // compared at the end.
    std::set<std::string> left_out_files;
    std::set<std::string> kept_files;
};

// Translates an archived link. With a map of 5 to 12 and 8 to none, 5 gives 12, 8 gives an empty
// link, and 9, which the map does not know, stays 9. An empty link stays empty. The answer is
// final only after the pass that fills the map has run.
std::optional<std::int64_t> follow(const IdMap& map, std::optional<std::int64_t> archived) {
    if (!archived) return archived;
    const auto found = map.find(*archived);
    return found == map.end() ? archived : found->second;
}
// Whether the archive's row of the id was left out.
bool left_out(const IdMap& map, std::optional<std::int64_t> archived) {
    // An empty link, or an id the map does not know, counts as not left out; only an entry without
    // a value does. That is what separates a refused row from one the archive never carried, which
    // `follow` alone cannot tell for an empty link.
    if (!archived) return false;
    const auto found = map.find(*archived);
    return found != map.end() && !found->second;
}
// An archived invoice's number, or its id for an invoice the archive does not carry.
std::string invoice_number_of(const Identifiers& ids, std::int64_t archived) {
    // Takes the archived id, never the restored one: the map is keyed by the archive's ids, and a
    // new id could miss or hit another invoice's number.
    const auto found = ids.invoice_numbers.find(archived);
    return found == ids.invoice_numbers.end() ? fmt::format("id {}", archived) : found->second;
}

// ---- the register's checks: an archived row is held to what its door refuses

// The report line of a row that the register's check refuses.
std::string left_out_text(std::string_view subject, std::string_view refusal) {
    // The refusal may or may not end with a full stop, so its trailing white space goes first and
    // a stop is added only when missing. "Brak nazwy" and "Brak nazwy. " both come out as "Brak
    // nazwy." before the closing sentence. The trimmed view points into `refusal`, which must
    // outlive it.
    const std::string_view cause = util::trim_end(refusal);
    return fmt::format("{}: {}{} Aplikacja pominęła ten wpis kopii.", subject, cause, cause.ends_with('.') ? "" : ".");
}

std::string name_label(std::string_view name, std::int64_t id) {
    // A name of nothing but spaces counts as no name: with id 7 it gives "bez nazwy (id 7)", so
    // the report line still identifies the row.
    const auto trimmed = util::trim(name);
    if (trimmed.empty()) return fmt::format("bez nazwy (id {})", id);
    return fmt::format("\"{}\"", trimmed);
}

// The register's refusals come back as kind Invalid with the report line.
Result<void> check_archived_contractor(const db::models::Contractor& k) {
    // The archived row is turned into the payload of the register's own save and checked by the
    // same function, so a rule added to the register applies to restores as well. The checked
    // values are thrown away; the caller writes the archived contractor itself.
    auto checked = registers::contractors::checked_contractor(registers::contractors::contractor_payload(k));
    if (checked) return {};
    return fail(ErrorKind::Invalid,
                left_out_text(fmt::format("Kontrahent {}", name_label(k.name, k.id)), checked.error().text()));
}

// Judges the account by the register's field check and writes nothing. A caller gets either
// success or an Invalid error whose text is already a whole report line, ready to be pushed as a
// note.
Result<void> check_archived_bank_account(const db::models::BankAccount& a) {
    const db::models::CreateBankAccountPayload p{
        .kind = a.kind,
        .account_name = a.account_name,
        .account_number = a.account_number,
        .iban = a.iban,
        .swift = a.swift,
        .bank_name = a.bank_name,
        .identifier = a.identifier,
        .description = a.description,
        .currency_code = a.currency_code,
        .is_default = a.is_default,
        .send_opis_rachunku = a.send_opis_rachunku,
    };
    const auto checked = registers::bank_accounts::check_bank_account_fields(p);
    if (checked) return {};
    return fail(ErrorKind::Invalid,
                left_out_text(fmt::format("Rachunek {}", name_label(a.account_name, a.id)), checked.error().text()));
}

// Holds the archived company data to the rules of the settings' save. A new field with a rule of
// its own must be copied into the payload here, or an archive could bring back a value that the
// check never saw.
Result<void> check_archived_company(const db::models::CompanyConfig& a) {
    db::models::UpdateCompanyConfigPayload p;
    p.company_name = a.company_name;
    p.nip = a.nip;
    p.regon = a.regon;
    p.krs = a.krs;
    p.street = a.street;
    p.building_number = a.building_number;
    p.apartment_number = a.apartment_number;
    p.postal_code = a.postal_code;
    p.city = a.city;
    p.country_code = a.country_code;
    p.address_line1 = a.address_line1;
    p.address_line2 = a.address_line2;
    p.email = a.email;
    p.phone = a.phone;
    p.invoice_number_pattern = a.invoice_number_pattern;
    p.download_filename_pattern = a.download_filename_pattern;
    p.correction_number_pattern = a.correction_number_pattern;
    // The counter check runs only when the fields have passed, so one refusal is reported, the
    // first one found.
    auto checked = companies::check_company_fields(p);
    // The correction counter is restored, the regular one is kept as it is.
    if (checked) checked = companies::check_numbering_counters(std::nullopt, a.next_correction_sequence);
    if (checked) return {};
    // The local string keeps the characters alive that `cause` views. The sentence is built here
    // and not by `left_out_text`, because the company row is not skipped like a register row: its
    // present data stay.
    const std::string refusal = checked.error().text();
    const std::string_view cause = util::trim_end(refusal);
    return fail(ErrorKind::Invalid,
                fmt::format("Dane firmy z kopii: {}{} Aplikacja zostawiła dotychczasowe dane firmy; popraw je w "
                            "ustawieniach.",
                            cause, cause.ends_with('.') ? "" : "."));
}

// The product as its register would store it (rounded as the register
// rounds), or the register's refusal; the values the restore's own readers
// and rules settled (the VAT rate, the exemption, the deposit) are judged as
// they are written.
Result<registers::RestoredProduct> archived_product_as_stored(const registers::RestoredProduct& p) {
    // A missing name becomes an empty text, so that the register's own name rule decides about it.
    const db::models::CreateProductPayload payload{
        .name = p.name.value_or(std::string()),
        .unit = p.unit,
        .unit_net_price = p.unit_net_price,
        .quantity = p.quantity,
        .vat_rate = p.vat_rate,
        .pkwiu = p.pkwiu,
        .gtu_code = p.gtu_code,
        .cn_code = p.cn_code,
        .currency_code = p.currency_code,
        .discount_percent = p.discount_percent,
        .description = p.description,
        .vat_exemption_reason_type = p.vat_exemption_reason_type,
        .vat_exemption_reason = p.vat_exemption_reason,
        .deposit_per_unit = p.deposit_per_unit,
        .notes = p.notes,
    };
    // A refusal of the register returns from here as the error, and the caller turns it into a
    // report line. Nothing has been written at that point.
    const auto v = TRY(registers::products::checked_product_values(payload));
    // Starts from the archived row and takes over just the five values that the register may
    // normalise. Fields the payload does not carry, such as `is_active` and the time stamps, would
    // be lost if the result were built from the register's answer.
    registers::RestoredProduct stored = p;
    stored.name = v.name;
    stored.unit_net_price = v.unit_net_price;
    stored.quantity = v.quantity;
    stored.currency_code = v.currency_code;
    stored.discount_percent = v.discount_percent;
    return stored;
}

// The texts a template or a schedule keeps, as its own door judges them:
// the row's texts with its lines read from the list the restore writes.
struct ArchivedPlan {
    // Both kinds of row are reduced to this one shape, so that one checking function serves
    // templates and schedules. The member names matter: the text checks are templates instantiated
    // with this type and read it by name.
    std::string name;
    std::string invoice_type;
    std::string currency_code;
    OptText payment_method;
    OptText payment_description;
    OptText margin_procedure_type;
    OptText issue_place;
    OptText notes;
    std::vector<db::models::TemplateLineItem> line_items;
};
// `Row` may be any type with these members; the restore uses it for `RestoredTemplate` and
// `RestoredSchedule`. The lines are parsed back from the very text that will be stored, so the
// check sees what a later reader will see. Text that does not parse is an error of the function,
// not a refusal of the row.
template <class Row> Result<ArchivedPlan> archived_plan(const Row& row) {
    return ArchivedPlan{
        .name = row.name.value_or(std::string()),
        .invoice_type = row.invoice_type,
        .currency_code = row.currency_code,
        .payment_method = row.payment_method,
        .payment_description = row.payment_description,
        .margin_procedure_type = row.margin_procedure_type,
        .issue_place = row.issue_place,
        .notes = row.notes,
        .line_items = TRY(db::models::template_line_items_from_text(row.line_items_json)),
    };
}

// A template or a schedule as its door judges it: its texts by the door's
// own names, the invoice type it makes, then its lines by the rules of an
// invoice's lines.
Result<void> check_archived_plan(const ArchivedPlan& plan, Result<void> (*texts)(const ArchivedPlan&),
                                 Result<void> (*type_rule)(db::InvoiceType)) {
    // The three rules run in a fixed order and the first refusal is returned, so a plan with a bad
    // text and a bad line is reported for its text.
    TRY(texts(plan));
    // Two failures are possible here: the type text may be unknown to the parser, or it may be a
    // known type that this kind of plan must not make.
    TRY(type_rule(TRY(db::parse_invoice_type(plan.invoice_type))));
    return recurring::check_plan_lines(plan.line_items);
}

// A template's further party by the text rules of the template's door.
Result<void> check_archived_template_subject(const recurring::RestoredTemplateSubject& p) {
    // The contractor link has already been translated when it arrives here. `sort_order` is not
    // part of the payload, so this check does not judge it.
    const db::models::AdditionalSubjectPayload party{
        .contractor_id = p.contractor_id,
        .name = p.name.value_or(std::string()),
        .short_name = p.short_name,
        .nip = p.nip,
        .tax_id_type = p.tax_id_type,
        .tax_id_value = p.tax_id_value,
        .country_code = p.country_code,
        .street = p.street,
        .building_number = p.building_number,
        .apartment_number = p.apartment_number,
        .postal_code = p.postal_code,
        .city = p.city,
        .address_line1 = p.address_line1,
        .address_line2 = p.address_line2,
        .rola = p.rola,
        .rola_inna = p.rola_inna,
        .opis_roli = p.opis_roli,
        .udzial = p.udzial,
        .nr_klienta = p.nr_klienta,
    };
    // The check takes a list, so the single party is wrapped in one; the second argument is the
    // name of the list it belongs to.
    return db::check_party_texts({party}, "additional_subjects");
}

// The product's deposit rule: finite, above zero, at most two decimals.
bool deposit_is_valid(double value) {
    // The tolerance absorbs binary rounding: 0.29 * 100 is a hair under 29 and still passes. 0.125
    // gives 12.5 against a rounded 13, a gap of 0.5, and fails. Zero and negative amounts fail,
    // and NaN or infinity stop at the first test.
    return std::isfinite(value) && value > 0 && std::fabs(value * 100 - std::round(value * 100)) <= 0.000001;
}

// ---- step 1: deletions

Result<void> delete_company_rows(db::Connection& c, std::int64_t company) {
    // Pairs a delete function with the table name that its error message shows. The functions
    // share one signature, so the order of deletions is plain data in the list below.
    struct Delete {
        std::string_view table;
        Result<std::int64_t> (*run)(db::Connection&, std::int64_t);
    };
    // Rows that point at the company's invoices or templates without a
    // cascading delete rule come first: the stored UPO documents and the
    // schedules, whose last generated invoice would refuse the invoice's
    // deletion.
    const Delete first[] = {
        {"invoice_additional_subjects", &invoices::store::delete_company_additional_subjects},
        {"template_additional_subjects", &recurring::delete_company_template_subjects},
        {"invoice_advance_links", &invoices::store::delete_company_advance_links},
        {"invoice_correction_links", &invoices::store::delete_company_correction_links},
        {"invoice_upo", &invoices::store::delete_company_upo_documents},
        {"invoice_upo_data", &invoices::store::delete_company_upo_data},
        {"recurring_invoices", &recurring::delete_company_schedules},
        {"invoices", &invoices::store::delete_company_invoices},
        {"invoice_templates", &recurring::delete_company_templates},
        {"products", &registers::delete_company_products},
        {"contractors", &registers::delete_company_contractors},
        {"bank_accounts", &registers::delete_company_bank_accounts},
        {"ksef_synced_numbers", &ksef::delete_company_synced_numbers},
        {"ksef_sync_state", &ksef::delete_company_sync_state},
        {"ksef_last_sync_failures", &ksef::delete_company_last_sync_failures},
        {"ksef_send_queue_blockers", &ksef::delete_company_send_queue_blockers},
    };
    // Runs the list from top to bottom and stops at the first failure. Moving an entry changes
    // which references still exist when its rows go, so a new table belongs before the tables it
    // points at.
    for (const auto& d : first) TRY(in_context(d.run(c, company), fmt::format("Błąd usuwania {}", d.table)));
    // Shared contractors go only where no other company's row uses them: the
    // archive restores the set this company sees, not the other companies' data.
    TRY(in_context(registers::delete_unused_shared_contractors(c), "Błąd usuwania kontrahentów globalnych"));
    return {};
}

// ---- steps 3 and 4: authentication context and company row

std::string context_text(const OptText& value) { return value ? fmt::format("IDWew {}", *value) : "NIP"; }

// Writes the archived company data over the company's row, or leaves that row alone when the data
// are refused. A refusal is a success for the caller: the remaining rows are still restored.
Result<void> restore_company(db::Connection& c, BackupReport& report, std::int64_t company,
                             const db::models::CompanyConfig& archived) {
    // The check stands before any read or write, so refused data change neither the address fields
    // nor the authentication context.
    if (auto checked = check_archived_company(archived); !checked) {
        bw::push_backup_note(report, std::move(checked.error().text()));
        return {};
    }
    // A refused IDWew costs a warning and leaves the value empty; the company is still updated,
    // with that empty value.
    const auto check = bw::validate_backup_idwew(archived.auth_context_idwew, archived.nip);
    if (check.warning) bw::push_backup_note(report, *check.warning);
    // Must be read before the update below, which overwrites it: the report line compares the old
    // context with the new one. `value_or` folds a read that found nothing into an empty context.
    OptText current =
        TRY(in_context(companies::read_auth_context_idwew(c, company), "Błąd odczytu kontekstu uwierzytelniania"))
            .value_or(std::nullopt);
    // A blank stored text means the same as none. Without this step, a stored "  " and an archive
    // without an IDWew would be reported as a change from one context to another.
    if (current && util::is_blank(*current)) current.reset();
    if (current != check.value)
        bw::push_backup_note(report, fmt::format("Przywrócona kopia zmienia kontekst uwierzytelniania KSeF z {} na {}.",
                                                 context_text(current), context_text(check.value)));
    // Takes the checked context as an argument of its own, because `archived` still holds the text
    // from the backup, which may have been refused.
    TRY(in_context(companies::update_restored_company(c, company, archived, check.value), "Błąd aktualizacji firmy"));
    return {};
}

// ---- step 5: contractors

// A contractor the contractor pass refused (a yes or no of another type) or
// its register refuses is left out, as every refused register row is; the
// lines of its fields reach the report once the archived row is written.
Result<void> restore_contractor(db::Connection& c, BackupReport& report, std::int64_t company,
                                const db::models::Contractor& k, const bw::ContractorReading& reading,
                                Identifiers& ids) {
    // Evaluated once, on the spot, so that a refused row adds exactly one note whichever branch
    // below it takes. The reading's refusal is tested first: such a row holds placeholder values,
    // and checking those would judge data the archive never had.
    const bool refused = [&] {
        if (reading.refusal) {
            bw::push_backup_note(report, left_out_text(fmt::format("Kontrahent {}", reading.label), *reading.refusal));
            return true;
        }
        auto checked = check_archived_contractor(k);
        if (!checked) bw::push_backup_note(report, std::move(checked.error().text()));
        return !checked;
    }();
    // The archived company id matters only by being there. With one, the row goes to the company
    // being restored; without one, it is a shared row and keeps no owner.
    const std::optional<std::int64_t> owner = k.company_id ? std::optional(company) : std::nullopt;
    const auto context = fmt::format("Błąd importu kontrahenta '{}'", k.name);
    if (!owner) {
        // A shared row that another company still uses was kept: the archive updates it.
        if (TRY(in_context(registers::shared_contractor_exists(c, k.id), context))) {
            // A refused row that another company still uses stays as stored.
            ids.contractors[k.id] = k.id;
            if (refused) return {};
            TRY(in_context(registers::update_restored_shared_contractor(c, k), context));
            bw::append_backup_report(report, reading.lines);
            return {};
        }
    }
    // A refused row gets an entry without a value, not no entry at all. With no entry, `follow`
    // would hand out the archived id, which may belong to a different contractor in this database.
    if (refused) {
        ids.contractors[k.id] = std::nullopt;
        return {};
    }
    // The insert answers with the id the row really got, which differs from `k.id` when that one
    // was taken. The field warnings are appended after it, since they describe values that are now
    // stored.
    ids.contractors[k.id] = TRY(in_context(registers::insert_restored_contractor(c, k, owner), context));
    bw::append_backup_report(report, reading.lines);
    return {};
}

// ---- step 7: invoices

// The archived invoice under the restored company, its contractor followed,
// with the documents the archive carries for it.
Result<std::int64_t> insert_invoice_row(db::Connection& c, std::int64_t company,
                                        const db::models::InvoiceExport& record,
                                        const invoices::store::RestoredDocuments& documents, const Identifiers& ids) {
    // Works on a copy, because the archived record is read again later for its links and missing
    // documents, and those steps need the archived ids.
    db::models::Invoice row = record.invoice;
    // Gives the restored contractor's id, or an empty link when that contractor was left out. The
    // snapshot passed below still carries the party's data in either case.
    row.contractor_id = follow(ids.contractors, row.contractor_id);
    row.company_id = company;
    return invoices::store::insert_restored_invoice(c, row, record.contractor_snapshot, documents);
}

// Looks the documents up by the invoice's id in the archive. An invoice without an entry gets two
// empty texts, which is a normal case for an older archive and not an error.
invoices::store::RestoredDocuments archived_documents(const ArchivedDocuments& documents, std::int64_t invoice_id) {
    const auto found = documents.invoices.find(invoice_id);
    if (found == documents.invoices.end()) return {};
    return {found->second.xml_content, found->second.upo_xml};
}

// An empty text counts as no document, just like an absent one, so it ends up in the missing
// documents' report.
bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// The invoices that came without a document they need: those in KSeF without
// their FA(3) document (the accountant's ZIP would hold no XML for them), and
// those that had a UPO without it.
void report_missing_documents(BackupReport& report, const std::vector<db::models::InvoiceExport>& invoices,
                              const ArchivedDocuments& documents, const Identifiers& ids) {
    // Collects the numbers first and writes at most two report lines, one for each kind of
    // document, instead of a line for each invoice.
    std::vector<std::string> without_xml;
    std::vector<std::string> without_upo;
    for (const auto& record : invoices) {
        const auto& invoice = record.invoice;
        // Needs the finished invoice map. An invoice that was left out has its own report line,
        // and telling the user to fetch its documents again would make no sense.
        if (left_out(ids.invoices, invoice.id)) continue;
        const auto stored = archived_documents(documents, invoice.id);
        // The two tests are independent, so one invoice may stand in both lists. An invoice
        // without a KSeF number is never asked for its XML, and a UPO is missed only where the
        // archive says there was one.
        if (invoice.ksef_number && !has_text(stored.xml_content)) without_xml.push_back(invoice.invoice_number);
        if (invoice.has_upo_xml && !has_text(stored.upo_xml)) without_upo.push_back(invoice.invoice_number);
    }
    // The number in brackets is the full count, while the names are cut short: with seven invoices
    // the line says 7, lists five and ends with " i jeszcze 2".
    if (!without_xml.empty())
        bw::push_backup_note(report, fmt::format("Kopia nie zawiera dokumentów XML faktur z KSeF ({}): {}. Aplikacja "
                                                 "przywróciła te faktury bez XML, więc eksport ZIP nie zapisze ich "
                                                 "XML; pobierz je ponownie z KSeF („Pobierz ponownie z KSeF…” na "
                                                 "liście faktur).",
                                                 without_xml.size(), bw::first_five_names(without_xml)));
    if (!without_upo.empty())
        bw::push_backup_note(report, fmt::format("Kopia nie zawiera potwierdzeń UPO faktur wysłanych do KSeF ({}): "
                                                 "{}. Aplikacja przywróciła te faktury bez UPO; pobierz je ponownie "
                                                 "(„Pobierz UPO z KSeF” na liście faktur).",
                                                 without_upo.size(), bw::first_five_names(without_upo)));
}

// A file name that another row already uses gets a name of its own: two rows
// must never share one file, or deleting one row's document would take the
// other's. The new name keeps the archived name's folder and ends with it.
Result<std::string> attachment_file_name(db::Connection& c, const std::string& archived, std::int64_t invoice_id) {
    // The question goes to the database each time, so a name given to an earlier attachment of
    // this same restore counts as used as soon as its row is inserted. The caller must insert the
    // row before it asks for the next name.
    const auto used = [&](const std::string& name) { return invoices::store::attachment_file_used(c, name); };
    if (!TRY(used(archived))) return archived;
    // Splits at the last slash and keeps the slash with the folder. "a/b/scan.pdf" for invoice 40
    // gives "a/b/40_1_scan.pdf"; a name without a slash has an empty folder and is the base as a
    // whole.
    const auto slash = archived.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : archived.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? archived : archived.substr(slash + 1);
    // Counts up until a name is free: after "40_1_scan.pdf" comes "40_2_scan.pdf". A failed lookup
    // leaves through `TRY`, so the loop does not go on asking a database that cannot answer.
    for (int n = 1;; ++n) {
        auto candidate = fmt::format("{}{}_{}_{}", folder, invoice_id, n, base);
        if (!TRY(used(candidate))) return candidate;
    }
}

// The archived order of an advance invoice, or none. An order that does not
// read costs a report line, not the restore: the invoice keeps everything else.
std::optional<db::models::InvoiceOrder> read_backup_order(BackupReport& report,
                                                          const db::models::InvoiceExport& record) {
    // Null is the ordinary case of an invoice without an order and passes without a report line.
    // Only a value that is there and does not read gets one.
    if (record.order.is_null()) return std::nullopt;
    auto order = records::from_value<db::models::InvoiceOrder>(record.order.get());
    if (order) return std::move(*order);
    // The parser's reason goes to the log, and the user's line below leaves it out, since it
    // speaks of JSON fields and not of anything the user could correct.
    log::warn("app_lib::commands::backup", "Import kopii: zamówienie faktury '{}' nie daje się odczytać: {}",
              record.invoice.invoice_number, order.error().text());
    bw::push_backup_note(report, fmt::format("Faktura \"{}\": zamówienie zapisane w kopii jest nieczytelne, więc "
                                             "aplikacja przywróciła fakturę bez niego. Wpisz zamówienie ponownie w "
                                             "fakturze.",
                                             record.invoice.invoice_number));
    return std::nullopt;
}

// Whether the invoice was restored: one its save's checks refuse is reported
// and left out with its lines, accounts, items, attachments, parties, order
// and documents.
Result<bool> restore_invoice(db::Connection& c, BackupReport& report, std::int64_t company,
                             const db::models::InvoiceExport& record, const ArchivedDocuments& documents,
                             Identifiers& ids) {
    const auto& number = record.invoice.invoice_number;
    // Checked as a whole before anything is written, so a refused invoice leaves no half of itself
    // behind in the tables.
    if (auto checked = invoices::check_archived_invoice(record); !checked) {
        const bool proforma = record.invoice.document_kind == db::DocumentKind::Proforma;
        bw::push_backup_note(report, left_out_text(fmt::format("{} \"{}\"", proforma ? "Pro-forma" : "Faktura", number),
                                                   checked.error().text()));
        // These records are what the later steps go by: the empty map entry drops links and UPO
        // rows, the KSeF numbers keep a synchronised number from being restored, and the file
        // names tell which files are not needed.
        ids.invoices[record.invoice.id] = std::nullopt;
        if (record.invoice.ksef_number) ids.left_out_ksef_numbers.insert(*record.invoice.ksef_number);
        for (const auto& a : record.attachments) ids.left_out_files.insert(a.filename);
        return false;
    }
    // A row of the record that names an invoice left out goes with that one.
    const auto kept = [&](std::int64_t& invoice_id) {
        // Rewrites the row's invoice id to the restored one and answers whether the row should be
        // stored. It changes its argument, which is why the loops below take their rows by value.
        // If the named invoice was left out, the id stays untouched and the row is skipped.
        const auto restored = follow(ids.invoices, std::optional(invoice_id));
        if (restored) invoice_id = *restored;
        return restored.has_value();
    };
    auto inserted = insert_invoice_row(c, company, record, archived_documents(documents, record.invoice.id), ids);
    const std::int64_t id = TRY(in_context(std::move(inserted), fmt::format("Błąd importu faktury '{}'", number)));
    // Must be set before the loops below run, because `kept` reads it. If invoice 7 was stored as
    // 31, its lines change from 7 to 31; without this entry they would keep 7, which may be
    // another company's invoice.
    ids.invoices[record.invoice.id] = id;

    // The list of accounts wins. The single snapshot is used only when the list is empty, so an
    // archive that holds both does not give the invoice the same account twice.
    std::vector<db::models::BankAccountSnapshot> accounts = record.bank_accounts;
    if (accounts.empty() && record.bank_account_snapshot) accounts.push_back(*record.bank_account_snapshot);
    // The position in the list becomes the display order, counted from 0, so the archive's order
    // of accounts is kept.
    for (std::size_t order = 0; order < accounts.size(); ++order) {
        const auto display_order = static_cast<std::int64_t>(order);
        TRY(in_context(invoices::store::insert_restored_bank_account(c, id, display_order, accounts[order]),
                       fmt::format("Błąd importu rachunku bankowego (faktura '{}', display_order={})", number, order)));
    }
    TRY(in_context(invoices::store::replace_payment_adjustments(c, id, record.payment_adjustments),
                   fmt::format("Błąd importu rozliczenia faktury '{}'", number)));
    for (auto line : record.line_items) {
        if (!kept(line.invoice_id)) continue;
        TRY(in_context(invoices::store::insert_restored_line_item(c, line), "Błąd importu pozycji faktury"));
    }
    for (auto summary : record.vat_summary) {
        if (!kept(summary.invoice_id)) continue;
        TRY(in_context(invoices::store::insert_restored_vat_summary(c, summary), "Błąd importu podsumowania VAT"));
    }
    // The attachment is copied because its invoice, company and perhaps its file name change
    // before it is stored.
    for (auto a : record.attachments) {
        constexpr std::string_view context = "Błąd importu metadanych załącznika";
        if (!kept(a.invoice_id)) continue;
        a.company_id = company;
        // Recorded under the archived name, before the name may change. If an invoice left out
        // shares this file, the entry keeps the file off the list of files that are not needed.
        ids.kept_files.insert(a.filename);
        auto file = TRY(in_context(attachment_file_name(c, a.filename, a.invoice_id), context));
        // Puts the new name into the row and keeps the old one in a single step. Both are needed
        // afterwards: the row is stored under the new name, and the pair is noted only when the
        // two differ.
        const std::string archived = std::exchange(a.filename, std::move(file));
        TRY(in_context(invoices::store::insert_restored_attachment(c, a), context));
        if (a.filename != archived) ids.renamed_files.push_back({archived, a.filename});
    }
    for (auto p : record.additional_subjects) {
        if (!kept(p.invoice_id)) continue;
        // A party whose contractor was left out is still stored, with an empty link; it keeps its
        // own name and address.
        p.contractor_id = follow(ids.contractors, p.contractor_id);
        TRY(in_context(invoices::store::insert_restored_additional_subject(c, p), "Błąd importu podmiotu dodatkowego"));
    }
    // Comes last and uses the restored id. When the archive has no readable order, the function is
    // called with none, and the invoice still counts as restored.
    TRY(in_context(invoices::save_invoice_order(c, id, read_backup_order(report, record)),
                   fmt::format("Błąd importu zamówienia faktury '{}'", number)));
    return true;
}

// The links between the archived invoices, once all of them are written: a
// link to an invoice left out is left out, or (a corrected invoice, which a
// correction may name by its number and date alone) emptied, and told; an
// advance invoice is settled once, by the rule of the settlement's save.
Result<void> restore_invoice_links(db::Connection& c, BackupReport& report,
                                   const std::vector<db::models::InvoiceExport>& invoices,
                                   const db::models::InvoiceLinkExport& links, const Identifiers& ids) {
    // For an id whose invoice was not left out: the restored id, or the archived one when the
    // archive does not carry that invoice. Callers test `left_out` first, because for a left-out
    // invoice this would give back the archived id as if it were good.
    const auto restored = [&](std::int64_t archived) {
        return follow(ids.invoices, std::optional(archived)).value_or(archived);
    };
    // Takes the archived id, so the line can name the left-out invoice by its number.
    const auto dropped = [&](const std::string& subject, std::int64_t invoice) {
        bw::push_backup_note(report, fmt::format("{}: aplikacja pominęła je, bo pominęła fakturę \"{}\".", subject,
                                                 invoice_number_of(ids, invoice)));
    };
    for (const auto& record : invoices) {
        const auto& v = record.invoice;
        // Only invoices with at least one pro-forma link go on, so an ordinary invoice costs no
        // update and cannot produce a report line here.
        if (!v.parent_proforma_id && !v.realized_as_invoice_id) continue;
        if (left_out(ids.invoices, v.id)) continue; // its links went with it
        // Each of the two links is told separately, but a lost one does not stop the update:
        // `follow` empties that side and the other side is still written.
        for (const auto& linked : {v.parent_proforma_id, v.realized_as_invoice_id})
            if (left_out(ids.invoices, linked))
                bw::push_backup_note(report, fmt::format("Dokument \"{}\": aplikacja nie odtworzyła jego powiązania "
                                                         "pro-formy z dokumentem \"{}\", bo pominęła ten dokument.",
                                                         v.invoice_number, invoice_number_of(ids, *linked)));
        // Links are set in a pass of their own since a pro-forma and its invoice may stand in
        // either order in the archive. While the invoices are being inserted, the id of the later
        // one is not known yet.
        const auto changed = TRY(in_context(
            invoices::store::set_proforma_links(c, restored(v.id), follow(ids.invoices, v.parent_proforma_id),
                                                follow(ids.invoices, v.realized_as_invoice_id)),
            fmt::format("Błąd odtwarzania powiązań pro-formy dla faktury '{}'", v.invoice_number)));
        // The update should touch exactly the one row of this invoice. Any other count is told to
        // the user and does not end the restore, as the documents themselves are in place.
        if (changed != 1)
            bw::push_backup_note(report, fmt::format("Aplikacja nie odtworzyła powiązania pro-formy z fakturą \"{}\" "
                                                     "(id {}).",
                                                     v.invoice_number, v.id));
    }
    constexpr std::string_view advance_context = "Błąd importu powiązania zaliczkowego";
    for (auto l : links.advance_links) {
        // Built while the link still holds archived ids. After the translation below, the lookup
        // by id would miss or name the wrong invoice.
        const auto subject = fmt::format("Powiązanie zaliczkowe faktury \"{}\" z zaliczką \"{}\"",
                                         invoice_number_of(ids, l.settlement_invoice_id), l.advance_invoice_number);
        if (left_out(ids.invoices, l.settlement_invoice_id) || left_out(ids.invoices, l.advance_invoice_id)) {
            // When both invoices were left out, the settlement is the one named, so the line gives
            // a single cause.
            dropped(subject,
                    left_out(ids.invoices, l.settlement_invoice_id) ? l.settlement_invoice_id : l.advance_invoice_id);
            continue;
        }
        // Both ids are translated before the check, because the check and the insert work on the
        // ids the database holds.
        l.settlement_invoice_id = restored(l.settlement_invoice_id);
        l.advance_invoice_id = restored(l.advance_invoice_id);
        // Runs for each link just before its insert, so links written earlier in this loop are
        // already stored. If two settlements in the archive claim one advance, the first in the
        // list is stored and the second meets the rule.
        if (auto once = invoices::check_advance_settled_once(c, l.advance_invoice_id, l.settlement_invoice_id); !once) {
            // Kind Invalid is the rule's refusal and costs a report line. Another kind means that
            // the check itself could not run, so the restore ends with the failure.
            if (once.error().kind != ErrorKind::Invalid)
                return fail(restore_failure(std::move(once.error()), advance_context));
            bw::push_backup_note(report, left_out_text(subject, once.error().text()));
            continue;
        }
        TRY(in_context(invoices::store::insert_restored_advance_link(c, l), advance_context));
    }
    for (auto l : links.correction_links) {
        const auto subject = fmt::format("Powiązanie korekty \"{}\" z fakturą \"{}\"",
                                         invoice_number_of(ids, l.correction_invoice_id), l.original_invoice_number);
        // Without its correcting invoice the link has no owner, so the whole row goes. A missing
        // original, handled next, is less serious.
        if (left_out(ids.invoices, l.correction_invoice_id)) {
            dropped(subject, l.correction_invoice_id);
            continue;
        }
        // There is no `continue` after this note: the link is stored with an empty original id,
        // and the correction still shows the number and date it corrects.
        if (left_out(ids.invoices, l.original_invoice_id))
            bw::push_backup_note(report, fmt::format("{}: aplikacja pominęła tę fakturę, więc korekta wskazuje ją "
                                                     "tylko numerem i datą.",
                                                     subject));
        l.correction_invoice_id = restored(l.correction_invoice_id);
        l.original_invoice_id = follow(ids.invoices, l.original_invoice_id);
        TRY(in_context(invoices::store::insert_restored_correction_link(c, l), "Błąd importu powiązania korygującego"));
    }
    return {};
}

// ---- Part of products, templates and schedules

struct ProductVat {
    // What was decided about a product's VAT: the rate, and an exemption whose `basis` and
    // `reason` are either both set or both empty. `notes` holds finished report lines that the
    // caller has yet to push.
    std::string vat_rate;
    OptText basis;
    OptText reason;
    std::vector<std::string> notes;
};

// Settles the rate first and the exemption second, since an exemption is kept only for the rate
// "zw". Nothing here refuses the product: a doubtful value costs a note and falls back. A rate
// that is text is taken as it stands, without checking it against known rates.
ProductVat read_backup_product_vat(const nlohmann::json& product) {
    ProductVat out;
    const std::string subject = fmt::format("Produkt {}", bw::backup_record_label(product));
    // Shows the value as JSON cut to 40 characters, so a whole object in the wrong place cannot
    // flood the report line.
    const auto shown = [](const nlohmann::json& value) { return bw::truncate_text(value.dump(), 40); };
    const std::string rate_field = bw::backup_field_name("vat_rate");
    const auto rate = product.find("vat_rate");
    if (rate != product.end() && rate->is_string()) {
        out.vat_rate = rate->get<std::string>();
    } else {
        // Absent, null and wrong type end in the same rate of 23 and differ in the wording alone.
        // The user is asked to check it because the tax on later invoices depends on it.
        out.vat_rate = "23";
        if (rate == product.end())
            out.notes.push_back(fmt::format("{}: w kopii brakuje pola {}, aplikacja przyjęła 23%. Sprawdź stawkę w "
                                            "katalogu produktów.",
                                            subject, rate_field));
        else if (rate->is_null())
            out.notes.push_back(fmt::format("{}: pole {} w kopii jest puste, aplikacja przyjęła 23%. Sprawdź stawkę w "
                                            "katalogu produktów.",
                                            subject, rate_field));
        else
            out.notes.push_back(fmt::format("{}: pole {} w kopii ma nieprawidłową wartość (w kopii: {}), aplikacja "
                                            "przyjęła 23%. Sprawdź stawkę w katalogu produktów.",
                                            subject, rate_field, shown(*rate)));
    }
    // A value that is no text is kept as its JSON text and not dropped: 5 becomes "5", which is no
    // known type and can be quoted in the note. Null and blank texts both count as no type.
    OptText basis;
    if (const auto b = product.find("vat_exemption_reason_type"); b != product.end() && !b->is_null()) {
        if (!b->is_string())
            basis = b->dump();
        else if (!util::is_blank(b->get_ref<const std::string&>()))
            basis = b->get<std::string>();
    }
    const auto reason = product.find("vat_exemption_reason");
    // The reason decides. A type without a reason is dropped with no note, as a type alone says
    // nothing about the product.
    if (reason == product.end() || reason->is_null()) return out; // both NULL
    if (!reason->is_string()) {
        out.notes.push_back(fmt::format("{}: pole {} w kopii ma nieprawidłową wartość (w kopii: {}), aplikacja "
                                        "przywróciła produkt bez podstawy.",
                                        subject, bw::backup_field_name("vat_exemption_reason"), shown(*reason)));
        return out;
    }
    const std::string trimmed(util::trim(reason->get_ref<const std::string&>()));
    // Three types are accepted, compared exactly as written; a different case or a stray space
    // makes a type unknown.
    const bool known = basis && (*basis == "statute" || *basis == "directive" || *basis == "other");
    // For a reason of "art. 43": rate "zw" without a type assumes "statute" and says so; "zw" with
    // an unknown type gives both up and quotes the text for retyping; rate "23" notes that the
    // reason does not apply. A reason of spaces alone passes with no note and ends with no
    // exemption.
    if (!trimmed.empty()) {
        if (out.vat_rate == "zw" && !basis) {
            out.notes.push_back(
                fmt::format("{}: podstawa zwolnienia \"{}\" nie miała typu, aplikacja przyjęła \"Ustawa "
                            "o VAT\". Sprawdź typ w katalogu produktów.",
                            subject, trimmed));
        } else if (out.vat_rate == "zw" && !known) {
            out.notes.push_back(
                fmt::format("{}: pole {} w kopii ma nieznaną wartość \"{}\", więc aplikacja przywróciła "
                            "produkt bez podstawy. Wpisz ją ponownie w katalogu produktów: \"{}\".",
                            subject, bw::backup_field_name("vat_exemption_reason_type"), *basis, trimmed));
            return out;
        } else if (out.vat_rate != "zw") {
            out.notes.push_back(fmt::format("{}: aplikacja pominęła podstawę zwolnienia \"{}\", bo dotyczy ona tylko "
                                            "stawki zw, a produkt ma stawkę {}.",
                                            subject, trimmed, out.vat_rate));
        }
    }
    // The exemption normalisation shared with the product register.
    if (out.vat_rate == "zw" && !trimmed.empty()) {
        // Reached with a known type or with none at all, since an unknown type has already
        // returned. The "statute" written here is the same assumption that the note above told the
        // user.
        out.reason = trimmed;
        out.basis = known ? *basis : std::string("statute");
    }
    return out;
}

// Whether the product was restored: one the register refuses is reported and left out.
Result<bool> restore_product(db::Connection& c, BackupReport& report, std::int64_t company,
                             const nlohmann::json& product) {
    static const nlohmann::json not_object = nlohmann::json::object();
    const nlohmann::json& object = product.is_object() ? product : not_object;
    // Holds this product's warnings until its row is written. If the product is left out, they are
    // dropped and the user sees a single line.
    BackupReport lines;
    auto vat = read_backup_product_vat(object);
    for (auto& note : vat.notes) bw::push_backup_note(lines, std::move(note));
    // The reader keeps references to `object` and `lines`, so both must outlive it. A wrong type
    // met by any read below is remembered in `r.refusal` and does not stop the reading.
    const auto r = bw::backup_record_reader(object, lines, BackupEntity::Product);
    const auto id = bw::backup_read_int_in_range(r, "id", i64_min, i64_max);
    const auto name = bw::backup_read_needed_str(r, "name");
    const auto unit = bw::backup_read_str(r, "unit");
    // An absent or null price becomes 0 with a warning, while a price of another type, such as
    // "12", refuses the product. A price of 0 would look like the archive's own statement there.
    double price = 0;
    {
        const auto found = object.find("unit_net_price");
        const nlohmann::json zero = 0;
        const auto fallback = bw::describe_backup_fallback(BackupEntity::Product, object, "unit_net_price", zero);
        if (found == object.end())
            bw::push_backup_value_warning(r, "unit_net_price", bw::BackupWarningReason::Missing, fallback, nullptr);
        else if (found->is_null())
            bw::push_backup_value_warning(r, "unit_net_price", bw::BackupWarningReason::Empty, fallback, nullptr);
        else if (!found->is_number())
            // The register's door reads a price as a number: the product is left out, never restored at 0.
            bw::refuse_backup_value(r, "unit_net_price", *found);
        else
            price = found->get<double>();
    }
    const auto quantity = bw::backup_read_optional_number(r, "quantity");
    const auto pkwiu = bw::backup_read_str(r, "pkwiu");
    const auto gtu = bw::backup_read_str(r, "gtu_code");
    const auto cn = bw::backup_read_str(r, "cn_code");
    const auto currency = bw::backup_read_text_or_default(r, "currency_code", "PLN");
    const auto discount = bw::backup_read_optional_number(r, "discount_percent");
    const auto description = bw::backup_read_str(r, "description");
    auto deposit = bw::backup_read_optional_number(r, "deposit_per_unit");
    // Tested here because the reader checks only that it is a number. A deposit of 0 or 0.125 is
    // dropped with a warning and the product is restored without it.
    if (deposit && !deposit_is_valid(*deposit)) {
        bw::push_backup_value_warning(r, "deposit_per_unit", bw::BackupWarningReason::Invalid,
                                      "aplikacja pominęła kaucję, produkt zostaje bez niej",
                                      &object["deposit_per_unit"]);
        deposit.reset();
    }
    const auto notes = bw::backup_read_str(r, "notes");
    const bool active = bw::backup_read_bool(r, "is_active", SilentWhenAbsent::No, true);
    const auto created = bw::backup_read_str(r, "created_at");
    const auto updated = bw::backup_read_str(r, "updated_at");
    const registers::RestoredProduct row{
        .name = name,
        .unit = unit,
        .unit_net_price = price,
        .quantity = quantity,
        .vat_rate = vat.vat_rate,
        .pkwiu = pkwiu,
        .gtu_code = gtu,
        .cn_code = cn,
        .currency_code = currency,
        .discount_percent = discount,
        .description = description,
        .vat_exemption_reason_type = vat.basis,
        .vat_exemption_reason = vat.reason,
        .deposit_per_unit = deposit,
        .notes = notes,
        .is_active = active,
        .created_at = created,
        .updated_at = updated,
    };
    const auto subject = fmt::format("Produkt {}", r.label);
    // Looked at after the last read, so that a wrong type in any field counts, and before the
    // register's check, which would otherwise judge a fallback value in place of the real one.
    if (r.refusal) {
        bw::push_backup_note(report, left_out_text(subject, *r.refusal));
        return false;
    }
    // What gets stored is the register's version of the row, with its rounding, and not `row`
    // itself.
    const auto stored = archived_product_as_stored(row);
    if (!stored) {
        bw::push_backup_note(report, left_out_text(subject, stored.error().text()));
        return false;
    }
    // `id` is empty when the archive has no usable one; that alone does not refuse the product.
    TRY(in_context(registers::insert_restored_product(c, company, id, *stored), "Błąd importu produktu"));
    // Past the insert, the warnings are true of a stored row, so they join the import's report.
    bw::append_backup_report(report, std::move(lines));
    return true;
}

// The lines as text ready to store, and whether something of them was lost. A schedule reads
// `changed` and falls back to draft; a template uses the text alone.
struct PreparedLines {
    std::string json;
    bool changed = false;
};

PreparedLines prepare_backup_line_items(const bw::BackupRecordReader& r) {
    PreparedLines out;
    const auto found = r.record.find("line_items");
    // The list is borrowed from the record, or is an empty one when the field is absent or no
    // array. In both of those cases the flag below counts the lines as changed, since the
    // archive's lines are not there.
    const nlohmann::json& list = bw::backup_read_array(r, "line_items", SilentWhenAbsent::No);
    if (found == r.record.end() || !found->is_array()) out.changed = true;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& element : list) {
        // The reader reports each weak field through the callback and answers whether the line can
        // be used. A line that cost nothing but warnings stays and does not set `changed`; a line
        // that is refused is dropped and does.
        const bool ok = db::models::read_template_line_item_lenient(
            element, [&](std::string_view field, std::string_view message, std::string_view action) {
                bw::push_backup_warning(r, field, message, action);
            });
        if (!ok) {
            out.changed = true;
            continue;
        }
        // Copies the archived line as it is, including keys this code does not know. Only a bad
        // deposit is altered.
        nlohmann::json line = element;
        // A deposit that is absent, null or no number is not touched here. A numeric one that
        // breaks the rule, such as 0 or 0.505, is set to null and told, and the line itself is
        // kept.
        if (const auto d = line.find("deposit_per_unit");
            d != line.end() && d->is_number() && !deposit_is_valid(d->get<double>())) {
            const auto name_it = line.find("name");
            const std::string name =
                name_it != line.end() && name_it->is_string() ? name_it->get<std::string>() : "bez nazwy";
            bw::push_backup_warning(r, "line_items",
                                    fmt::format("pozycja \"{}\": kaucja za sztukę {}", name, d->dump()),
                                    "aplikacja pominęła kaucję tej pozycji");
            *d = nullptr;
            out.changed = true;
        }
        kept.push_back(std::move(line));
    }
    out.json = kept.dump();
    return out;
}

Result<void> restore_template_subject(db::Connection& c, BackupReport& report, std::int64_t template_id,
                                      const nlohmann::json& party, const std::string& template_label,
                                      const Identifiers& ids) {
    static const nlohmann::json not_object = nlohmann::json::object();
    const nlohmann::json& object = party.is_object() ? party : not_object;
    BackupReport lines;
    // Built by hand because its label names two things: the party and the template it belongs to,
    // as in "ABC" (szablon "Biuro"). A party's name alone could occur in several templates.
    const bw::BackupRecordReader r{fmt::format("{} (szablon {})", bw::backup_record_label(object), template_label),
                                   object, lines, BackupEntity::TemplateSubject};
    const auto s = [&](std::string_view key) { return bw::backup_read_str(r, key); };
    const auto id = bw::backup_read_int_in_range(r, "id", i64_min, i64_max);
    const auto contractor = bw::backup_read_int_in_range(r, "contractor_id", i64_min, i64_max);
    const auto name = bw::backup_read_needed_str(r, "name");
    const auto short_name = s("short_name");
    const auto nip = s("nip");
    const auto tax_type = bw::backup_read_text_or_default(r, "tax_id_type", "NIP");
    const auto tax_value = s("tax_id_value");
    const auto country = bw::backup_read_text_or_default(r, "country_code", "PL");
    const auto street = s("street");
    const auto building = s("building_number");
    const auto apartment = s("apartment_number");
    const auto postal = s("postal_code");
    const auto city = s("city");
    const auto line1 = s("address_line1");
    const auto line2 = s("address_line2");
    // A role that is absent or out of range becomes 1, while a role that is no number refuses the
    // party.
    const auto rola = bw::backup_read_int_or_default(r, "rola", 1, i64_min, i64_max);
    const auto rola_inna = s("rola_inna");
    const auto opis_roli = s("opis_roli");
    const auto udzial = s("udzial");
    const auto nr_klienta = s("nr_klienta");
    const auto sort_order = bw::backup_read_int_or_default(r, "sort_order", 0, i64_min, i64_max);
    const recurring::RestoredTemplateSubject row{
        .contractor_id = follow(ids.contractors, contractor),
        .name = name,
        .short_name = short_name,
        .nip = nip,
        .tax_id_type = tax_type,
        .tax_id_value = tax_value,
        .country_code = country,
        .street = street,
        .building_number = building,
        .apartment_number = apartment,
        .postal_code = postal,
        .city = city,
        .address_line1 = line1,
        .address_line2 = line2,
        .rola = rola,
        .rola_inna = rola_inna,
        .opis_roli = opis_roli,
        .udzial = udzial,
        .nr_klienta = nr_klienta,
        .sort_order = sort_order,
    };
    const auto subject = fmt::format("Podmiot {}", r.label);
    // Returning success here drops this party alone; its template is already stored and keeps its
    // other parties.
    if (r.refusal) {
        bw::push_backup_note(report, left_out_text(subject, *r.refusal));
        return {};
    }
    // The contractor link in `row` has been translated by now, so the check and the insert see the
    // same row.
    if (auto checked = check_archived_template_subject(row); !checked) {
        bw::push_backup_note(report, left_out_text(subject, checked.error().text()));
        return {};
    }
    TRY(in_context(recurring::insert_restored_template_subject(c, template_id, id, row),
                   "Błąd importu podmiotu szablonu"));
    bw::append_backup_report(report, std::move(lines));
    return {};
}

Result<void> restore_template(db::Connection& c, BackupReport& report, std::int64_t company,
                              const nlohmann::json& record, const Identifiers& ids) {
    static const nlohmann::json not_object = nlohmann::json::object();
    const nlohmann::json& t = record.is_object() ? record : not_object;
    // Warnings of the template's own fields wait here until the template is stored, apart from
    // those of its accounts and parties.
    BackupReport row_lines;
    const auto r = bw::backup_record_reader(t, row_lines, BackupEntity::Template);
    const auto lines = prepare_backup_line_items(r);
    const auto s = [&](std::string_view key) { return bw::backup_read_str(r, key); };
    const auto flag = [&](std::string_view key, bool fallback) {
        return bw::backup_read_bool(r, key, SilentWhenAbsent::No, fallback);
    };
    const auto id = bw::backup_read_int_in_range(r, "id", i64_min, i64_max);
    const auto name = bw::backup_read_needed_str(r, "name");
    const auto currency = bw::backup_read_text_or_default(r, "currency_code", "PLN");
    const auto contractor = bw::backup_read_int_in_range(r, "contractor_id", i64_min, i64_max);
    const auto method = s("payment_method");
    const auto description = s("payment_description");
    // Below 0 is out of range here, whereas a schedule's `payment_days` admits the whole 32-bit
    // range.
    const auto days = bw::backup_read_int_in_range(r, "payment_days", 0, i32_max);
    const bool split = flag("is_split_payment", false);
    // The one flag whose absence passes without a warning: it simply means not paid.
    const bool paid = bw::backup_read_bool(r, "is_paid", SilentWhenAbsent::Yes, false);
    const auto iban = bw::backup_read_use_iban(r);
    const bool cash = flag("is_cash_accounting", false);
    const bool self_billing = flag("is_self_billing", false);
    const bool reverse = flag("is_reverse_charge", false);
    const auto type = bw::backup_read_text_or_default(r, "invoice_type", "VAT");
    const auto margin = s("margin_procedure_type");
    const auto place = s("issue_place");
    const auto notes = s("notes");
    const bool active = flag("is_active", true);
    const auto created = s("created_at");
    const auto updated = s("updated_at");
    const recurring::RestoredTemplate row{
        .name = name,
        .currency_code = currency,
        .contractor_id = follow(ids.contractors, contractor),
        .payment_method = method,
        .payment_description = description,
        .payment_days = days,
        .is_split_payment = split,
        .is_paid = paid,
        .use_iban = iban,
        .is_cash_accounting = cash,
        .is_self_billing = self_billing,
        .is_reverse_charge = reverse,
        .invoice_type = type,
        .margin_procedure_type = margin,
        .issue_place = place,
        .notes = notes,
        .line_items_json = lines.json,
        .is_active = active,
        .created_at = created,
        .updated_at = updated,
    };
    // A template its door refuses is left out with its accounts and parties.
    const auto subject = fmt::format("Szablon {}", r.label);
    if (r.refusal) {
        bw::push_backup_note(report, left_out_text(subject, *r.refusal));
        return {};
    }
    // A failure here ends the restore instead of leaving the template out: the text being parsed
    // was written by `prepare_backup_line_items` a moment ago, so this is no ordinary bad field of
    // the archive.
    const auto plan = TRY(in_context(archived_plan(row), "Błąd importu szablonu"));
    if (auto checked = check_archived_plan(plan, recurring::check_template_plan_texts<ArchivedPlan>,
                                           recurring::check_template_invoice_type);
        !checked) {
        bw::push_backup_note(report, left_out_text(subject, checked.error().text()));
        return {};
    }
    // A name another archived template took first is refused as every door refuses it.
    auto inserted = recurring::insert_restored_template(c, company, id, row);
    // Only a taken name is turned into a report line. The remaining errors go through `in_context`
    // below and end the restore.
    if (!inserted && inserted.error().kind == ErrorKind::Duplicate) {
        bw::push_backup_note(report, left_out_text(subject, inserted.error().text()));
        return {};
    }
    const std::int64_t template_id = TRY(in_context(std::move(inserted), "Błąd importu szablonu"));
    bw::append_backup_report(report, std::move(row_lines));

    // The rows that hang on the stored template are told in the report itself.
    const auto tr = bw::backup_record_reader(t, report, BackupEntity::Template);
    const auto accounts = t.find("bank_accounts");
    constexpr std::string_view account_context = "Błąd importu rachunku szablonu";
    // Three shapes are read. A list is taken entry by entry, and an empty one means no accounts. A
    // value of another type is told and gives no accounts. Absent or null falls back to the single
    // `bank_account_id`, stored at position 0.
    if (accounts != t.end() && accounts->is_array()) {
        std::int64_t order = 0;
        for (const auto& element : *accounts) {
            if (!element.is_object()) {
                bw::push_backup_warning(tr, "bank_accounts",
                                        fmt::format("w kopii: {}", bw::truncate_text(element.dump(), 40)),
                                        "aplikacja pominęła tę pozycję");
                // The position does not move for a skipped entry: of an object, a number and an
                // object, the two objects get positions 0 and 1 without a gap.
                continue;
            }
            // Reads from the entry but carries the template's label, because an account entry has
            // no name by which a warning could point to it.
            const bw::BackupRecordReader er{tr.label, element, report, BackupEntity::Template};
            const auto account = bw::backup_read_int_in_range(er, "bank_account_id", i64_min, i64_max);
            const auto opis = bw::backup_read_str(er, "opis_rachunku");
            // An account that was left out gives an entry with an empty link; the entry and its
            // description are still stored.
            const db::models::TemplateBankAccountRow entry{follow(ids.bank_accounts, account), opis};
            TRY(in_context(recurring::insert_template_bank_account(c, template_id, order++, entry), account_context));
        }
    } else if (accounts != t.end() && !accounts->is_null()) {
        bw::push_backup_value_warning(tr, "bank_accounts", bw::BackupWarningReason::Invalid,
                                      "aplikacja pominęła wszystkie rachunki szablonu", &*accounts);
    } else if (const auto single = bw::backup_read_int_in_range(tr, "bank_account_id", i64_min, i64_max)) {
        const db::models::TemplateBankAccountRow entry{follow(ids.bank_accounts, *single), std::nullopt};
        TRY(in_context(recurring::insert_template_bank_account(c, template_id, 0, entry), account_context));
    }
    // Parties need the template's new id, so they come after its insert. A refused party returns
    // success, and only a failed write breaks off this loop.
    for (const auto& party : bw::backup_read_array(tr, "additional_subjects", SilentWhenAbsent::No))
        TRY(restore_template_subject(c, report, template_id, party, tr.label, ids));
    return {};
}

Result<void> restore_recurring(db::Connection& c, BackupReport& report, std::int64_t company,
                               const nlohmann::json& record, const Identifiers& ids) {
    static const nlohmann::json not_object = nlohmann::json::object();
    const nlohmann::json& o = record.is_object() ? record : not_object;
    BackupReport row_lines;
    const auto r = bw::backup_record_reader(o, row_lines, BackupEntity::RecurringInvoice);
    const auto lines = prepare_backup_line_items(r);
    std::string mode = bw::backup_read_text_or_default(r, "mode", "draft");
    // A schedule that lost a line or a deposit must not go on issuing invoices by itself with
    // incomplete contents, so it becomes a draft. The note is written only when that changes the
    // mode, and it waits in `row_lines` in case the whole schedule is refused.
    if (lines.changed) {
        if (mode != "draft")
            bw::push_backup_note(row_lines,
                                 fmt::format("Faktura cykliczna {}: nie wszystkie pozycje (albo ich kaucje) z "
                                             "kopii dało się przywrócić, więc aplikacja przełączyła ją w tryb "
                                             "szkicu. Sprawdź pozycje przed kolejną fakturą.",
                                             r.label));
        mode = "draft";
    }
    const auto s = [&](std::string_view key) { return bw::backup_read_str(r, key); };
    const auto flag = [&](std::string_view key, bool fallback) {
        return bw::backup_read_bool(r, key, SilentWhenAbsent::No, fallback);
    };
    const auto full = [&](std::string_view key) { return bw::backup_read_int_in_range(r, key, i64_min, i64_max); };
    const auto id = full("id");
    const auto name = bw::backup_read_needed_str(r, "name");
    const auto interval_type = bw::backup_read_text_or_default(r, "interval_type", "monthly");
    // A number below 1 takes 1 with a warning, and so does a `day_of_month` outside 1 to 31: 0 or
    // 45 both become 1. A value that is no number refuses the schedule.
    const auto interval_value = bw::backup_read_int_or_default(r, "interval_value", 1, 1, i32_max);
    const auto day_of_month = bw::backup_read_int_or_default(r, "day_of_month", 1, 1, 31);
    const auto day_of_week = bw::backup_read_int_in_range(r, "day_of_week", i32_min, i32_max);
    const bool business_day = flag("prefer_business_day", true);
    const auto end_date = s("end_date");
    const auto max_occurrences = full("max_occurrences");
    const auto generated = bw::backup_read_int_or_default(r, "occurrences_generated", 0, i64_min, i64_max);
    const auto next_date = s("next_occurrence_date");
    const auto last_at = s("last_generated_at");
    // Holds the archive's id until the row is built, where it is followed through the invoice map.
    // That map must be complete, so schedules are restored after the invoices; a left-out invoice
    // empties the link.
    const auto last_invoice = full("last_generated_invoice_id");
    const auto status = bw::backup_read_text_or_default(r, "status", "active");
    const auto contractor = full("contractor_id");
    const auto account = full("bank_account_id");
    const auto currency = bw::backup_read_text_or_default(r, "currency_code", "PLN");
    const auto method = s("payment_method");
    const auto description = s("payment_description");
    const auto days = bw::backup_read_int_in_range(r, "payment_days", i32_min, i32_max);
    const bool split = flag("is_split_payment", false);
    const auto iban = bw::backup_read_use_iban(r);
    const bool cash = flag("is_cash_accounting", false);
    const bool self_billing = flag("is_self_billing", false);
    const bool reverse = flag("is_reverse_charge", false);
    const auto type = bw::backup_read_text_or_default(r, "invoice_type", "VAT");
    const auto margin = s("margin_procedure_type");
    const auto place = s("issue_place");
    const auto notes = s("notes");
    const bool active = flag("is_active", true);
    const auto created = s("created_at");
    const auto updated = s("updated_at");
    const recurring::RestoredSchedule row{
        .name = name,
        .interval_type = interval_type,
        .interval_value = interval_value,
        .day_of_month = day_of_month,
        .day_of_week = day_of_week,
        .prefer_business_day = business_day,
        .end_date = end_date,
        .max_occurrences = max_occurrences,
        .occurrences_generated = generated,
        .next_occurrence_date = next_date,
        .last_generated_at = last_at,
        .last_generated_invoice_id = follow(ids.invoices, last_invoice),
        .status = status,
        .mode = mode,
        .contractor_id = follow(ids.contractors, contractor),
        .bank_account_id = follow(ids.bank_accounts, account),
        .currency_code = currency,
        .payment_method = method,
        .payment_description = description,
        .payment_days = days,
        .is_split_payment = split,
        .use_iban = iban,
        .is_cash_accounting = cash,
        .is_self_billing = self_billing,
        .is_reverse_charge = reverse,
        .invoice_type = type,
        .margin_procedure_type = margin,
        .issue_place = place,
        .notes = notes,
        .line_items_json = lines.json,
        .is_active = active,
        .created_at = created,
        .updated_at = updated,
    };
    const auto subject = fmt::format("Faktura cykliczna {}", r.label);
    if (r.refusal) {
        bw::push_backup_note(report, left_out_text(subject, *r.refusal));
        return {};
    }
    const auto plan = TRY(in_context(archived_plan(row), "Błąd importu faktury cyklicznej"));
    // Same frame as for a template, with the schedule's own text and type rules passed in.
    if (auto checked = check_archived_plan(plan, recurring::check_schedule_texts<ArchivedPlan>,
                                           recurring::check_recurring_invoice_type);
        !checked) {
        bw::push_backup_note(report, left_out_text(subject, checked.error().text()));
        return {};
    }
    // There is no special case for a taken name as there is for templates: an error of this insert
    // ends the restore.
    TRY(in_context(recurring::insert_restored_schedule(c, company, id, row), "Błąd importu faktury cyklicznej"));
    bw::append_backup_report(report, std::move(row_lines));
    return {};
}

} // namespace

// Adds the step to an error and, for database errors, replaces the text. An error that is neither
// of kind Database nor carries an SQLite code already has a text for the user, so it keeps it.
Error restore_failure(Error cause, std::string_view step) {
    if (cause.kind != ErrorKind::Database && !cause.sqlite_code) return std::move(cause).context(step);
    // Logged before the text is replaced further down; afterwards the database's own words would
    // be gone.
    log::warn("app_lib::commands::backup", "Import kopii: {}: {}", step, cause.text());
    // The general sentence stands unless one of the tests below matches. They are tried in order
    // and the first match decides the wording.
    std::string_view why = "nie udało się zapisać danych w bazie programu (szczegóły w logu programu)";
    if (db::is_foreign_key_violation(cause))
        why = "kopia odwołuje się do wpisu, którego nie ma ani w niej, ani w bazie programu";
    else if (db::is_value_refused(cause))
        why = "kopia zawiera wartość, której program nie przyjmuje, albo brakuje w niej wymaganej wartości";
    else if (db::is_key_taken(cause))
        why = "taki wpis jest już w bazie programu";
    else if (db::is_lock_conflict(cause))
        why = "baza programu jest zajęta przez inny program; spróbuj ponownie za chwilę";
    // Only the text is exchanged, so callers can still go by the error's kind.
    cause.set_text(std::string(why));
    return std::move(cause).context(step);
}

// Runs the whole restore on the given connection. The pointers in `in` are used without a null
// test, so each must be set. A failure returns at once, and nothing in this function takes back
// the deletions and rows written before it; what becomes of them is for the caller to settle.
Result<RestoreOutcome> restore_backup_rows(db::Connection& c, core_events::EventSink& sink, const RestoreInput& in) {
    const std::int64_t company = in.company_id;
    BackupReport report;
    Identifiers ids;
    // Deleting first frees the company's ids and names, which is what lets archived rows keep
    // their ids when the company is restored over itself.
    TRY(delete_company_rows(c, company));
    progress(sink, "company", 0, 1);
    TRY(restore_company(c, report, company, *in.company));

    progress(sink, "contractors", 0, static_cast<std::int64_t>(in.contractors->size()));
    // Rows and readings are matched by position, so the readings must be at least as many as the
    // contractors and in the same order.
    for (std::size_t i = 0; i < in.contractors->size(); ++i)
        TRY(restore_contractor(c, report, company, (*in.contractors)[i], (*in.contractor_readings)[i], ids));

    progress(sink, "bank_accounts", 0, static_cast<std::int64_t>(in.bank_accounts->size()));
    for (const auto& a : *in.bank_accounts) {
        if (auto checked = check_archived_bank_account(a); !checked) {
            bw::push_backup_note(report, std::move(checked.error().text()));
            // The empty entry makes templates and schedules that name this account store an empty
            // link instead of the archived id.
            ids.bank_accounts[a.id] = std::nullopt;
            continue;
        }
        ids.bank_accounts[a.id] = TRY(in_context(registers::insert_restored_bank_account(c, a, company),
                                                 fmt::format("Błąd importu konta '{}'", a.account_name)));
    }

    const auto& invoices = *in.invoices;
    const auto n = static_cast<std::int64_t>(invoices.size());
    // Filled for the whole archive before the first invoice is written, so a report line can also
    // name an invoice that was left out. If an id occurs twice, the first number stays.
    for (const auto& record : invoices) ids.invoice_numbers.emplace(record.invoice.id, record.invoice.invoice_number);
    progress(sink, "invoices", 0, n);
    std::int64_t restored_invoices = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        // One event for each hundred invoices: 250 of them report at 0, 100 and 200. The event
        // before the loop makes the step visible even when there are no invoices.
        if (i % 100 == 0) progress(sink, "invoices", i, n);
        if (TRY(restore_invoice(c, report, company, invoices[static_cast<std::size_t>(i)], *in.documents, ids)))
            ++restored_invoices;
    }
    // Both calls read the finished invoice map, so they must stay behind the loop above.
    report_missing_documents(report, invoices, *in.documents, ids);
    TRY(restore_invoice_links(c, report, invoices, *in.links, ids));

    progress(sink, "products", 0, static_cast<std::int64_t>(in.products->size()));
    std::int64_t products = 0;
    // Products take no part in the id maps: nothing restored here refers to them, and they need
    // only be counted.
    for (const auto& p : *in.products) products += TRY(restore_product(c, report, company, p)) ? 1 : 0;
    progress(sink, "templates", 0, static_cast<std::int64_t>(in.templates->size()));
    for (const auto& t : *in.templates) TRY(restore_template(c, report, company, t, ids));
    progress(sink, "recurring", 0, static_cast<std::int64_t>(in.recurring->size()));
    for (const auto& r : *in.recurring) TRY(restore_recurring(c, report, company, r, ids));

    progress(sink, "upo_data", 0, static_cast<std::int64_t>(in.upo_data->size()));
    for (const auto& u : *in.upo_data) {
        // A refused UPO row is told and skipped by itself, before its document is looked up.
        if (auto checked = db::check_upo_data(u); !checked) {
            bw::push_backup_note(report,
                                 left_out_text(fmt::format("Dane UPO \"{}\"", u.ksef_number), checked.error().text()));
            continue;
        }
        const auto document = in.documents->upo_data.find(u.ksef_number);
        // A row without a document in the archive is still stored, with an empty text in its
        // place.
        const auto upo_xml = document == in.documents->upo_data.end() ? std::nullopt : std::optional(document->second);
        TRY(in_context(invoices::store::insert_upo_data_if_new(c, company, u, upo_xml), "Błąd importu UPO"));
    }
    // Without a free id an ignoring insert would drop the document silently.
    for (auto u : *in.upo) {
        if (left_out(ids.invoices, u.invoice_id)) continue; // with its invoice
        // Left-out invoices were skipped just above, so this gives the restored id, or the
        // archived one for an invoice that the archive does not carry.
        u.invoice_id = follow(ids.invoices, std::optional(u.invoice_id)).value_or(u.invoice_id);
        TRY(in_context(invoices::store::insert_restored_upo_document(c, u), "Błąd importu UPO (legacy)"));
    }

    progress(sink, "sync_state", 0, 1);
    for (const auto& s : in.sync_state->sync_state) {
        // The archived `company_id` is left behind on purpose of the layout: the row goes to
        // `company`, with the archived row id passed beside it.
        const ksef::RestoredSyncState row{
            .subject_type = s.subject_type,
            .permanent_storage_hwm_date = s.permanent_storage_hwm_date,
            .last_permanent_storage_date = s.last_permanent_storage_date,
            .last_sync_at = s.last_sync_at,
            .last_export_reference = s.last_export_reference,
            .is_truncated = s.is_truncated,
            .total_synced_count = s.total_synced_count,
            .created_at = s.created_at,
            .updated_at = s.updated_at,
        };
        TRY(in_context(ksef::insert_restored_sync_state(c, company, s.id, row), "Błąd importu stanu synchronizacji"));
    }
    // Runs after the invoices because it depends on the numbers collected from refused ones. A
    // number restored without its invoice would mark that invoice as already fetched.
    for (const auto& s : in.sync_state->synced_numbers)
        if (!ids.left_out_ksef_numbers.contains(s.ksef_number))
            TRY(in_context(ksef::insert_restored_synced_number(c, company, s.ksef_number, s.synced_at),
                           "Błąd importu zsynchronizowanych numerów"));
    RestoredCounts counts;
    // Read back from the database, since refused company data leave the previous name in place.
    // The archive's name is used only when the read finds none.
    counts.company_name = TRY(in_context(companies::read_company_name(c, company), "Błąd odczytu nazwy firmy"))
                              .value_or(in.company->company_name);
    counts.invoices = restored_invoices;
    counts.contractors = std::count_if(ids.contractors.begin(), ids.contractors.end(),
                                       [](const auto& entry) { return entry.second.has_value(); });
    counts.products = products;
    // A file is listed only if no restored attachment came with the same archived name. If a
    // refused and a restored invoice both name "scan.pdf", it stays off the list, because the
    // restored one still needs it.
    std::vector<std::string> left_out_files;
    for (const auto& file : ids.left_out_files)
        if (!ids.kept_files.contains(file)) left_out_files.push_back(file);
    // The report is turned into lines at the very end, when equal field warnings from all the
    // passes have been merged.
    return RestoreOutcome{bw::backup_report_lines(report), std::move(ids.renamed_files), std::move(left_out_files),
                          std::move(counts)};
}

} // namespace app_lib::backup
