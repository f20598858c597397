/*
 * Runs the mail settings, the connection test and the invoice e-mail end to end, mainly through
 * the named commands that call() reaches, against an SMTP server of the test on the loopback
 * address. A case usually starts a server, saves settings that point at its port, runs a command,
 * and compares the reply with what the server recorded and what was logged. The fixture gives the
 * same password to the settings and to the servers, so a login works unless a case overrides it.
 * Over TLS the test CA has to be trusted before a command connects. Refusals are compared with the
 * Polish text the user reads, so a reworded message must be changed here too.
 */
#include <cstdio>

// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core_events/followers.hpp"
#include "mail/smtp.hpp"
#include "settings/settings.hpp"
#include "support/log_capture.hpp"
#include "support/mail_fixture.hpp"
#include "support/smtp_server.hpp"

namespace mail_test {
namespace {

using namespace app_lib;
using namespace app_lib::mail;
using app_lib::log::Level;
using nlohmann::json;
using nlohmann::ordered_json;

// Holds a letter outside ASCII, so each accepted login also shows that the password survives
// encryption, storage and the SMTP login as UTF-8. The tests search replies, the stored column and
// the log for it, so it must stay a text that could not turn up there by chance.
constexpr const char* password = "tajne-hasło-42";

// Adds to the mail database what a send needs: settings, an invoice with its contractor, a server
// and a CA. Everything belongs to company 1, the row the constructor fills in.
class Smtp : public MailDb {
  protected:
    // The name set here is what {FIRMA} turns into, so the expected subjects end in "od Firma
    // Testowa".
    Smtp() { sql("UPDATE company_config SET nip = '5260250274', company_name = 'Firma Testowa' WHERE id = 1"); }

    // A complete payload with sending switched on; a case names only what differs. update()
    // replaces a key even when the new value is null, so {"password", nullptr} sends a null
    // password and does not drop the key.
    json settings(std::string encryption, int port, json overrides = json::object()) {
        json payload{{"host", "127.0.0.1"},          {"port", port},
                     {"encryption", encryption},     {"username", "jan"},
                     {"password", password},         {"sender_email", "biuro@firma.pl"},
                     {"sender_name", "Biuro Firmy"}, {"enabled", true}};
        // A table row that writes {} for its overrides holds a JSON null, not an empty object, and
        // update() throws on null.
        if (overrides.is_object()) payload.update(overrides);
        return payload;
    }
    // Answers the stored settings as an object, or the refusal as a JSON string. That is why
    // callers check is_object() or compare the reply with a text.
    ordered_json save(json payload) { return call("smtp_save_config", {{"payload", std::move(payload)}}); }

    // An invoice of company 1 to a contractor with that e-mail and language, ready to render.
    std::int64_t invoice(std::string number, std::optional<std::string> email, std::string language = "pl") {
        // One connection serves all the inserts, because last_insert_rowid() tells the last row of
        // its own connection only.
        auto connection = MUST(pool->acquire());
        MUST(connection->execute("INSERT INTO contractors (name, nip, company_id, email, email_language, city, "
                                 "postal_code, building_number) VALUES ('Odbiorca S.A.', '1234563218', 1, ?, ?, "
                                 "'Kraków', '30-001', '7')",
                                 email, language));
        // Read before the next insert, which would replace it with the id of the invoice.
        const auto contractor = connection->last_insert_rowid();
        MUST(connection->execute(
            "INSERT INTO invoices (invoice_number, issue_date, direction, ksef_status, company_id, contractor_id, "
            "contractor_name, contractor_nip, contractor_tax_id_type, contractor_building_number, "
            "contractor_postal_code, contractor_city, contractor_country_code, gross_total, net_total, "
            "currency_code) VALUES (?, '2024-05-17', 'issued', 'draft', 1, ?, 'Odbiorca S.A.', '1234563218', "
            "'NIP', '7', '30-001', 'Kraków', 'PL', 1230.5, 1000.41, 'PLN')",
            number, contractor));
        // Taken before the batch below, whose inserts move the last row id on to the line item and
        // the VAT summary.
        const auto id = connection->last_insert_rowid();
        // The amounts agree with the invoice row: 23% of 1000.41 is 230.09 after rounding, and
        // together they make 1230.50. The id is an integer, so it can be formatted into the text
        // of the batch, where {0} is used twice.
        MUST(connection->execute_batch(fmt::format(
            "INSERT INTO invoice_line_items (invoice_id, line_number, name, quantity, unit_net_price, net_amount, "
            "vat_rate, vat_amount, gross_amount) VALUES ({0}, 1, 'Usługa', 1, 1000.41, 1000.41, '23', 230.09, "
            "1230.5); INSERT INTO invoice_vat_summary (invoice_id, vat_rate, net_amount, vat_amount, gross_amount) "
            "VALUES ({0}, '23', 1000.41, 230.09, 1230.5);",
            id)));
        return id;
    }

