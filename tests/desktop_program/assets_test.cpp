/*
 * Compares the embedded asset table with the frontend folder on disk, which supplies the expected
 * bytes. One test decompresses the raw entries, and the next sends request paths through
 * AssetTable and its chain of fallbacks. The others cover undecodable entries, percent decoding
 * and the script rules of the page itself. The tests share no state beyond the files they read.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/app_config.hpp"
#include "desktop/assets.hpp"
#include "support/data_paths.hpp"

using namespace app_lib::lib;

namespace {

// Relies on frontend being a sibling of the third-party folder.
std::filesystem::path frontend_dir() { return test_support::third_party_dir().parent_path() / "frontend"; }

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened yields an empty
// string, not an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Assets, EveryEntryDecompressesToItsFrontendFile) {
    auto entries = embedded_assets();
    ASSERT_FALSE(entries.empty());
    std::size_t files = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(frontend_dir()))
        if (file.is_regular_file()) ++files;
    std::size_t generated = 0;
    for (const auto& entry : entries) {
        if (entry.path.starts_with("/generated/")) {
            ++generated; // written at build time, not a file of frontend/
            continue;
        }
        auto bytes = brotli_decompress(entry.compressed);
        ASSERT_TRUE(bytes) << entry.path;
        // The leading slash has to go: joining a path with an absolute one discards the left side,
        // so frontend_dir() would be lost.
        EXPECT_EQ(*bytes, read_file(frontend_dir() / std::string(entry.path.substr(1)))) << entry.path;
    }
    // The loop shows that each entry has its file; the count catches a file that never got an
    // entry.
    EXPECT_EQ(entries.size(), files + generated);
}

TEST(Assets, RequestsFindTheirEntry) {
    AssetTable table(embedded_assets());
    auto page = read_file(frontend_dir() / "index.html");
    auto style = read_file(frontend_dir() / "style.css");
    auto bridge = read_file(frontend_dir() / "js/bridge.js");
    // bytes is a reference, so the three strings above must outlive the table of cases.
    struct Case {
        std::string_view request;
        const std::string& bytes;
        std::string_view type;
    } cases[] = {
        {"/", page, "text/html"},
        {"", page, "text/html"},
        {"/index.html", page, "text/html"},
        {"/index", page, "text/html"}, // with ".html"
        {"/style.css", style, "text/css"},
        {"/style.css/", style, "text/css"}, // one trailing slash dropped
        {"/js/bridge.js", bridge, "text/javascript"},
        {"/js/bri%64ge.js", bridge, "text/javascript"}, // percent escape
        {"/invoices/42", page, "text/html"},            // a route of the page
        {"/INDEX.HTML", page, "text/html"},             // keys are exact: only the last fallback
        {"/style.css//", page, "text/html"},            // only one slash is dropped
    };
    for (const auto& c : cases) {
        auto reply = table.answer(c.request);
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ(reply->bytes, c.bytes) << c.request;
        EXPECT_EQ(reply->content_type, c.type) << c.request;
    }
}

TEST(Assets, BrokenOrMissingEntries) {
    static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0x00};
    // The fallback page is the sole entry and does not decompress, so "/x" has nothing left to
    // fall back on. The error names the request without its slash, not the page.
    const AssetEntry broken[] = {{"/index.html", garbage}};
    AssetTable table(broken);
    auto reply = table.answer("/x");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "asset not found: x");
    EXPECT_FALSE(brotli_decompress({}).has_value());
}

TEST(Assets, PercentDecoding) {
    // "\xBD" and "A" are separate literals because a hex escape swallows every hex digit after it,
    // and \xBDA would be one escape.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"/a%2Db", "/a-b"},
        {"/%C5%BC", "/\xC5\xBC"},  // ż
        {"/%C5", "/\xEF\xBF\xBD"}, // cut UTF-8
        {"/%FF%41", "/\xEF\xBF\xBD"
                    "A"},
        {"/%4", "/%4"}, // not an escape
        {"/%zz", "/%zz"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode_path(c.in), c.out) << c.in;
}

TEST(Assets, PageCarriesThePolicyAndNoInlineScript) {
    auto page = read_file(frontend_dir() / "index.html");
    EXPECT_NE(
        page.find(fmt::format("<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">", content_security_policy)),
        std::string::npos);
    // Every script element names a file of the origin.
    for (std::size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
        auto end = page.find('>', at);
        EXPECT_NE(page.substr(at, end - at).find("src=\"/"), std::string::npos);
        // Nine characters is the length of the closing tag, so even a space between the tags
        // fails.
        EXPECT_EQ(page.compare(end + 1, 9, "</script>"), 0);
    }
}

} // namespace
