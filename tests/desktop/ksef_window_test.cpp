// The KSeF page against the KSeF peer: the environment switch, the token
// saved and checked, a certificate uploaded through the file chooser and
// removed, synchronisation with its progress, KSeF's failures in plain
// Polish with their details, the rate-limit banner, the profiles that share
// a NIP and what KSeF does for one invoice; the session line and the notices
// that say one state of the company's access, and a token KSeF refused.
#include <regex>
#include <set>

#include <openssl/pem.h>

#include "desktop/ksef_steps.hpp"
#include "ksef_peer/forwarder.hpp"
#include "support/child_process.hpp"

namespace {

using namespace window_test;

TEST_F(KsefWindowTest, EnvironmentTokenCertificateAndSynchronisation) {
    // The bar counts the seconds of KSeF's own pauses between its answers.
    const test_support::ScopedEnv usual_polls("TOLVKA_KSEF_POLL_INTERVAL_MS", std::nullopt);
    click("#nav button[data-area=ksef]");
    ASSERT_TRUE(wait_for("document.getElementById('ksef-environment') !== null"));
    EXPECT_EQ(text_of("#environment-now"), "produkcyjnym");
    expect_plain_page("environment");

    // Switching says what it does and asks first; production is the plain danger.
    click("input[name=environment][value=test]");
    click("#environment-switch");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    EXPECT_EQ(text_of(".dialog h2"), "Przełączyć na środowisko testowe?");
    EXPECT_EQ(
        text_of(".dialog p"),
        "Każde środowisko ma osobną bazę danych: po przełączeniu zobaczysz firmy, kontrahentów i faktury środowiska "
        "testowego. Dane środowiska produkcyjnego zostają w jego bazie i wrócą, gdy przełączysz z powrotem.");
    click(".dialog [data-confirm=yes]");
    EXPECT_EQ(text_when("#environment-now", "testowym"), "testowym");
    EXPECT_EQ(invoke("get_current_environment")["ok"], "test");
    EXPECT_TRUE(wait_for("document.getElementById('ksef-no-company') !== null"));
    EXPECT_EQ(text_of("#environment"), "KSeF: testowe");
    click("input[name=environment][value=production]");
    click("#environment-switch");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=no]') !== null"));
    EXPECT_EQ(text_of(".dialog h2"), "Przełączyć na środowisko produkcyjne?");
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.confirm === 'no'"));
    press(GDK_KEY_Escape);
    EXPECT_TRUE(wait_for("document.querySelector('.dialog') === null"));
    EXPECT_EQ(invoke("get_current_environment")["ok"], "test");
    EXPECT_TRUE(wait_for("document.querySelector('input[name=environment]:checked')?.value === 'test'"));
    screenshots("ksef-no-company");

