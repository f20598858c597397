/*
 * Checks the tray's start arguments and its icon. The arguments go through a table of input and
 * expected result, where a refusal is compared by its full Polish text. The icon is checked twice:
 * the dot drawn into a plain 32×32 RGBA buffer, pixel by pixel, and then the finished icon written
 * to a PNG file and decoded again. Both icon tests read pixels through the same helper and expect
 * the same colour at the same spot, so moving or recolouring the dot means changing both.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"
#include "tray/args.hpp"
#include "tray/badge.hpp"

using namespace tolvka_tray;

TEST(TrayArgs, ParsesBothOptionsInEitherOrderAndRefusesAnythingElse) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        std::expected<TrayArgs, std::string> result;
    };
    // `ok` and `err` build the two sides of the expected result, which keeps the table rows short.
    const auto ok = [](const char* dir, std::uint32_t pid) { return TrayArgs{dir, pid}; };
    const auto err = [](const char* text) { return std::unexpected(std::string(text)); };
    // The PID is a 32-bit unsigned number with an optional plus sign: 4294967295 passes and
    // 4294967296 is refused. A repeated option takes its last value, so "/a" then "/b" gives "/b".
    // With both options missing, --follow-parent is the one reported. A refused PID is quoted with
    // its quotes and newlines escaped and a byte that is not UTF-8 replaced by U+FFFD. Positions
    // of control characters count from 1 in characters, not bytes: in "/ż\n" the newline is
    // character 3 though ż takes two bytes.
    const Case cases[] = {
        {{"--data-dir", "/d", "--follow-parent", "42"}, ok("/d", 42)},
        {{"--follow-parent", "+42", "--data-dir", "/d"}, ok("/d", 42)},
        {{"--follow-parent", "4294967295", "--data-dir", "/a", "--data-dir", "/b"}, ok("/b", 4294967295u)},
        {{"--follow-parent", "0", "--data-dir", "/d"}, ok("/d", 0)},
        {{}, err("brak --follow-parent")},
        {{"--follow-parent", "7"}, err("brak --data-dir")},
        {{"--follow-parent", "7", "--data-dir"}, err("--data-dir: brak wartości")},
        {{"--data-dir=/d", "--follow-parent", "7"}, err("nieznany argument --data-dir=/d")},
        {{"-h"}, err("nieznany argument -h")},
        {{"--follow-parent", "-1"}, err("--follow-parent: niepoprawny PID \"-1\"")},
        {{"--follow-parent", "4294967296"}, err("--follow-parent: niepoprawny PID \"4294967296\"")},
        {{"--follow-parent", "12a"}, err("--follow-parent: niepoprawny PID \"12a\"")},
        {{"--follow-parent", "+"}, err("--follow-parent: niepoprawny PID \"+\"")},
        {{"--follow-parent", ""}, err("--follow-parent: niepoprawny PID \"\"")},
        {{"--follow-parent", " 7"}, err("--follow-parent: niepoprawny PID \" 7\"")},
        {{"--follow-parent", "7\"\n"}, err("--follow-parent: niepoprawny PID \"7\\\"\\n\"")},
        {{"--follow-parent", "7\xff"}, err("--follow-parent: niepoprawny PID \"7\xEF\xBF\xBD\"")},
        // A folder with a control character names no folder meant: refused before anything is opened.
        {{"--data-dir", std::string("/d\0/x", 5), "--follow-parent", "7"},
         err("--data-dir: Ścieżka zawiera znak sterujący U+0000 (znak 3), którego nie może mieć nazwa pliku; nic nie "
             "zostało otwarte ani zapisane.")},
        {{"--follow-parent", "7", "--data-dir", "/dane\x7f"},
         err("--data-dir: Ścieżka zawiera znak sterujący U+007F (znak 6), którego nie może mieć nazwa pliku; nic nie "
             "zostało otwarte ani zapisane.")},
        {{"--data-dir", "/ż\n", "--follow-parent", "7"},
         err("--data-dir: Ścieżka zawiera znak sterujący U+000A (znak 3), którego nie może mieć nazwa pliku; nic nie "
             "zostało otwarte ani zapisane.")},
        // The value is taken whatever it looks like.
        {{"--data-dir", "--follow-parent", "7"}, err("nieznany argument 7")},
        {{"--data-dir", "--follow-parent"}, err("brak --follow-parent")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(parse_tray_args(c.args), c.result);
    }
    // The folder is kept byte for byte, also when it is not UTF-8.
    EXPECT_EQ(parse_tray_args({"--data-dir", "/d\xff", "--follow-parent", "1"})->data_dir.string(), "/d\xff");
}

namespace {

std::array<std::uint8_t, 4> pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    // Rows lie one after another, four bytes a pixel: in a 32-wide image (25, 6) starts at 4 × (6
    // × 32 + 25) = 868. Nothing checks the range, so x and y must lie inside the image.
    const auto* p = &image.pixels[4 * (y * image.width + x)];
    return {p[0], p[1], p[2], p[3]};
}

} // namespace

TEST(TrayIcon, DotIsDrawnWithItsRingIntoTheTopRightCorner) {
    RgbaImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
    // A uniform, partly transparent background with four different channel values: a change of
    // colour, a change of alpha and swapped channels can each be told apart.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = 10;
        image.pixels[i + 1] = 20;
        image.pixels[i + 2] = 30;
        image.pixels[i + 3] = 200;
    }
    const RgbaImage before = image;
    draw_badge_dot(image.pixels.data(), image.pixels.size(), 32, 32, badge_colour);
    using Px = std::array<std::uint8_t, 4>;
    // The centre of this pixel, (25.5, 6.5), is about 0.3 from the dot's centre, so it is fully
    // covered.
    EXPECT_EQ(pixel(image, 25, 6), (Px{0xE5, 0x39, 0x35, 0xFF}));
    EXPECT_EQ(pixel(image, 18, 6), (Px{10, 20, 30, 0})); // in the ring: cut out, colour kept
    // On the dot's edge, about 5.8 from its centre: the colour is the badge's in full, and only
    // the alpha is partial.
    EXPECT_EQ(pixel(image, 31, 6), (Px{0xE5, 0x39, 0x35, 126}));
    // The corner lies on the ring's outer edge, about 8.1 from the centre, so its alpha is only
    // partly reduced and its colour stays.
    EXPECT_EQ(pixel(image, 31, 0)[0], 10);
    EXPECT_EQ(pixel(image, 31, 0)[3], 129); // 200 × about 0.65
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) {
            // The half moves from the pixel's corner to its centre. Beyond 8.5 from the dot's
            // centre nothing may change; the corner pixel above, at about 8.1, is still inside
            // that bound.
            const float dx = x + 0.5f - 25.74f, dy = y + 0.5f - 6.26f;
            if (dx * dx + dy * dy > 8.5f * 8.5f) {
                ASSERT_EQ(pixel(image, x, y), pixel(before, x, y)) << x << "," << y;
            }
        }

    // Empty sizes and a short buffer are left alone.
    std::vector<std::uint8_t> small(8, 7);
    // A width of 0 leaves nothing to draw; the 2×2 call would need 16 bytes and the buffer has 8.
    draw_badge_dot(small.data(), small.size(), 0, 2, badge_colour);
    draw_badge_dot(small.data(), small.size(), 2, 2, badge_colour);
    EXPECT_EQ(small, std::vector<std::uint8_t>(8, 7));
}

TEST(TrayIcon, TheWrittenBadgeIconCarriesTheDot) {
    test_support::TempDir dir;
    // The plain icon runs through the same steps, which shows that the red at (25, 6) comes from
    // the badge and not from the icon's own picture.
    for (bool badge : {false, true}) {
        auto icon = build_tray_icon(badge);
        ASSERT_TRUE(icon) << icon.error().text();
        ASSERT_EQ(icon->width, 32u);
        ASSERT_EQ(icon->height, 32u);
        const auto path = dir.path() / (badge ? "badge.png" : "plain.png");
        ASSERT_TRUE(write_png(path, *icon));
        std::ifstream in(path, std::ios::binary);
        // The empty braces make the end-of-stream iterator, so the whole file is read.
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
        auto read = decode_png(bytes);
        ASSERT_TRUE(read) << read.error().text();
        using Px = std::array<std::uint8_t, 4>;
        if (badge)
            EXPECT_EQ(pixel(*read, 25, 6), (Px{0xE5, 0x39, 0x35, 0xFF}));
        else
            EXPECT_NE(pixel(*read, 25, 6), (Px{0xE5, 0x39, 0x35, 0xFF}));
        // A pixel far from the dot must come back from the file exactly as it was built, in either
        // variant.
        EXPECT_EQ(pixel(*read, 2, 16), pixel(*icon, 2, 16));
    }
    const unsigned char not_png[] = {1, 2, 3};
    auto bad = decode_png(not_png);
    ASSERT_FALSE(bad);
    // Only the program's own prefix is compared; the decoder's reason after it is left open.
    EXPECT_TRUE(bad.error().text().starts_with("niepoprawny PNG ikony: ")) << bad.error().text();
}
