/*
 * Reads, saves and tests the active company's SMTP settings and sends one invoice with them. Each
 * command first resolves the active company, then loads that company's stored row, so the test and
 * the sending work with saved settings and not with what is still being typed. The save validates,
 * settles which password to keep, writes the row and answers with what it reads back. Replies are
 * built by one function that leaves the password out.
 */
#include "commands/smtp.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "crypto/token_crypto.hpp"
#include "db/models/company_config.hpp"
#include "db/validation.hpp"
#include "mail/smtp.hpp"
#include "mail/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::commands::smtp {

namespace {

// The reply shared by reading and saving. `ordered_json` keeps the keys in the order they are
// inserted here.
nlohmann::ordered_json view_of(const mail::SmtpConfig& config) {
    nlohmann::ordered_json view;
    view["host"] = config.host;
    view["port"] = config.port;
    view["encryption"] = db::to_text(config.encryption);
    view["username"] = config.username;
    // The front-end learns only whether a password is stored; neither the password nor its
    // encrypted form is put in the reply.
    view["has_password"] = !config.password_encrypted.empty();
    view["sender_email"] = config.sender_email;
    view["sender_name"] = config.sender_name;
    view["enabled"] = config.enabled;
    view["auto_send_after_ksef"] = config.auto_send_after_ksef;
    view["template_subject_pl"] = config.templates.subject_pl;
    view["template_body_pl"] = config.templates.body_pl;
    view["template_subject_en"] = config.templates.subject_en;
    view["template_body_en"] = config.templates.body_en;
    view["template_subject_de"] = config.templates.subject_de;
    view["template_body_de"] = config.templates.body_de;
    return view;
}

Result<nlohmann::ordered_json> smtp_get_config(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    const auto config = TRY(mail::load_smtp_config(*pool, company_id));
    // No saved settings is a successful answer of JSON null, not an error.
    if (!config) return nlohmann::ordered_json(nullptr);
    return view_of(*config);
}

Result<nlohmann::ordered_json> smtp_save_config(const CommandContext& context,
                                                db::models::SaveSmtpConfigPayload payload) {
    // Runs before the company lookup and any database work, so refused fields leave the stored row
    // untouched. The values are matched to `SmtpConfigFields` by position: port, enabled, host,
    // sender.
    TRY(validate_smtp_config({payload.port, payload.enabled, payload.host, payload.sender_email}));
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);

    // A new password is encrypted before it is stored. An absent or empty one means "unchanged",
    // so the encrypted value already stored is carried over; without this, saving any other
    // setting would wipe the password, which the form cannot send back because it never receives
    // it.
    std::string password_encrypted;
    if (payload.password && !payload.password->empty()) {
        password_encrypted = TRY(crypto::encrypt_stored_secret(payload.password->reveal()));
    } else {
        const auto current = TRY(mail::load_smtp_config(*pool, company_id));
        if (current) password_encrypted = current->password_encrypted;
    }
    // Tested after the carry-over, so a password saved earlier satisfies it. With sending off,
    // settings may be saved without one.
    if (payload.enabled && password_encrypted.empty())
        return fail("Hasło SMTP jest wymagane gdy wysyłanie email jest włączone");

    const auto& defaults = mail::default_templates();
    // Only an absent template falls back to the default; one given as an empty string is stored
    // empty.
    auto pick = [](const std::optional<std::string>& given, const std::string& fallback) {
        return given ? *given : fallback;
    };
    // The lambda returns the connection to the pool at its end, before the row is loaded again
    // below, which keeps the command to one connection at a time. It also makes a failed `acquire`
    // leave only the lambda, so it is logged and reported like a failed write.
    auto written = [&]() -> Result<std::int64_t> {
        auto connection = TRY(pool->acquire());
        return mail::upsert_smtp_config(
            *connection, company_id,
            {payload.host, payload.port, std::string(db::to_text(payload.encryption)), payload.username,
             password_encrypted, payload.sender_email, payload.sender_name, payload.enabled,
             payload.auto_send_after_ksef, pick(payload.template_subject_pl, defaults.subject_pl),
             pick(payload.template_body_pl, defaults.body_pl), pick(payload.template_subject_en, defaults.subject_en),
             pick(payload.template_body_en, defaults.body_en), pick(payload.template_subject_de, defaults.subject_de),
             pick(payload.template_body_de, defaults.body_de)});
    }();
    if (!written) {
        log::error(mail::log_target, "Błąd zapisu konfiguracji SMTP: {}", written.error().text());
        return fail(fmt::format("Błąd zapisu konfiguracji SMTP: {}", written.error().text()));
    }
    // The reply comes from the stored row and not from the payload, so the caller sees the
    // templates after defaults and the password flag as saved.
    const auto stored = TRY(mail::load_smtp_config(*pool, company_id));
    if (!stored) return fail("Błąd: konfiguracja SMTP nie została zapisana");
    return view_of(*stored);
}

