// The "Program" page: the version, the update check with its notes and an
// installation that fails its signature check, the command for the
// terminal and the log for a problem report.
#include <httplib.h>

#include <fmt/chrono.h>

#include "desktop/log_file.hpp"
#include "desktop/window_fixture.hpp"
#include "support/fake_http.hpp"
#include "version.hpp"

namespace {

using namespace window_test;

class ProgramWindowTest : public WindowTest {
  protected:
    void SetUp() override {
        updates.server().Get("/latest.json", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex);
            if (manifest.empty()) {
                response.status = 503;
                return;
            }
            response.set_content(manifest, "application/json");
        });
        updates.server().Get("/tolvka.deb", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("not the signed package", "application/vnd.debian.binary-package");
        });
        updates.start();
        env.emplace_back("TOLVKA_UPDATE_ENDPOINTS", updates.base_url() + "/latest.json");
        // A minisign key of zero bytes: nothing this peer offers is signed by it.
        env.emplace_back("TOLVKA_UPDATE_PUBLIC_KEY",
                         crypto::base64_encode("untrusted comment: minisign public key 0000000000000000\n" +
                                               crypto::base64_encode(std::string("Ed") + std::string(40, '\0')) +
                                               "\n"));
        // The program's log file, as the program keeps it.
        log_file = desktop::install_log_file();
        ASSERT_TRUE(log_file);
        WindowTest::SetUp();
    }
    void TearDown() override {
        WindowTest::TearDown();
        log_file.reset();
    }
    void offer(const std::string& version) {
        std::lock_guard lock(mutex);
        manifest = json{{"version", version},
                        {"notes", "## Co nowego\n\n- **Szybszy eksport** faktur"},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", updates.base_url() + "/tolvka.deb"},
                            {"signature", crypto::base64_encode(std::string(64, '\1'))}}}}}}
                       .dump();
    }

    test_support::FakeHttpPeer updates;
    std::mutex mutex;
    std::string manifest;
    std::list<test_support::ScopedEnv> env;
    std::optional<log::SinkHandle> log_file;
};

