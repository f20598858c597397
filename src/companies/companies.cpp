/*
 * Loads company rows and turns a settings change into one UPDATE. A change first passes the field
 * checks, then a builder that judges it against stored values and collects SET clauses, then the
 * write and a reload, each on the same connection. The pool overloads take a connection or open a
 * transaction and hand over to the connection overloads; a caller with its own connection brings
 * its own transaction. Checks return their refusal before the UPDATE runs, so a new check belongs
 * ahead of the write.
 */
#include "companies/companies.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/store_startup.hpp"
#include "crypto/token_crypto.hpp"
#include "db/models/party_address.hpp"
#include "db/transactions.hpp"
#include "db/validation.hpp"
#include "fa3/builder.hpp"
#include "invoice_rules/number_patterns.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/util.hpp"

namespace app_lib::companies {

using db::models::CompanyConfig;
using db::models::UpdateCompanyConfigPayload;

std::string inactive_company_text(std::int64_t id) {
    return fmt::format("Firma o ID {} nie istnieje lub jest nieaktywna", id);
}

namespace {

// The context is added before the logging, so the log entry already says which step failed. The
// result goes back to the caller as the error to return.
Error logged(Error cause, std::string_view context) { return util::logged_error(std::move(cause).context(context)); }

} // namespace

Result<CompanyConfig> load_company_by_id(const db::Pool& pool, std::int64_t id) {
    auto connection = TRY(pool->acquire());
    return load_company_by_id(*connection, id);
}

Result<CompanyConfig> load_company_by_id(db::Connection& connection, std::int64_t id) {
    auto company = TRY(select_company(connection, "WHERE id = ?", id));
    // A failed read has already left through TRY, so an empty optional here means just that no row
    // has this id.
    if (!company) return fail(db::row_not_found());
    return std::move(*company);
}

Result<CompanyConfig> load_active_company_by_id(const db::Pool& pool, std::int64_t id) {
    auto connection = TRY(pool->acquire());
    return load_active_company_by_id(*connection, id);
}

Result<CompanyConfig> load_active_company_by_id(db::Connection& connection, std::int64_t id) {
    // The flag is part of the condition, so a removed company and an id that never existed end in
    // the same refusal.
    auto company = TRY(select_company(connection, "WHERE id = ? AND is_active = 1", id));
    if (!company) return fail(ErrorKind::NotFound, inactive_company_text(id));
    return std::move(*company);
}

Result<void> require_active_company(const db::Pool& pool, std::int64_t id) {
    auto connection = TRY(pool->acquire());
    // The inner TRY lets a failed query out with its own error; only a plain "no" becomes the
    // not-found text.
    if (!TRY(is_active_company(*connection, id))) return fail(ErrorKind::NotFound, inactive_company_text(id));
    return {};
}

std::string load_company_name(const db::Pool& pool, std::int64_t company_id) {
    // TRY returns from the function around it, so the fallible steps sit in a lambda of their own
    // while the outer function can still return a plain text. The result has two layers: the outer
    // one is a failed read, the inner one a company without a name to give.
    auto name = [&]() -> Result<std::optional<std::string>> {
        auto connection = TRY(pool->acquire());
        return read_company_name(*connection, company_id);
    }();
    if (!name) {
        log::warn("app_lib::background::companies", "Nie udało się odczytać nazwy firmy {}: {}", company_id,
                  name.error().text());
        return fmt::format("Firma {}", company_id);
    }
    // The read worked but gave no name, which is not logged. For id 7 the caller gets "Firma 7",
    // the same text as after a failure.
    if (!*name) return fmt::format("Firma {}", company_id);
    return std::move(**name);
}

// ---- updates

namespace {

constexpr const char* correction_pattern_text =
    "Wzorzec numeracji korygujących musi zawierać dokładnie jeden symbol sekwencji ({N}, {NN} lub {NNN})";

// SET clauses with their bound values, all texts.
struct Clauses {
    // The n-th "?" among the parts takes the n-th value, so both lists grow in step. Setting nip,
    // clearing address_line1 and setting city gives three parts but two values, since a cleared
    // column has no placeholder.
    std::vector<std::string> parts;
    std::vector<std::string> values;
    void set(std::string_view column, std::string value) {
        // The column name becomes part of the SQL text and is not bound, so callers pass fixed
        // names from the code; what the user typed goes into the values.
        parts.push_back(fmt::format("{} = ?", column));
        values.push_back(std::move(value));
    }
    void clear(std::string_view column) { parts.push_back(fmt::format("{} = NULL", column)); }
    // None writes NULL here, unlike the update builder's plain fields, where none means the column
    // is left alone.
    void set_or_clear(std::string_view column, const std::optional<std::string>& value) {
        if (value)
            set(column, *value);
        else
            clear(column);
    }
};

Result<std::optional<std::string>> stored_text(db::Connection& connection, std::string_view column, std::int64_t id,
                                               std::string_view context) {
    auto read = read_company_text(connection, column, id);
    if (!read) return fail(logged(std::move(read.error()), context));
    return std::move(*read);
}

// A company without a stored pattern yields an empty text, so the callers can compare it or derive
// a period from it without a case of their own.
Result<std::string> stored_invoice_pattern(db::Connection& connection, std::int64_t id) {
    auto pattern =
        TRY(stored_text(connection, "invoice_number_pattern", id, "Nie udało się pobrać wzorca numeracji faktur"));
    return pattern.value_or("");
}

// A blank country counts as Polish. " pl " is trimmed and raised to "PL" and matches; "DE" does
// not.
bool is_polish(std::string_view country) {
    const auto trimmed = util::trim(country);
    return trimmed.empty() || util::to_upper_ascii(trimmed) == "PL";
}

// The free address lines of a change, judged against the effective country.
Result<void> add_address_line_clauses(db::Connection& connection, std::int64_t id,
                                      const UpdateCompanyConfigPayload& payload, Clauses& clauses) {
    // The lines depend on the country, so a new country code alone is enough to go on; with none
    // of the three given, no address is read.
    if (!payload.country_code && !payload.address_line1 && !payload.address_line2) return {};
    auto read = read_company_address(connection, id);
    if (!read) return fail(logged(std::move(read.error()), "Nie udało się odczytać adresu firmy"));
    if (!*read) return fail(ErrorKind::NotFound, company_missing_text);
    const StoredAddress& stored = **read;
    // Starts as the stored country and is replaced by the change's code once that passes, so the
    // lines are judged by the country the row will have after the write.
    std::string country = stored.country;
    if (payload.country_code)
        country = TRY(invoice_xml::validate_country_code_if_changed(*payload.country_code, stored.country));
    std::optional<std::string> line1 = payload.address_line1, line2 = payload.address_line2;
    // Only a foreign address is completed from the row. For a Polish one, a line that is not given
    // goes into the validation as none: a change from "DE" to "PL" without lines passes two empty
    // values, and the outcome is written over both columns.
    if (!is_polish(country)) {
        // A foreign country with neither line given leaves both columns untouched.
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
    // Switching off wins over the other correction fields of the same change: the three columns
    // are set to NULL together and a pattern or number sent along is not looked at here.
    if (payload.disable_correction_numbering.value_or(false)) {
        clauses.clear("correction_number_pattern");
        clauses.clear("next_correction_sequence");
        clauses.clear("last_correction_period");
        return {};
    }
    if (payload.correction_number_pattern) {
        if (!invoices::pattern_to_regex(*payload.correction_number_pattern)) return fail(correction_pattern_text);
        // Compared with the invoice pattern that will be in force after the write: the one in this
        // change if it brings one, else the stored one. Comparing with the stored one alone would
        // miss a change that sets both patterns to the same text.
        const std::string regular = payload.invoice_number_pattern ? *payload.invoice_number_pattern
                                                                   : TRY(stored_invoice_pattern(connection, id));
        if (*payload.correction_number_pattern == regular)
            return fail("Wzorzec korygujących musi się różnić od wzorca faktur regularnych");
        clauses.set("correction_number_pattern", *payload.correction_number_pattern);
    }
    if (payload.next_correction_sequence) {
        TRY(invoices::check_sequence(*payload.next_correction_sequence, correction_sequence_label));
        clauses.set("next_correction_sequence", std::to_string(*payload.next_correction_sequence));
    }
    // The period belongs to the pattern and the counter together, so a change of either one stamps
    // it anew for today.
    if (payload.next_correction_sequence || payload.correction_number_pattern) {
        std::optional<std::string> pattern = payload.correction_number_pattern;
        if (!pattern)
            pattern = TRY(stored_text(connection, "correction_number_pattern", id,
                                      "Nie udało się pobrać wzorca numeracji korygujących"));
        // With no pattern given and none stored there is nothing to derive a period from; the
        // number is then written without one.
        if (pattern) clauses.set("last_correction_period", invoices::sequence_period_key(*pattern, today));
    }
    return {};
}

// Collects the clauses and only reads from the database. Any refusal leaves through TRY or fail
// before write_update is reached, so no part of a refused change is written.
Result<Clauses> build_update_clauses(db::Connection& connection, std::int64_t id, const UpdateCompanyConfigPayload& p) {
    Clauses clauses;
    // A field that is not given adds no clause and its column keeps its value. A given empty text
    // is written as an empty text, not as NULL.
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
        auto stored =
            read_company_country(connection, id, [](const db::Row& row) { return row.get_first<std::string>(); });
        if (!stored) return fail(logged(std::move(stored.error()), "Nie udało się odczytać kodu kraju firmy"));
        if (!*stored) return fail(ErrorKind::NotFound, company_missing_text);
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
        TRY(invoices::check_sequence(*p.next_invoice_sequence, invoice_sequence_label));
        clauses.set("next_invoice_sequence", std::to_string(*p.next_invoice_sequence));
    }
    // Taken once, so that the invoice period and the correction period of one change are computed
    // from the same day even when it runs across midnight.
    const util::Date today = util::today_local();
    // A new pattern or a new next number restarts the period. The key is derived from the pattern
    // that will be stored after the write, so a change of the number alone has to read the stored
    // pattern first.
    if (p.next_invoice_sequence || p.invoice_number_pattern) {
        const std::string pattern =
            p.invoice_number_pattern ? *p.invoice_number_pattern : TRY(stored_invoice_pattern(connection, id));
        clauses.set("last_sequence_period", invoices::sequence_period_key(pattern, today));
    }
    TRY(add_correction_clauses(connection, id, p, today, clauses));
    if (p.accent_color) clauses.set("accent_color", std::string(db::to_text(*p.accent_color)));
    // The token is encrypted before it becomes a bound value, so the clause list holds the
    // encrypted text and not the token itself.
    if (p.ksef_token) clauses.set("ksef_token_encrypted", TRY(crypto::encrypt_stored_secret(p.ksef_token->reveal())));
    return clauses;
}

Result<void> write_update(db::Connection& connection, std::int64_t id, const Clauses& clauses,
                          std::string_view failure_context) {
    auto changed = update_company_columns(connection, id, clauses.parts, clauses.values);
    if (!changed) return fail(logged(std::move(changed.error()), failure_context));
    // No changed row means that no company has this id, as the clause list is known to be
    // non-empty by the time this is called.
    if (*changed == 0) return fail(ErrorKind::NotFound, company_missing_text);
    return {};
}

} // namespace

Result<CompanyConfig> apply_company_update(const db::Pool& pool, std::int64_t id,
                                           const UpdateCompanyConfigPayload& payload, UpdateTarget target) {
    // The stored values the change is checked against and the write are one transaction.
    return db::with_transaction(
        pool, [&](db::Connection& connection) { return apply_company_update(connection, id, payload, target); });
}

namespace {

// The two payloads name their fields alike; some of the create payload's are required.
template <class Payload> Result<void> check_fields(Payload& p) {
    // Decided at compile time, so the branch is dropped for the update payload, where a company
    // name may be left out.
    if constexpr (std::is_same_v<Payload, db::models::CreateCompanyPayload>)
        TRY(db::check_required_text("Nazwa firmy", "company_name", p.company_name, db::fa3_name_chars,
                                    "Nazwa firmy nie może być pusta"));
    TRY(db::check_text_fields({
        {"Nazwa firmy", "company_name", p.company_name, db::fa3_name_chars},
        {"NIP firmy", "nip", p.nip, db::fa3_code_chars, db::Identifier::Yes},
        {"REGON firmy", "regon", p.regon, db::fa3_code_chars, db::Identifier::Yes},
        {"KRS firmy", "krs", p.krs, db::fa3_code_chars, db::Identifier::Yes},
        {"Ulica firmy", "street", p.street, db::fa3_name_chars},
        {"Numer budynku firmy", "building_number", p.building_number, db::fa3_name_chars},
        {"Numer lokalu firmy", "apartment_number", p.apartment_number, db::fa3_name_chars},
        {"Kod pocztowy firmy", "postal_code", p.postal_code, db::fa3_name_chars},
        {"Miejscowość firmy", "city", p.city, db::fa3_name_chars},
        {"Kod kraju firmy", "country_code", p.country_code, db::fa3_code_chars, db::Identifier::Yes},
        // Their length has its own text in the address rule.
        {"Linia adresu 1 firmy", "address_line1", p.address_line1, db::unbounded_chars},
        {"Linia adresu 2 firmy", "address_line2", p.address_line2, db::unbounded_chars},
        {"Telefon firmy", "phone", p.phone, db::fa3_phone_chars},
        // The numbers made from it are identifiers.
        {"Wzorzec numeracji faktur", "invoice_number_pattern", p.invoice_number_pattern, db::fa3_text_chars,
         db::Identifier::Yes},
        {"Wzorzec nazwy pobieranego pliku", "download_filename_pattern", p.download_filename_pattern,
         db::fa3_text_chars},
    }));
    TRY(db::check_email("E-mail firmy", "email", p.email));
    // A new company brings its country along, so its postal code can be judged here. An update may
    // have to look up the stored country first, which apply_company_update does on its connection.
    if constexpr (std::is_same_v<Payload, db::models::CreateCompanyPayload>)
        TRY(db::check_postal_code("Kod pocztowy firmy", "postal_code", p.country_code, p.postal_code));
    // The explicit optional lets one call serve both payloads, whether the field is a text or may
    // be missing. When the check returns digits they replace the typed form, so the payload must
    // be modifiable.
    if (auto digits = TRY(db::check_polish_nip("NIP firmy", "nip", std::optional<std::string>(p.nip))))
        p.nip = std::move(*digits);
    return {};
}

} // namespace

Result<void> check_company_fields(db::models::CreateCompanyPayload& payload) { return check_fields(payload); }
Result<void> check_numbering_counters(std::optional<std::int64_t> next_invoice_sequence,
                                      std::optional<std::int64_t> next_correction_sequence) {
    // A number that is not given is accepted; the first one out of bounds decides the refusal,
    // under its own label.
    if (next_invoice_sequence) TRY(invoices::check_sequence(*next_invoice_sequence, invoice_sequence_label));
    if (next_correction_sequence) TRY(invoices::check_sequence(*next_correction_sequence, correction_sequence_label));
    return {};
}
Result<void> check_company_fields(UpdateCompanyConfigPayload& payload) {
    TRY(db::check_text_fields({{"Wzorzec numeracji korygujących", "correction_number_pattern",
                                payload.correction_number_pattern, db::fa3_text_chars, db::Identifier::Yes}}));
    // An empty token skips the format check and does not count as a malformed one.
    if (payload.ksef_token && !payload.ksef_token->reveal().empty())
        TRY(db::check_ksef_token("ksef_token", payload.ksef_token->reveal()));
    return check_fields(payload);
}

Result<CompanyConfig> apply_company_update(db::Connection& connection, std::int64_t id,
                                           const UpdateCompanyConfigPayload& given, UpdateTarget target) {
    // The checks rewrite the NIP in place, so they work on a copy; later steps must use this copy
    // and not the caller's payload, or the typed form would be stored.
    UpdateCompanyConfigPayload payload = given;
    TRY(check_company_fields(payload));
    if (payload.postal_code && !util::is_blank(*payload.postal_code)) {
        // A code alone is judged by the country the company keeps.
        auto country = payload.country_code;
        if (!country) {
            auto stored = TRY(read_company_country(connection, id, [](const db::Row& row) {
                return row.get<std::optional<std::string>>("country_code");
            }));
            // The outer optional says whether the row exists, the inner one whether it has a
            // country. Either way a missing country goes to the check as none, and a missing row
            // is reported later by the write.
            if (stored) country = std::move(*stored);
        }
        TRY(db::check_postal_code("Kod pocztowy firmy", "postal_code", country, payload.postal_code));
    }
    // Presence is what counts: even an explicit false for disable_correction_numbering is refused
    // for this target.
    if (target == UpdateTarget::ActiveCompany &&
        (payload.correction_number_pattern || payload.next_correction_sequence || payload.disable_correction_numbering))
        return fail("Pola numeracji korygujących są obsługiwane przez update_company");
    const Clauses clauses = TRY(build_update_clauses(connection, id, payload));
    // A change without clauses would make an UPDATE with no columns, so it goes straight to the
    // reload, which still fails for a missing company.
    if (!clauses.parts.empty())
        TRY(write_update(connection, id, clauses,
                         target == UpdateTarget::GivenCompany ? "Nie udało się zaktualizować danych firmy"
                                                              : "Nie udało się zaktualizować konfiguracji firmy"));
    // This target also reloads a removed company; the other one requires the company to be in use
    // and fails otherwise.
    if (target == UpdateTarget::GivenCompany) return load_company_by_id(connection, id);
    return load_active_company_by_id(connection, id);
}

// ---- lifecycle

} // namespace app_lib::companies
