/*
 * Checks how a saved or current window geometry is brought back to something usable.
 * sanitize_window_state works on the state file before any window is involved and drops entries
 * with excessive sizes. decide_size_correction is a pure decision on sizes, and
 * guard_window_geometry applies such decisions to a window, centres it when it is off every
 * monitor and saves what it changed. FakeWindow records those actions in order, so the tests
 * compare whole call sequences. monitor_logical_size turns a monitor into the logical bound and
 * rejects unusable ones with a warning.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/window_state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace app_lib::startup::window;
using app_lib::Result;

namespace {

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk when the
// function returns. Existing content is replaced.
void put_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(WindowState, SanitizeRemovesBloatedEntriesOnly) {
    test_support::TempDir dir;
    auto path = dir / ".window-state.json";
    EXPECT_EQ(sanitize_window_state(path), std::nullopt); // missing file

    // An entry goes when a side exceeds 10922 or the area exceeds 59652323. "main" fails on its
    // width and "e" on its height. "c" has sides within the limit, but 8000 x 8000 is 64000000.
    // "b" stays: 10922 x 5461 is 59645042, just under. "f" is not an object and is left alone.
    put_file(path, R"({"main": {"width": 20000, "height": 700, "x": 1}, "b": {"width": 10922, "height": 5461},
                        "c": {"width": 8000, "height": 8000}, "d": {"width": 1280.0, "height": 99999.5},
                        "e": {"width": -5, "height": 20000000000}, "f": 3})");
    auto note = sanitize_window_state(path);
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, "Zapisany rozmiar okna przekraczał maksimum (10922 px na bok albo 59652323 px pola) — wpis "
                     "usunięty, okno dostaje domyślne wymiary (#1106). Plik: " +
                         path.string());
    // Fractions count as 0, so "d" stays; keys sorted, two-space indentation.
    EXPECT_EQ(file_text(path), R"({
  "b": {
    "height": 5461,
    "width": 10922
  },
  "d": {
    "height": 99999.5,
    "width": 1280.0
  },
  "f": 3
})");
    EXPECT_EQ(sanitize_window_state(path), std::nullopt); // nothing left to do
}

TEST(WindowState, SanitizeLeavesInvalidJsonAlone) {
    test_support::TempDir dir;
    auto path = dir / ".window-state.json";
    // Text cut off in the middle: the caller gets a note, but the file must keep its bytes.
    put_file(path, "{\"main\": ");
    auto note = sanitize_window_state(path);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->starts_with("Zapisany stan okna w " + path.string() + " nie jest poprawnym JSON-em ("));
    EXPECT_TRUE(note->ends_with(") — zostawiam bez zmian"));
    EXPECT_EQ(file_text(path), "{\"main\": ");
    // Valid JSON whose root is not an object holds no window entries, so there is neither a change
    // nor a note.
    put_file(path, "[1, 2]");
    EXPECT_EQ(sanitize_window_state(path), std::nullopt);
}

TEST(WindowState, SizeCorrections) {
    const Size minimum{960, 600};
    const Size fallback{1280, 800};
    // logical is compared with the minimum and the screen bound, physical with the absolute
    // maximum. Without a logical size only the maximum is checked, so 700x500 passes there but
    // 20000x700 does not.
    struct Case {
        std::optional<Size> logical;
        Size physical;
        std::optional<Size> bound;
        std::optional<SizeCorrection> expected;
    } cases[] = {
        {Size{700, 500},
         {700, 500},
         std::nullopt,
         SizeCorrection{{1280, 800}, "rozmiar 700x500 poniżej minimum (960x600)"}},
        {Size{700, 500},
         {700, 500},
         Size{1000, 700},
         SizeCorrection{{1000, 700}, "rozmiar 700x500 poniżej minimum (960x600) i nie mieści się na ekranie"}},
        {Size{1600, 1000},
         {1600, 1000},
         Size{1280, 720},
         SizeCorrection{{1280, 720}, "rozmiar 1600x1000 nie mieści się na ekranie"}},
        {Size{1280, 800},
         {1280, 800},
         Size{800, 500},
         SizeCorrection{{960, 600}, "rozmiar 1280x800 nie mieści się na ekranie"}},
        {Size{1366.5, 700},
         {2733, 1400},
         Size{1280, 720},
         SizeCorrection{{1280, 700}, "rozmiar 1366.5x700 nie mieści się na ekranie"}},
        {Size{1280, 800}, {1280, 800}, Size{1920, 1080}, std::nullopt},
        {Size{960, 600}, {960, 600}, std::nullopt, std::nullopt},
        {std::nullopt, {700, 500}, Size{1920, 1080}, std::nullopt}, // no scale: no correction
        {std::nullopt,
         {20000, 700},
         std::nullopt,
         SizeCorrection{{1280, 800},
                        "rozmiar fizyczny 20000x700 ponad maksimum (10922 px na bok albo 59652323 px pola)"}},
        {Size{1280, 800}, {1280, 800}, Size{0, 1080}, std::nullopt}, // unusable bound
    };
    // A size below the minimum starts again from the fallback, cut to the bound: 1280x800 on a
    // 1000x700 screen gives 1000x700. A size that is too large is cut per axis, so 1366.5x700 in
    // 1280x720 becomes 1280x700. The minimum wins over the bound: on 800x500 the result is
    // 960x600.
    for (const auto& c : cases)
        EXPECT_EQ(decide_size_correction(c.logical, c.physical, c.bound, minimum, fallback), c.expected)
            << (c.expected ? c.expected->reason : "none");
}

// The defaults describe a window that needs no correction, so each case changes just what it is
// about. Queries are not recorded; the three changing calls are.
struct FakeWindow : GuardedWindow {
    Size inner{1280, 800};
    double scale = 1;
    std::optional<Monitor> current = Monitor{{0, 0, 1920, 1080}, 1};
    std::vector<Monitor> monitors{Monitor{{0, 0, 1920, 1080}, 1}};
    Rect outer{100, 100, 1280, 830};
    bool center_fails = false;

    std::vector<std::string> calls;

    Result<Size> inner_size() override { return inner; }
    Result<double> scale_factor() override { return scale; }
    Result<std::optional<Monitor>> current_monitor() override { return current; }
    Result<std::vector<Monitor>> available_monitors() override { return monitors; }
    Result<Rect> outer_rect() override { return outer; }
    Result<void> set_logical_size(Size size) override {
        calls.push_back(fmt::format("size {}x{}", size.width, size.height));
        return {};
    }
    Result<void> center() override {
        calls.push_back("center");
        // The call is recorded before it fails, so a failed attempt still shows in the list.
        if (center_fails) return app_lib::fail("no monitor");
        return {};
    }
    Result<void> save_state(StateFlags flags) override {
        // The flags are compared as a number: in the cases below 1 follows a new size, 2 a
        // centring and 3 both.
        calls.push_back(fmt::format("save {}", static_cast<unsigned>(flags)));
        return {};
    }
};

TEST(WindowState, GuardCorrectsCentresAndSavesWhatItChanged) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*setup)(FakeWindow&);
        std::vector<std::string> calls;
    } cases[] = {
        {"fits", [](FakeWindow&) {}, {}},
        {"small",
         [](FakeWindow& w) {
             w.inner = {700, 500};
         },
         {"size 1280x800", "save 1"}},
        {"right of the monitor",
         [](FakeWindow& w) {
             w.outer = {2000, 100, 1280, 830};
         },
         {"center", "save 2"}},
        {"touching the edge",
         [](FakeWindow& w) {
             // The monitor spans x from 0 up to 1920, so a window starting at 1920 shares no pixel
             // with it and counts as off-screen. At 1919, in the next case, one column overlaps
             // and the window is left alone.
             w.outer = {1920, 0, 1280, 830};
         },
         {"center", "save 2"}},
        {"overlapping one pixel",
         [](FakeWindow& w) {
             w.outer = {1919, 0, 1280, 830};
         },
         {}},
        {"small and off-screen",
         [](FakeWindow& w) {
             w.inner = {700, 500};
             w.outer = {-5000, 0, 700, 530};
         },
         {"size 1280x800", "center", "save 3"}},
        {"scale 0",
         [](FakeWindow& w) {
             // With scale 0 no logical size can be worked out, so 700x500 is not enlarged. The
             // position check still works and centres the window.
             w.scale = 0, w.inner = {700, 500}, w.outer = {5000, 0, 700, 500};
         },
         {"center", "save 2"}},
        {"no current monitor: largest of all",
         [](FakeWindow& w) {
             w.current.reset();
             // The bound takes the largest width and the largest height separately: 1920 from the
             // second monitor and 1024 from the first. The result, 1920x1024, is the size of
             // neither.
             w.monitors = {Monitor{{0, 0, 1280, 1024}, 1}, Monitor{{1280, 0, 1920, 720}, 1}};
             w.inner = {2000, 1100};
         },
         {"size 1920x1024", "save 1"}},
        {"centring fails: nothing saved",
         [](FakeWindow& w) {
             w.outer = {5000, 0, 1280, 830};
             // Since centring failed and the size was fine, nothing changed and no save may
             // follow.
             w.center_fails = true;
         },
         {"center"}},
        {"no monitors at all", [](FakeWindow& w) { w.current.reset(), w.monitors.clear(); }, {"center", "save 2"}},
    };
    for (const auto& c : cases) {
        // A new window for each case, so recorded calls do not carry over.
        FakeWindow window;
        c.setup(window);
        guard_window_geometry(window);
        EXPECT_EQ(window.calls, c.calls) << c.name;
    }
}

TEST(WindowState, UnusableMonitorsAreLogged) {
    test_support::LogCapture logs;
    // Physical pixels divided by the scale: 1920 / 2 is 960 and 1080 / 2 is 540.
    EXPECT_EQ(monitor_logical_size({{0, 0, 1920, 1080}, 2}, "current_monitor()"), (Size{960, 540}));
    EXPECT_EQ(monitor_logical_size({{0, 0, 1920, 1080}, 0}, "current_monitor()"), std::nullopt);
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Warn, "app_lib::startup::window",
                              "guard_window_geometry: current_monitor() zwróciło nieużyteczną skalę 0 — pomijanie "
                              "przeliczenia na piksele logiczne"));
    // One zero side is enough to reject the monitor, even with a valid scale. The second argument
    // is only a label, which the warning repeats to tell which monitor was skipped.
    EXPECT_EQ(monitor_logical_size({{0, 0, 0, 1080}, 1}, "available_monitors()[1]"), std::nullopt);
    EXPECT_TRUE(logs.contains(app_lib::log::Level::Warn, "app_lib::startup::window",
                              "guard_window_geometry: available_monitors()[1] zwróciło monitor o rozmiarze 0x1080 — "
                              "pomijam"));
}

} // namespace
