/*
 * Drives the update commands through the command table against local HTTP and HTTPS peers, with
 * packages signed by the real minisign program. The fixture points the updater at those peers
 * through environment variables; a test then puts a manifest in place with offer and calls a
 * command with run. The peers' handlers answer on their own threads, so the manifest, the package
 * and the request counter they share with the tests have a mutex. The summary of release notes and
 * the choice from a release list are tested by direct calls, without the network.
 */
#include <list>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "commands/registry.hpp"
#include "commands/updater.hpp"
#include "crypto/primitives.hpp"
#include "net/updater.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "support/mail_fixture.hpp"
#include "support/smtp_server.hpp"
#include "usage.hpp"
#include "version.hpp"

namespace mail_test {
namespace {

using namespace app_lib;
using app_lib::log::Level;
using nlohmann::ordered_json;
namespace upd = app_lib::commands::updater;
namespace up = app_lib::platform::updater;
constexpr auto updater_target = app_lib::commands::updater::log_target;

// A key pair made by minisign itself, as a release is signed.
struct MinisignKey {
    std::filesystem::path public_file, secret_file;
    MinisignKey(const std::filesystem::path& dir, std::string_view name)
        : public_file(dir / fmt::format("{}.pub", name)), secret_file(dir / fmt::format("{}.key", name)) {
        std::filesystem::create_directories(dir);
        // -W makes a key without a password, so neither this call nor a later signing stops at a
        // prompt.
        const auto command =
            fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null", public_file.string(), secret_file.string());
        if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed (scripts/install-deps)");
    }
    // The value of the build's key setting: the Base64 of the public-key file.
    std::string setting() const { return crypto::base64_encode(test_support::read_file(public_file)); }
};

// The two kinds of minisign signature: a prehashed one signs a BLAKE2b digest of the file, a
// legacy one the file's bytes themselves. The updater has to accept both.
enum class Form { Prehashed, Legacy };

// Serves the manifest and release list over plain HTTP from peer, and the package over both peers.
// Members are built in the order they are declared, and packages takes its certificate from tls_,
// so tls_ must stay above it.
class Updates : public MailDb {
  protected:
    Updates()
        : tls_(test_support::make_test_ca(temp_.path() / "tls")), key_(temp_.path() / "keys", "release"),
          packages(tls_.cert_file, tls_.key_file) {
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
        // One handler and one counter for both peers: a download over plain http would be counted
        // too, which is how a test can tell that none took place.
        const auto serve_package = [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex);
            ++package_requests;
            response.set_content(package, "application/vnd.debian.binary-package");
        };
        peer.server().Get("/tolvka.deb", serve_package);
        packages.server().Get("/tolvka.deb", serve_package);
        peer.start();
        packages.start();
        env_.emplace_back("TOLVKA_UPDATE_ENDPOINTS", peer.base_url() + "/latest.json");
        env_.emplace_back("TOLVKA_UPDATE_PUBLIC_KEY", key_.setting());
        // The https peer's certificate comes from the test's own CA, which no system store knows,
        // so the updater is told of it here.
        env_.emplace_back("TOLVKA_UPDATE_CA_FILE", tls_.ca_file.string());
        env_.emplace_back("TOLVKA_RELEASE_LIST_URL", peer.base_url() + "/releases.json");
        env_.emplace_back("TOLVKA_DOWNLOAD_PAGE_URL", "https://tolvka.example/download");
    }

