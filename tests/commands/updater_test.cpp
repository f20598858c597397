#include <list>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "commands/registry.hpp"
#include "commands/updater.hpp"
#include "crypto/primitives.hpp"
#include "net/updater.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/mail_fixture.hpp"
#include "usage.hpp"
#include "version.hpp"

namespace mail_test {
namespace {

using namespace app_lib;
using app_lib::log::Level;
using nlohmann::ordered_json;
namespace upd = app_lib::commands::updater;
constexpr auto updater_target = app_lib::commands::updater::log_target;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

class Updates : public MailDb {
  protected:
    Updates() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
        peer.server().Get("/latest.json", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            install_header = request.get_header_value("X-Tolvka-Install");
            event_header = request.get_header_value("X-Tolvka-Event");
            response.set_content(manifest, "application/json");
        });
        peer.server().Get("/releases.json", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex);
            response.status = releases_status;
            response.set_content(releases, "application/json");
        });
        peer.server().Get("/tolvka.deb", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(package, "application/vnd.debian.binary-package");
        });
        peer.start();
        unsigned char raw[32];
        std::size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(key_.get(), raw, &length);
        env_.emplace_back("TOLVKA_UPDATE_ENDPOINTS", peer.base_url() + "/latest.json");
        env_.emplace_back("TOLVKA_UPDATE_PUBLIC_KEY",
                          crypto::base64_encode(std::string_view(reinterpret_cast<char*>(raw), length)));
        env_.emplace_back("TOLVKA_RELEASE_LIST_URL", peer.base_url() + "/releases.json");
        env_.emplace_back("TOLVKA_DOWNLOAD_PAGE_URL", "https://tolvka.example/download");
    }

    std::string sign(std::string_view bytes) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char signature[64];
        std::size_t length = sizeof signature;
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EVP_MD_CTX_free(ctx);
        return crypto::base64_encode(std::string_view(reinterpret_cast<char*>(signature), length));
    }
    void offer(std::string version, std::string signature, std::string platform = "linux-x86_64") {
        nlohmann::json m{
            {"version", version},
            {"notes", "## Co nowego\n\n- **Szybszy eksport** faktur"},
            {"platforms", {{platform, {{"url", peer.base_url() + "/tolvka.deb"}, {"signature", signature}}}}}};
        std::lock_guard lock(mutex);
        manifest = m.dump();
    }
    ordered_json run(std::string_view name, std::shared_ptr<usage::UsageRun> usage = nullptr) {
        auto ctx = context();
        ctx.usage = std::move(usage);
        auto outcome = commands::call_command(commands::command_table(), ctx, tasks, name, nlohmann::json::object());
        return outcome ? *outcome : outcome.error();
    }

    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::list<test_support::ScopedEnv> env_;
    std::mutex mutex;
    std::string manifest, releases = "[]", install_header, event_header;
    int releases_status = 200;
    std::string package = std::string(3000, 'P');
    test_support::FakeHttpPeer peer; // after what its handlers use, so its threads end first
};

TEST_F(Updates, TheManifestOffersAndTheSignedPackageIsInstalled) {
    offer("9.0.0", sign(package));
    auto usage = std::make_shared<usage::UsageRun>("upgrade", "0f0e8d6a-1111-4222-8333-444455556666");
    EXPECT_EQ(run("check_for_updates", usage),
              (ordered_json{{"version", "9.0.0"}, {"body", "Szybszy eksport faktur"}, {"download_url", nullptr}}));
    EXPECT_EQ(install_header, "0f0e8d6a-1111-4222-8333-444455556666");
    EXPECT_EQ(event_header, "upgrade");

    test_support::LogCapture logs;
    EXPECT_TRUE(run("install_update").is_null());
    ASSERT_EQ(opener->opened().size(), 1u);
    EXPECT_EQ(opener->opened()[0].extension(), ".deb");
    EXPECT_EQ(test_support::read_file(opener->opened()[0]), package);
    EXPECT_TRUE(logs.contains(Level::Info, updater_target, "Pobieranie aktualizacji: 3000 / 3000"));
    EXPECT_TRUE(logs.contains(Level::Info, updater_target, "Pobieranie zakończone, instalowanie..."));
    EXPECT_TRUE(logs.contains(Level::Info, updater_target, "Aktualizacja zainstalowana, restart aplikacji..."));
}