TEST_F(ProgramWindowTest, VersionUpdatesCommandAndLog) {
    click("#nav button[data-area=shell]");
    EXPECT_EQ(text_when("#app-version", fmt::format("wersja {}", app_lib::version)),
              fmt::format("wersja {}", app_lib::version));
    EXPECT_EQ(text_when("#cli-status", "niezainstalowane"), "niezainstalowane");

    // The update service down: said in plain words, its own text behind "Szczegóły".
    click("#update-check");
    ASSERT_TRUE(wait_for("document.querySelector('#update-outcome .failure-text') !== null")) << text_of("#updates");
    EXPECT_EQ(text_of("#update-outcome .failure-text"),
              "Nie udało się sprawdzić, czy jest nowsza wersja. Sprawdź połączenie z internetem i spróbuj ponownie.");
    click("#update-outcome .details-toggle");
    EXPECT_EQ(text_when("#update-outcome .details-text", "Serwer aktualizacji odpowiedział błędem (HTTP 503)."),
              "Serwer aktualizacji odpowiedział błędem (HTTP 503).");
    expect_plain_page("update failure");

    // No newer version, then a newer one with its notes.
    offer(app_lib::version);
    click("#update-check");
    EXPECT_EQ(text_when("#update-outcome .ok-line", "Masz najnowszą wersję programu."),
              "Masz najnowszą wersję programu.");
    offer("99.0.0");
    click("#update-check");
    ASSERT_TRUE(wait_for("document.getElementById('update-install') !== null")) << text_of("#update-outcome");
    EXPECT_EQ(text_of("#update-notes"), "Szybszy eksport faktur");
    expect_plain_page("update offered");
    screenshots("program-update");

    // Installing asks first; a package whose signature does not match is refused and nothing restarts.
    click("#update-install");
    ASSERT_TRUE(wait_for("document.querySelector('.dialog [data-confirm=yes]') !== null"));
    EXPECT_EQ(text_of(".dialog h2"), "Zainstalować wersję 99.0.0?");
    click(".dialog [data-confirm=yes]");
    EXPECT_EQ(text_when("#update-outcome .failure-text",
                        "Nie udało się zainstalować aktualizacji. Program działa dalej w obecnej wersji."),
              "Nie udało się zainstalować aktualizacji. Program działa dalej w obecnej wersji.");
    EXPECT_EQ(opener->opened().size(), 0u);
    expect_plain_page("update refused");

    // The recent log, to attach to a report: the program's own lines and the background service's, where
    // sending and synchronising are recorded, in the order they were written, shown from the newest.
    const auto stamp = [](std::chrono::system_clock::time_point at) {
        return fmt::format("{:%Y-%m-%dT%H:%M:%S}.000Z", std::chrono::floor<std::chrono::seconds>(at));
    };
    const auto now = std::chrono::system_clock::now();
    std::string service_log;
    for (int n = 60; n > 1; --n)
        service_log += fmt::format("{} INFO  app_lib::background::auto_sync: przebieg {}\n",
                                   stamp(now - std::chrono::minutes(n)), n);
    service_log += stamp(now + std::chrono::minutes(1)) + " INFO  app_lib::ksef::send: Wysłano fakturę FV/1/2026\n";
    test_support::write_file(app_data_dir() / "logs" / "daemon.log", service_log);
    invoke("plugin:log|log", {{"message", "ksef_fetch_missing_upo: próba zgłoszenia"}});
    click("#log-show");
    ASSERT_TRUE(wait_for("document.getElementById('log-tail') !== null")) << text_of("#feedback");
    const auto log_text = run("return document.getElementById('log-tail').value;").get<std::string>();
    EXPECT_EQ(log_text, invoke("get_log_tail", {{"lines", 100}})["ok"]);
    const auto own = log_text.find(" INFO  app_lib::frontend: ksef_fetch_missing_upo: próba zgłoszenia");
    const auto sent = log_text.find("[praca w tle] " + stamp(now + std::chrono::minutes(1)) +
                                    " INFO  app_lib::ksef::send: Wysłano fakturę FV/1/2026");
    EXPECT_NE(own, std::string::npos) << log_text;
    EXPECT_NE(sent, std::string::npos) << log_text;
    EXPECT_LT(own, sent) << log_text;
    EXPECT_TRUE(log_text.ends_with("Wysłano fakturę FV/1/2026")) << log_text;
    // The box opens at its last line.
    EXPECT_TRUE(wait_for(R"((() => { const box = document.getElementById('log-tail');
        return box.scrollHeight > box.clientHeight && box.scrollTop + box.clientHeight >= box.scrollHeight - 1; })())"))
        << run("const box = document.getElementById('log-tail'); return [box.scrollTop, box.clientHeight, "
               "box.scrollHeight];");
    expect_plain_page("log");
    run("document.getElementById('feedback').scrollIntoView();");
    screenshots("program-log");
}

// A build without the update address, the key or both cannot check at all;
// it says which it lacks instead of blaming the connection, the updater's own
// sentence behind "Szczegóły".
TEST_F(ProgramWindowTest, ABuildThatCannotCheckSaysWhatItLacks) {
    struct Case {
        std::optional<std::string> endpoints, key;
        std::string lacks, details;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "", "zbudowano ją bez klucza aktualizacji",
         "Program nie ma klucza, którym sprawdza podpis aktualizacji."},
        {",", std::nullopt, "zbudowano ją bez adresu aktualizacji",
         "Program nie ma adresu, pod którym sprawdza aktualizacje."},
        {",", "", "zbudowano ją bez adresu i klucza aktualizacji",
         "Program nie ma adresu, pod którym sprawdza aktualizacje, ani klucza, którym sprawdza podpis aktualizacji."},
    };
    navigate("shell");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lacks);
        std::optional<test_support::ScopedEnv> endpoints, key;
        if (c.endpoints) endpoints.emplace("TOLVKA_UPDATE_ENDPOINTS", *c.endpoints);
        if (c.key) key.emplace("TOLVKA_UPDATE_PUBLIC_KEY", *c.key);
        run("document.querySelector('#update-outcome .failure')?.remove();");
        click("#update-check");
        ASSERT_TRUE(wait_for("document.querySelector('#update-outcome .failure-text') !== null"))
            << text_of("#updates");
        EXPECT_EQ(
            text_of("#update-outcome .failure-text"),
            fmt::format("Ta wersja programu nie sprawdza aktualizacji sama ({}). Nowsze wersje znajdziesz u tego, "
                        "od kogo masz program.",
                        c.lacks));
        click("#update-outcome .details-toggle");
        EXPECT_EQ(text_when("#update-outcome .details-text", c.details), c.details);
        expect_plain_page(c.lacks);
    }
    screenshots("program-no-updates");
}

} // namespace
