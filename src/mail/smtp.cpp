/*
 * Turns a company's stored SMTP settings and one invoice into an e-mail with the PDF attached. A
 * database row becomes an SmtpConfig; send_invoice_by_email then loads the invoice, renders the
 * PDF and the texts in the contractor's language, checks both addresses, and only after that has
 * the password decrypted and the message sent. The automatic path ends in the same function: an
 * accepted-invoice event starts a background thread, which reads the settings and sends if they
 * allow it. Those threads belong to one process-wide object, so that waiting for them and starting
 * them meet in the same place.
 */
#include "mail/smtp.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "core_events/followers.hpp"
#include "crypto/token_crypto.hpp"
#include "db/models/company_config.hpp"
#include "db/validation.hpp"
#include "invoice_rules/payment_checks.hpp"
#include "invoices/documents.hpp"
#include "invoices/load.hpp"
#include "ksef/offline_certificate.hpp"
#include "mail/store.hpp"
#include "settings/settings.hpp"
#include "util/background.hpp"
#include "util/log.hpp"
#include "util/money.hpp"
#include "util/text.hpp"

namespace app_lib::mail {

using db::SmtpEncryption;

const SmtpTemplates& default_templates() {
    // The strings fill SmtpTemplates by position: subject then body, for Polish, English and
    // German in turn. All the members are plain strings, so a swapped pair would still compile and
    // would only show in the e-mails. Neighbouring literals without a comma between them join into
    // one body.
    static const SmtpTemplates templates{
        "Faktura {NUMER} od {FIRMA}",
        "Dzien dobry,\n\nw zalaczeniu przesylamy fakture nr {NUMER} z dnia {DATA}.\nKwota brutto: {KWOTA}.\n\nZ "
        "powazaniem,\n{FIRMA}",
        "Invoice {NUMER} from {FIRMA}",
        "Dear Sir/Madam,\n\nPlease find attached invoice no. {NUMER} dated {DATA}.\nTotal amount: {KWOTA}.\n\nBest "
        "regards,\n{FIRMA}",
        "Rechnung {NUMER} von {FIRMA}",
        "Sehr geehrte Damen und Herren,\n\nanbei erhalten Sie die Rechnung Nr. {NUMER} vom {DATA}.\nBruttobetrag: "
        "{KWOTA}.\n\nMit freundlichen Grüßen,\n{FIRMA}",
    };
    return templates;
}

namespace {

// Row mapper that load_smtp_config passes to select_smtp_config. The first column that cannot be
// read ends it with that error, so a half-filled config is never returned. The password is copied
// still encrypted; build_smtp_transport opens it.
Result<SmtpConfig> read_row(const db::Row& row) {
    SmtpConfig config;
    config.id = TRY(row.get<std::int64_t>("id"));
    config.company_id = TRY(row.get<std::int64_t>("company_id"));
    config.host = TRY(row.get<std::string>("host"));
    config.port = TRY(row.get<std::int64_t>("port"));
    const auto encryption = TRY(row.get<std::string>("encryption"));
    if (encryption == "tls") {
        config.encryption = SmtpEncryption::Tls;
    } else if (encryption == "starttls") {
        config.encryption = SmtpEncryption::Starttls;
    } else if (encryption == "none") {
        config.encryption = SmtpEncryption::None;
    } else {
        // An unknown text must not block the settings from loading, and the fallback keeps
        // encryption on rather than dropping to plain SMTP.
        log::warn(log_target, "Nieznane szyfrowanie SMTP '{}', domyślnie 'starttls'", encryption);
        config.encryption = SmtpEncryption::Starttls;
    }
    config.username = TRY(row.get<std::string>("username"));
    config.password_encrypted = TRY(row.get<std::string>("password_encrypted"));
    config.sender_email = TRY(row.get<std::string>("sender_email"));
    config.sender_name = TRY(row.get<std::string>("sender_name"));
    config.enabled = TRY(row.get<bool>("enabled"));
    config.auto_send_after_ksef = TRY(row.get<bool>("auto_send_after_ksef"));
    config.templates.subject_pl = TRY(row.get<std::string>("template_subject_pl"));
    config.templates.body_pl = TRY(row.get<std::string>("template_body_pl"));
    config.templates.subject_en = TRY(row.get<std::string>("template_subject_en"));
    config.templates.body_en = TRY(row.get<std::string>("template_body_en"));
    config.templates.subject_de = TRY(row.get<std::string>("template_subject_de"));
    config.templates.body_de = TRY(row.get<std::string>("template_body_de"));
    config.created_at = TRY(row.get<std::string>("created_at"));
    config.updated_at = TRY(row.get<std::string>("updated_at"));
    return config;
}

// Returns a reference into config, so config must outlive the result. Polish leaves the switch and
// shares the final return, which also serves a value outside the enumerators. With no default
// label, compilers can warn here when a language is added.
const std::string& subject_template(const SmtpConfig& config, db::EmailLanguage language) {
    switch (language) {
    case db::EmailLanguage::En: return config.templates.subject_en;
    case db::EmailLanguage::De: return config.templates.subject_de;
    case db::EmailLanguage::Pl: break;
    }
    return config.templates.subject_pl;
}

// Must choose the same language as subject_template does, or a message would mix two languages; a
// new language needs a case in both and in pdf_language.
const std::string& body_template(const SmtpConfig& config, db::EmailLanguage language) {
    switch (language) {
    case db::EmailLanguage::En: return config.templates.body_en;
    case db::EmailLanguage::De: return config.templates.body_de;
    case db::EmailLanguage::Pl: break;
    }
    return config.templates.body_pl;
}

invoice_pdf::PdfLanguage pdf_language(db::EmailLanguage language) {
    switch (language) {
    case db::EmailLanguage::En: return invoice_pdf::PdfLanguage::En;
    case db::EmailLanguage::De: return invoice_pdf::PdfLanguage::De;
    case db::EmailLanguage::Pl: break;
    }
    return invoice_pdf::PdfLanguage::Pl;
}

// The last four bytes, or nothing when they would begin inside a character.
std::string_view account_tail(std::string_view text) {
    if (text.size() <= 4) return text;
    const auto tail = text.substr(text.size() - 4);
    // In UTF-8 a byte of the form 10xxxxxx continues a character. If the tail starts with one, the
    // cut fell inside a character, and logging it would write broken text. For "12345678" the tail
    // is "5678"; a text of four bytes or fewer was already returned whole above.
    if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) return {};
    return tail;
}

} // namespace

