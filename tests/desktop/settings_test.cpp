// The settings through their tabs: the preferences, an invoice template
// with its parties, accounts and lines, the e-mail server tested against a
// real SMTP server with the password masked and emptied, the webhook tested
// against a receiver, the event log, and a company's configuration exported
// and read back.
#include <httplib.h>

#include "desktop/area_steps.hpp"
#include "support/fake_http.hpp"
#include "support/smtp_server.hpp"

namespace {

using namespace window_test;

// The class adds nothing to its base. It gives the tests their suite name, and since GoogleTest
// builds a new fixture object for each test, each one creates its own company and carries over no
// fields from another.
class SettingsWindow : public AreaWindowTest {};

// A rejected save comes first, then a good one from the same form. The results are read back
// through the bridge's get commands, so a form that merely redrew what was typed would not pass.
TEST_F(SettingsWindow, PreferencesSavedWithTheirChecks) {
    ASSERT_TRUE(create_company_alfa());
    navigate("settings");
    ASSERT_TRUE(wait_for("document.getElementById('preferences-form') !== null"));
    EXPECT_EQ(run("return document.getElementById('currencies').value;"), "PLN, EUR, USD, GBP");
    // type_into selects the field's old contents before typing, so this replaces the default list
    // instead of adding to it. The last code, E1, is the wrong one: two characters, one of them a
    // digit.
    type_into("#currencies", "pln, eur, E1");
    fill("#month_date", "sale");
    // A click flips the box, so the false expected from get_auto_exchange_rate below depends on
    // the box having started checked.
    click("#auto_exchange_rate");
    type_into("#max_template_payment_days", "60");
    click("#preferences-save");
    EXPECT_EQ(field_error("currencies"),
              "Nieprawidłowy kod waluty: 'E1'. Kod musi składać się z 3 liter (np. PLN, EUR).");
    type_into("#currencies", "pln, eur, chf");
    expect_plain_page("preferences");
    screenshots("settings-invoices");
    click("#preferences-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano ustawienia.')"));
    // What was typed in small letters with spaces, "pln, eur, chf", is stored in capitals without
    // spaces. The page puts the spaces back when it shows the list, as the wait on the field below
    // checks.
    EXPECT_EQ(invoke("get_allowed_currencies")["ok"], "PLN,EUR,CHF");
    EXPECT_EQ(invoke("get_invoice_month_date")["ok"], "sale");
    EXPECT_EQ(invoke("get_auto_exchange_rate")["ok"], false);
    EXPECT_EQ(invoke("get_max_template_payment_days")["ok"], 60);
    EXPECT_TRUE(wait_for("document.getElementById('currencies')?.value === 'PLN, EUR, CHF'"));

    click("#settings-tabs [data-tab=sync]");
    // fill looks for its element once and does not wait, so the tab's own field has to be there
    // first.
    ASSERT_TRUE(wait_for("document.getElementById('sync_interval_minutes') !== null"));
    // The other tab's notice went with it.
    EXPECT_TRUE(wait_for("document.querySelector('#notice > div') === null")) << text_of("#notice");
    fill("#sync_interval_minutes", "60");
    screenshots("settings-sync");
    click("#preferences-save");
    // The success text is the same as on the other tab. This wait proves the second save only
    // because the first notice was already seen to disappear.
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano ustawienia.')"));
    // The whole object is compared. auto_sync was not touched here and has to come through the
    // save as true.
    EXPECT_EQ(invoke("get_sync_preferences")["ok"], json::parse(R"({"auto_sync": true, "sync_interval_minutes": 60})"));
}

