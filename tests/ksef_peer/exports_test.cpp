/*
 * Orders invoice exports from the peer and checks the packages that come back, including cut and
 * deliberately damaged ones. The fixture logs in as the buyer and seeds invoices; fetch() then
 * orders, polls, downloads, decrypts, joins and unzips, while order() alone serves the tests of
 * the date range. The key and IV made for an order are needed again to open its parts. Tests that
 * change the settings or faults do so before fetch(), since the package follows from them.
 */
#include "flows.hpp"

#include "support/ksef_peer_fixture.hpp"

#include <functional>

using namespace peer_test;

namespace {

// The NIP that logs in and whose received invoices are exported.
constexpr const char* buyer = "3935777054";

// What a test can look at after a fetch: the server's description of the package and the files
// found in it.
struct Package {
    nlohmann::json status; // the final status answer
    std::vector<std::pair<std::string, std::string>> members;
};

class PeerExportTest : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        KsefPeerTest::SetUp();
        ksef_peer::Account a;
        a.nip = buyer;
        a.tokens = {"token"};
        peer().add_account(a);
        // The account must exist before the login, and the token obtained is used for the orders
        // and polls of the tests.
        token = log_in(client(), buyer, "token");
        // Five invoices to the buyer, a day apart from 1 March 2026.
        numbers = peer().seed_generated("5265877635", buyer, 5, *parse("2026-03-01T10:00:00Z"), std::chrono::hours(24));
        // Two invoices to another buyer, inside the same dates. They must not appear in an export,
        // so a count of 5 rather than 7 shows that the buyer is respected.
        peer().seed_generated("5265877635", "1111111111", 2, *parse("2026-03-01T10:00:00Z"), std::chrono::hours(1));
    }
    static std::optional<ksef_peer::Clock::time_point> parse(const char* text);

    Client client() { return Client(peer().api_url()); }

    // Sends the AES key encrypted under the server's certificate and the IV as it is. The raw
    // answer is returned unchecked, so the range test can look at refusals too.
    Answer order(const std::string& from, const std::string& to, const Bytes& key, const Bytes& iv) {
        return client().post_json(
            "/invoices/exports",
            {{"encryption",
              {{"encryptedSymmetricKey",
                b64(oaep_encrypt(public_key_certificate(client(), "SymmetricKeyEncryption"), key))},
               {"initializationVector", b64(iv)}}},
             {"filters",
              {{"subjectType", "Subject2"},
               {"dateRange", {{"dateType", "PermanentStorage"}, {"from", from}, {"to", to}}}}}},
            token);
    }

    // Orders, polls, downloads the parts in ordinal order and opens the package.
    Package fetch(const std::string& from = "2026-02-01T00:00:00Z", const std::string& to = "2026-04-01T00:00:00Z") {
        // A 256-bit key and a 16-byte IV, new for each order.
        Bytes key = peer_test::random_data(32), iv = peer_test::random_data(16);
        auto ordered = order(from, to, key, iv);
        // The checks here are EXPECT and not ASSERT because the method returns a value, which a
        // fatal GoogleTest assertion does not allow.
        EXPECT_EQ(ordered.status, 201) << ordered.body;
        std::string path = "/invoices/exports/" + ordered.json().at("referenceNumber").get<std::string>();
        // The first poll must still report progress and the second must be final; there is no
        // waiting loop.
        EXPECT_EQ(client().get(path, token).json().at("status").at("code"), 100);
        Package out;
        out.status = client().get(path, token).json();
        EXPECT_EQ(out.status.at("status").at("code"), 200) << out.status.dump();
        auto parts = out.status.at("package").at("parts");
        std::vector<nlohmann::json> sorted(parts.begin(), parts.end());
        // The list may arrive in any order, as the out-of-order fault shows, and the parts join
        // into a valid archive only by ordinal number.
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.at("ordinalNumber") < b.at("ordinalNumber"); });
        // Each part is encrypted on its own and described by its sizes and hashes.
        Bytes archive;
        for (const auto& part : sorted) {
            // No token is passed: the address from the status answer is enough to download the
            // part.
            auto answer = client().fetch(part.at("url"));
            EXPECT_EQ(answer.status, 200);
            const Bytes encrypted(answer.body.begin(), answer.body.end());
            EXPECT_EQ(part.at("encryptedPartSize"), encrypted.size());
            EXPECT_EQ(part.at("encryptedPartHash"), ksef_peer::base64_encode(ksef_peer::sha256(encrypted)));
            // Every part starts again from the same key and IV and has its own padding, so parts
            // are decrypted one by one and never as one joined stream. Bad padding throws.
            const Bytes plain = aes_decrypt(key, iv, encrypted);
            EXPECT_EQ(part.at("partSize"), plain.size());
            EXPECT_EQ(part.at("partHash"), ksef_peer::base64_encode(ksef_peer::sha256(plain)));
            // The ZIP archive was split before encryption, so it can be opened only after all the
            // plain parts are joined.
            archive.insert(archive.end(), plain.begin(), plain.end());
        }
        out.members = unzip(archive);
        return out;
    }

    std::string token;
    std::vector<std::string> numbers;
};