TEST_F(Updates, RefusedVanishedAndMissingPlatform) {
    offer("9.0.0", sign("inna paczka"));
    EXPECT_EQ(run("install_update"),
              (ordered_json{{"code", "UNKNOWN"},
                            {"message", "Podpis pakietu aktualizacji nie zgadza się z kluczem programu: pakietu nie "
                                        "zainstalowano."}}));
    EXPECT_TRUE(opener->opened().empty());

    test_support::LogCapture logs;
    offer(app_lib::version, sign(package));
    EXPECT_TRUE(run("check_for_updates").is_null());
    EXPECT_EQ(run("install_update"),
              (ordered_json{{"code", "UPDATE_NOT_AVAILABLE"},
                            {"message", "Aktualizacja nie jest już dostępna. Sprawdź ponownie za chwilę."}}));
    EXPECT_TRUE(
        logs.contains(Level::Warn, updater_target, "Aktualizacja zniknęła między sprawdzeniem a próbą instalacji"));

    // No entry for this platform: the release list decides, and installing is left to the download page.
    offer("9.0.0", sign(package), "windows-x86_64");
    releases = R"([{"tag_name": "v9.1.0", "body": "Nowe raporty", "assets": [{"name": "tolvka_9.1.0_amd64.deb"}]},
                   {"tag_name": "v9.0.0", "assets": [{"name": "tolvka_9.0.0_amd64.deb"}]}])";
    EXPECT_EQ(run("check_for_updates"), (ordered_json{{"version", "9.1.0"},
                                                      {"body", "Nowe raporty"},
                                                      {"download_url", "https://tolvka.example/download"}}));
    EXPECT_EQ(run("install_update"),
              (ordered_json{{"code", "UPDATE_NOT_INSTALLABLE"},
                            {"message", "Tej wersji nie da się zainstalować z poziomu aplikacji. Pobierz instalator ze "
                                        "strony tolvka.example/download."}}));

    const std::vector<std::pair<int, ordered_json>> answers{
        {404, "Serwer listy wydań odpowiedział błędem (HTTP 404)."},
        {503, "Serwer listy wydań odpowiedział błędem (HTTP 503)."},
        {599, "Serwer listy wydań odpowiedział błędem (HTTP 599)."},
        {600, nullptr}, // not an HTTP failure: the body is read, and "[]" offers nothing
    };
    releases = "[]";
    for (const auto& [status, answer] : answers) {
        releases_status = status;
        EXPECT_EQ(run("check_for_updates"), answer) << status;
    }
    releases_status = 200;
    releases = R"({"tag_name": "v9.1.0"})";
    EXPECT_EQ(run("check_for_updates"), "Serwer listy wydań podał listę, której program nie odczytał.");
}

// A build whose update key is missing or does not read cannot check: it
// says so in the user's words.
TEST_F(Updates, AnUnusableKeyIsToldInTheUsersWords) {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"", "Program nie ma klucza, którym sprawdza podpis aktualizacji."},
        {"abc", "Klucz publiczny aktualizacji zapisany w programie jest nieczytelny."},
        {crypto::base64_encode(std::string(31, 'k')),
         "Klucz publiczny aktualizacji zapisany w programie jest nieczytelny."},
    };
    for (const auto& [key, text] : keys) {
        test_support::ScopedEnv unusable("TOLVKA_UPDATE_PUBLIC_KEY", key);
        EXPECT_EQ(run("check_for_updates"), text) << key;
    }
}