Result<std::optional<SmtpConfig>> load_smtp_config(const db::Pool& pool, std::int64_t company_id) {
    // The lambda gathers the early returns of TRY, so that a failed acquire and a failed select
    // both reach the one log line below before the error goes to the caller.
    auto loaded = [&]() -> Result<std::optional<SmtpConfig>> {
        auto connection = TRY(pool->acquire());
        return select_smtp_config(*connection, company_id, &read_row);
    }();
    if (!loaded) log::error(log_target, "Błąd odczytu konfiguracji SMTP: {}", loaded.error().text());
    return loaded;
}

// Turns stored settings into what a connection needs and reports the first obstacle: decryption,
// then host name, then port. The result holds the password in clear inside a Secret, so it is best
// built just before connecting and dropped soon after.
Result<SmtpTransport> build_smtp_transport(const SmtpConfig& config) {
    SmtpTransport transport;
    // An empty stored value means no password was saved; it is not passed to decryption, and the
    // transport keeps its default password.
    if (!config.password_encrypted.empty()) {
        auto clear = crypto::decrypt_stored_secret(config.password_encrypted);
        if (!clear) return fail(fmt::format("Błąd odszyfrowania hasła SMTP: {}", clear.error().text()));
        transport.password = Secret(std::move(*clear));
    }
    transport.username = config.username;
    transport.host = config.host;
    transport.timeout = settings::smtp_timeout();
    transport.encryption = config.encryption;
    if (config.encryption != SmtpEncryption::None) {
        // A certificate can be checked only against a DNS name or an IP address.
        const bool usable = !config.host.empty() && std::all_of(config.host.begin(), config.host.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                   c == ':' || c == '_';
        });
        if (!usable) {
            const std::string_view mode = config.encryption == SmtpEncryption::Tls ? "TLS" : "STARTTLS";
            log::error(log_target, "Błąd konfiguracji {} dla '{}': {}", mode, config.host, "invalid DNS name");
            return fail(fmt::format("Błąd konfiguracji {}: nieprawidłowa nazwa serwera", mode));
        }
    }
    // A port no door stores may still come from an older file: refused here by the same rule.
    if (!db::smtp_port_in_range(config.port))
        return fail(fmt::format("Port SMTP poza zakresem ({}), oczekiwano 1-65535", config.port));
    // The narrowing to 16 bits comes after the range check because it would silently wrap
    // otherwise: 65536 would become 0.
    transport.port = static_cast<std::uint16_t>(config.port);
    return transport;
}