    // A company of the test environment, its token typed into a masked field and checked.
    ASSERT_TRUE(create_company_alfa());
    quiet_background(invoke("get_active_company")["ok"]["id"].get<std::int64_t>());
    navigate("dashboard");
    click("#nav button[data-area=ksef]");
    ASSERT_TRUE(wait_for("document.getElementById('token-form') !== null"));
    EXPECT_EQ(run("return document.querySelector('#token-form input[name=token]').type;"), "password");
    click("#token-form button[type=submit]");
    EXPECT_EQ(text_when("#token-form .field-error", "Wpisz token KSeF."), "Wpisz token KSeF.");
    type_into("#token-form input[name=token]", "token-alfa");
    click("#token-form button[type=submit]");
    EXPECT_EQ(text_when("#token-outcome", "Zapisano token. KSeF go przyjął: firma jest zalogowana."),
              "Zapisano token. KSeF go przyjął: firma jest zalogowana.");
    EXPECT_EQ(run("return document.querySelector('#token-form input[name=token]').value;"), "");
    EXPECT_TRUE(wait_for("document.getElementById('token-status').innerText.startsWith('zapisany')"));
    // With the first sign-in comes the question about background work; "Nie teraz" asks once more later.
    ASSERT_TRUE(wait_for("document.getElementById('background-prompt') !== null"));
    // It stands in the page and takes nothing meant for the rest of it: no dialog over it, no focus taken.
    EXPECT_EQ(run("return document.querySelector('.dialog') === null && "
                  "!document.getElementById('background-prompt').contains(document.activeElement);"),
              true);
    expect_plain_page("background question");
    screenshots("ksef-background-question");
    click("#background-prompt [data-mode=later]");
    EXPECT_TRUE(wait_for("document.getElementById('background-prompt') === null"));
    // The question leaves the page at once; the answer is stored a moment later.
    EXPECT_TRUE(wait_for("(await (await import('/js/bridge.js')).invoke('background_prompt_status')).repeat"));
    EXPECT_EQ(invoke("background_prompt_status")["ok"], (json{{"show", true}, {"repeat", true}}));
    EXPECT_TRUE(wait_for("document.getElementById('session-status').innerText.startsWith('zalogowano')"));
    // The next sign-in asks again, a second and last time, in sentences apart.
    click("#sign-in");
    ASSERT_TRUE(wait_for("document.getElementById('background-prompt') !== null"));
    EXPECT_EQ(text_of("#background-prompt p"),
              "Tolvka może pobierać nowe faktury z KSeF i wysyłać faktury z kolejki także wtedy, gdy zamkniesz okno "
              "programu. Pytamy drugi i ostatni raz.");
    screenshots("ksef-background-question-again", "#background-prompt");
    click("#background-prompt [data-mode=later]");
    EXPECT_TRUE(wait_for("document.getElementById('background-prompt') === null"));

    // KSeF down: the failure in plain Polish, the technical text behind "Szczegóły".
    peer->add_fault(ksef_peer::Fault::server_error("POST /auth/challenge", 503, ksef_peer::ErrorBody::Html, 10));
    click("#sign-in");
    ASSERT_TRUE(wait_for("document.querySelector('#session-error .failure-text') !== null"));
    EXPECT_EQ(text_of("#session-error .failure-text"),
              "KSeF jest chwilowo niedostępny. Spróbuj ponownie za kilka minut.");
    expect_plain_page("failure");
    click("#session-error .details-toggle");
    const std::string unavailable =
        "Uwierzytelnianie KSeF nie powiodło się: KSeF jest chwilowo niedostępny (HTTP 503).";
    EXPECT_EQ(text_when("#session-error .details-text", unavailable), unavailable);
    peer->clear_faults();

