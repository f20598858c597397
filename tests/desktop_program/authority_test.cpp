/*
 * Pins down what the window may ask of the program: which commands it may call, which files it may
 * touch and which URLs it may open. Command checks depend on the command key together with the
 * window label and origin of the call. File checks combine a fixed set of folders with paths
 * picked at run time, and a denied path overrides both. Each test is a table of inputs and
 * expected verdicts, so a change of policy shows up as a failing row.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "desktop/authority.hpp"

using namespace app_lib::lib;

namespace {

TEST(Authority, CallsFromTheMainWindow) {
    // Label and origin vary separately: one source has the wrong label, another the right label
    // but a remote origin. Either is enough to lose the plug-in commands.
    const CallSource main{"main", CallOrigin::Local};
    const CallSource other{"preview", CallOrigin::Local};
    const CallSource remote{"main", CallOrigin::Remote};
    struct Case {
        std::string_view command;
        CallSource source;
        bool allowed;
    } cases[] = {
        {"plugin:menu|insert", main, true},
        {"plugin:window|inner_size", main, true},
        {"plugin:window-state|save_window_state", main, true},
        {"plugin:fs|read_text_file", main, true},
        {"plugin:fs|write_text_file", main, true},
        {"plugin:opener|open_url", main, true},
        {"plugin:fs|read", main, false},
        {"plugin:fs|seek", main, false},
        {"plugin:fs|fstat", main, false},
        {"plugin:fs|ftruncate", main, false},
        {"plugin:fs|remove", main, false},
        {"plugin:window|close", main, false},
        {"plugin:window|set_size", main, false},
        {"plugin:window|set_title", main, false},
        {"plugin:app|exit", main, false},
        {"plugin:shell|execute", main, false},
        {"plugin:opener|open_path", main, false},
        {"plugin:menu|insert", other, false}, // plug-in commands only for "main"
        {"plugin:menu|insert", remote, false},
        {"get_invoice", other, true},               // own commands: no look-up
        {"get_invoice", remote, false},             // ... except from a remote page
        {"plugin:fs|read_text_file ", main, false}, // keys are exact
        {"plugin:FS|exists", main, false},
    };
    for (const auto& c : cases) {
        auto result = authorize_call(c.command, c.source);
        EXPECT_EQ(result.has_value(), c.allowed) << c.command << " from " << c.source.window_label;
        if (!result) {
            // The message repeats the command as it was received, so the row with a trailing space
            // expects that space in the error too.
            EXPECT_EQ(result.error().text(), fmt::format("Command {} not allowed by ACL", c.command));
        }
    }
}

TEST(Authority, KeysAreSortedAndUnique) {
    auto keys = allowed_command_keys();
    // An exact count, so granting or withdrawing a command also means changing this number.
    EXPECT_EQ(keys.size(), 117u);
    EXPECT_TRUE(std::ranges::is_sorted(keys));
    // adjacent_find compares neighbours only; it proves the keys unique because the line above has
    // shown them sorted.
    EXPECT_EQ(std::ranges::adjacent_find(keys), keys.end());
}

TEST(Authority, FileSystemScope) {
    // The second and third folders are equal and the fifth lies inside them, so the scope has to
    // cope with repeated and nested roots.
    const ScopeFolders folders{"/home/u/.config/pl.tovo.tolvka", "/home/u/.local/share/pl.tovo.tolvka",
                               "/home/u/.local/share/pl.tovo.tolvka", "/home/u/.cache/pl.tovo.tolvka",
                               "/home/u/.local/share/pl.tovo.tolvka/logs"};
    FsScope scope(folders);
    struct Case {
        std::string_view path;
        bool allowed;
    } cases[] = {
        {"/home/u/.local/share/pl.tovo.tolvka", true},
        {"/home/u/.local/share/pl.tovo.tolvka/exports/a.csv", true},
        {"/home/u/.local/share/pl.tovo.tolvka/logs", true},
        {"/home/u/.config/pl.tovo.tolvka/preferences.json", true},
        {"/home/u/.cache/pl.tovo.tolvka/x/y/z", true},
        {"/home/u/.local/share/pl.tovo.tolvka/daemon.json", false}, // the service's bearer token
        {"/home/u/.local/share/pl.tovo.tolvka/daemon.lock", false},
        {"/home/u/.local/share/pl.tovo.tolvka/./daemon.json", false},
        {"/home/u/.local/share/pl.tovo.tolvka/x/../daemon.json", false},
        {"/home/u/.local/share/pl.tovo.tolvka/cookies", false},
        {"/home/u/.local/share/pl.tovo.tolvka/WebKitCache/a", false},
        {"/home/u/.local/share/pl.tovo.tolvka/WebKitCache", true}, // only what is below it
        {"/home/u/.local/share/pl.tovo.tolvka/../other/file", false},
        {"/home/u/.local/share/pl.tovo.tolvkaX/file", false},
        {"/home/u/Documents/a.pdf", false},
        {"relative/path", false},
    };
    // Dot segments are resolved before the verdict: "x/../daemon.json" ends at the denied file,
    // and "../other/file" ends outside the folder. Folder names match as whole components, which
    // is why "pl.tovo.tolvkaX" is not taken for a child of "pl.tovo.tolvka".
    for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
}

TEST(Authority, PickedPathsJoinTheScopeButNotTheDeniedOnes) {
    FsScope scope({"/c", "/d", "/d", "/k", "/d/logs"});
    // The kind sets the reach of a pick. File admits that one path, so b.pdf beside it stays out.
    // Folder admits itself and its direct children, so Pictures/p.png passes but Pictures/x/p.png
    // does not. FolderRecursive admits any depth.
    scope.add_picked("/home/u/Documents/a.pdf", PickedKind::File);
    scope.add_picked("/home/u/Pictures", PickedKind::Folder);
    scope.add_picked("/home/u/Work", PickedKind::FolderRecursive);
    // Picking a denied file by name does not lift the denial; the last row expects it to be
    // refused still.
    scope.add_picked("/d/daemon.json", PickedKind::File);
    struct Case {
        std::string_view path;
        bool allowed;
    } cases[] = {
        {"/home/u/Documents/a.pdf", true}, {"/home/u/Documents/b.pdf", false},  {"/home/u/Pictures", true},
        {"/home/u/Pictures/p.png", true},  {"/home/u/Pictures/x/p.png", false}, {"/home/u/Work/x/y/z.txt", true},
        {"/d/daemon.json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.allows(c.path), c.allowed) << c.path;
}

TEST(Authority, OpenerScope) {
    struct Case {
        std::string_view url;
        bool allowed;
    } cases[] = {
        {"https://example.com/a", true}, {"http://example.com", true},
        {"mailto:a@b.pl", true},         {"tel:+48123", true},
        {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
        {"HTTPS-like://x", false},
    };
    // The scheme must match as a whole: a longer one that begins with HTTPS is refused, as are
    // file and javascript.
    for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
}

} // namespace