// Replaces every occurrence of each token in a copy of the template; text in braces that is not
// one of these tokens stays as written. The amount gets two decimals and the currency after a
// blank, so 1234.5 in PLN gives "1234.50 PLN".
std::string render_email_template(std::string_view text, const InvoiceEmailFields& fields) {
    std::string out(text);
    util::replace_all(out, "{FIRMA}", fields.company_name);
    util::replace_all(out, "{NUMER}", fields.invoice_number);
    util::replace_all(out, "{DATA}", fields.issue_date);
    util::replace_all(out, "{KWOTA}", fmt::format("{:.2f} {}", util::round2(fields.amount), fields.currency_code));
    util::replace_all(out, "{RACHUNEK}", fields.account_text);
    return out;
}

RenderedEmail render_invoice_email(const SmtpConfig& config, const InvoiceEmailFields& fields) {
    return {render_email_template(subject_template(config, fields.language), fields),
            render_email_template(body_template(config, fields.language), fields)};
}

// Picks the one account text for {RACHUNEK}. The first account whose kind is not "other" decides:
// with use_iban its IBAN is preferred and its account number is the substitute, without it the
// other way round. If that account has neither, the result is empty and the "other" accounts are
// not tried. Only when no such account exists does the first "other" account that yields a label
// supply the text.
std::string resolve_email_account_text(const std::vector<db::models::BankAccountSnapshot>& accounts, bool use_iban) {
    const auto bank = std::find_if(accounts.begin(), accounts.end(), [](const auto& a) { return a.kind != "other"; });
    if (bank != accounts.end()) {
        const auto& first = use_iban ? bank->iban : bank->account_number;
        const auto& second = use_iban ? bank->account_number : bank->iban;
        return first ? *first : second ? *second : std::string();
    }
    for (const auto& account : accounts)
        if (auto label = ksef::xml_parser::join_account_label(account.account_name, account.identifier)) return *label;
    return {};
}

// Invoice numbers often hold slashes, which a file name cannot: "FV/12/2025" becomes "FV-12-2025".
std::string slashes_to_dashes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '/', '-');
    return out;
}

Result<EmailSendResult> send_invoice_by_email(const std::filesystem::path& data_dir, const db::Pool& pool,
                                              std::int64_t company_id, std::int64_t invoice_id,
                                              const SmtpConfig& config) {
    const auto full = TRY(invoices::load_invoice_by_id(pool, company_id, invoice_id));
    // The contractor supplies both the recipient and the language, so these checks come before the
    // costly PDF rendering.
    if (!full.contractor) return fail("Faktura nie ma przypisanego kontrahenta");
    const auto& email = full.contractor->email;
    if (!email || util::is_blank(*email)) return fail("Kontrahent nie ma adresu email");
    const auto language = full.contractor->email_language;
    // number, like email above, refers into full rather than copying, so full must stay alive and
    // unchanged to the end of the function.
    const auto& number = full.invoice.invoice_number;
    log::info(log_target, "Wysyłka e-maila: faktura {}, odbiorca '{}', język {}", number, *email,
              db::to_text(language));

    auto pdf = TRY(invoices::render_invoice_pdf(data_dir, pool, company_id, invoice_id, pdf_language(language),
                                                ksef::offline_certificates(pool)));
    const auto company = TRY(invoices::load_company_and_bank_account(pool, company_id, std::nullopt));

    InvoiceEmailFields fields;
    fields.company_name = company.company.company_name;
    fields.invoice_number = number;
    fields.issue_date = full.invoice.issue_date;
    fields.currency_code = full.invoice.currency_code;
    fields.account_text = resolve_email_account_text(full.bank_accounts, full.invoice.use_iban);
    // The amount still due wins over the gross total when the invoice has one, and never goes
    // below zero: a gross total of 100 with -20 due shows 0.00, and with no amount due stored it
    // shows 100.00.
    fields.amount = full.invoice.amount_due ? std::max(0.0, *full.invoice.amount_due) : full.invoice.gross_total;
    fields.language = language;
    // Looks only at the templates of the language in use. The answer affects logging alone; the
    // token is replaced in either case.
    const bool uses_account = subject_template(config, language).find("{RACHUNEK}") != std::string::npos ||
                              body_template(config, language).find("{RACHUNEK}") != std::string::npos;
    if (uses_account) {
        if (!fields.account_text.empty())
            log::info(log_target, "{{RACHUNEK}} resolved for invoice {} to '****{}'", number,
                      account_tail(fields.account_text));
        else
            log::warn(log_target,
                      "Email template references {{RACHUNEK}} but invoice {} has no bank account; token rendered as "
                      "empty string",
                      number);
    }
    auto rendered = render_invoice_email(config, fields);

    MailMessage message;
    // send_mail puts both addresses as they are between angle brackets, in the envelope and in the
    // headers, and does not check them itself. A blank, a line break or a bracket must therefore
    // be refused before the message is filled.
    if (auto checked = check_mail_address(config.sender_email); !checked)
        return fail(fmt::format("Nieprawidłowy adres nadawcy '{}': {}", config.sender_email, checked.error().text()));
    if (auto checked = check_mail_address(*email); !checked)
        return fail(fmt::format("Nieprawidłowy adres odbiorcy '{}': {}", *email, checked.error().text()));
    message.from_address = config.sender_email;
    if (!util::is_blank(config.sender_name)) message.from_name = config.sender_name;
    message.to_address = *email;
    // Copied, not moved like the body, because the subject is returned to the caller after the
    // send.
    message.subject = rendered.subject;
    message.body = std::move(rendered.body);
    message.attachment_name = "Faktura-" + slashes_to_dashes(number) + ".pdf";
    message.attachment_type = "application/pdf";
    message.attachment = std::move(pdf);

    // Left until the message is complete, so the password is not decrypted for a send that would
    // fail earlier anyway.
    const auto transport = TRY(build_smtp_transport(config));
    if (auto sent = send_mail(transport, message); !sent) {
        // A message that could not be built is reported as it is; only a failed exchange is the sending's fault.
        if (sent.error().kind != ErrorKind::Mail) return fail(sent.error());
        log::error(log_target, "Błąd wysyłki e-maila do '{}' (faktura {}): {}", *email, number, sent.error().text());
        return fail(fmt::format("Błąd wysyłki e-maila: {}", sent.error().text()));
    }
    log::info(log_target, "Email z fakturą {} wysłany do '{}'", number, *email);
    return EmailSendResult{*email, std::move(rendered.subject)};
}