    // The authentication certificate from the file chooser; its removal asks first.
    const auto password = certificate_files();
    click("[data-upload=authentication]");
    ASSERT_TRUE(wait_for("document.getElementById('certificate-form') !== null"));
    EXPECT_EQ(run("return document.querySelector('#certificate-form select').value;"), "authentication");
    click("#certificate-form [data-pick=certificate]");
    click("#certificate-form [data-pick=key]");
    fill("#certificate-form input[type=password]", password);
    click("#certificate-form button[type=submit]");
    ASSERT_TRUE(wait_for("document.getElementById('certificate-form') === null && "
                         "document.querySelector('[data-certificate=authentication] .certificate-state')"
                         "?.innerText.startsWith('ważny')"))
        << text_of("#certificates");
    EXPECT_EQ(invoke("ksef_get_certificate_status", {{"certificateType", "authentication"}})["ok"]["has_certificate"],
              true);
    expect_plain_page("certificates");
    screenshots("ksef-signed-in");
    click("[data-remove=authentication]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=no]') !== null"));
    EXPECT_TRUE(wait_for("document.activeElement?.dataset.confirm === 'no'"));
    click(".dialog [data-confirm=no]");
    EXPECT_EQ(invoke("ksef_get_certificate_status", {{"certificateType", "authentication"}})["ok"]["has_certificate"],
              true);
    click("[data-remove=authentication]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    click(".dialog [data-confirm=yes]");
    EXPECT_TRUE(wait_for("document.querySelector('[data-certificate=authentication] .certificate-state')"
                         "?.innerText.startsWith('brak')"));
    EXPECT_EQ(invoke("ksef_get_certificate_status", {{"certificateType", "authentication"}})["ok"]["has_certificate"],
              false);

    // Synchronisation now: the invoices of KSeF arrive, the bar follows the progress events.
    seed_received(12);
    record_progress("#sync-progress");
    click_enabled("#sync-now");
    // Each side waits for KSeF's package 5 s before its first look: the run takes over 10 s.
    wait_for("document.querySelector('#sync-outcome .ok-line') !== null", 1600);
    EXPECT_EQ(text_when("#sync-outcome .ok-line", "Synchronizacja zakończona: 12 nowych faktur."),
              "Synchronizacja zakończona: 12 nowych faktur.");
    EXPECT_EQ(invoke("list_invoices", {{"direction", "received"}})["ok"].size(), 12u);
    auto seen = run("return window.progressSeen;");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Zapisywanie faktur otrzymanych: 12 z 12 100%"), seen.end()) << seen;
    EXPECT_TRUE(wait_for("!document.getElementById('sync-state').innerText.includes('jeszcze nie pobierano')"))
        << text_of("#sync-state");

    // While KSeF packs the invoices the bar says which step the synchronisation is at, and the seconds of
    // the wait count on between KSeF's answers.
    record_progress("#sync-progress");
    click_enabled("#sync-now");
    ASSERT_TRUE(wait_for("document.querySelector('#sync-progress .progress-label')?.innerText"
                         ".startsWith('Faktury wystawione: czekam na paczkę z KSeF (')"));
    run("await new Promise(r => setTimeout(r, 3000));");
    screenshots("ksef-sync-waiting", "#sync-progress");
    // Each side waits for two of KSeF's answers, 5 s apart.
    ASSERT_TRUE(wait_for("document.querySelector('#sync-outcome .ok-line')?.innerText"
                         ".startsWith('Synchronizacja zakończona: 0 nowych faktur')",
                         1600))
        << text_of("#sync-outcome");
    seen = run("return window.progressSeen;");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Faktury wystawione: zamawiam paczkę w KSeF…"), seen.end()) << seen;
    std::set<std::string> waits;
    for (const auto& label : seen)
        if (std::regex_match(label.get<std::string>(),
                             std::regex(R"(Faktury otrzymane: czekam na paczkę z KSeF \(\d+ s\))")))
            waits.insert(label.get<std::string>());
    EXPECT_GE(waits.size(), 5u) << seen; // counted each second, not only at KSeF's answers
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Faktury otrzymane: pobieram paczkę z KSeF…"), seen.end()) << seen;

    // KSeF asks to wait: the answer says so and the banner counts the time down.
    peer->add_fault(ksef_peer::Fault::rate_limited("POST /invoices/exports", "120", 5));
    click_enabled("#sync-now");
    EXPECT_EQ(text_when("#sync-outcome .failure-text",
                        "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min."),
              "KSeF ograniczył liczbę zapytań. Kolejna synchronizacja możliwa za ok. 2 min.");
    ASSERT_TRUE(wait_for("document.getElementById('banner-rate-limit') !== null"));
    const auto banner = text_of("#banner-rate-limit .remaining").get<std::string>();
    EXPECT_TRUE(std::regex_match(banner, std::regex(R"(2 min|1 min \d{1,2} s)"))) << banner;
    run("await new Promise(r => setTimeout(r, 1500));");
    EXPECT_NE(text_of("#banner-rate-limit .remaining").get<std::string>(), banner);
    expect_plain_page("rate limit");
    screenshots("ksef-rate-limited");
    // The banner stands on every page.
    navigate("invoices");
    EXPECT_TRUE(wait_for("document.getElementById('banner-rate-limit') !== null"));
    // The dashboard names the time the block ends, which stays true however long it is open.
    navigate("dashboard");
    ASSERT_TRUE(wait_for("document.querySelector('#attention [data-item=rate]') !== null"));
    const auto rate = text_of("#attention [data-item=rate] span").get<std::string>();
    EXPECT_TRUE(
        std::regex_match(rate, std::regex(R"(KSeF ogranicza liczbę zapytań — kolejna próba około \d\d:\d\d\.)")))
        << rate;
}