    // Made on first use and then kept, so the certificates of all servers in a test and the CA
    // file named in the environment come from the same authority. A new CA on each call would make
    // the client reject the servers.
    test_support::TestCa ca() {
        if (!ca_) ca_ = test_support::make_test_ca(temp_ / "ca");
        return *ca_;
    }
    // Completes the options a case leaves out. A plain server that offers STARTTLS needs a
    // certificate too, hence the second half of the condition. The directories are numbered smtp1,
    // smtp2 and so on, so servers started one after another in a test do not share their records.
    std::unique_ptr<test_support::SmtpServer> server(test_support::SmtpServerOptions options) {
        if (options.mode != "plain" || options.offer_starttls) options.tls = ca();
        options.password = password;
        return std::make_unique<test_support::SmtpServer>(temp_ / fmt::format("smtp{}", ++servers_), options);
    }
    // Trusts the test CA for the life of the test.
    void trust_test_ca() { trusted_.emplace("TOLVKA_SMTP_CA_FILE", ca().ca_file.string()); }

    // Reads a PDF's text through the external pdftotext program, where "-" sends the text to the
    // pipe. When the program is missing or fails the result is empty, so a caller that looks for a
    // word fails instead of passing unnoticed. The quotes keep a path with spaces in one piece.
    static std::string pdf_text(const std::string& path) {
        std::string out;
        if (FILE* pipe = popen(("pdftotext -enc UTF-8 '" + path + "' - 2>/dev/null").c_str(), "r")) {
            char buffer[4096];
            // Appends just the bytes read, since the buffer is not terminated and the last block
            // is usually short. A count of 0 means the end or an error and ends the loop.
            for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
            pclose(pipe);
        }
        return out;
    }

  private:
    std::optional<test_support::TestCa> ca_;
    // Kept in the fixture and not in a local variable, so the setting outlasts the call that makes
    // it and ends with the test.
    std::optional<test_support::ScopedEnv> trusted_;
    int servers_ = 0;
};

// One database goes through the steps in order: nothing stored, a refused save, a switched-off
// configuration with blank fields, a full one, and a save that keeps the password. Each step
// relies on the row the step before it left.
TEST_F(Smtp, SettingsAreStoredWithTheirDefaultsAndTheRules) {
    EXPECT_TRUE(call("smtp_get_config").is_null());
    // With sending on and no password stored yet, a null password cannot mean "keep the old one",
    // so the save is refused. The null read back next shows that no partial row was left behind.
    EXPECT_EQ(save(settings("starttls", 587, {{"password", nullptr}})),
              "Hasło SMTP jest wymagane gdy wysyłanie email jest włączone");
    EXPECT_TRUE(call("smtp_get_config").is_null());

    // Blank host, user and sender are accepted because sending is off. The payload names no
    // password, no automatic sending and no templates, so the reply shows the default of each.
    auto first = save({{"host", ""},
                       {"port", 587},
                       {"encryption", "starttls"},
                       {"username", ""},
                       {"sender_email", ""},
                       {"sender_name", ""},
                       {"enabled", false}});
    ASSERT_TRUE(first.is_object()) << first.dump();
    EXPECT_EQ(first["has_password"], false);
    EXPECT_EQ(first["auto_send_after_ksef"], false);
    EXPECT_EQ(first["template_subject_de"], "Rechnung {NUMER} von {FIRMA}");
    EXPECT_EQ(first["template_body_pl"], default_templates().body_pl);
    // The reply is an ordered_json, so the list checks the order of the keys as well as their
    // names. It also shows that the reply has has_password but no key with the password itself.
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "encryption", "username", "has_password", "sender_email",
                                              "sender_name", "enabled", "auto_send_after_ksef", "template_subject_pl",
                                              "template_body_pl", "template_subject_en", "template_body_en",
                                              "template_subject_de", "template_body_de"}));

    // Started before the save, so that whatever the save logs is searched for the password.
    test_support::LogCapture logs;
    // A template that is present but empty is a choice of the user and stays empty; the built-in
    // text is for a template that is absent, as the later save shows for template_body_en.
    auto stored = save(settings("starttls", 587, {{"template_body_en", "Own {NUMER}"}, {"template_subject_de", ""}}));
    EXPECT_EQ(stored["has_password"], true);
    EXPECT_EQ(stored["template_body_en"], "Own {NUMER}");
    EXPECT_EQ(stored["template_subject_de"], "");
    // The password is kept protected and never shown or logged.
    const auto column = scalar<std::string>("SELECT password_encrypted FROM smtp_config");
    EXPECT_EQ(column.find(password), std::string::npos);
    EXPECT_EQ(stored.dump().find(password), std::string::npos);
    EXPECT_FALSE(logs.any_message_contains(password));

    // Empty or missing password keeps it; a missing template comes back as the built-in one.
    auto kept = save(settings("tls", 465, {{"password", ""}}));
    EXPECT_EQ(kept["has_password"], true);
    EXPECT_EQ(kept["template_body_en"], default_templates().body_en);
    // Compared with the text read before the save: the protected password stays exactly as it was.
    EXPECT_EQ(scalar<std::string>("SELECT password_encrypted FROM smtp_config"), column);

    // Set in the table directly to get a spelling the program does not know; the match is
    // sensitive to case. The row held "tls" until now, so the "starttls" read back is the fallback
    // and not a leftover value.
    sql("UPDATE smtp_config SET encryption = 'STARTTLS'");
    EXPECT_EQ(call("smtp_get_config")["encryption"], "starttls");
    EXPECT_TRUE(
        logs.contains(Level::Warn, mail::log_target, "Nieznane szyfrowanie SMTP 'STARTTLS', domyślnie 'starttls'"));
}