// One template goes through its whole life: refused for its payment term, saved, edited with two
// fields emptied, and deleted. After each change the stored list is read through the bridge.
TEST_F(SettingsWindow, TemplateWithPartiesAccountsAndLinesEditedAndDeleted) {
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_buyer();
    const auto account = add_account();
    // The price and the rate feed the totals checked below, and the line form picks this product
    // by the option value "1", so creating another product before it could break that choice.
    invoke("create_product", {{"payload", {{"name", "Abonament"}, {"unit_net_price", 250}, {"vat_rate", "23"}}}});
    navigate("settings/templates");
    click("#new-template");
    ASSERT_TRUE(wait_for("document.getElementById('template-form') !== null"));
    // type_into sends one key per byte, which breaks letters such as "ę" that take two bytes in
    // UTF-8. Polish text therefore goes in through fill.
    fill("#template-name", "Abonament miesięczny");
    fill("#template-contractor_id", std::to_string(buyer.get<std::int64_t>()));
    // 200 lies outside the 0–120 days named in the expected message, so the first save must be
    // refused.
    type_into("#template-payment_days", "200");
    click(fmt::format("#template-accounts input[type=checkbox]"));
    fill("#template-lines tr[data-line='1'] select[name=product]", "1");
    // Choosing the product fills in the line's name. Waiting for it keeps the quantity from being
    // typed while the line is still being filled.
    ASSERT_TRUE(wait_for(
        "document.querySelector(\"#template-lines tr[data-line='1'] input[name=name]\").value === 'Abonament'"));
    type_into("#template-lines tr[data-line='1'] input[name=quantity]", "2");
    // Two pieces at 250 make 500 net; 23% of that is 115, so the gross is 615. text_when returns
    // the text as it stands when the wait ends, so a failure shows what the page really said.
    EXPECT_EQ(text_when("#template-lines .lines-total", "netto 500,00 PLN, brutto 615,00 PLN"),
              "netto 500,00 PLN, brutto 615,00 PLN");
    click("#template-add-party");
    fill("#tparty-0-name", "Oddział Kraków");
    click("#template-save");
    EXPECT_EQ(field_error("template-payment_days"),
              "Termin płatności w szablonie musi mieścić się w zakresie 0–120 dni, podano: 200. Granicę zmienisz w "
              "Ustawienia → Faktury.");
    type_into("#template-payment_days", "14");
    expect_plain_page("template form");
    screenshots("settings-template");
    save_and_wait("#template-save", "document.querySelector('#template-list tbody tr') !== null");
    auto stored = invoke("list_invoice_templates")["ok"];
    // The size is asserted before stored[0] is read. Exactly one template also shows that the
    // refused save left nothing behind.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["contractor_id"], buyer);
    EXPECT_EQ(stored[0]["payment_days"], 14);
    // The doubled braces are fmt's escapes for single ones. An account ticked without a
    // description is stored with opis_rachunku present and null.
    EXPECT_EQ(stored[0]["bank_accounts"],
              json::parse(fmt::format(R"([{{"bank_account_id": {}, "opis_rachunku": null}}])", account.dump())));
    ASSERT_EQ(stored[0]["line_items"].size(), 1u);
    EXPECT_EQ(stored[0]["line_items"][0]["quantity"], 2);
    EXPECT_EQ(stored[0]["additional_subjects"][0]["name"], "Oddział Kraków");

    // Edited: the buyer left to the invoice, the term cleared.
    click("#template-list tbody tr [data-action=edit]");
    // The edit form must already hold the stored values. Fields emptied before that could be
    // filled again by the form's loading.
    ASSERT_TRUE(wait_for("document.getElementById('template-name')?.value === 'Abonament miesięczny'"));
    fill("#template-contractor_id", "");
    fill("#template-payment_days", "");
    save_and_wait("#template-save", "document.querySelector('#template-list tbody tr') !== null");
    stored = invoke("list_invoice_templates")["ok"];
    EXPECT_EQ(stored[0]["contractor_id"], nullptr);
    // An emptied term is stored as null, not as 0, which would be a term of its own within the
    // allowed range.
    EXPECT_EQ(stored[0]["payment_days"], nullptr);
    // The edit did not touch the extra party, so it has to survive the save.
    EXPECT_EQ(stored[0]["additional_subjects"].size(), 1u);
    expect_plain_page("templates");
    screenshots("settings-templates");

    click("#template-list tbody tr [data-action=delete]");
    answer(true);
    // With no template left the list element itself is gone, so an empty table would not satisfy
    // this wait.
    EXPECT_TRUE(wait_for("document.querySelector('#template-list') === null"));
    EXPECT_EQ(invoke("list_invoice_templates")["ok"].size(), 0u);
}