    // The Base64 of the signature file `minisign -S` writes for `bytes`.
    std::string sign(std::string_view bytes, Form form = Form::Prehashed, const MinisignKey* by = nullptr) {
        // Each call writes the same file and overwrites the signature beside it, so the signature
        // is read back before returning. That lets a test sign several times in one expression
        // list.
        const auto file = temp_.path() / "signed" / "tolvka.deb";
        std::filesystem::create_directories(file.parent_path());
        test_support::write_file(file, bytes);
        // Without -l minisign signs in the prehashed form. The trusted comment is fixed, and the
        // test that tampers with it searches for this very text.
        const auto command =
            fmt::format("minisign -S {} -s '{}' -m '{}' -t 'tolvka 9.0.0' >/dev/null", form == Form::Legacy ? "-l" : "",
                        (by ? *by : key_).secret_file.string(), file.string());
        if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -S failed");
        return crypto::base64_encode(test_support::read_file(file.string() + ".minisig"));
    }
    void offer(std::string version, std::string signature, std::string platform = "linux-x86_64",
               std::optional<std::string> url = std::nullopt) {
        // The doubled braces matter: nlohmann reads a list of pairs that start with a string as an
        // object, so platforms becomes an object keyed by the platform name, holding an object
        // with url and signature.
        nlohmann::json m{
            {"version", version},
            {"notes", "## Co nowego\n\n- **Szybszy eksport** faktur"},
            {"platforms",
             {{platform, {{"url", url.value_or(packages.base_url() + "/tolvka.deb")}, {"signature", signature}}}}}};
        std::lock_guard lock(mutex);
        manifest = m.dump();
    }
    // Success and failure both come back as JSON, so a test compares either one directly. A failed
    // check_for_updates gives a plain string, a failed install_update an object with code and
    // message.
    ordered_json run(std::string_view name, std::shared_ptr<usage::UsageRun> usage = nullptr) {
        auto ctx = context();
        ctx.usage = std::move(usage);
        auto outcome = commands::call_command(commands::command_table(), ctx, tasks, name, nlohmann::json::object());
        return outcome ? *outcome : outcome.error();
    }