// A synchronisation that fails for both sides of the company's invoices,
// after the log-in: the page says in Polish what kind of failure it was,
// our own sentence with the cause stands behind "Szczegóły", and KSeF's own
// words only there, after the program's sentence with KSeF's code.
// The days a certificate has left are the calendar's: to the day its
// validity ends on, whatever the hour, and none once that moment has passed.
TEST_F(KsefWindowTest, ACertificatesDaysLeftAreCalendarDays) {
    switch_to_test_environment();
    upload_offline_certificate();
    struct Case {
        std::string name;
        std::string moment; // a script's Date, in the page's local time
        std::string shown;  // with {} for the local day the validity ends on
    };
    const std::vector<Case> cases = {
        {"a year ahead, early in its day", "day(365, 0, 30)", "ważny Do {} (jeszcze 365 dni)."},
        {"tomorrow, early in its day", "day(1, 0, 30)", "ważny Do {} (jeszcze 1 dzień)."},
        {"later today", "new Date(Math.min(Date.now() + 3600e3, day(1, 0, 0) - 1000))", "ważny Do {} (wygasa dziś)."},
        {"a minute ago", "new Date(Date.now() - 60e3)", "wygasł Ważność skończyła się {}."},
    };
    const std::string state = "[data-certificate=offline] .certificate-state";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto end = run(fmt::format(R"(const day = (days, hours, minutes) => {{
                const d = new Date();
                d.setHours(0, 0, 0, 0);
                d.setDate(d.getDate() + days);
                d.setHours(hours, minutes);
                return d;
              }};
              const at = {};
              const pad = (n) => String(n).padStart(2, '0');
              return {{ stored: at.toISOString().slice(0, 19) + 'Z',
                        local: `${{pad(at.getDate())}}.${{pad(at.getMonth() + 1)}}.${{at.getFullYear()}}` }};)",
                                         c.moment));
        sql(fmt::format("UPDATE ksef_certificates SET valid_to = '{}' WHERE certificate_type = 'offline'",
                        end["stored"].get<std::string>()));
        navigate("dashboard");
        navigate("ksef");
        const auto expected = fmt::format(fmt::runtime(c.shown), end["local"].get<std::string>());
        EXPECT_EQ(text_when(state, expected), expected);
    }
}

TEST_F(KsefWindowTest, AFailedSynchronisationIsToldInPolishWithTheDetailsBehindSzczegoly) {
    // The program reaches KSeF through a forwarder that can drop KSeF's answers.
    auto forwarder = MUST(ksef_peer::Forwarder::start(peer->port()));
    api_url.emplace("TOLVKA_KSEF_API_URL_TEST", forwarder->origin() + "/api/v2");
    switch_to_test_environment();
    navigate("ksef");
    click_enabled("#sync-now");
    ASSERT_TRUE(wait_for("document.querySelector('#sync-outcome .ok-line') !== null", 2400)) << text_of("#ksef-sync");

    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string shown;
        std::string details;
    };
    const std::vector<Case> cases = {
        {"no answer", [&] { forwarder->drop_answers("POST /invoices/exports", 2); },
         "Brak połączenia z KSeF. Sprawdź połączenie z internetem i spróbuj ponownie.",
         "Nie udało się rozpocząć eksportu KSeF: KSeF zamknął połączenie bez odpowiedzi."},
        {"KSeF's refusal",
         [&] {
             peer->add_fault(
                 ksef_peer::Fault::server_error("POST /invoices/exports", 400, ksef_peer::ErrorBody::Json, 2));
         },
         "Nie udało się rozpocząć eksportu KSeF: KSeF odrzucił zapytanie programu (kod 500).",
         "Odpowiedź KSeF: Nieznany błąd. [Wewnętrzny błąd usługi.]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        click_enabled("#sync-now");
        ASSERT_TRUE(wait_for("document.querySelector('#sync-outcome .failure') !== null", 2400))
            << text_of("#ksef-sync");
        EXPECT_EQ(text_of("#sync-outcome .failure-text"), c.shown);
        click("#sync-outcome .details-toggle");
        EXPECT_EQ(text_when("#sync-outcome .details-text", c.details), c.details);
        expect_plain_page(c.name);
        screenshots(std::string("ksef-sync-failed-") + (c.name[0] == 'n' ? "network" : "refusal"), "#ksef-sync");
    }
    forwarder->stop();
}