TEST_F(Updates, ReleaseSummaries) {
    struct Case {
        std::optional<std::string> notes;
        std::optional<std::string> summary;
    };
    const std::string exact(140, 'a');
    const std::string words = std::string(130, 'b') + " cccccccccc,, ddd";
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {"## Co nowego\n\n- **Szybszy eksport** faktur", "Szybszy eksport faktur"},
        {"Tolvka — nowa wersja 0.20.0", std::nullopt},
        {"Tolvka — nowa wersja v0.20.0", std::nullopt},
        {"***\n# nagłówek\r\n* `kod` poprawiony\r\n", "kod poprawiony"},
        {exact, exact},
        {words, std::string(130, 'b') + "\u2026"},
        {std::string(200, 'x'), std::string(140, 'x') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(upd::release_summary(c.notes, "0.20.0"), c.summary) << c.notes.value_or("-");
}

TEST_F(Updates, ReleaseListChoice) {
    auto entries = [](std::string json) { return upd::parse_release_entries(nlohmann::json::parse(json)); };
    const std::vector<std::string> deb{".deb"};
    struct Case {
        std::string list;
        std::string installed;
        std::optional<std::string> offered;
    };
    const std::vector<Case> cases{
        {R"([{"tag_name": "vv0.20.0", "assets": [{"name": "a.deb"}]}, {"tag_name": "V0.30.0", "assets": [{"name": "a.deb"}]}])",
         "0.19.0", "0.20.0"},
        {R"([{"tag_name": "0.20.0", "assets": [{"name": "a.deb"}]}])", "0.20.0", std::nullopt},
        {R"([{"tag_name": "0.20.0+build.5", "assets": [{"name": "a.deb"}]}])", "0.20.0", "0.20.0+build.5"},
        {R"([{"tag_name": "0.20.0-rc.1", "assets": [{"name": "a.deb"}]}])", "0.20.0", std::nullopt},
        {R"([{"tag_name": "0.21.0", "assets": [{"name": "a.dmg"}]}, {"tag_name": "0.20.5", "assets": [{"name": "a.deb"}]}])",
         "0.20.0", std::nullopt},
        {R"([{"tag_name": 5}, {"assets": []}, {"tag_name": "0.21.0", "assets": [{"size": 1}]}])", "0.20.0",
         std::nullopt},
        {R"([])", "0.20.0", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto chosen = upd::select_release_from_list(entries(c.list), c.installed, deb, "https://x/download");
        EXPECT_EQ(chosen ? std::optional(chosen->version) : std::nullopt, c.offered) << c.list;
    }

    // Equal versions: the later entry decides, notes included.
    const auto tie = upd::select_release_from_list(
        entries(R"([{"tag_name": "1.0.0", "body": "pierwszy", "assets": [{"name": "a.deb"}]},
                    {"tag_name": "v1.0.0", "body": "drugi", "assets": [{"name": "b.deb"}]}])"),
        "0.1.0", deb, "https://x/download");
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->body, "drugi");

    test_support::LogCapture logs;
    EXPECT_FALSE(upd::select_release_from_list(
        entries(
            R"([{"tag_name": "0.21.0", "assets": [{"name": "a.dmg"}]}, {"tag_name": "0.20.5", "assets": [{"name": "a.deb"}]}])"),
        "0.20.0", deb, "https://x/download"));
    EXPECT_TRUE(logs.contains(Level::Warn, updater_target,
                              "Najnowsze wydanie 0.21.0 nie ma instalatora dla tego systemu — baner ukryty. Ostatnie "
                              "kompletne: Some(\"0.20.5\"). Dobuduj paczki i przebuduj releases.json."));
}

TEST_F(Updates, ResetUsageTag) {
    auto run_record = usage::record_usage_event(data_dir, app_lib::version);
    const auto before = usage::usage_install_tag(*run_record);
    EXPECT_TRUE(run("reset_usage_tag", run_record).is_null());
    const auto after = usage::usage_install_tag(*run_record);
    EXPECT_NE(after, before);
    const auto stored = test_support::read_file(data_dir / usage::usage_file_name);
    EXPECT_NE(stored.find(after), std::string::npos) << stored;
    EXPECT_NE(stored.find(app_lib::version), std::string::npos) << stored;
}

} // namespace
} // namespace mail_test
