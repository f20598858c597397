#include "companies/companies.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "crypto/token_crypto.hpp"
#include "db/models/party_address.hpp"
#include "db/transactions.hpp"
#include "invoice_xml/builder.hpp"
#include "invoices/numbering.hpp"
#include "ksef/orchestration/session.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::commands::companies {

using db::models::CompanyConfig;
using db::models::UpdateCompanyConfigPayload;

std::string inactive_company_text(std::int64_t id) {
    return fmt::format("Firma o ID {} nie istnieje lub jest nieaktywna", id);
}

namespace {

Result<std::optional<CompanyConfig>> select_company(db::Connection& connection, std::string_view condition,
                                                    std::int64_t id) {
    return connection.query_optional(fmt::format("SELECT {} FROM company_config {}", company_columns, condition),
                                     read_company_config_row, id);
}

Error logged(Error cause, std::string_view context) { return util::logged_error(std::move(cause).context(context)); }

} // namespace

Result<CompanyConfig> load_company_by_id(const db::Pool& pool, std::int64_t id) {
    auto connection = TRY(pool->acquire());
    return load_company_by_id(*connection, id);
}

Result<CompanyConfig> load_company_by_id(db::Connection& connection, std::int64_t id) {
    auto company = TRY(select_company(connection, "WHERE id = ?", id));
    if (!company) return fail(db::row_not_found());
    return std::move(*company);
}

Result<CompanyConfig> load_active_company_by_id(const db::Pool& pool, std::int64_t id) {
    auto connection = TRY(pool->acquire());
    return load_active_company_by_id(*connection, id);
}

Result<CompanyConfig> load_active_company_by_id(db::Connection& connection, std::int64_t id) {
    auto company = TRY(select_company(connection, "WHERE id = ? AND is_active = 1", id));
    if (!company) return fail(ErrorKind::NotFound, inactive_company_text(id));
    return std::move(*company);
}

void emit_personalization_updated(const AppHandle& app, std::int64_t company_id) {
    if (!app.frontend) return;
    if (auto sent = app.frontend->emit("company:personalization-updated", company_id); !sent)
        log::warn(companies_target, "Failed to emit company:personalization-updated: {}", sent.error().message);
}

// ---- updates

