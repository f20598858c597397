// The programs as users get them: the built tolvka-cli, its libraries
// resolved as the release programs resolve them, against the KSeF peer on
// 127.0.0.1. The network stack, the XML and archive libraries and the two
// modules of our own are opened on first use: each run names, through the
// dynamic loader's own report, the libraries its process opened, and only
// the first need of one opens it.
#include <set>

#include "console_send_fixture.hpp"
#include "lazy_sonames.hpp"
#include "support/loaded_libraries.hpp"

namespace release_path_test {

namespace fs = std::filesystem;

// The libraries that no program loads at start: those the build opens on
// first use, by the sonames it found, and the two modules of our own.
const std::set<std::string> lazy_libraries = [] {
    std::set<std::string> names(std::begin(app_lib::lazy_sonames), std::end(app_lib::lazy_sonames));
    names.insert({"libtolvka-pdf.so", "libtolvka-http.so"});
    return names;
}();

class ReleasePath : public cli_test::ConsoleSend {
  protected:
    void SetUp() override {
        ConsoleSend::SetUp();
        execute("INSERT INTO app_preferences (key, value) VALUES ('auto_sync', 'false')");
    }

    // A fresh folder for the loader's reports of the processes started next.
    fs::path report_folder() {
        const fs::path folder = temp_.path() / fmt::format("loaded-{}", ++reports_);
        fs::create_directories(folder);
        report_.emplace("LD_DEBUG_OUTPUT", (folder / "ld").string());
        debug_.emplace("LD_DEBUG", "files");
        return folder;
    }

    // The lazily opened libraries that the processes reporting to `folder` opened.
    static std::set<std::string> opened(const fs::path& folder) {
        static const std::string program = test_support::sibling_program("tolvka-cli").string();
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const auto report = test_support::read_file(entry.path());
            // Only the console program's own: the service starts other programs too.
            if (report.find("initialize program: " + program + "\n") == std::string::npos) continue;
            for (const auto& name : test_support::loaded_libraries(report))
                if (lazy_libraries.contains(name)) names.insert(name);
        }
        return names;
    }

    int reports_ = 0;
    std::optional<test_support::ScopedEnv> report_, debug_;
};

} // namespace release_path_test

using namespace release_path_test;

TEST_F(ReleasePath, EachConsoleCommandOpensOnlyTheLibrariesItNeeds) {
    const auto id = invoice("FV/R/1", "draft");
    const std::string output = (temp_.path() / "exported").string();
    fs::create_directories(output);
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> opened;
    };
    const std::vector<Case> cases = {
        {{"--version"}, {}},
        {{"status"}, {}},
        // The template in its module; the document behind its QR code checked against the schema.
        {{"export-invoice", std::to_string(id), "--format", "pdf", "--output-dir", output},
         {"libtolvka-pdf.so", "libxml2.so.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto folder = report_folder();
        const auto done = run(c.args);
        EXPECT_EQ(done.code, 0) << done.out << done.err;
        EXPECT_EQ(opened(folder), c.opened);
    }
}

TEST_F(ReleasePath, TheServiceOpensItsServerToServeTheNetworkToSendAndArchivesToSynchronise) {
    peer().set_settings({.invoice_pending_polls = 0, .export_pending_polls = 0});
    const auto id = invoice("FV/R/2");
    const auto service_folder = report_folder();
    cli_test::ServiceProcess service(temp_.path());
    ASSERT_TRUE(service.wait_for_endpoint()) << test_support::read_file(temp_.path() / "serve.err");
    // cpp-httplib brings OpenSSL with it.
    EXPECT_EQ(opened(service_folder),
              (std::set<std::string>{"libtolvka-http.so", "libcpp-httplib.so.0.11", "libssl.so.3", "libcrypto.so.3"}));

    // The console asks the service over HTTP (libcurl and its TLS); the
    // service sends to KSeF and checks the document against the schema.
    const auto console_folder = report_folder();
    auto sent = run({"send", "--invoice-id", std::to_string(id)});
    ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_EQ(opened(console_folder), (std::set<std::string>{"libcurl.so.4", "libssl.so.3", "libcrypto.so.3"}));
    EXPECT_EQ(opened(service_folder),
              (std::set<std::string>{"libtolvka-http.so", "libcpp-httplib.so.0.11", "libssl.so.3", "libcrypto.so.3",
                                     "libcurl.so.4", "libxml2.so.2"}));

    // The synchronisation unpacks the invoices of KSeF's export package.
    peer().seed_generated(send_fixture::seller_nip, send_fixture::buyer_nip, 1, peer().now() - std::chrono::hours(1),
                          std::chrono::seconds(1));
    auto synced = run({"sync"});
    ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!opened(service_folder).contains("libarchive.so.13") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(opened(service_folder).contains("libarchive.so.13"));
    EXPECT_FALSE(opened(service_folder).contains("libtolvka-pdf.so"));
}