    test_support::TestCa tls_;
    MinisignKey key_;
    // A list does not move its elements as it grows, so each scoped variable stays where it was
    // built. They are undone after the peers below have been destroyed, in reverse order of
    // declaration.
    std::list<test_support::ScopedEnv> env_;
    std::mutex mutex;
    std::string manifest, releases = "[]", install_header, event_header;
    int releases_status = 200;
    int package_requests = 0;
    // The length is part of a test: the progress line in the log is expected to read 3000 / 3000.
    std::string package = std::string(3000, 'P');
    // After what their handlers use, so their threads end first.
    test_support::FakeHttpPeer peer;
    test_support::FakeHttpPeer packages; // https
};

TEST_F(Updates, TheManifestOffersAndTheSignedPackageIsInstalled) {
    for (const auto form : {Form::Prehashed, Form::Legacy}) {
        SCOPED_TRACE(form == Form::Legacy ? "minisign -S -l" : "minisign -S");
        offer("9.0.0", sign(package, form));
        auto usage = std::make_shared<usage::UsageRun>("upgrade", "0f0e8d6a-1111-4222-8333-444455556666");
        // The body is a summary, not the notes: from the offered text the heading goes, and the
        // list mark and the asterisks are stripped from the line that remains.
        EXPECT_EQ(run("check_for_updates", usage),
                  (ordered_json{{"version", "9.0.0"}, {"body", "Szybszy eksport faktur"}, {"download_url", nullptr}}));
        EXPECT_EQ(install_header, "0f0e8d6a-1111-4222-8333-444455556666");
        EXPECT_EQ(event_header, "upgrade");

        test_support::LogCapture logs;
        // The opener keeps what it opened in the first pass of the loop, so the second pass starts
        // at 1 and expects 2.
        const auto before = opener->opened().size();
        EXPECT_TRUE(run("install_update").is_null());
        ASSERT_EQ(opener->opened().size(), before + 1);
        EXPECT_EQ(opener->opened().back().extension(), ".deb");
        EXPECT_EQ(test_support::read_file(opener->opened().back()), package);
        EXPECT_TRUE(logs.contains(Level::Info, updater_target, "Pobieranie aktualizacji: 3000 / 3000"));
        EXPECT_TRUE(logs.contains(Level::Info, updater_target, "Pobieranie zakończone, instalowanie..."));
        EXPECT_TRUE(logs.contains(Level::Info, updater_target, "Aktualizacja zainstalowana, restart aplikacji..."));
    }
}

// Nothing reaches the installer unless the build's key signed exactly these
// bytes and this trusted comment; a package over plain http is not even fetched.
TEST_F(Updates, APackageThatDoesNotVerifyIsNeitherInstalledNorAnHttpOneFetched) {
    const MinisignKey other(temp_.path() / "keys", "other");
    // Alters only the trusted comment inside a real signature file. The package's own signature
    // still holds; what breaks is minisign's second signature, which covers the first one together
    // with the comment. The search uses the whole text because the file's first line, "untrusted
    // comment:", contains "trusted comment:" as well. 29 is the length of the text replaced, 17
    // for the label with its space and 12 for the rest.
    const auto changed_comment = [&](Form form) {
        auto file = *crypto::base64_decode(sign(package, form));
        const auto at = file.find("trusted comment: tolvka 9.0.0");
        file.replace(at, 29, "trusted comment: tolvka 9.9.9");
        return crypto::base64_encode(file);
    };
    const std::string mismatch =
        "Podpis pakietu aktualizacji nie zgadza się z kluczem programu: pakietu nie zainstalowano.";
    // downloads is the number of package requests expected: 1 where only the fetched bytes can
    // show the fault, 0 where the signature's form or the address is refused beforehand.
    struct Case {
        std::string name;
        std::string signature;
        std::string served;
        std::string url;
        std::string message;
        int downloads;
    };
    const std::string https = packages.base_url() + "/tolvka.deb";
    // The signatures are all made here, over the untouched package, before the loop swaps in what
    // is served. One changed package grows to 3001 bytes, the other keeps its 3000 and differs in
    // the first, so a check of the length alone would not pass. The upper-case scheme shows that
    // the case of HTTP makes no difference.
    const std::vector<Case> cases{
        {"another key", sign(package, Form::Prehashed, &other), package, https,
         "Pakiet aktualizacji podpisano innym kluczem niż klucz programu: pakietu nie zainstalowano.", 1},
        {"changed package", sign(package), package + "!", https, mismatch, 1},
        {"changed package, legacy", sign(package, Form::Legacy), "Q" + package.substr(1), https, mismatch, 1},
        {"changed trusted comment", changed_comment(Form::Prehashed), package, https, mismatch, 1},
        {"changed trusted comment, legacy", changed_comment(Form::Legacy), package, https, mismatch, 1},
        {"unreadable signature", crypto::base64_encode("untrusted comment: x\nRUQ=\n"), package, https,
         "Podpis pakietu aktualizacji jest nieczytelny.", 0},
        {"plain http", sign(package), package, peer.base_url() + "/tolvka.deb",
         "Adres pakietu aktualizacji nie jest adresem https: pakietu nie pobrano.", 0},
        {"plain http, upper case", sign(package), package,
         "HTTP://127.0.0.1:" + std::to_string(peer.port()) + "/tolvka.deb",
         "Adres pakietu aktualizacji nie jest adresem https: pakietu nie pobrano.", 0},
    };
    const std::string signed_package = package;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offer("9.0.0", c.signature, "linux-x86_64", c.url);
        {
            std::lock_guard lock(mutex);
            package = c.served;
            // The counter starts again for each case, as downloads is told per case and not as a
            // running total.
            package_requests = 0;
        }
        EXPECT_EQ(run("install_update"), (ordered_json{{"code", "UNKNOWN"}, {"message", c.message}}));
        EXPECT_EQ(package_requests, c.downloads);
        EXPECT_TRUE(opener->opened().empty());
        package = signed_package;
    }
}