TEST_F(KsefWindowTest, ProfilesThatShareANipAndWhatKsefDoesForOneInvoice) {
    switch_to_test_environment();
    auto second = create_company("Alfa Najem", alfa_nip);
    ASSERT_TRUE(second.contains("ok")) << second;
    const auto najem = second["ok"]["id"].get<std::int64_t>();
    quiet_background(najem);
    auto switched = invoke("switch_company", {{"companyId", alfa}});
    ASSERT_TRUE(switched.contains("ok")) << switched;
    seed_received(3);

    // Routing by name turned on: the invoices wait for a profile, which the user picks.
    navigate("ksef");
    ASSERT_TRUE(wait_for("document.getElementById('split-profiles') !== null"));
    click("#split-profiles");
    EXPECT_TRUE(wait_for("document.getElementById('notice').innerText.includes('rozdzielane między profile')"));
    EXPECT_EQ(invoke("get_split_profiles_enabled")["ok"], true);
    click_enabled("#sync-now");
    ASSERT_TRUE(wait_for("document.querySelector('#sync-outcome .ok-line') !== null", 2400)) << text_of("#ksef-sync");
    const std::string group = "#pending-groups tr[data-party='Nabywca 5260250274 S.A.']";
    ASSERT_TRUE(wait_for(fmt::format("document.querySelector({}) !== null", json(group).dump())))
        << text_of("#ksef-profiles");
    EXPECT_EQ(text_of(group + " td:nth-child(3)"), "3");
    expect_plain_page("profiles");
    screenshots("ksef-profiles");
    fill(group + " select", std::to_string(najem));
    click(group + " [data-assign]");
    EXPECT_TRUE(wait_for("document.getElementById('pending-none') !== null")) << text_of("#ksef-profiles");
    EXPECT_EQ(text_when("#profile-routes td:nth-child(2)", "Nabywca 5260250274 S.A."), "Nabywca 5260250274 S.A.");
    EXPECT_EQ(invoke("list_profile_routes")["ok"][0]["company_id"], najem);
    EXPECT_EQ(invoke("list_invoices", {{"direction", "received"}})["ok"].size(), 0u);

    // Removing a rule asks first.
    click("#profile-routes [data-remove-route]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    click(".dialog [data-confirm=yes]");
    EXPECT_TRUE(wait_for("document.getElementById('routes-none') !== null"));
    EXPECT_EQ(invoke("list_profile_routes")["ok"].size(), 0u);

    // In the profile that got them: an invoice again from KSeF, after the question.
    ASSERT_TRUE(invoke("switch_company", {{"companyId", najem}}).contains("ok"));
    ASSERT_TRUE(invoke("ksef_save_token", {{"token", "token-alfa"}}).contains("ok"));
    auto received = invoke("list_invoices", {{"direction", "received"}})["ok"];
    ASSERT_EQ(received.size(), 3u);
    const auto id = received[0]["id"].get<std::int64_t>();
    sql(fmt::format("UPDATE invoices SET notes = 'sprawdzona' WHERE id = {}", id));
    navigate(fmt::format("received/{}", id));
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null"));
    click(".invoice-page .menu > button");
    click(".menu-list [data-action=refetch]");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=no]') !== null"));
    EXPECT_EQ(text_of(".dialog h2"), "Zastąpić fakturę wersją z KSeF?");
    click(".dialog [data-confirm=yes]");
    EXPECT_TRUE(wait_for("document.getElementById('notice').innerText.includes('z KSeF.')")) << text_of("#notice");
    auto details = invoke("get_invoice_details", {{"id", id}})["ok"]["invoice"];
    EXPECT_EQ(details["notes"], "sprawdzona");
    EXPECT_EQ(details["ksef_status"], "synced");
    expect_plain_page("refetched invoice");

    // An issued invoice that KSeF accepted without its UPO reaching the program: asked for, and
    // when KSeF shows no session holding it, the answer says why in plain words.
    const auto today = run("return (await import('/js/lib/format.js')).todayIso();").get<std::string>();
    auto issued = invoke(
        "create_invoice",
        {{"payload",
          {{"issue_date", today},
           {"payment_method", "cash"},
           {"contractor_name", "Odbiorca"},
           {"line_items", {{{"name", "Usługa"}, {"quantity", 1}, {"unit_net_price", 100}, {"vat_rate", "23"}}}}}}});
    ASSERT_TRUE(issued.contains("ok")) << issued;
    const auto issued_id = issued["ok"]["invoice"]["id"].get<std::int64_t>();
    auto digits = today;
    std::erase(digits, '-');
    sql(fmt::format("UPDATE invoices SET ksef_status = 'accepted', ksef_number = '{}-{}-0000AB-CD' WHERE id = {}",
                    alfa_nip, digits, issued_id));
    navigate(fmt::format("invoices/{}", issued_id));
    ASSERT_TRUE(wait_for("document.querySelector('.invoice-page') !== null"));
    click(".invoice-page .menu > button");
    click(".menu-list [data-action=fetch-upo]");
    EXPECT_TRUE(
        wait_for("document.querySelector('#notice .error')?.innerText.startsWith('Nie udało się pobrać UPO: KSeF nie "
                 "pokazał sesji')",
                 2400))
        << text_of("#notice");
    expect_plain_page("missing UPO");
}