// Does not look at `enabled`, so a connection can be tried before sending is switched on. The host
// is checked here because settings saved with sending off may have a blank one.
Result<std::string> smtp_test_connection(const CommandContext& context) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    const auto config = TRY(mail::load_smtp_config(*pool, company_id));
    if (!config) return fail("Brak konfiguracji SMTP. Najpierw zapisz ustawienia.");
    if (util::is_blank(config->host)) return fail("Host SMTP nie może być pusty");
    log::info(mail::log_target, "Test połączenia SMTP: host={}, port={}, encryption={}", config->host, config->port,
              db::to_text(config->encryption));
    const auto transport = TRY(mail::build_smtp_transport(*config));
    if (auto tested = mail::test_smtp_connection(transport); !tested) {
        log::error(mail::log_target, "Błąd testu połączenia SMTP (host={}, port={}): {}", config->host, config->port,
                   tested.error().text());
        // The error is moved from here, so the log line above has to read its text first.
        return fail(std::move(tested.error()).context("Błąd połączenia SMTP"));
    }
    return std::string("Połączenie SMTP udane");
}

// Unlike the connection test, this requires sending to be switched on.
Result<nlohmann::ordered_json> send_invoice_email(const CommandContext& context, std::int64_t invoice_id) {
    const auto company_id = TRY(app_state::require_active_company_id(*context.state));
    auto pool = app_state::read_db_pool(*context.state);
    const auto config = TRY(mail::load_smtp_config(*pool, company_id));
    if (!config) return fail("Brak konfiguracji SMTP. Skonfiguruj SMTP w ustawieniach.");
    if (!config->enabled) return fail("Wysyłanie email jest wyłączone. Włącz SMTP w ustawieniach.");
    auto sent = TRY(mail::send_invoice_by_email(context.state->data_dir, *pool, company_id, invoice_id, *config));
    nlohmann::ordered_json reply;
    reply["recipient"] = std::move(sent.recipient);
    reply["subject"] = std::move(sent.subject);
    return reply;
}

} // namespace

// The port is checked whether or not sending is on; the host is required only when it is on.
Result<void> validate_smtp_config(const SmtpConfigFields& config) {
    TRY(db::check_smtp_port("port", config.port));
    // Sending switched off may leave the sender empty, but an address that is
    // given is kept only in a mailbox's form: the connection test and a later
    // switch-on work with what is stored.
    if (!config.enabled)
        return util::is_blank(config.sender_email)
                   ? Result<void>{}
                   : db::check_email("Adres e-mail nadawcy", "sender_email", config.sender_email);
    if (util::is_blank(config.host)) return fail_field("host", "Host SMTP nie może być pusty gdy SMTP jest włączone");
    // Gives a missing '@' its own message before the full address check: "biuro" stops here, while
    // text that has an '@' but is otherwise malformed is refused by the next line.
    if (util::is_blank(config.sender_email) || config.sender_email.find('@') == std::string::npos)
        return fail_field("sender_email", "Adres email nadawcy musi zawierać '@'");
    return db::check_email("Adres e-mail nadawcy", "sender_email", config.sender_email);
}

// The save takes its arguments through a parser of its own, since its payload is a whole record;
// the invoice id is a single named parameter.
std::vector<CommandRow> smtp_command_rows() {
    return {
        command("smtp_get_config", RunMode::Task, ErrorForm::Text, &smtp_get_config),
        command_with("smtp_save_config", RunMode::Task, ErrorForm::Text, &smtp_save_config,
                     &db::models::smtp_save_config_args),
        command("smtp_test_connection", RunMode::Task, ErrorForm::Text, &smtp_test_connection),
        command("send_invoice_email", RunMode::Task, ErrorForm::Text, &send_invoice_email,
                param<std::int64_t>("invoiceId")),
    };
}

} // namespace app_lib::commands::smtp