// Each case overrides valid, switched-on settings. An empty refusal means the payload is stored,
// "?" means any refusal text will do, and anything else must match in full.
TEST_F(Smtp, SaveValidation) {
    struct Case {
        json overrides;
        std::string refusal; // empty: stored
    };
    // The port is tested on both sides of each bound, and 65536 is refused even with sending off.
    // A blank host or sender passes only while sending is off, but a sender that is filled in must
    // be well formed in either state: "faktury@" has its '@' and no domain, so it fails the second
    // address check and not the first.
    const std::vector<Case> cases{
        {{{"port", 0}}, "Port SMTP musi być w zakresie 1-65535, podano: 0"},
        {{{"port", 65536}, {"enabled", false}}, "Port SMTP musi być w zakresie 1-65535, podano: 65536"},
        {{{"port", -1}}, "Port SMTP musi być w zakresie 1-65535, podano: -1"},
        {{{"port", 1}}, ""},
        {{{"port", 65535}}, ""},
        {{{"host", "   "}}, "Host SMTP nie może być pusty gdy SMTP jest włączone"},
        {{{"sender_email", "biuro.firma.pl"}}, "Adres email nadawcy musi zawierać '@'"},
        {{{"sender_email", "faktury@"}}, "Adres e-mail nadawcy: adres e-mail ma nieprawidłową postać."},
        {{{"host", "   "}, {"sender_email", ""}, {"enabled", false}}, ""},
        {{{"sender_email", "faktury@"}, {"enabled", false}},
         "Adres e-mail nadawcy: adres e-mail ma nieprawidłową postać."},
        {{{"sender_email", "faktury@firma.pl"}, {"enabled", false}}, ""},
        {{{"encryption", "ssl"}}, "?"},
    };
    // The cases share a database, so a stored case is still there when the next one runs. Each
    // payload is complete and carries its own password, so the expected answers do not depend on
    // that row.
    for (const auto& c : cases) {
        auto reply = save(settings("starttls", 587, c.overrides));
        if (c.refusal.empty()) {
            EXPECT_TRUE(reply.is_object()) << c.overrides.dump() << reply.dump();
        } else if (c.refusal == "?") {
            EXPECT_TRUE(reply.is_string()) << c.overrides.dump(); // the reader names the key
        } else {
            EXPECT_EQ(reply, c.refusal) << c.overrides.dump();
        }
    }
}

// The window's door: a port of another kind is refused in Polish naming the
// field, and nothing is stored; the integer is taken.
TEST_F(Smtp, APortOfAnotherKindIsRefusedNamingItsField) {
    // The part shared by all refusals. A number with a point or an exponent gets the extra clause
    // about how to write it; a text, a boolean or a null gets only the value it had.
    const std::string integer = "Pole port: wartość musi być liczbą całkowitą";
    // A whole value is not enough, the notation counts: 1e3 is parsed as a floating-point number,
    // so it is refused and shown as 1000.0. The text "587" keeps its quotes in the message, which
    // tells it from the number.
    const std::vector<std::pair<json, std::string>> cases{
        {587.5, integer + " zapisaną bez kropki i wykładnika (jest 587.5)."},
        {json::parse("1e3"), integer + " zapisaną bez kropki i wykładnika (jest 1000.0)."},
        {json::parse("587.0"), integer + " zapisaną bez kropki i wykładnika (jest 587.0)."},
        {"587", integer + " (jest \"587\")."},
        {true, integer + " (jest true)."},
        {nullptr, integer + " (jest null)."},
    };
    for (const auto& [port, refusal] : cases) {
        auto payload = settings("starttls", 587);
        payload["port"] = port;
        EXPECT_EQ(save(payload), refusal) << port.dump();
    }
    EXPECT_TRUE(call("smtp_get_config").is_null());
    // The same payload with an integer port is stored, so the refusals above come from the port
    // and from nothing else in it.
    EXPECT_EQ(save(settings("starttls", 587))["port"], 587);
}