void auto_send_invoice_email(db::Pool pool, std::filesystem::path data_dir, std::int64_t company_id,
                             std::int64_t invoice_id) {
    auto config = load_smtp_config(pool, company_id);
    if (!config) {
        log::error(log_target, "Auto-send: błąd odczytu konfiguracji SMTP: {}", config.error().text());
        return;
    }
    // The outer value says the read worked, the inner optional whether the company has settings at
    // all. Missing settings or a switch turned off are normal cases and end without a log line.
    if (!*config || !(*config)->enabled || !(*config)->auto_send_after_ksef) return;
    // Nobody waits for this result, so both outcomes go to the log, the failure with the invoice's
    // id because no number is known here.
    auto sent = send_invoice_by_email(data_dir, pool, company_id, invoice_id, **config);
    if (!sent)
        log::error(log_target, "Auto-send: błąd wysyłki e-maila dla faktury {}: {}", invoice_id, sent.error().text());
    else
        log::info(log_target, "Auto-send: email z fakturą wysłany do '{}'", sent->recipient);
}

namespace {

// The automatic e-mails still running in this process.
// The automatic e-mails still running; owned here so that the process joins
// them at exit rather than leaving one cut off mid-conversation.
util::BackgroundThreads& running_emails() {
    // Created at first use and shared by start_auto_invoice_email and
    // wait_for_auto_invoice_emails; a second instance would leave the wait blind to running sends.
    static util::BackgroundThreads running;
    return running;
}

} // namespace

void start_auto_invoice_email(db::Pool pool, std::filesystem::path data_dir, std::int64_t company_id,
                              std::int64_t invoice_id) {
    // The thread outlives this call, so the lambda owns its pool handle and path instead of
    // referring to the caller's. The stop token is not read: a send once begun runs to its own
    // end.
    running_emails().start([pool = std::move(pool), data_dir = std::move(data_dir), company_id, invoice_id](
                               std::stop_token) { auto_send_invoice_email(pool, data_dir, company_id, invoice_id); });
}

void follow_accepted_invoices() {
    static std::once_flag followed;
    // Guards against a second follower, which could e-mail the same accepted invoice twice. The
    // handler only starts a thread, so whoever raises the event is not held up by the mail server.
    std::call_once(followed, [] {
        core_events::follow_invoice_accepted([](const core_events::InvoiceAccepted& accepted) {
            start_auto_invoice_email(accepted.pool, accepted.data_dir, accepted.company_id, accepted.invoice_id);
        });
    });
}

void wait_for_auto_invoice_emails() { running_emails().wait_idle(); }

// ---- commands

} // namespace app_lib::mail