std::optional<ksef_peer::Clock::time_point> PeerExportTest::parse(const char* text) {
    // Cleared first because strptime sets just the fields it reads.
    std::tm tm{};
    strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // timegm takes the fields as UTC; mktime would shift the seeded dates by the local zone.
    return ksef_peer::Clock::from_time_t(timegm(&tm));
}

// Compares a sound package with the seeded data: counts, names, order, metadata and the addresses
// of the parts.
TEST_F(PeerExportTest, PackageDecryptsAndUnzipsToTheSeededDocumentsInStorageOrder) {
    // Works on a copy of the settings, so values other than the part size stay as they were.
    ksef_peer::Settings settings = peer().settings();
    settings.part_size = 1024; // several parts
    peer().set_settings(settings);
    auto package = fetch();
    const auto& p = package.status.at("package");
    EXPECT_GT(p.at("parts").size(), 1u);
    EXPECT_EQ(p.at("invoiceCount"), 5);
    EXPECT_EQ(p.at("isTruncated"), false);
    EXPECT_TRUE(p.contains("permanentStorageHwmDate"));
    for (const auto& part : p.at("parts")) {
        std::string url = part.at("url");
        // rfind with position 0 tests for a prefix.
        EXPECT_EQ(url.rfind(peer().storage_origin() + "/", 0), 0u); // another origin than the API's
        EXPECT_EQ(url.find("/api/v2"), std::string::npos);
        EXPECT_NE(url.find("sig="), std::string::npos);
        // Everything from the signature on is replaced, so the address is right except for its
        // proof and must give 403.
        EXPECT_EQ(client().fetch(url.substr(0, url.find("sig=")) + "sig=forged").status, 403);
    }
    // Five invoices and the metadata file, which comes last.
    ASSERT_EQ(package.members.size(), 6u);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // The numbers were kept in seeding order, a day apart, so comparing by index checks the
        // order as well as the names.
        EXPECT_EQ(package.members[i].first, numbers[i] + ".xml");
        EXPECT_NE(package.members[i].second.find("<NIP>" + std::string(buyer) + "</NIP>"), std::string::npos);
    }
    EXPECT_EQ(package.members.back().first, "_metadata.json");
    auto metadata = nlohmann::json::parse(package.members.back().second).at("invoices");
    ASSERT_EQ(metadata.size(), 5u);
    EXPECT_EQ(metadata[0].at("ksefNumber"), numbers[0]);
    // Parts are fetched without an access token.
    for (const auto& entry : peer().journal())
        if (entry.path.rfind("/storage/", 0) == 0) {
            EXPECT_FALSE(entry.authorization);
        }
}

// With a limit of 2, the five seeded invoices are cut after the second.
TEST_F(PeerExportTest, PackageIsCutAtTheLimit) {
    ksef_peer::Settings settings = peer().settings();
    settings.package_limit = 2;
    peer().set_settings(settings);
    auto package = fetch();
    const auto& p = package.status.at("package");
    EXPECT_EQ(p.at("isTruncated"), true);
    EXPECT_EQ(p.at("invoiceCount"), 2);
    // The storage time of the last invoice included: the first is from 1 March 10:00, the second a
    // day later.
    EXPECT_EQ(p.at("lastPermanentStorageDate"), "2026-03-02T10:00:00.000+00:00");
    // Two invoices and the metadata file.
    ASSERT_EQ(package.members.size(), 3u);
    EXPECT_EQ(package.members[1].first, numbers[1] + ".xml");
}