// Pairs how the server speaks with what the settings ask for, and checks the reply, the login the
// server saw, the log and the structured error.
TEST_F(Smtp, ConnectionTestInEachMode) {
    trust_test_ca();
    // A client that greets a TLS server in plain text waits for an answer
    // that never comes: the time-out ends it.
    const test_support::ScopedEnv timeout("TOLVKA_SMTP_TIMEOUT_SECONDS", "3");
    // The options describe the server's side and "encryption" the client's, so a row can make the
    // two disagree. "auth" is the full list of logins the server must have seen; empty means no
    // password was sent.
    struct Case {
        std::string name;
        test_support::SmtpServerOptions server;
        std::string encryption;
        json overrides;
        std::string failure; // empty: success; else the start of the failure text
        std::vector<std::string> auth;
        std::optional<std::string> field = std::nullopt; // the setting a failure puts at fault, for the page's words
    };
    // A server that offers STARTTLS is still used in plain text when the settings say "none". In
    // the other direction there is no fallback: settings that ask for STARTTLS fail on a server
    // without it, and the empty login list shows that the password was not sent in plain text.
    const std::vector<Case> cases{
        {"plain", {.mode = "plain"}, "none", {}, "", {"PLAIN jan ok"}},
        {"login only", {.mode = "plain", .mechanisms = "LOGIN"}, "none", {}, "", {"LOGIN jan ok"}},
        {"starttls offered but off", {.mode = "plain", .offer_starttls = true}, "none", {}, "", {"PLAIN jan ok"}},
        {"starttls", {.mode = "starttls"}, "starttls", {}, "", {"PLAIN jan ok"}},
        {"implicit tls", {.mode = "tls"}, "tls", {}, "", {"PLAIN jan ok"}},
        {"wrong password",
         {.mode = "starttls"},
         "starttls",
         {{"password", "zle"}},
         "Błąd połączenia SMTP: serwer poczty odrzucił użytkownika albo hasło",
         {"PLAIN jan denied"},
         "password"},
        {"no auth offered",
         {.mode = "plain", .mechanisms = "none"},
         "none",
         {},
         "Błąd połączenia SMTP: serwer nie oferuje logowania hasłem (PLAIN ani LOGIN)",
         {},
         "encryption"},
        {"starttls against implicit tls", {.mode = "tls"}, "starttls", {}, "Błąd połączenia SMTP: ", {}},
        {"no starttls offered", {.mode = "plain"}, "starttls", {}, "Błąd połączenia SMTP: ", {}},
    };
    for (const auto& c : cases) {
        auto smtp = server(c.server);
        ASSERT_TRUE(save(settings(c.encryption, smtp->port(), c.overrides)).is_object()) << c.name;
        // A new capture for each case, begun after the save, so a message found below comes from
        // this connection test and not from an earlier row.
        test_support::LogCapture logs;
        const auto reply = call("smtp_test_connection");
        if (c.failure.empty()) {
            EXPECT_EQ(reply, "Połączenie SMTP udane") << c.name;
        } else {
            ASSERT_TRUE(reply.is_string()) << c.name;
            // Only the start is compared, because the rest of a failed handshake's text may come
            // from the TLS library or the system.
            EXPECT_TRUE(reply.get<std::string>().starts_with(c.failure)) << c.name << ": " << reply.dump();
            EXPECT_TRUE(logs.any_message_contains(
                fmt::format("Błąd testu połączenia SMTP (host=127.0.0.1, port={})", smtp->port())))
                << c.name;
        }
        // Checked before the direct test further down, which connects to the same server again and
        // would add a second login to the list.
        EXPECT_EQ(smtp->auth_log(), c.auth) << c.name;
        EXPECT_TRUE(smtp->messages().empty()) << c.name;
        EXPECT_FALSE(logs.any_message_contains(password)) << c.name;
        if (!c.failure.empty()) {
            // The failure's kind and the setting it puts at fault, which the page words its headline by.
            const auto config = MUST(load_smtp_config(pool, 1));
            // The command answers with text only, so the same steps are run without it, from the
            // stored row through the transport to the test, to reach the kind and the field of the
            // error.
            const auto tested = test_smtp_connection(MUST(build_smtp_transport(*config)));
            ASSERT_FALSE(tested) << c.name;
            EXPECT_EQ(tested.error().kind, ErrorKind::Mail) << c.name;
            EXPECT_EQ(tested.error().field, c.field) << c.name;
        }
    }
}