// The company's token withdrawn in KSeF while the program holds a session:
// the next synchronisation cannot sign in again, and the connection line
// says what the notice under the header says, on this page and after
// coming back to it, as the program itself has it.
TEST_F(KsefWindowTest, TheConnectionLineAndTheSessionNoticeSayOneThing) {
    switch_to_test_environment();
    navigate("ksef");
    click_enabled("#sign-in");
    EXPECT_TRUE(wait_for("document.getElementById('session-status').innerText.startsWith('zalogowano')"))
        << text_of("#session-status");
    ASSERT_EQ(invoke("ksef_check_auth")["ok"]["authenticated"], true);

    ksef_peer::Account withdrawn;
    withdrawn.nip = alfa_nip;
    peer->add_account(withdrawn);
    peer->revoke_tokens(alfa_nip);
    click_enabled("#sync-now");
    ASSERT_TRUE(wait_for("document.getElementById('banner-auth-expired') !== null", 1200)) << text_of("#ksef-sync");
    const std::string expired = "wygasła Sesja KSeF wygasła, a ponowne logowanie się nie udało. Zaloguj firmę "
                                "ponownie albo sprawdź jej token lub certyfikat.";
    for (const char* where : {"after the synchronisation", "after coming back"}) {
        EXPECT_EQ(invoke("ksef_check_auth")["ok"]["authenticated"], false) << where;
        EXPECT_EQ(text_when("#session-status", expired), expired) << where;
        EXPECT_EQ(text_of("#banner-auth-expired span"),
                  "Sesja KSeF wygasła, a ponowne logowanie się nie udało. Sprawdź token albo certyfikat firmy.")
            << where;
        expect_plain_page(where);
        navigate("dashboard");
        EXPECT_TRUE(wait_for("document.getElementById('banner-auth-expired') !== null")) << where;
        navigate("ksef");
    }
    screenshots("ksef-session-expired");

    // Signed in again by hand: KSeF refuses the token, and from then on the line, the token and the notice name
    // the refusal that the program recorded for the company.
    click_enabled("#sign-in");
    ASSERT_TRUE(wait_for("document.getElementById('banner-credential') !== null")) << text_of("#banners");
    const auto refusal = invoke("ksef_check_auth")["ok"]["credential_error"];
    ASSERT_TRUE(refusal.is_object()) << refusal;
    EXPECT_EQ(refusal["kind"], "token_rejected");
    EXPECT_EQ(run("return document.getElementById('banner-auth-expired');"), nullptr);
    EXPECT_TRUE(wait_for("document.getElementById('session-status').innerText.startsWith('odrzucono')"))
        << text_of("#session-status");
    EXPECT_TRUE(wait_for("document.getElementById('token-status').innerText.startsWith('odrzucony')"))
        << text_of("#token-status");
}