TEST_F(SettingsWindow, EmailServerSavedMaskedAndTested) {
    test_support::SmtpServerOptions options;
    // The same password is typed into the form below; the two must stay equal for the sign-in test
    // to succeed.
    options.password = "tajne";
    test_support::SmtpServer smtp(temp_ / "smtp", options);
    ASSERT_TRUE(create_company_alfa());
    navigate("settings/email");
    ASSERT_TRUE(wait_for("document.getElementById('email-form') !== null"));
    EXPECT_EQ(run("return document.getElementById('smtp-password').type;"), "password");
    // Before the first save the test cannot run, and says so.
    EXPECT_EQ(run("return document.getElementById('smtp-test').disabled;"), true);
    EXPECT_EQ(text_of("#smtp-test-note"), "Połączenie sprawdzisz po zapisaniu ustawień serwera.");
    click("#smtp-enabled");
    click("#email-save");
    // One click on save marks all three empty fields, so the errors are read one after another
    // without saving again.
    EXPECT_EQ(field_error("smtp-host"), "Podaj adres serwera poczty.");
    // The program signs in with both: the user name is asked for with the password.
    EXPECT_EQ(field_error("smtp-username"), "Podaj użytkownika skrzynki.");
    EXPECT_EQ(field_error("smtp-password"), "Podaj hasło do skrzynki.");
    fill("#smtp-host", "127.0.0.1");
    fill("#smtp-encryption", "none");
    type_into("#smtp-port", std::to_string(smtp.port()));
    fill("#smtp-username", "jan");
    type_into("#smtp-password", "tajne");
    fill("#smtp-sender_name", "Alfa");
    // An address that names no mailbox is refused beside its field, in the words of the save.
    fill("#smtp-sender_email", "faktury@");
    click("#email-save");
    const std::string bad_sender = "Adres e-mail nadawcy: adres e-mail ma nieprawidłową postać.";
    EXPECT_EQ(text_when("[data-field=smtp-sender_email] .field-error", bad_sender), bad_sender);
    // The refused save stored nothing at all: the configuration is still null, not partly written.
    EXPECT_TRUE(invoke("smtp_get_config")["ok"].is_null());
    fill("#smtp-sender_email", "faktury@alfa.pl");
    click("#email-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano ustawienia poczty.')"));
    // The password is gone from the page once saved; the message texts have come.
    ASSERT_TRUE(wait_for("document.getElementById('smtp-template_subject_pl') !== null"));
    EXPECT_EQ(run("return document.getElementById('smtp-password').value;"), "");
    EXPECT_EQ(text_of("[data-field=smtp-password] .hint"),
              "Hasło jest zapisane. Wpisz nowe tylko, jeśli chcesz je zmienić.");
    EXPECT_EQ(run("return document.getElementById('smtp-template_subject_pl').value;"), "Faktura {NUMER} od {FIRMA}");
    auto config = invoke("smtp_get_config")["ok"];
    EXPECT_EQ(config["has_password"], true);
    EXPECT_EQ(config["port"], smtp.port());

    click("#smtp-test");
    EXPECT_EQ(text_when("#smtp-test-result", "Połączenie z serwerem poczty działa: zalogowano się poprawnie."),
              "Połączenie z serwerem poczty działa: zalogowano się poprawnie.");
    // The page's password field is empty by now, so this sign-in used the stored password.
    // Comparing the whole log also shows that saving the settings did not sign in by itself.
    EXPECT_EQ(smtp.auth_log(), std::vector<std::string>{"PLAIN jan ok"});

    // The English message, changed; the stored password stays.
    click("input[name=email-language][value=en]");
    fill("#smtp-template_subject_en", "Invoice {NUMER} — {FIRMA}");
    expect_plain_page("e-mail");
    screenshots("settings-email");
    click("#email-save");
    // The notice of the first save is still on the page, so waiting for its text would succeed at
    // once. The count of two tells that the second save has finished.
    EXPECT_TRUE(wait_for("document.querySelectorAll('#notice > div').length >= 2"));
    config = invoke("smtp_get_config")["ok"];
    EXPECT_EQ(config["template_subject_en"], "Invoice {NUMER} — {FIRMA}");
    // This save went out with the password field empty, which keeps the stored password instead of
    // clearing it.
    EXPECT_EQ(config["has_password"], true);
}