// A refused password is told as soon as the server refuses it, in every
// mode and at both doors, also by a server that answers nothing more after
// its refusal: nothing waits out the time-out, 30 s here as in use.
TEST_F(Smtp, ARefusedPasswordIsToldAtOnce) {
    trust_test_ca();
    const test_support::ScopedEnv timeout("TOLVKA_SMTP_TIMEOUT_SECONDS", "30");
    int invoices = 0;
    // The settings call an unencrypted connection "none" where the server options say "plain"; the
    // other two names are the same on both sides, so only that one is translated below.
    for (const std::string mode : {"plain", "starttls", "tls"}) {
        SCOPED_TRACE(mode);
        auto smtp = server({.mode = mode, .silent_after_refusal = true});
        ASSERT_TRUE(save(settings(mode == "plain" ? "none" : mode, smtp->port(), {{"password", "zle"}})).is_object());
        const auto id = invoice(fmt::format("FV/{}", ++invoices), "kontrahent@odbiorca.pl");
        const std::pair<std::string, std::string> doors[] = {
            {"smtp_test_connection", "Błąd połączenia SMTP: serwer poczty odrzucił użytkownika albo hasło"},
            {"send_invoice_email", "Błąd wysyłki e-maila: serwer poczty odrzucił użytkownika albo hasło"},
        };
        for (const auto& [door, text] : doors) {
            const auto started = std::chrono::steady_clock::now();
            const auto reply = call(door, door == "send_invoice_email" ? json{{"invoiceId", id}} : json::object());
            // Five seconds leave room for a slow machine and are still far below the 30 s
            // time-out, so waiting for the silent server cannot pass. The clock is a steady one,
            // which a change of the system time does not move.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << door;
            EXPECT_EQ(reply, text) << door;
        }
        // One login for each of the two doors: a refused password is not tried a second time.
        EXPECT_EQ(smtp->auth_log(), (std::vector<std::string>{"PLAIN jan denied", "PLAIN jan denied"}));
    }
}

// Takes 1 to 300 with both ends included. The whole text has to be a number, so "5s", " 5" and
// "2.5" fall back to 30 instead of being read as 5 or 2, and so does a value too large for 32
// bits.
TEST(SmtpTimeout, WholeSecondsWithinTheRangeElseThirty) {
    const std::pair<std::optional<std::string>, int> cases[] = {
        {std::nullopt, 30}, {"", 30},   {"1", 1},   {"300", 300}, {"0", 30},           {"301", 30},
        {"-5", 30},         {"5s", 30}, {" 5", 30}, {"2.5", 30},  {"99999999999", 30},
    };
    for (const auto& [text, seconds] : cases) {
        // Set anew for each case in one process, so the test also needs smtp_timeout() to read the
        // environment on each call and not to remember its first answer.
        const test_support::ScopedEnv value("TOLVKA_SMTP_TIMEOUT_SECONDS", text);
        EXPECT_EQ(settings::smtp_timeout(), std::chrono::seconds(seconds)) << text.value_or("(unset)");
    }
}

// Covers what stops a connection test before the login: no settings, a stored row that cannot be
// used, and a certificate from an unknown authority.
TEST_F(Smtp, ConnectionTestRefusals) {
    EXPECT_EQ(call("smtp_test_connection"), "Brak konfiguracji SMTP. Najpierw zapisz ustawienia.");
    ASSERT_TRUE(save(settings("starttls", 587)).is_object());
    struct Case {
        std::string update;
        std::string reply;
    };
    // Each row is the SET part of an UPDATE that damages a good configuration. Saving could not
    // produce them all, since it refuses a port out of range and a blank host.
    const std::vector<Case> cases{
        {"port = 70000", "Port SMTP poza zakresem (70000), oczekiwano 1-65535"},
        {"port = 0", "Port SMTP poza zakresem (0), oczekiwano 1-65535"},
        {"port = 65536", "Port SMTP poza zakresem (65536), oczekiwano 1-65535"},
        {"host = '  '", "Host SMTP nie może być pusty"},
        {"host = ' 127.0.0.1'", "Błąd konfiguracji STARTTLS: nieprawidłowa nazwa serwera"},
        {"password_encrypted = 'enc1:AAAA:AAAA'", "Błąd odszyfrowania hasła SMTP: "},
    };
    for (const auto& c : cases) {
        // Saved again before each case to undo the damage of the one before; otherwise the port
        // 70000 of the first row would still be there when the host is tested.
        ASSERT_TRUE(save(settings("starttls", 587)).is_object());
        sql("UPDATE smtp_config SET " + c.update);
        const auto reply = call("smtp_test_connection");
        ASSERT_TRUE(reply.is_string()) << c.update;
        EXPECT_TRUE(reply.get<std::string>().starts_with(c.reply)) << c.update << ": " << reply.dump();
    }

    // The system's trust store alone does not know the test CA: certificates are checked.
    auto smtp = server({.mode = "starttls"});
    ASSERT_TRUE(save(settings("starttls", smtp->port())).is_object());
    const auto reply = call("smtp_test_connection");
    ASSERT_TRUE(reply.is_string());
    EXPECT_TRUE(reply.get<std::string>().starts_with("Błąd połączenia SMTP: ")) << reply.dump();
    // The client gave up during the handshake, so the password never went to a server it could not
    // verify.
    EXPECT_TRUE(smtp->auth_log().empty());
}