// The first address tells the server the version, system and architecture,
// whether its placeholders were written plainly or percent-encoded.
TEST_F(Updates, TheFirstAddressCarriesTheVersionSystemAndArchitecture) {
    std::vector<httplib::Params> asked;
    peer.server().Get("/first.json", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        asked.push_back(request.params);
        response.status = 204;
    });
    // Cuts the system from the key: linux-x86_64 gives x86_64. The check that something is left
    // keeps an empty parameter from matching an empty expectation further down.
    const std::string architecture = up::platform_keys().back().substr(std::string("linux-").size());
    EXPECT_FALSE(architecture.empty());
    for (const std::string query : {"v={{current_version}}&t={{target}}&a={{arch}}",
                                    "v=%7B%7Bcurrent_version%7D%7D&t=%7B%7Btarget%7D%7D&a=%7b%7barch%7d%7d"}) {
        SCOPED_TRACE(query);
        // Replaces the fixture's address for this pass only. The addresses are separated by commas
        // and asked in the order written.
        test_support::ScopedEnv endpoints("TOLVKA_UPDATE_ENDPOINTS", peer.base_url() + "/first.json?" + query + "," +
                                                                         peer.base_url() + "/latest.json");
        offer("9.0.0", sign(package));
        // 204 ends the check: the second address, which offers an update, is not asked.
        EXPECT_TRUE(run("check_for_updates").is_null());
        std::lock_guard lock(mutex);
        ASSERT_EQ(asked.size(), 1u);
        // A parameter that was not sent reads as (none), so a failure tells it apart from one sent
        // without a value.
        const auto value = [&](const char* key) {
            const auto found = asked[0].find(key);
            return found == asked[0].end() ? std::string("(none)") : found->second;
        };
        EXPECT_EQ(value("v"), app_lib::version);
        EXPECT_EQ(value("t"), "linux");
        EXPECT_EQ(value("a"), architecture);
        asked.clear();
    }
}

// The addresses are asked in turn: a failing or unreachable one moves the
// check on to the next, an answer of no update ends it.
TEST_F(Updates, EachAddressIsAskedUntilOneAnswers) {
    int first_status = 0;
    peer.server().Get("/first.json", [&](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(mutex);
        response.status = first_status;
    });
    offer("9.0.0", sign(package));
    const std::string unreachable = "http://127.0.0.1:9/latest.json";
    const ordered_json offered{{"version", "9.0.0"}, {"body", "Szybszy eksport faktur"}, {"download_url", nullptr}};
    struct Case {
        int status; // of the first address; 0: nothing listens there
        ordered_json answer;
    };
    // A 500, a 404 and a refused connection all lead to the second address and its offer. The 204
    // gives null although the second address has an update, so the first answer is final even when
    // it is no.
    for (const Case& c : {Case{500, offered}, Case{404, offered}, Case{0, offered}, Case{204, nullptr}}) {
        SCOPED_TRACE(c.status);
        first_status = c.status;
        const auto first = c.status ? peer.base_url() + "/first.json" : unreachable;
        test_support::ScopedEnv endpoints("TOLVKA_UPDATE_ENDPOINTS", first + "," + peer.base_url() + "/latest.json");
        EXPECT_EQ(run("check_for_updates"), c.answer);
    }
}