namespace {

constexpr const char* invoice_pattern_text =
    "Wzorzec numeracji faktur musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})";
constexpr const char* correction_pattern_text =
    "Wzorzec numeracji korygujących musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})";

// SET clauses with their bound values, all texts.
struct Clauses {
    std::vector<std::string> parts;
    std::vector<std::string> values;
    void set(std::string_view column, std::string value) {
        parts.push_back(fmt::format("{} = ?", column));
        values.push_back(std::move(value));
    }
    void clear(std::string_view column) { parts.push_back(fmt::format("{} = NULL", column)); }
    void set_or_clear(std::string_view column, const std::optional<std::string>& value) {
        if (value)
            set(column, *value);
        else
            clear(column);
    }
};

Result<std::optional<std::string>> stored_text(db::Connection& connection, std::string_view column, std::int64_t id,
                                               std::string_view context) {
    auto read = connection.query_one(fmt::format("SELECT {} FROM company_config WHERE id = ?", column),
                                     [](const db::Row& row) { return row.get_first<std::optional<std::string>>(); },
                                     id);
    if (!read) return fail(logged(std::move(read.error()), context));
    return std::move(*read);
}

Result<std::string> stored_invoice_pattern(db::Connection& connection, std::int64_t id) {
    auto pattern = TRY(stored_text(connection, "invoice_number_pattern", id, "Nie udało się pobrać wzorca numeracji faktur"));
    return pattern.value_or("");
}

bool is_polish(std::string_view country) {
    const auto trimmed = util::trim(country);
    return trimmed.empty() || util::to_upper_ascii(trimmed) == "PL";
}

// The free address lines of a change, judged against the effective country.
Result<void> add_address_line_clauses(db::Connection& connection, std::int64_t id,
                                      const UpdateCompanyConfigPayload& payload, Clauses& clauses) {
    if (!payload.country_code && !payload.address_line1 && !payload.address_line2) return {};
    struct Stored {
        std::string country;
        std::optional<std::string> line1, line2;
    };
    auto read = connection.query_optional(
        "SELECT country_code, address_line1, address_line2 FROM company_config WHERE id = ?",
        [](const db::Row& row) -> Result<Stored> {
            return Stored{TRY(row.get<std::string>("country_code")),
                          TRY(row.get<std::optional<std::string>>("address_line1")),
                          TRY(row.get<std::optional<std::string>>("address_line2"))};
        },
        id);
    if (!read) return fail(logged(std::move(read.error()), "Nie udało się odczytać adresu firmy"));
    if (!*read) return fail(company_missing_text);
    const Stored& stored = **read;
    std::string country = stored.country;
    if (payload.country_code)
        country = TRY(invoice_xml::validate_country_code_if_changed(*payload.country_code, stored.country));
    std::optional<std::string> line1 = payload.address_line1, line2 = payload.address_line2;
    if (!is_polish(country)) {
        if (!payload.address_line1 && !payload.address_line2) return {};
        if (!line1) line1 = stored.line1;
        if (!line2) line2 = stored.line2;
    }
    auto lines = TRY(db::models::validate_address_lines(country, line1, line2));
    clauses.set_or_clear("address_line1", lines.line1);
    clauses.set_or_clear("address_line2", lines.line2);
    return {};
}

Result<void> add_correction_clauses(db::Connection& connection, std::int64_t id,
                                    const UpdateCompanyConfigPayload& payload, const util::Date& today,
                                    Clauses& clauses) {
    if (payload.disable_correction_numbering.value_or(false)) {
        clauses.clear("correction_number_pattern");
        clauses.clear("next_correction_sequence");
        clauses.clear("last_correction_period");
        return {};
    }
    if (payload.correction_number_pattern) {
        if (!invoices::pattern_to_regex(*payload.correction_number_pattern)) return fail(correction_pattern_text);
        const std::string regular = payload.invoice_number_pattern ? *payload.invoice_number_pattern
                                                                   : TRY(stored_invoice_pattern(connection, id));
        if (*payload.correction_number_pattern == regular)
            return fail("Wzorzec korygujących musi się różnić od wzorca faktur regularnych");
        clauses.set("correction_number_pattern", *payload.correction_number_pattern);
    }
    if (payload.next_correction_sequence) {
        if (*payload.next_correction_sequence < 1) return fail("Numer sekwencyjny korygujących musi być >= 1");
        clauses.set("next_correction_sequence", std::to_string(*payload.next_correction_sequence));
    }
    if (payload.next_correction_sequence || payload.correction_number_pattern) {
        std::optional<std::string> pattern = payload.correction_number_pattern;
        if (!pattern)
            pattern = TRY(stored_text(connection, "correction_number_pattern", id,
                                      "Nie udało się pobrać wzorca numeracji korygujących"));
        if (pattern) clauses.set("last_correction_period", invoices::sequence_period_key(*pattern, today));
    }
    return {};
}

Result<Clauses> build_update_clauses(db::Connection& connection, std::int64_t id,
                                     const UpdateCompanyConfigPayload& p) {
    Clauses clauses;
    const auto plain = [&](std::string_view column, const std::optional<std::string>& value) {
        if (value) clauses.set(column, *value);
    };
    plain("company_name", p.company_name);
    plain("nip", p.nip);
    plain("regon", p.regon);
    plain("krs", p.krs);
    plain("street", p.street);
    plain("building_number", p.building_number);
    plain("apartment_number", p.apartment_number);
    plain("postal_code", p.postal_code);
    plain("city", p.city);
    if (p.country_code) {
        auto stored = connection.query_optional(
            "SELECT country_code FROM company_config WHERE id = ?",
            [](const db::Row& row) { return row.get_first<std::string>(); }, id);
        if (!stored) return fail(logged(std::move(stored.error()), "Nie udało się odczytać kodu kraju firmy"));
        if (!*stored) return fail(company_missing_text);
        clauses.set("country_code", TRY(invoice_xml::validate_country_code_if_changed(*p.country_code, **stored)));
    }
    TRY(add_address_line_clauses(connection, id, p, clauses));
    plain("email", p.email);
    plain("phone", p.phone);
    if (p.ksef_environment) clauses.set("ksef_environment", std::string(db::to_text(*p.ksef_environment)));
    if (p.invoice_number_pattern) {
        if (!invoices::pattern_to_regex(*p.invoice_number_pattern)) return fail(invoice_pattern_text);
        clauses.set("invoice_number_pattern", *p.invoice_number_pattern);
    }
    plain("download_filename_pattern", p.download_filename_pattern);
    if (p.next_invoice_sequence) {
        if (*p.next_invoice_sequence < 1) return fail("Numer sekwencyjny musi być >= 1");
        clauses.set("next_invoice_sequence", std::to_string(*p.next_invoice_sequence));
    }
    const util::Date today = util::today_local();
    if (p.next_invoice_sequence || p.invoice_number_pattern) {
        const std::string pattern =
            p.invoice_number_pattern ? *p.invoice_number_pattern : TRY(stored_invoice_pattern(connection, id));
        clauses.set("last_sequence_period", invoices::sequence_period_key(pattern, today));
    }
    TRY(add_correction_clauses(connection, id, p, today, clauses));
    if (p.accent_color) clauses.set("accent_color", std::string(db::to_text(*p.accent_color)));
    if (p.ksef_token) clauses.set("ksef_token_encrypted", TRY(crypto::encrypt_stored_secret(p.ksef_token->reveal())));
    return clauses;
}

Result<void> write_update(db::Connection& connection, std::int64_t id, const Clauses& clauses,
                          std::string_view failure_context) {
    std::string sql = "UPDATE company_config SET ";
    for (const auto& part : clauses.parts) sql += part + ", ";
    sql += "updated_at = datetime('now') WHERE id = ? AND is_active = 1";
    auto write = [&]() -> Result<std::int64_t> {
        auto statement = TRY(connection.prepare(sql));
        int index = 0;
        for (const auto& value : clauses.values) TRY(statement.bind(++index, value));
        TRY(statement.bind(++index, id));
        while (TRY(statement.step())) {
        }
        return connection.changes();
    };
    auto changed = write();
    if (!changed) return fail(logged(std::move(changed.error()), failure_context));
    if (*changed == 0) return fail(company_missing_text);
    return {};
}

} // namespace