TEST_F(Smtp, InvoiceEmailIsDeliveredInEachMode) {
    trust_test_ca();
    for (const std::string mode : {"plain", "starttls", "tls"}) {
        // A server for each mode, so the counts of one message and one login below start from zero
        // every time.
        auto smtp = server({.mode = mode});
        ASSERT_TRUE(save(settings(mode == "plain" ? "none" : mode, smtp->port(),
                                  {{"template_body_pl", "Faktura {NUMER} z {DATA} na {KWOTA} od {FIRMA}."}}))
                        .is_object());
        const auto id = invoice("FV/2024/05/7", "kontrahent@odbiorca.pl");
        test_support::LogCapture logs;
        const auto reply = call("send_invoice_email", {{"invoiceId", id}});
        EXPECT_EQ(reply, (ordered_json{{"recipient", "kontrahent@odbiorca.pl"},
                                       {"subject", "Faktura FV/2024/05/7 od Firma Testowa"}}))
            << mode;
        ASSERT_EQ(smtp->messages().size(), 1u) << mode;
        // parsed_message() counts messages from 1, while messages() is a container indexed from 0.
        const auto message = json::parse(smtp->parsed_message(1));
        EXPECT_EQ(message["subject"], "Faktura FV/2024/05/7 od Firma Testowa") << mode;
        EXPECT_EQ(message["from"], "Biuro Firmy <biuro@firma.pl>") << mode;
        EXPECT_EQ(message["to"], "kontrahent@odbiorca.pl") << mode;
        EXPECT_EQ(message["content_type"], "multipart/mixed") << mode;
        // Shows the stored gross total 1230.5 written with two decimals and its currency, and the
        // date left in its ISO form.
        EXPECT_EQ(message["text"], "Faktura FV/2024/05/7 z 2024-05-17 na 1230.50 PLN od Firma Testowa.") << mode;
        ASSERT_EQ(message["attachments"].size(), 1u) << mode;
        // Slashes in the invoice number would read as folders in a file name, so they become
        // dashes.
        EXPECT_EQ(message["attachments"][0]["filename"], "Faktura-FV-2024-05-7.pdf");
        EXPECT_EQ(message["attachments"][0]["content_type"], "application/pdf");
        EXPECT_NE(pdf_text(message["attachments"][0]["path"]).find("FV/2024/05/7"), std::string::npos) << mode;
        EXPECT_EQ(smtp->auth_log(), std::vector<std::string>{"PLAIN jan ok"}) << mode;
        EXPECT_TRUE(logs.contains(Level::Info, mail::log_target,
                                  "Email z fakturą FV/2024/05/7 wysłany do 'kontrahent@odbiorca.pl'"));
        EXPECT_FALSE(logs.any_message_contains(password)) << mode;
    }
}

TEST_F(Smtp, GermanContractorAndValuesThatMustNotBecomeHeaders) {
    auto smtp = server({.mode = "plain"});
    // The line break in the name would start a new Bcc header if it reached the message unchanged.
    // The company name below carries the same text, to try the subject as well as the sender.
    ASSERT_TRUE(
        save(settings("none", smtp->port(), {{"sender_name", "Biuro\r\nBcc: ofiara@example.com"}})).is_object());
    sql("UPDATE company_config SET company_name = 'Müller\r\nBcc: ofiara@example.com' WHERE id = 1");
    const auto id = invoice("FV/9", "kunde@beispiel.de", "de");
    const auto reply = call("send_invoice_email", {{"invoiceId", id}});
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    const auto message = json::parse(smtp->parsed_message(1));
    // In the subject, CR and LF each turn into a space, hence two of them. In the sender's name a
    // single space is left, and the name is quoted because it contains a colon, a special
    // character in an address header.
    EXPECT_EQ(message["subject"], "Rechnung FV/9 von Müller  Bcc: ofiara@example.com");
    EXPECT_EQ(message["from"], "\"Biuro Bcc: ofiara@example.com\" <biuro@firma.pl>");
    const std::string text = message["text"];
    EXPECT_TRUE(text.starts_with("Sehr geehrte Damen und Herren,")) << text;
    EXPECT_NE(text.find("Bruttobetrag: 1230.50 PLN."), std::string::npos) << text;
    EXPECT_NE(text.find("Mit freundlichen Grüßen,"), std::string::npos) << text;
    for (const std::string header : message["raw_headers"]) EXPECT_FALSE(header.starts_with("Bcc")) << header;
    const auto raw = smtp->messages()[0];
    // The bytes are searched too, in case the parser merges or hides a line. The search stops at
    // the first blank line, where the headers end, since the body may hold such text freely.
    EXPECT_EQ(raw.substr(0, raw.find("\r\n\r\n")).find("\nBcc:"), std::string::npos);
    EXPECT_NE(pdf_text(message["attachments"][0]["path"]).find("Rechnung"), std::string::npos);
}