// The background service does the company's KSeF work: its synchronisation
// signed the company in while this window holds no session. The connection
// line says the program is signed in, in the service, as the back-end has
// it; the window signed in and out again leaves the service's session
// standing and says so; once the service stops, the line is the window's.
TEST_F(KsefWindowTest, TheConnectionLineSaysTheSessionOfTheServiceAtWork) {
    switch_to_test_environment();
    sql("INSERT INTO app_preferences (key, value) VALUES ('tray_icon', 'false')");
    test_support::ChildProcess service(test_support::sibling_program("tolvka-cli"), {"--env", "test", "serve"},
                                       temp_ / "serve.txt");
    spin_until([&] { return daemon::find_daemon(app_data_dir()).has_value(); }, std::chrono::seconds(30));
    ASSERT_TRUE(daemon::find_daemon(app_data_dir())) << test_support::read_file(temp_ / "serve.txt");
    const auto host_state = [&] { return invoke("daemon_status")["ok"]["host"]["state"]; };
    navigate("background");
    click_enabled("#daemon-start");
    EXPECT_TRUE(wait_for("document.getElementById('host-state')?.dataset.state === 'running'", 1200))
        << text_of("#host-state");
    ASSERT_EQ(host_state(), "running");
    ASSERT_TRUE(invoke("set_company_background_enabled", {{"companyId", alfa}, {"enabled", true}}).contains("ok"));

    navigate("ksef");
    click_enabled("#sync-now");
    EXPECT_TRUE(wait_for("document.querySelector('#sync-outcome .ok-line') !== null", 1200))
        << text_of("#sync-outcome");
    const std::string by_service = "zalogowano Program ma aktywną sesję KSeF w procesie pracy w tle.";
    EXPECT_EQ(text_when("#session-status", by_service), by_service);
    auto auth = invoke("ksef_check_auth")["ok"];
    EXPECT_EQ(auth["service_session"], true) << auth;
    EXPECT_EQ(auth["own_session"], false) << auth;
    EXPECT_EQ(run("return document.getElementById('sign-out').disabled;"), true);
    expect_plain_page("the service's session");
    screenshots("ksef-session-of-the-service", "#ksef-session");

    click_enabled("#sign-in");
    const std::string own = "zalogowano Program ma aktywną sesję KSeF.";
    EXPECT_EQ(text_when("#session-status", own), own);
    click_enabled("#sign-out");
    EXPECT_TRUE(wait_for("document.querySelector('#notice')?.innerText.includes('Wylogowano okno programu z KSeF. "
                         "Proces pracy w tle ma nadal własną sesję KSeF tej firmy.')"))
        << text_of("#notice");
    EXPECT_EQ(text_when("#session-status", by_service), by_service);

    // The window takes the work back, and leaves the company to the test.
    quiet_background(alfa);
    ASSERT_TRUE(invoke("daemon_stop").contains("ok"));
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
    ASSERT_EQ(invoke("ksef_check_auth")["ok"]["service_session"], nullptr);
    const std::string signed_out = "nie zalogowano Program zaloguje firmę przy pierwszym połączeniu z KSeF.";
    EXPECT_EQ(text_when("#session-status", signed_out), signed_out);
}