// E-mail from an invoice: the failures in Polish, the recipient named in the
// question, and a notice of a fault that goes when the fault is mended.
TEST_F(SettingsWindow, InvoiceByEmailNamesTheRecipientAndItsFaultsInPolish) {
    // Two servers run side by side: one that offers no way to sign in, and one with the default
    // options. The test moves between them by changing only the port in the settings.
    test_support::SmtpServerOptions options;
    options.mechanisms = "none";
    test_support::SmtpServer refusing(temp_ / "refusing", options);
    test_support::SmtpServer smtp(temp_ / "smtp", test_support::SmtpServerOptions{});
    ASSERT_TRUE(create_company_alfa());
    const auto buyer = add_full_buyer();
    const auto made = create_invoice(buyer);
    // The next lines read keys from the answer, and a failed creation would make those reads throw
    // instead of giving a clear failure.
    ASSERT_TRUE(made.is_object());
    const auto id = made["id"].get<std::int64_t>();
    const auto number = made["invoice_number"].get<std::string>();

    // A buyer without an address: said before anything is asked.
    navigate(fmt::format("invoices/{}", id));
    menu_action(".invoice-page", "email");
    const std::string no_address = "Kontrahent Beta nie ma adresu e-mail. Dodaj go na karcie kontrahenta.";
    EXPECT_EQ(text_when("#notice .error .notice-text", no_address), no_address);
    EXPECT_EQ(text_of("#notice .error .notice-actions button"), "Otwórz kartę kontrahenta");
    // The old notice is closed first, because text_of and text_when read the first matching
    // element and could otherwise find the earlier fault.
    run("document.querySelectorAll('#notice button.icon').forEach(b => b.click());");
    // The whole record is read, changed in one field and sent back, so the update carries the
    // buyer's other data along unchanged.
    auto card = invoke("get_contractor", {{"id", buyer}})["ok"];
    card["email"] = "ksiegowosc@beta.pl";
    ASSERT_TRUE(invoke("update_contractor", {{"id", buyer}, {"payload", card}}).contains("ok"));

    // No server yet: said before anything is asked, with the way to the mail settings; the notice goes once the
    // server is saved.
    menu_action(".invoice-page", "email");
    const std::string no_server = "Poczta nie jest ustawiona: żeby wysyłać faktury e-mailem, podaj serwer poczty "
                                  "wychodzącej (SMTP) w ustawieniach.";
    EXPECT_EQ(text_when("#notice .error .notice-text", no_server), no_server);
    // This is checked after the notice has appeared; earlier, a missing dialog could just mean
    // that the page had not answered yet.
    EXPECT_EQ(run("return document.querySelector('.dialog') === null;"), true) << "nothing is asked";
    EXPECT_EQ(text_of("#notice .error .notice-actions button"), "Otwórz ustawienia poczty");
    click("#notice .error .notice-actions button");
    ASSERT_TRUE(wait_for("document.getElementById('email-form') !== null"));
    click("#smtp-enabled");
    fill("#smtp-host", "127.0.0.1");
    fill("#smtp-encryption", "none");
    type_into("#smtp-port", std::to_string(refusing.port()));
    fill("#smtp-username", "jan");
    type_into("#smtp-password", "tajne");
    fill("#smtp-sender_email", "faktury@alfa.pl");
    click("#email-save");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Zapisano ustawienia poczty.')"));
    EXPECT_EQ(run("return document.querySelector('#notice .error') === null;"), true);

    // A server that offers no sign-in: the reason in Polish, the client's own words behind "Szczegóły".
    ASSERT_TRUE(wait_for("document.getElementById('smtp-test')?.disabled === false"));
    click("#smtp-test");
    EXPECT_EQ(text_when("#smtp-test-result .failure-text",
                        "Serwer poczty nie pozwala zalogować się hasłem (nie zna logowania PLAIN ani LOGIN). Sprawdź "
                        "port i szyfrowanie albo zapytaj dostawcę poczty, jak wysyłać przez jego serwer."),
              "Serwer poczty nie pozwala zalogować się hasłem (nie zna logowania PLAIN ani LOGIN). Sprawdź port i "
              "szyfrowanie albo zapytaj dostawcę poczty, jak wysyłać przez jego serwer.");
    click("#smtp-test-result .details-toggle");
    EXPECT_EQ(text_of("#smtp-test-result .details-text"),
              "Błąd połączenia SMTP: serwer nie oferuje logowania hasłem (PLAIN ani LOGIN)");
    expect_plain_page("e-mail failure");

    // The right server: the invoice goes to the buyer's address.
    type_into("#smtp-port", std::to_string(smtp.port()));
    click("#email-save");
    ASSERT_TRUE(wait_for("document.getElementById('smtp-test')?.disabled === false"));
    navigate(fmt::format("invoices/{}", id));
    menu_action(".invoice-page", "email");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    EXPECT_EQ(text_of(".dialog p"),
              "Faktura " + number + " z PDF (język: polski) zostanie wysłana do Beta na adres ksiegowosc@beta.pl.");
    answer(true, false);
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Wysłano fakturę " + number +
                         " e-mailem na adres ksiegowosc@beta.pl.')"))
        << text_of("#notice");
    // Asserted, because the next line reads message 1, and messages are numbered from one there.
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(json::parse(smtp.parsed_message(1))["to"], "ksiegowosc@beta.pl");

    // Sending switched off in the settings: said before anything is asked too.
    sql("UPDATE smtp_config SET enabled = 0");
    run("document.querySelectorAll('#notice button.icon').forEach(b => b.click());");
    menu_action(".invoice-page", "email");
    const std::string switched_off = "Wysyłanie faktur e-mailem jest wyłączone: włącz je w ustawieniach poczty.";
    EXPECT_EQ(text_when("#notice .error .notice-text", switched_off), switched_off);
    EXPECT_EQ(run("return document.querySelector('.dialog') === null;"), true) << "nothing is asked";
    screenshots("invoice-email-switched-off");
    // Still the one message from before: the attempt with sending switched off reached the server
    // with nothing.
    EXPECT_EQ(smtp.messages().size(), 1u);
}