// Goes through the checks from the outside in: no settings, sending switched off, the recipient,
// the sender, then the port.
TEST_F(Smtp, InvoiceEmailRefusals) {
    const auto id = invoice("FV/1", "kontrahent@odbiorca.pl");
    EXPECT_EQ(call("send_invoice_email", {{"invoiceId", id}}),
              "Brak konfiguracji SMTP. Skonfiguruj SMTP w ustawieniach.");
    ASSERT_TRUE(save(settings("none", 25, {{"enabled", false}, {"password", nullptr}})).is_object());
    EXPECT_EQ(call("send_invoice_email", {{"invoiceId", id}}),
              "Wysyłanie email jest wyłączone. Włącz SMTP w ustawieniach.");
    // A port nobody listens on: every refusal below comes before any connection.
    ASSERT_TRUE(save(settings("none", 9)).is_object());

    const auto without_contractor = invoice("FV/2", "x@y.pl");
    // Only the link is removed; the invoice still carries its copy of the contractor's name and
    // tax number. The e-mail address is looked up on the contractor, so the copy does not help.
    sql(fmt::format("UPDATE invoices SET contractor_id = NULL WHERE id = {}", without_contractor));
    struct Case {
        std::int64_t id;
        std::string reply;
    };
    const std::vector<Case> cases{
        {without_contractor, "Faktura nie ma przypisanego kontrahenta"},
        {invoice("FV/3", std::nullopt), "Kontrahent nie ma adresu email"},
        {invoice("FV/4", "   "), "Kontrahent nie ma adresu email"},
        {invoice("FV/5", " a@b.pl "), "Nieprawidłowy adres odbiorcy ' a@b.pl ': odstęp albo znak sterujący w adresie"},
        {invoice("FV/6", "a@b.pl\r\nBcc: c@d.pl"),
         "Nieprawidłowy adres odbiorcy 'a@b.pl\r\nBcc: c@d.pl': odstęp albo znak sterujący w adresie"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("send_invoice_email", {{"invoiceId", c.id}}), c.reply) << c.reply;

    sql("UPDATE smtp_config SET sender_email = 'biuro'");
    EXPECT_EQ(call("send_invoice_email", {{"invoiceId", id}}), "Nieprawidłowy adres nadawcy 'biuro': brak znaku '@'");
    // A port no door stores, from an older file: told by the port's rule, not as a failed connection.
    for (const int port : {0, 65536}) {
        // Puts a valid sender back in the same statement, because the one broken above would
        // otherwise still be in the row.
        sql(fmt::format("UPDATE smtp_config SET sender_email = 'biuro@firma.pl', port = {}", port));
        EXPECT_EQ(call("send_invoice_email", {{"invoiceId", id}}),
                  fmt::format("Port SMTP poza zakresem ({}), oczekiwano 1-65535", port));
    }
}

// The port's one rule, both sides of each bound, at the transport the send
// and the test build.
TEST_F(Smtp, TransportTakesThePortsTheRuleTakes) {
    // Set without TLS, user or password, so the port is the only thing that decides between the
    // cases.
    SmtpConfig config;
    config.host = "127.0.0.1";
    config.encryption = db::SmtpEncryption::None;
    for (const std::int64_t port : {1, 587, 65535}) {
        config.port = port;
        const auto transport = build_smtp_transport(config);
        ASSERT_TRUE(transport) << port << ": " << transport.error().text();
        EXPECT_EQ(transport->port, port);
    }
    for (const std::int64_t port : {-1, 0, 65536}) {
        config.port = port;
        const auto transport = build_smtp_transport(config);
        ASSERT_FALSE(transport) << port;
        EXPECT_EQ(transport.error().text(), fmt::format("Port SMTP poza zakresem ({}), oczekiwano 1-65535", port));
    }
}

TEST_F(Smtp, TemplateValues) {
    SmtpConfig config;
    config.templates = default_templates();
    struct Case {
        std::optional<double> amount_due;
        std::string kwota;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "123.40 PLN"}, {0.0, "0.00 PLN"}, {-5.0, "0.00 PLN"}}) {
        // The floor at zero is applied here, while the fields are filled: -5.0 reaches the
        // renderer as 0.0 and is written 0.00 PLN, and a missing amount due becomes 123.4.
        InvoiceEmailFields fields{.company_name = "F {NUMER}",
                                  .invoice_number = "FV/1",
                                  .issue_date = "2024-05-17",
                                  .currency_code = "PLN",
                                  .account_text = "",
                                  .amount = c.amount_due ? std::max(0.0, *c.amount_due) : 123.4};
        // The company name itself contains {NUMER} and comes out as "F FV/1", so {FIRMA} is filled
        // in before {NUMER}. Names are matched by case and unknown ones are left alone: {numer}
        // and {X} stay as written, while {RACHUNEK} is known and becomes empty.
        EXPECT_EQ(render_email_template("{KWOTA}|{FIRMA}|{numer}|{RACHUNEK}|{X}", fields),
                  c.kwota + "|F FV/1|{numer}||{X}");
    }
    EXPECT_EQ(slashes_to_dashes("FV/2025/03/001"), "FV-2025-03-001");

    using Account = db::models::BankAccountSnapshot;
    Account bank{
        .kind = "bank", .account_number = "61109010140000071219812874", .iban = "PL61109010140000071219812874"};
    Account other{.kind = "other", .account_name = "Platnosc online", .identifier = "12345"};
    Account blank_other{.kind = "other", .account_name = "  ", .identifier = "12345"};
    struct AccountCase {
        std::vector<Account> accounts;
        bool use_iban;
        std::string text;
    };
    // A bank account wins over another kind even when it is listed second. The other kind reads
    // "name: identifier", or just the identifier when its name is blank, and no accounts at all
    // give an empty text.
    const std::vector<AccountCase> accounts{
        {{bank}, true, "PL61109010140000071219812874"},
        {{bank}, false, "61109010140000071219812874"},
        {{other, bank}, false, "61109010140000071219812874"},
        {{other}, false, "Platnosc online: 12345"},
        {{blank_other}, false, "12345"},
        {{}, false, ""},
    };
    for (const auto& c : accounts) EXPECT_EQ(resolve_email_account_text(c.accounts, c.use_iban), c.text);
}