// A build without the update address, the key or both, or whose key does
// not read, cannot check: it says in the user's words what it lacks, and
// the updater's own sentence follows on the next line.
TEST_F(Updates, WhatTheBuildLacksIsToldInTheUsersWords) {
    const auto lead = [](std::string_view lacks) {
        return fmt::format("Ta wersja programu nie sprawdza aktualizacji sama ({}). Nowsze wersje znajdziesz u tego, "
                           "od kogo masz program.\n",
                           lacks);
    };
    const std::string unreadable = lead("jej klucz aktualizacji jest nieczytelny") +
                                   "Klucz publiczny aktualizacji zapisany w programie jest nieczytelny.";
    const auto key_file = test_support::read_file(key_.public_file);
    // The key file has two lines, a comment and the key. This keeps the second with its line
    // break; the last case below drops the break too, so neither spelling passes for the whole
    // file.
    const auto key_line = key_file.substr(key_file.find('\n') + 1);
    const std::string address = peer.base_url() + "/latest.json";
    struct Case {
        std::string endpoints, key, text;
    };
    // A lone comma holds no address, so it counts as having none. The case with a good key shows
    // that the missing address is then told alone, without a word about the key.
    const std::vector<Case> cases = {
        {address, "",
         lead("zbudowano ją bez klucza aktualizacji") + "Program nie ma klucza, którym sprawdza podpis aktualizacji."},
        {",", key_.setting(),
         lead("zbudowano ją bez adresu aktualizacji") + "Program nie ma adresu, pod którym sprawdza aktualizacje."},
        {",", "",
         lead("zbudowano ją bez adresu i klucza aktualizacji") +
             "Program nie ma adresu, pod którym sprawdza aktualizacje, ani klucza, którym sprawdza podpis "
             "aktualizacji."},
        {address, "abc", unreadable},
        // A bare Ed25519 key, and the key file's second line alone, are not the key file.
        {address, crypto::base64_encode(std::string(32, 'k')), unreadable},
        {address, crypto::base64_encode(key_line), unreadable},
        {address, crypto::base64_encode(key_line.substr(0, key_line.size() - 1)), unreadable},
    };
    for (const auto& c : cases) {
        test_support::ScopedEnv endpoints("TOLVKA_UPDATE_ENDPOINTS", c.endpoints);
        test_support::ScopedEnv unusable("TOLVKA_UPDATE_PUBLIC_KEY", c.key);
        EXPECT_EQ(run("check_for_updates"), c.text) << c.endpoints << " " << c.key;
    }
}

// The feed's version is quoted as a text from outside: a mark that turns the
// words around it, or a terminal's control, is shown escaped.
TEST_F(Updates, AVersionThatIsNoVersionIsQuotedEscaped) {
    offer("9.0.0\u202E1\x1B", sign(package));
    EXPECT_EQ(run("check_for_updates"), "Numer wersji „9.0.0\\u202E1\\x1B” jest nieprawidłowy.");
}

TEST_F(Updates, ReleaseSummaries) {
    struct Case {
        std::optional<std::string> notes;
        std::optional<std::string> summary;
    };
    const std::string exact(140, 'a');
    // The limit is 140 characters, with the ellipsis on top. This text has 147, and the 140th
    // falls inside the run of c, so the cut goes back to the space after the 130 b. The 200 x have
    // no space to go back to and are cut at 140 exactly, while the 140 a pass whole.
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
    // Every leading small v is dropped, so vv0.20.0 is 0.20.0, while V0.30.0 with its capital does
    // not count as a newer version. A build suffix makes 0.20.0+build.5 newer than the installed
    // 0.20.0, though SemVer ranks the two equal; a release candidate is older. When the newest
    // release has no .deb, nothing is offered, not even the complete 0.20.5 below it. Entries with
    // a number for a tag, without a tag, or with an unnamed asset are passed over without an
    // error.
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
    // Stops the test here when nothing was chosen, since the next line reads through the result.
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->body, "drugi");

    // Starts only now, so the warning has to come from the call below and not from the same list
    // in the cases above.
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
    // The same record is handed to the command, so the tag read from it afterwards shows that the
    // reset reaches the run in progress and not only the file.
    auto run_record = usage::record_usage_event(data_dir, app_lib::version);
    const auto before = usage::usage_install_tag(*run_record);
    EXPECT_TRUE(run("reset_usage_tag", run_record).is_null());
    const auto after = usage::usage_install_tag(*run_record);
    EXPECT_NE(after, before);
    // The file must hold the new tag too, or the next start would bring the old one back. The
    // version recorded before the reset has to survive the rewrite.
    const auto stored = test_support::read_file(data_dir / usage::usage_file_name);
    EXPECT_NE(stored.find(after), std::string::npos) << stored;
    EXPECT_NE(stored.find(app_lib::version), std::string::npos) << stored;
}

} // namespace
} // namespace mail_test