// A token KSeF does not take: the window says it was refused and where a new
// one goes, marks it refused until it is replaced, and takes the right one.
TEST_F(KsefWindowTest, ARefusedTokenIsNamedUntilItIsReplaced) {
    switch_to_test_environment();
    navigate("ksef");
    ASSERT_TRUE(wait_for("document.getElementById('token-status').innerText.startsWith('zapisany')"));
    type_into("#token-form input[name=token]", "token-obcy");
    click("#token-form button[type=submit]");
    const std::string refused = "KSeF odrzucił zapisany token jako nieprawidłowy albo unieważniony. Wygeneruj nowy "
                                "token w Aplikacji Podatnika KSeF i wpisz go w polu „Nowy token KSeF” na stronie KSeF.";
    EXPECT_EQ(text_when("#token-outcome .failure-text", refused), refused) << text_of("#token-outcome");
    const auto stored = invoke("ksef_check_auth")["ok"]["credential_error"];
    ASSERT_TRUE(stored.is_object()) << stored;
    EXPECT_EQ(stored["kind"], "token_rejected");
    // Behind "Szczegóły": KSeF's code and, again, where the token goes.
    click("#token-outcome .details-toggle");
    EXPECT_EQ(text_when("#token-outcome .details-text", stored["message"].get<std::string>()), stored["message"]);
    EXPECT_EQ(stored["message"],
              "KSeF odrzucił token jako nieprawidłowy albo unieważniony (kod 450). Wygeneruj nowy token w kontekście "
              "firmy NIP 5260250274 w Aplikacji Podatnika KSeF (test) i zapisz go na stronie KSeF.");
    const std::string marked = "odrzucony KSeF odrzucił ten token jako nieprawidłowy albo unieważniony. Wpisz poniżej "
                               "nowy token, wygenerowany w Aplikacji Podatnika KSeF.";
    EXPECT_EQ(text_when("#token-status", marked), marked);
    EXPECT_EQ(text_of("#session-status"),
              "odrzucono KSeF odrzucił zapisany token jako nieprawidłowy albo unieważniony.");
    EXPECT_EQ(text_of("#banner-credential span"),
              "Alfa: KSeF odrzucił zapisany token jako nieprawidłowy albo unieważniony. Do czasu poprawy program nie "
              "wyśle ani nie pobierze faktur tej firmy.");
    expect_plain_page("refused token");
    screenshots("ksef-token-refused", "#token-form");
    // Still refused after leaving the page: nothing changed the token.
    navigate("dashboard");
    navigate("ksef");
    EXPECT_EQ(text_when("#token-status", marked), marked);

    type_into("#token-form input[name=token]", "token-alfa");
    click("#token-form button[type=submit]");
    EXPECT_EQ(text_when("#token-outcome", "Zapisano token. KSeF go przyjął: firma jest zalogowana."),
              "Zapisano token. KSeF go przyjął: firma jest zalogowana.");
    EXPECT_EQ(invoke("ksef_check_auth")["ok"]["credential_error"], nullptr);
    EXPECT_TRUE(wait_for("document.getElementById('token-status').innerText.startsWith('zapisany')"))
        << text_of("#token-status");
    EXPECT_TRUE(wait_for("document.getElementById('session-status').innerText.startsWith('zalogowano')"));
    EXPECT_EQ(run("return document.getElementById('banner-credential');"), nullptr);

    // A refusal that another program records tells the window nothing by itself: the next page shows it.
    navigate("dashboard");
    record_refused_token(alfa);
    click("#nav button[data-area=invoices]");
    EXPECT_TRUE(wait_for("document.getElementById('banner-credential') !== null")) << text_of("#banners");
}

// A key saved with a cipher the program does not read: the reason beside the key's field, and beside it in
// plain words how to save the key so that it does.
TEST_F(KsefWindowTest, AKeyOfAnotherCipherIsToldHowToSaveIt) {
    switch_to_test_environment();
    const auto password = certificate_files();
    {
        const auto pem = test_support::read_file(chosen_files[1]);
        BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>(password.c_str()));
        BIO_free(in);
        ASSERT_NE(key, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                      const_cast<char*>(password.c_str()));
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        test_support::write_file(chosen_files[1], std::string(data, static_cast<std::size_t>(size)));
        BIO_free(out);
        EVP_PKEY_free(key);
    }
    navigate("ksef");
    click("[data-upload=offline]");
    ASSERT_TRUE(wait_for("document.getElementById('certificate-form') !== null"));
    click("#certificate-form [data-pick=certificate]");
    click("#certificate-form [data-pick=key]");
    fill("#certificate-form input[type=password]", password);
    click("#certificate-form button[type=submit]");
    EXPECT_EQ(text_when("#certificate-form [data-field] .field-error:not(:empty)",
                        "Nieobsługiwany algorytm szyfrowania — wymagany aes-256-cbc"),
              "Nieobsługiwany algorytm szyfrowania — wymagany aes-256-cbc");
    EXPECT_EQ(text_of("#key-cipher-help code"),
              "openssl pkcs8 -topk8 -v2 aes-256-cbc -in offline.key -out klucz-aes256.key");
    expect_plain_page("key of another cipher");
    screenshots("certificate-cipher", "#key-cipher-help");
}

} // namespace