TEST_F(Smtp, AutomaticEmailFollowsBothSwitches) {
    auto smtp = server({.mode = "plain"});
    const auto id = invoice("FV/8", "kontrahent@odbiorca.pl");
    struct Case {
        bool configured, enabled, auto_send;
        std::size_t messages;
    };
    test_support::LogCapture logs;
    // No settings at all, then each switch on without the other: none of the three may send. The
    // first row saves nothing, so its two flags are not used.
    for (const auto& c : std::vector<Case>{{false, false, false, 0}, {true, true, false, 0}, {true, false, true, 0}}) {
        if (c.configured) {
            ASSERT_TRUE(
                save(settings("none", smtp->port(), {{"enabled", c.enabled}, {"auto_send_after_ksef", c.auto_send}}))
                    .is_object());
        }
        auto_send_invoice_email(pool, data_dir, 1, id);
        EXPECT_EQ(smtp->messages().size(), c.messages);
    }
    // rfind() with position 0 looks only at the start of the text, so this means "does not start
    // with". It has to run before the sends below, which do log such lines.
    for (const auto& record : logs.records()) EXPECT_NE(record.message.rfind("Auto-send", 0), 0u) << record.message;

    ASSERT_TRUE(save(settings("none", smtp->port(), {{"auto_send_after_ksef", true}})).is_object());
    auto_send_invoice_email(pool, data_dir, 1, id);
    EXPECT_EQ(smtp->messages().size(), 1u);
    EXPECT_TRUE(
        logs.contains(Level::Info, mail::log_target, "Auto-send: email z fakturą wysłany do 'kontrahent@odbiorca.pl'"));

    // The automatic send returns nothing to its caller, so a failure shows only in the log, which
    // names the invoice by its row id and not by its number.
    const auto no_email = invoice("FV/9", std::nullopt);
    auto_send_invoice_email(pool, data_dir, 1, no_email);
    EXPECT_TRUE(logs.contains(
        Level::Error, mail::log_target,
        fmt::format("Auto-send: błąd wysyłki e-maila dla faktury {}: Kontrahent nie ma adresu email", no_email)));
}

TEST_F(Smtp, AutomaticEmailFollowsTheAcceptanceOfAnInvoice) {
    auto smtp = server({.mode = "plain"});
    const auto id = invoice("FV/8", "kontrahent@odbiorca.pl");
    ASSERT_TRUE(save(settings("none", smtp->port(), {{"auto_send_after_ksef", true}})).is_object());
    // A program that follows twice still sends one e-mail per acceptance.
    follow_accepted_invoices();
    follow_accepted_invoices();
    core_events::announce_invoice_accepted({pool, data_dir, 1, id});
    // The announcement does not send the e-mail before it returns. Without this wait the count
    // could be read too early and miss the message, or miss a second one.
    wait_for_auto_invoice_emails();
    EXPECT_EQ(smtp->messages().size(), 1u);
}

} // namespace
} // namespace mail_test