TEST_F(SettingsWindow, WebhookEventLogAndConfigurationTransfer) {
    test_support::FakeHttpPeer receiver;
    // Atomic, because the receiver answers on a thread of its own while the test reads the count.
    std::atomic<int> calls = 0;
    receiver.server().Post("/hook", [&](const httplib::Request& request, httplib::Response& response) {
        ++calls;
        // The handler accepts only the expected event type and answers 400 to others, so the
        // page's success text also proves that the header was sent correctly.
        response.status = request.get_header_value("X-Tolvka-Event-Type") == "invoice:received-from-sync" ? 204 : 400;
    });
    receiver.server().Post("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("brak", "text/plain");
    });
    receiver.start();
    ASSERT_TRUE(create_company_alfa());
    navigate("settings/integrations");
    ASSERT_TRUE(wait_for("document.getElementById('integrations-form') !== null"));
    type_into("#webhook_url", receiver.base_url() + "/missing");
    click("#webhook-test");
    const std::string refused = "Adres webhooka nie przyjął zdarzenia: odpowiedział kodem HTTP 404 i tekstem „brak”";
    EXPECT_EQ(text_when("#webhook-test-result", refused), refused);
    type_into("#webhook_url", receiver.base_url() + "/hook");
    // The address is tested as typed: the integrations form is not saved until further down.
    click("#webhook-test");
    EXPECT_EQ(text_when("#webhook-test-result", "Adres przyjął próbne zdarzenie."), "Adres przyjął próbne zdarzenie.");
    // Only /hook counts its calls, so the refused attempt at /missing is not included.
    EXPECT_EQ(calls.load(), 1);

    // The event log's file comes from the file chooser.
    const auto log = temp_ / "zdarzenia.jsonl";
    const std::string line = R"({"invoice_id":1,"ksef_reference_number":"K-1","sync_timestamp":"2026-12-01T10:00:00Z",)"
                             R"("xml_content":"<Faktura/>"})"
                             "\n";
    test_support::write_file(log, line);
    // The fixture's file chooser takes one path from the front of this queue per call and acts as
    // cancelled when it is empty, so the queue is filled before each click that opens it.
    chosen_files = {log.string()};
    click("#event-log-pick");
    // Dumping the path as JSON gives a quoted and escaped JavaScript string literal.
    ASSERT_TRUE(
        wait_for(fmt::format("document.getElementById('event_log_path').value === {}", json(log.string()).dump())));
    click("#event_log_enabled");
    expect_plain_page("integrations");
    screenshots("settings-integrations");
    click("#integrations-save");
    // The hint shows the size in bytes, which is exactly the length of the line written above, its
    // newline included.
    EXPECT_TRUE(wait_for(fmt::format(
        "document.querySelector('[data-field=event_log_path] .hint')?.textContent === 'Rozmiar: {} B'", line.size())));
    EXPECT_EQ(invoke("get_webhook_url")["ok"], receiver.base_url() + "/hook");
    EXPECT_EQ(invoke("get_event_log_config")["ok"], json({{"path", log.string()}, {"enabled", true}}));
    click("#event-log-clear");
    answer(true);
    EXPECT_TRUE(wait_for("document.querySelector('[data-field=event_log_path] .hint')?.textContent === 'Rozmiar: 0 B'"))
        << text_of("#notice") << text_of("[data-field=event_log_path]");
    // Clearing empties the file but leaves it in place; file_size would throw if it had been
    // deleted.
    EXPECT_EQ(std::filesystem::file_size(log), 0u);

    // The company's configuration to a file the user names, then read back after the question.
    navigate("settings/transfer");
    const auto file = temp_ / "konfiguracja.json";
    chosen_files = {file.string()};
    click("#config-export");
    ASSERT_TRUE(wait_for("document.getElementById('config-outcome') !== null"));
    EXPECT_EQ(text_of("#config-outcome p"), "Zapisano konfigurację firmy do pliku konfiguracja.json.");
    auto document = json::parse(test_support::read_file(file));
    EXPECT_EQ(document["version"], "1.0");
    // The exported file is changed in one value, so that a completed import can be told from one
    // that did nothing.
    document["company"]["company_name"] = "Alfa Nowa";
    test_support::write_file(file, document.dump());
    chosen_files = {file.string()};
    click("#config-import");
    answer(false);
    // The file already says "Alfa Nowa", so the old name shows that answering no stopped the
    // import before it changed the company.
    EXPECT_EQ(invoke("get_active_company")["ok"]["company_name"], "Alfa");
    // The declined attempt already took its path from the queue, so the file has to be queued
    // again.
    chosen_files = {file.string()};
    click("#config-import");
    answer(true);
    EXPECT_EQ(text_when("#config-outcome p", "Wczytano konfigurację do firmy „Alfa Nowa”."),
              "Wczytano konfigurację do firmy „Alfa Nowa”.");
    EXPECT_EQ(invoke("get_active_company")["ok"]["company_name"], "Alfa Nowa");
    // The company switch must show the new name without the test reloading the page. While the
    // element is missing the optional chaining gives undefined, and the wait goes on.
    EXPECT_TRUE(
        wait_for("document.getElementById('company-switch')?.selectedOptions[0]?.textContent.includes('Alfa Nowa')"));
    expect_plain_page("transfer");
    screenshots("settings-transfer");
}

} // namespace
