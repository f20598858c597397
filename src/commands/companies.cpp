/*
 * Serves the front-end's company commands: creating, listing, updating and deactivating companies,
 * previewing their numbering and saving single settings. Handlers check their input, take a guard
 * on the database pool, and leave the SQL to the companies store. The active company id lives in
 * the shared session state beside the database, so creation and the active-company query keep the
 * two in step. Events to the front-end go out after the change is stored, and a failed event is
 * only logged. The numbering preview runs the real update and the real number allocation inside
 * transactions it does not commit.
 */
#include "commands/companies.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/companies.hpp"
#include "companies/store.hpp"
#include "crypto/token_crypto.hpp"
#include "db/app_preferences.hpp"
#include "db/models/party_address.hpp"
#include "db/validation.hpp"
#include "fa3/builder.hpp"
#include "invoice_pdf/filename_pattern.hpp"
#include "invoices/numbering.hpp"
#include "invoices/store.hpp"
#include "ksef/orchestration/session.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::commands::company_commands {

namespace {

using db::models::CompanyConfig;
using db::models::UpdateCompanyConfigPayload;

// Checks the fields, inserts the company, reads its row back and makes it active if no company is
// active yet. The returned record is thus the stored one, including what the database filled in,
// and not an echo of the payload.
Result<CompanyConfig> create_company(const CommandContext& context, db::models::CreateCompanyPayload p) {
    auto& state = *context.state;
    TRY(companies::check_company_fields(p));
    CompanyConfig company;
    {
        auto guard = app_state::read_db_pool(state);
        // The country is settled first because the address lines are validated against it. A
        // missing code means "PL"; a given one has to pass validation.
        const std::string country =
            p.country_code ? TRY(invoice_xml::validate_country_code(*p.country_code)) : std::string("PL");
        const auto lines = TRY(db::models::validate_address_lines(country, p.address_line1, p.address_line2));
        // A pattern the numbering cannot use would only fail at the first invoice.
        if (p.invoice_number_pattern && !invoices::pattern_to_regex(*p.invoice_number_pattern))
            return fail(companies::invoice_pattern_text);
        auto connection = TRY(guard->acquire());
        const std::int64_t id = TRY(companies::insert_company(*connection, p, country, lines));
        // A row missing right after its insert is treated as an error, so the code below can rely
        // on a filled company with a valid id.
        auto row = TRY(companies::select_company(*connection, "WHERE id = ?", id));
        if (!row) return fail(db::row_not_found());
        company = std::move(*row);
    }
    bool activated = false;
    // The test for an active company and the assignment happen in one write callback, so an id
    // that is already set is kept. The pool guard of the block above has ended by now, so the one
    // taken inside the callback is not nested in it.
    TRY(state.ksef_session.active_company_id.write([&](std::optional<std::int64_t>& active) -> Result<void> {
        if (active) return {};
        auto guard = app_state::read_db_pool(state);
        auto connection = TRY(guard->acquire());
        // The database is written before the memory. If storing fails, TRY leaves the callback
        // with the active id still empty and no event is sent.
        TRY(db::store_active_company_id(*connection, company.id));
        active = company.id;
        activated = true;
        return {};
    }));
    // Sent only when this call did the activation, and after the callback has ended. The company
    // exists by now, so a failed event is logged and the command still succeeds.
    if (activated && context.app.frontend) {
        if (auto sent = context.app.frontend->emit("company:switched", records::to_value(company)); !sent)
            log::error(companies::companies_target,
                       "Failed to emit company:switched after auto-activation for company_id={}: {}", company.id,
                       sent.error().text());
    }
    return company;
}

// Every company in use; one company's damaged column fails no other's place.
Result<nlohmann::ordered_json> list_companies(const CommandContext& context) {
    // The readings are collected inside the block, so the connection and the pool guard are
    // released before the JSON is built.
    std::vector<db::models::CompanyConfigReading> readings;
    {
        auto guard = app_state::read_db_pool(*context.state);
        auto connection = TRY(guard->acquire());
        readings = TRY(companies::list_active_companies(*connection));
    }
    auto listed = nlohmann::ordered_json::array();
    for (const auto& reading : readings) listed.push_back(company_value(reading));
    return listed;
}

// Answers JSON null both when no company is active and when the active id no longer leads to a
// usable row. In the second case it also clears the id in memory, so the next call returns at the
// first check without a query.
Result<nlohmann::ordered_json> get_active_company(const CommandContext& context) {
    auto& state = *context.state;
    const auto active = app_state::read_active_company_id(state);
    if (!active) return nlohmann::ordered_json();
    std::optional<db::models::CompanyConfigReading> company;
    {
        auto guard = app_state::read_db_pool(state);
        auto connection = TRY(guard->acquire());
        company = TRY(companies::select_active_company_reading(*connection, *active));
    }
    // A reading with damaged columns still counts as found; company_value marks those columns.
    // Only a missing reading goes on to the clearing below.
    if (company) return company_value(*company);
    log::warn(companies::companies_target, "Active company_id={} not found in DB or inactive - clearing stale state",
              *active);
    state.ksef_session.active_company_id.write([](std::optional<std::int64_t>& id) { id.reset(); });
    return nlohmann::ordered_json();
}

// Deletion deactivates the row and does not remove it. The active company is refused first,
// without touching the database, and then a company with invoices sent to KSeF.
Result<void> delete_company(const CommandContext& context, std::int64_t id) {
    auto& state = *context.state;
    if (app_state::read_active_company_id(state) == id)
        return fail("Nie można usunąć aktywnej firmy. Przełącz na inną firmę najpierw.");
    auto guard = app_state::read_db_pool(state);
    auto connection = TRY(guard->acquire());
    const auto sent = TRY(invoices::store::count_sent_to_ksef(*connection, id));
    if (sent > 0) return fail("Nie można usunąć firmy z fakturami wysłanymi/zaakceptowanymi w KSeF");
    const auto changed = TRY(companies::deactivate_company(*connection, id));
    // No changed row means that the id is unknown or the company was deactivated before, so a
    // repeated delete gets NotFound.
    if (changed == 0) return fail(ErrorKind::NotFound, "Firma nie istnieje lub została już usunięta");
    return {};
}

Result<CompanyConfig> update_company(const CommandContext& context,
                                     db::models::IdAnd<UpdateCompanyConfigPayload> args) {
    auto guard = app_state::read_db_pool(*context.state);
    return companies::apply_company_update(*guard, args.id, args.record, companies::UpdateTarget::GivenCompany);
}

// ---- what a change of the numbering would give

// The number a pool would give, or why the change cannot be saved.
struct NumberPreview {
    // A preview holds either a number or an error, or neither when the corrections have no pool of
    // their own after the change.
    std::optional<std::string> number;
    // Read back out of the number by means of its pattern, so it can stay empty although a number
    // is present.
    std::optional<std::int64_t> sequence;
    std::optional<std::string> error;
};

// The invoices' pool, the corrections' pool when it is on after the change,
// and the name a PDF of the invoice's number would be saved under.
struct NumberingPreview {
    NumberPreview invoice;
    std::optional<NumberPreview> correction;
    std::optional<std::string> file_name;
};

// The pointer is unnamed and never read; its type alone selects the overload. The static
// description is built on the first call and shared by later ones.
const records::RecordDesc& describe(const NumberPreview*) {
    static const records::RecordDesc desc("NumberPreview",
                                          {
                                              records::field<&NumberPreview::number>("number", records::optional),
                                              records::field<&NumberPreview::sequence>("sequence", records::optional),
                                              records::field<&NumberPreview::error>("error", records::optional),
                                          });
    return desc;
}

const records::RecordDesc& describe(const NumberingPreview*) {
    static const records::RecordDesc desc(
        "NumberingPreview", {
                                records::field<&NumberingPreview::invoice>("invoice"),
                                records::field<&NumberingPreview::correction>("correction", records::optional),
                                records::field<&NumberingPreview::file_name>("file_name", records::optional),
                            });
    return desc;
}

// Parses the arguments into the payload type that update_company uses, so a form can send the same
// change for a preview and for a save.
Result<db::models::IdAnd<UpdateCompanyConfigPayload>> preview_company_numbering_args(const nlohmann::json& args) {
    return db::models::id_and_arg<UpdateCompanyConfigPayload>(args, "preview_company_numbering", "id", "payload");
}

// What a save of the change would number, read where the save numbers: the
// change is written in a transaction that is rolled back, and the number is
// allocated in it, so the page shows the save's own rules over the company's
// own invoices. A change the save would refuse gives the save's refusal.
Result<NumberPreview> preview_pool(db::Connection& connection, std::int64_t id,
                                   const UpdateCompanyConfigPayload& change, db::InvoiceType type,
                                   std::optional<CompanyConfig>* company = nullptr) {
    // Nothing here commits, so every return below ends the transaction without keeping the change.
    // Beginning it is also the one step whose failure fails the Result; later refusals are
    // returned as preview.error.
    auto transaction = TRY(db::Transaction::begin(connection));
    NumberPreview preview;
    // Given the connection and not the pool, so that the update runs inside the transaction begun
    // above and the allocation below sees it.
    auto applied = companies::apply_company_update(connection, id, change, companies::UpdateTarget::GivenCompany);
    if (!applied) {
        preview.error = applied.error().text();
        return preview;
    }
    // Looks at the configuration after the change. A correcting type without its own pattern
    // returns an empty preview, which the caller drops; for other types the invoice pattern is
    // used.
    const bool correction = db::is_correcting(type) && applied->correction_number_pattern;
    if (db::is_correcting(type) && !correction) return preview;
    auto number = invoices::allocate_auto_invoice_number(connection, id, type);
    if (!number) {
        preview.error = number.error().text();
        return preview;
    }
    // A number the allocator gives is within the bound.
    if (const auto sequence = invoices::sequence_from_number(
            correction ? *applied->correction_number_pattern : applied->invoice_number_pattern, *number))
        preview.sequence = sequence->value;
    preview.number = std::move(*number);
    // The caller receives the company only when a number was allocated. The move comes last
    // because the patterns above are read from the same object.
    if (company) *company = std::move(*applied);
    return preview;
}

Result<NumberingPreview> preview_company_numbering(const CommandContext& context,
                                                   db::models::IdAnd<UpdateCompanyConfigPayload> args) {
    const auto& given = args.record;
    // Two changes are built: one with the invoice fields only, and one that adds the correction
    // fields to them. A bad correction pattern therefore cannot spoil the invoice preview, while
    // the correction preview still sees the new invoice numbering.
    UpdateCompanyConfigPayload invoices;
    invoices.invoice_number_pattern = given.invoice_number_pattern;
    invoices.next_invoice_sequence = given.next_invoice_sequence;
    UpdateCompanyConfigPayload whole = invoices;
    whole.correction_number_pattern = given.correction_number_pattern;
    whole.next_correction_sequence = given.next_correction_sequence;
    whole.disable_correction_numbering = given.disable_correction_numbering;

    auto guard = app_state::read_db_pool(*context.state);
    auto connection = TRY(guard->acquire());
    NumberingPreview out;
    std::optional<CompanyConfig> company;
    out.invoice = TRY(preview_pool(*connection, args.id, invoices, db::InvoiceType::Vat, &company));
    // No company means the invoice part was refused. Its error is already in out.invoice, and both
    // the correction and the file name stay absent.
    if (!company) return out;
    // The corrections' refusal is theirs only once the invoices' part passed.
    auto correction = TRY(preview_pool(*connection, args.id, whole, db::InvoiceType::VatCorrecting));
    // Neither a number nor an error means the corrections have no separate numbering after the
    // change, so the field is left out.
    if (correction.number || correction.error) out.correction = std::move(correction);
    filename_pattern::FilenameFields fields;
    fields.issue_date = util::format_date(util::today_local());
    fields.invoice_number = out.invoice.number;
    fields.contractor_name = "Kontrahent";
    out.file_name = filename_pattern::pdf_file_name_with_language(
        given.download_filename_pattern.value_or(company->download_filename_pattern), fields, "",
        filename_pattern::PdfLanguage::Pl);
    return out;
}

// ---- KSeF context and invoice settings

constexpr const char* invalid_idwew_text =
    "Niepoprawny IDWew '{}' — oczekiwano formatu NIP-XXXXX (np. 1234567890-00001)";

// Lets an empty or blank input clear a setting: "  " gives no value, and " a " gives "a".
std::optional<std::string> trimmed_or_none(std::string_view text) {
    const auto trimmed = util::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Runs one setter of the store; `context` wraps a database failure, `missing` answers an unchanged row.
template <class Setter, class... Args>
Result<void> set_columns(const db::Pool& pool, Setter&& setter, std::string_view context, std::string_view missing,
                         const Args&... args) {
    auto connection = TRY(pool->acquire());
    // The setter returns the number of changed rows. A database error is logged and wrapped in the
    // context text, while zero rows is an ordinary NotFound with the caller's own message.
    auto changed = setter(*connection, args...);
    if (!changed) return fail(util::logged_error(std::move(changed.error()).context(context)));
    if (*changed == 0) return fail(ErrorKind::NotFound, std::string(missing));
    return {};
}

// A blank value clears the context and skips the format and NIP checks. After either kind of
// change the cached KSeF session is dropped, but only once the value is stored, so a refused value
// leaves the session alone.
Result<void> update_auth_context_idwew(const CommandContext& context, std::int64_t company_id, std::string idwew) {
    auto& state = *context.state;
    {
        auto guard = app_state::read_db_pool(state);
        const auto value = trimmed_or_none(idwew);
        if (value) {
            if (!invoice_xml::is_valid_idwew(*value)) return fail(fmt::format(invalid_idwew_text, *value));
            auto connection = TRY(guard->acquire());
            auto nip = companies::read_company_nip(*connection, company_id);
            if (!nip)
                return fail(util::logged_error(std::move(nip.error()).context("Nie udało się odczytać danych firmy")));
            // The result has two layers: a failed read was handled above, and an empty optional
            // here means that there is no such company.
            if (!*nip) return fail(ErrorKind::NotFound, fmt::format("Nie znaleziono firmy o id {}", company_id));
            // The format check has passed, so the first ten characters are the NIP:
            // "1234567890-00001" is compared as "1234567890".
            if (value->substr(0, 10) != **nip)
                return fail(fmt::format("IDWew '{}' nie pasuje do NIP firmy ({}) — kontekst uwierzytelniania musi "
                                        "zaczynać się od NIP profilu",
                                        *value, **nip));
        }
        TRY(set_columns(
            *guard, companies::set_auth_context_idwew, "Nie udało się zapisać kontekstu uwierzytelniania",
            fmt::format("Nie udało się zapisać kontekstu uwierzytelniania — nie znaleziono firmy o id {}", company_id),
            company_id, value));
    }
    // The next KSeF operation of the company opens a session in the new context.
    ksef::orchestration::clear_cached_session(state.ksef_session, company_id);
    log::info(companies::companies_target,
              "KSeF: kontekst uwierzytelniania firmy {} zmieniony — wyczyszczono sesję KSeF", company_id);
    return {};
}

// Blank text removes the filter. A given value needs only the right format; its NIP part is not
// compared with the company's. The check runs before the pool is touched.
Result<void> update_podmiot3_filter(const CommandContext& context, std::int64_t company_id, std::string idwew) {
    const auto value = trimmed_or_none(idwew);
    if (value && !invoice_xml::is_valid_idwew(*value)) return fail(fmt::format(invalid_idwew_text, *value));
    auto guard = app_state::read_db_pool(*context.state);
    return set_columns(*guard, companies::set_podmiot3_filter, "Nie udało się zapisać filtra jednostki",
                       fmt::format("Nie udało się zapisać filtra jednostki — nie znaleziono firmy o id {}", company_id),
                       company_id, value);
}

Result<void> save_vat_exemption_defaults(const CommandContext& context, std::int64_t company_id,
                                         std::string reason_type, std::string reason) {
    // Both parts are required after trimming, so a blank one is refused and cannot clear the
    // defaults. The trimmed texts are what gets checked and stored.
    const auto type = util::trim(reason_type);
    const auto text = util::trim(reason);
    if (type.empty() || text.empty()) return fail("reason_type and reason must not be empty");
    // The texts an invoice line takes over as its exemption basis.
    TRY(db::check_identifier_value("Rodzaj podstawy zwolnienia", type, db::fa3_code_chars, "reasonType"));
    TRY(db::check_text("Podstawa zwolnienia", "reason", std::string(text), db::fa3_text_chars, db::Multiline::Yes));
    auto guard = app_state::read_db_pool(*context.state);
    auto connection = TRY(guard->acquire());
    auto changed = companies::set_vat_exemption_defaults(*connection, company_id, type, text);
    if (!changed) {
        log::error(companies::companies_target, "Failed to save VAT exemption defaults: {}", changed.error().text());
        return fail(std::move(changed.error()));
    }
    if (*changed == 0) {
        log::warn(companies::companies_target, "save_vat_exemption_defaults: no rows updated for company_id={}",
                  company_id);
        return fail(ErrorKind::NotFound,
                    fmt::format("Company {} not found — VAT exemption defaults were not saved", company_id));
    }
    return {};
}

constexpr std::size_t max_invoice_extra_text = 500;

Result<void> update_invoice_extra_text(const CommandContext& context, std::int64_t company_id, std::string text) {
    // Counted in characters, so 500 letters "ą" pass although they take 1000 bytes in UTF-8.
    const std::size_t length = util::utf8_length(text);
    if (length > max_invoice_extra_text)
        return fail(fmt::format("Dodatkowy tekst moze miec maksymalnie {} znakow (otrzymano: {})",
                                max_invoice_extra_text, length));
    // Called without a length bound because the limit was applied above with its own message; line
    // breaks are allowed.
    TRY(db::check_text("Dodatkowy tekst", "text", text, db::unbounded_chars, db::Multiline::Yes));
    // Only a truly empty text clears the column. The text is not trimmed, so one made of spaces is
    // stored as it is.
    const std::optional<std::string> value = text.empty() ? std::nullopt : std::optional<std::string>(text);
    std::int64_t changed = 0;
    {
        // The guard and the connection end with this block, before the front-end is told of the
        // change. The row count is declared outside so that it can be tested afterwards.
        auto guard = app_state::read_db_pool(*context.state);
        auto connection = TRY(guard->acquire());
        changed = TRY(companies::set_invoice_extra_text(*connection, company_id, value));
    }
    // A company id without a row must not look like a stored text.
    if (changed == 0) return fail(ErrorKind::NotFound, companies::inactive_company_text(company_id));
    emit_personalization_updated(context.app, company_id);
    return {};
}

Result<void> update_payment_qr_on_pdf(const CommandContext& context, std::int64_t company_id, bool enabled) {
    auto guard = app_state::read_db_pool(*context.state);
    return set_columns(
        *guard, companies::set_payment_qr_on_pdf, "Nie udało się zapisać ustawienia kodu QR",
        fmt::format("Nie udało się zapisać ustawienia kodu QR — nie znaleziono firmy o id {}", company_id), company_id,
        enabled);
}

} // namespace

nlohmann::ordered_json company_value(const db::models::CompanyConfigReading& reading) {
    auto value = records::to_value(reading.company);
    // Replaces each damaged column's value with an object: stored text "x" becomes {"unreadable":
    // "x"}. The front-end can then tell a damaged column from an ordinary value, and the other
    // columns stay usable.
    for (const auto& column : reading.unreadable) value[column.column] = {{"unreadable", column.text}};
    return value;
}

// Does nothing when no front-end is attached. It returns no error because callers use it after
// their change is stored, when a lost event must not make the command fail.
void emit_personalization_updated(const AppHandle& app, std::int64_t company_id) {
    if (!app.frontend) return;
    if (auto sent = app.frontend->emit("company:personalization-updated", company_id); !sent)
        log::warn(companies::companies_target, "Failed to emit company:personalization-updated: {}",
                  sent.error().text());
}

// Rows made with command_with parse their arguments through a function of their own; the others
// list params in the order of the handler's parameters. Two neighbouring string params, such as
// reasonType and reason, could be swapped without a compile error.
std::vector<CommandRow> company_command_rows() {
    return {
        command_with("create_company", RunMode::Task, ErrorForm::Text, &create_company,
                     &db::models::create_company_args),
        command("list_companies", RunMode::Task, ErrorForm::Text, &list_companies),
        command("get_active_company", RunMode::Task, ErrorForm::Text, &get_active_company),
        command("delete_company", RunMode::Task, ErrorForm::Text, &delete_company, param<std::int64_t>("id")),
        command_with("update_company", RunMode::Task, ErrorForm::Text, &update_company,
                     &db::models::update_company_args),
        command_with("preview_company_numbering", RunMode::Task, ErrorForm::Text, &preview_company_numbering,
                     &preview_company_numbering_args),
        command("update_auth_context_idwew", RunMode::Task, ErrorForm::Text, &update_auth_context_idwew,
                param<std::int64_t>("companyId"), param<std::string>("idwew")),
        command("update_podmiot3_filter", RunMode::Task, ErrorForm::Text, &update_podmiot3_filter,
                param<std::int64_t>("companyId"), param<std::string>("idwew")),
        command("save_vat_exemption_defaults", RunMode::Task, ErrorForm::Text, &save_vat_exemption_defaults,
                param<std::int64_t>("companyId"), param<std::string>("reasonType"), param<std::string>("reason")),
        command("update_invoice_extra_text", RunMode::Task, ErrorForm::AppError, &update_invoice_extra_text,
                param<std::int64_t>("companyId"), param<std::string>("text")),
        command("update_payment_qr_on_pdf", RunMode::Task, ErrorForm::AppError, &update_payment_qr_on_pdf,
                param<std::int64_t>("companyId"), param<bool>("enabled")),
    };
}

} // namespace app_lib::commands::company_commands