// Three months are counted by the calendar, not as a number of days, and the end itself is still
// allowed.
TEST_F(PeerExportTest, RangeIsAtMostThreeMonths) {
    struct Case {
        const char* from;
        const char* to;
        long status;
    };
    // The case at +01:00 shows that months are counted in the offset given. In UTC it runs from 28
    // February 23:00 to 31 May 23:00, more than three months from that day, yet it is accepted.
    // The cases of 400 cover one second and one millisecond too much, a reversed range and text
    // that is no date.
    const Case cases[] = {
        {"2026-01-31T00:00:00Z", "2026-04-30T00:00:00Z", 201}, // the month's end stands for the 31st
        {"2026-01-31T00:00:00Z", "2026-04-30T00:00:01Z", 400},
        {"2026-03-01T00:00:00+01:00", "2026-06-01T00:00:00+01:00", 201},
        {"2026-03-01T00:00:00Z", "2026-06-01T00:00:00.001Z", 400},
        {"2026-03-02T00:00:00Z", "2026-03-01T00:00:00Z", 400},
        {"yesterday", "2026-03-01T00:00:00Z", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " .. " + c.to);
        // The key and IV are not kept, because no package is opened here.
        auto answer = order(c.from, c.to, peer_test::random_data(32), peer_test::random_data(16));
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 400) {
            EXPECT_EQ(answer.exception_code(), 21405);
        }
    }
}

// Switches on one fault at a time and checks that the package shows it, while fetch() must still
// be able to decrypt and unzip the rest.
TEST_F(PeerExportTest, PackageFaultsDamageWhatTheyName) {
    using ksef_peer::PackageFaults;
    struct Case {
        const char* name;
        PackageFaults faults;
        std::function<void(const Package&)> check;
    };
    // The expected values follow from the five seeded invoices: a wrong count says 6, the first
    // member gets a 0xFF byte, which UTF-8 never contains, and the fifth, at index 4, loses its
    // markup.
    const Case cases[] = {
        {"wrong invoice count",
         {.wrong_invoice_count = true},
         [](const Package& p) { EXPECT_EQ(p.status["package"]["invoiceCount"], 6); }},
        {"member not UTF-8",
         {.member_not_utf8 = true},
         [](const Package& p) { EXPECT_NE(p.members[0].second.find('\xff'), std::string::npos); }},
        {"member not XML",
         {.member_not_xml = true},
         [](const Package& p) { EXPECT_EQ(p.members[4].second.find('<'), std::string::npos); }},
        {"no isTruncated",
         {.no_is_truncated = true},
         [](const Package& p) { EXPECT_FALSE(p.status["package"].contains("isTruncated")); }},
        {"parts out of order",
         {.parts_out_of_order = true},
         [](const Package& p) {
             auto parts = p.status["package"]["parts"];
             // Compares the list as the server sent it; fetch() sorted a copy, so the archive
             // still holds all six members.
             EXPECT_GT(parts[0]["ordinalNumber"], parts[1]["ordinalNumber"]);
             EXPECT_EQ(p.members.size(), 6u) << "still whole when put in order";
         }},
    };
    ksef_peer::Settings settings = peer().settings();
    // Small parts make sure there are at least two, without which an order of parts could not be
    // wrong.
    settings.part_size = 1024;
    peer().set_settings(settings);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the fetch that is to show it. Fields not named in the case keep their
        // defaults.
        peer().set_package_faults(c.faults);
        c.check(fetch());
    }
    // The last fault needs a cut package, so the limit goes below the five invoices; the date it
    // removes is the one the test of the limit finds there.
    settings.package_limit = 2;
    peer().set_settings(settings);
    peer().set_package_faults({.no_last_permanent_storage_date = true});
    auto cut = fetch();
    EXPECT_EQ(cut.status["package"]["isTruncated"], true);
    EXPECT_FALSE(cut.status["package"].contains("lastPermanentStorageDate"));
}

} // namespace