Result<CompanyConfig> apply_company_update(const db::Pool& pool, std::int64_t id,
                                           const UpdateCompanyConfigPayload& payload, UpdateTarget target) {
    // The stored values the change is checked against and the write are one transaction.
    return db::with_transaction(
        pool, [&](db::Connection& connection) { return apply_company_update(connection, id, payload, target); });
}

Result<CompanyConfig> apply_company_update(db::Connection& connection, std::int64_t id,
                                           const UpdateCompanyConfigPayload& payload, UpdateTarget target) {
    if (target == UpdateTarget::ActiveCompany &&
        (payload.correction_number_pattern || payload.next_correction_sequence ||
         payload.disable_correction_numbering))
        return fail("Pola numeracji korygujących są obsługiwane przez update_company");
    const Clauses clauses = TRY(build_update_clauses(connection, id, payload));
    if (!clauses.parts.empty())
        TRY(write_update(connection, id, clauses,
                         target == UpdateTarget::GivenCompany ? "Nie udało się zaktualizować danych firmy"
                                                              : "Nie udało się zaktualizować konfiguracji firmy"));
    if (target == UpdateTarget::GivenCompany) return load_company_by_id(connection, id);
    return load_active_company_by_id(connection, id);
}

// ---- lifecycle

namespace {

Result<CompanyConfig> create_company(const CommandContext& context, db::models::CreateCompanyPayload p) {
    auto& state = *context.state;
    CompanyConfig company;
    {
        auto guard = app_state::read_db_pool(state);
        const std::string country =
            p.country_code ? TRY(invoice_xml::validate_country_code(*p.country_code)) : std::string("PL");
        const auto lines = TRY(db::models::validate_address_lines(country, p.address_line1, p.address_line2));
        // A pattern the numbering cannot use would only fail at the first invoice.
        if (p.invoice_number_pattern && !invoices::pattern_to_regex(*p.invoice_number_pattern))
            return fail(invoice_pattern_text);
        auto connection = TRY(guard->acquire());
        TRY(connection->execute(
            "INSERT INTO company_config (company_name, nip, regon, krs, street, building_number, apartment_number, "
            "postal_code, city, country_code, address_line1, address_line2, email, phone, invoice_number_pattern, "
            "download_filename_pattern, accent_color) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            p.company_name, p.nip, p.regon, p.krs, p.street, p.building_number, p.apartment_number, p.postal_code,
            p.city, country, lines.line1, lines.line2, p.email, p.phone,
            p.invoice_number_pattern.value_or("FV/{YYYY}/{MM}/{NNN}"),
            p.download_filename_pattern.value_or(std::string(db::models::default_download_filename_pattern)),
            std::string(db::to_text(p.accent_color.value_or(db::AccentColor::Blue)))));
        const std::int64_t id = connection->last_insert_rowid();
        auto row = TRY(select_company(*connection, "WHERE id = ?", id));
        if (!row) return fail(db::row_not_found());
        company = std::move(*row);
    }
    bool activated = false;
    TRY(state.active_company_id.write([&](std::optional<std::int64_t>& active) -> Result<void> {
        if (active) return {};
        auto guard = app_state::read_db_pool(state);
        auto connection = TRY(guard->acquire());
        TRY(connection->execute(
            "INSERT OR REPLACE INTO app_preferences (key, value) VALUES ('active_company_id', ?)",
            std::to_string(company.id)));
        active = company.id;
        activated = true;
        return {};
    }));
    if (activated && context.app.frontend) {
        if (auto sent = context.app.frontend->emit("company:switched", records::to_value(company)); !sent)
            log::error(companies_target, "Failed to emit company:switched after auto-activation for company_id={}: {}",
                       company.id, sent.error().message);
    }
    return company;
}

Result<std::vector<CompanyConfig>> list_companies(const CommandContext& context) {
    auto guard = app_state::read_db_pool(*context.state);
    auto connection = TRY(guard->acquire());
    return connection->query_all(
        fmt::format("SELECT {} FROM company_config WHERE is_active = 1 ORDER BY id", company_columns),
        read_company_config_row);
}

Result<std::optional<CompanyConfig>> get_active_company(const CommandContext& context) {
    auto& state = *context.state;
    const auto active = app_state::read_active_company_id(state);
    if (!active) return std::optional<CompanyConfig>{};
    std::optional<CompanyConfig> company;
    {
        auto guard = app_state::read_db_pool(state);
        auto connection = TRY(guard->acquire());
        company = TRY(select_company(*connection, "WHERE id = ? AND is_active = 1", *active));
    }
    if (company) return company;
    log::warn(companies_target, "Active company_id={} not found in DB or inactive - clearing stale state", *active);
    state.active_company_id.write([](std::optional<std::int64_t>& id) { id.reset(); });
    return std::optional<CompanyConfig>{};
}

Result<void> delete_company(const CommandContext& context, std::int64_t id) {
    auto& state = *context.state;
    if (app_state::read_active_company_id(state) == id)
        return fail("Nie można usunąć aktywnej firmy. Przełącz na inną firmę najpierw.");
    auto guard = app_state::read_db_pool(state);
    auto connection = TRY(guard->acquire());
    const auto sent = TRY(connection->query_scalar<std::int64_t>(
        "SELECT COUNT(*) as cnt FROM invoices WHERE company_id = ? AND ksef_status NOT IN ('draft', 'local')", id));
    if (sent > 0) return fail("Nie można usunąć firmy z fakturami wysłanymi/zaakceptowanymi w KSeF");
    const auto changed = TRY(connection->execute(
        "UPDATE company_config SET is_active = 0, updated_at = datetime('now') WHERE id = ? AND is_active = 1", id));
    if (changed == 0) return fail("Firma nie istnieje lub została już usunięta");
    return {};
}

Result<CompanyConfig> update_company(const CommandContext& context,
                                     db::models::IdAnd<UpdateCompanyConfigPayload> args) {
    auto guard = app_state::read_db_pool(*context.state);
    return apply_company_update(*guard, args.id, args.record, UpdateTarget::GivenCompany);
}

// ---- KSeF context and invoice settings

constexpr const char* invalid_idwew_text = "Niepoprawny IDWew '{}' — oczekiwano formatu NIP-XXXXX (np. 1234567890-00001)";

std::optional<std::string> trimmed_or_none(std::string_view text) {
    const auto trimmed = util::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Runs one setter statement; `context` wraps a database failure, `missing` answers an unchanged row.
template <class... Args>
Result<void> set_columns(const db::Pool& pool, std::string_view sql, std::string_view context, std::string_view missing,
                         const Args&... args) {
    auto connection = TRY(pool->acquire());
    auto changed = connection->execute(sql, args...);
    if (!changed) return fail(logged(std::move(changed.error()), context));
    if (*changed == 0) return fail(std::string(missing));
    return {};
}

Result<void> update_auth_context_idwew(const CommandContext& context, std::int64_t company_id, std::string idwew) {
    auto& state = *context.state;
    {
        auto guard = app_state::read_db_pool(state);
        const auto value = trimmed_or_none(idwew);
        if (value) {
            if (!invoice_xml::is_valid_idwew(*value)) return fail(fmt::format(invalid_idwew_text, *value));
            auto connection = TRY(guard->acquire());
            auto nip = connection->query_optional(
                "SELECT nip FROM company_config WHERE id = ?",
                [](const db::Row& row) { return row.get_first<std::string>(); }, company_id);
            if (!nip) return fail(logged(std::move(nip.error()), "Nie udało się odczytać danych firmy"));
            if (!*nip) return fail(fmt::format("Nie znaleziono firmy o id {}", company_id));
            if (value->substr(0, 10) != **nip)
                return fail(fmt::format("IDWew '{}' nie pasuje do NIP firmy ({}) — kontekst uwierzytelniania musi "
                                        "zaczynać się od NIP profilu",
                                        *value, **nip));
        }
        TRY(set_columns(*guard,
                        "UPDATE company_config SET auth_context_idwew = ?, updated_at = datetime('now') WHERE id = ?",
                        "Nie udało się zapisać kontekstu uwierzytelniania",
                        fmt::format("Nie udało się zapisać kontekstu uwierzytelniania — nie znaleziono firmy o id {}",
                                    company_id),
                        value, company_id));
    }
    // The next KSeF operation of the company opens a session in the new context.
    ksef::orchestration::clear_cached_session(state, company_id);
    log::info(companies_target, "KSeF: kontekst uwierzytelniania firmy {} zmieniony — wyczyszczono sesję KSeF",
              company_id);
    return {};
}

Result<void> update_podmiot3_filter(const CommandContext& context, std::int64_t company_id, std::string idwew) {
    const auto value = trimmed_or_none(idwew);
    if (value && !invoice_xml::is_valid_idwew(*value)) return fail(fmt::format(invalid_idwew_text, *value));
    auto guard = app_state::read_db_pool(*context.state);
    return set_columns(*guard, "UPDATE company_config SET podmiot3_filter = ?, updated_at = datetime('now') WHERE id = ?",
                       "Nie udało się zapisać filtra jednostki",
                       fmt::format("Nie udało się zapisać filtra jednostki — nie znaleziono firmy o id {}", company_id),
                       value, company_id);
}

Result<void> save_vat_exemption_defaults(const CommandContext& context, std::int64_t company_id,
                                         std::string reason_type, std::string reason) {
    const auto type = util::trim(reason_type);
    const auto text = util::trim(reason);
    if (type.empty() || text.empty()) return fail("reason_type and reason must not be empty");
    auto guard = app_state::read_db_pool(*context.state);
    auto connection = TRY(guard->acquire());
    auto changed = connection->execute("UPDATE company_config SET last_vat_exemption_reason_type = ?, "
                                       "last_vat_exemption_reason = ?, updated_at = datetime('now') WHERE id = ?",
                                       type, text, company_id);
    if (!changed) {
        log::error(companies_target, "Failed to save VAT exemption defaults: {}", changed.error().message);
        return fail(std::move(changed.error()));
    }
    if (*changed == 0) {
        log::warn(companies_target, "save_vat_exemption_defaults: no rows updated for company_id={}", company_id);
        return fail(fmt::format("Company {} not found — VAT exemption defaults were not saved", company_id));
    }
    return {};
}

constexpr std::size_t max_invoice_extra_text = 500;

Result<void> update_invoice_extra_text(const CommandContext& context, std::int64_t company_id, std::string text) {
    const std::size_t length = util::utf8_length(text);
    if (length > max_invoice_extra_text)
        return fail(fmt::format("Dodatkowy tekst moze miec maksymalnie {} znakow (otrzymano: {})",
                                max_invoice_extra_text, length));
    const std::optional<std::string> value = text.empty() ? std::nullopt : std::optional<std::string>(text);
    std::int64_t changed = 0;
    {
        auto guard = app_state::read_db_pool(*context.state);
        auto connection = TRY(guard->acquire());
        changed = TRY(connection->execute(
            "UPDATE company_config SET invoice_extra_text = ?, updated_at = datetime('now') WHERE id = ?", value,
            company_id));
    }
    // A company id without a row must not look like a stored text.
    if (changed == 0) return fail(ErrorKind::NotFound, inactive_company_text(company_id));
    emit_personalization_updated(context.app, company_id);
    return {};
}

Result<void> update_payment_qr_on_pdf(const CommandContext& context, std::int64_t company_id, bool enabled) {
    auto guard = app_state::read_db_pool(*context.state);
    return set_columns(*guard,
                       "UPDATE company_config SET payment_qr_on_pdf = ?, updated_at = datetime('now') WHERE id = ?",
                       "Nie udało się zapisać ustawienia kodu QR",
                       fmt::format("Nie udało się zapisać ustawienia kodu QR — nie znaleziono firmy o id {}", company_id),
                       enabled, company_id);
}

} // namespace

std::vector<CommandRow> company_command_rows() {
    return {
        command_with("create_company", RunMode::Task, ErrorForm::Text, &create_company,
                     &db::models::create_company_args),
        command("list_companies", RunMode::Task, ErrorForm::Text, &list_companies),
        command("get_active_company", RunMode::Task, ErrorForm::Text, &get_active_company),
        command("delete_company", RunMode::Task, ErrorForm::Text, &delete_company, param<std::int64_t>("id")),
        command_with("update_company", RunMode::Task, ErrorForm::Text, &update_company,
                     &db::models::update_company_args),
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

} // namespace app_lib::commands::companies
