// The attachment tools on a seeded database, and the folders an agent may
// attach files from.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/registry/attachments.hpp"
#include "cli/registry/registry.hpp"
#include "registry/seeded.hpp"
#include "startup/database.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = tolvka_cli::cli::registry;
using nlohmann::json;

// Fixture that keeps one pool open for the length of a test, runs tools by name through the MCP
// entry point and creates source files under the temporary home.
class AttachmentTools : public tools_test::SeededData {
  protected:
    // The base is built before this initializer runs, so app_data_dir() can already be used here.
    // The pool is opened for the Test environment, which matches the environment that call() puts
    // into its context.
    AttachmentTools()
        : pool(MUST(app_lib::startup::open_database_pool(app_data_dir(), app_lib::db::KsefEnvironment::Test))) {}
    // This destructor runs before the one of SeededData, so the pool is closed and waited for
    // while the base fixture still stands.
    ~AttachmentTools() override {
        pool->close();
        pool->wait_closed();
    }
    // Finds the tool by name and runs it with two levels of result: the outer one says whether the
    // parameters were accepted, the inner one is the tool's own answer. An outer failure is
    // recorded as a test failure and also turned into an ordinary error. An unknown tool name only
    // returns an error, so tests of a refusal compare its text too.
    app_lib::Result<nlohmann::ordered_json> call(std::string_view tool, const json& arguments) {
        for (const registry::ToolEntry* e : registry::all_tools()) {
            if (e->name != tool) continue;
            // Company 1 is the active company; the last test relies on this when it asks for an
            // invoice of another one.
            registry::ToolContext context{app_data_dir(), 1, pool, false, app_lib::db::KsefEnvironment::Test, false};
            auto outcome = registry::call_from_mcp(*e, context, &arguments);
            EXPECT_TRUE(outcome) << tool;
            return outcome ? std::move(*outcome) : app_lib::fail("parameters refused");
        }
        return app_lib::fail("no such tool");
    }
    // Creates missing parent folders first, then returns the path it was given, so a call can
    // stand directly inside a table of cases and the file exists as soon as the table is built.
    fs::path file(const fs::path& path) {
        fs::create_directories(path.parent_path());
        test_support::write_file(path, "%PDF-1.4 test");
        return path;
    }
    fs::path home() const { return temp_ / "home"; }
    app_lib::db::Pool pool;
};

TEST_F(AttachmentTools, AgentsAttachOnlyFromTheHomeOrTemporaryFolderOutsideHiddenAndOwnFolders) {
    const fs::path plain = file(home() / "Dokumenty" / "umowa.pdf");
    fs::create_directories(app_data_dir());
    // The link itself lies in the home folder but its target does not, so the rule has to be
    // applied to the resolved path.
    fs::create_symlink("/etc/hostname", home() / "link.pdf");
    fs::create_symlink(plain, home() / "Pulpit-link.pdf");
    // Two links to missing files get different answers. A target outside the home gets the folder
    // rule, and a target inside it gets "does not exist", so the refusal tells nothing about files
    // elsewhere.
    fs::create_symlink("/etc/brak-takiego-pliku.pdf", home() / "do-nikad.pdf");
    fs::create_symlink(home() / "brak.pdf", home() / "do-brakujacego.pdf");
    // A plain open of a FIFO for reading waits for a writer, and none comes here, so the check has
    // to recognise the type without such an open.
    ASSERT_EQ(::mkfifo((home() / "kolejka.pdf").c_str(), 0600), 0);
    // Links that lead round: to themselves, to each other, a folder to itself; in a hidden folder and in the
    // program's own they are told as any path there.
    fs::create_symlink("petla.pdf", home() / "petla.pdf");
    fs::create_symlink("b.pdf", home() / "a.pdf");
    fs::create_symlink("a.pdf", home() / "b.pdf");
    // This link is used as a folder: krag/umowa.pdf loops in the middle of the path, not at its
    // last name.
    fs::create_symlink("krag", home() / "krag");
    fs::create_directories(home() / ".ukryty");
    fs::create_symlink("petla.pdf", home() / ".ukryty" / "petla.pdf");
    fs::create_directories(app_data_dir() / "attachments");
    fs::create_symlink("petla.pdf", app_data_dir() / "attachments" / "petla.pdf");
    // The path stands in the middle of this sentence, so the expected text is built whole here and
    // not completed at the comparison.
    const auto loop = [](const fs::path& path) {
        return fmt::format("Ścieżka {} prowadzi w pętlę dowiązań symbolicznych, a dołączyć można tylko zwykły plik",
                           path.string());
    };
    const std::string rule =
        "Agent może dołączać tylko pliki z katalogu domowego (poza folderami ukrytymi) lub z folderu tymczasowego: ";
    const auto not_a_file = [](const fs::path& path, std::string_view what) {
        return fmt::format("Ścieżka {} wskazuje {}, a dołączyć można tylko zwykły plik", path.string(), what);
    };
    // The refusal is either empty, a text ending in ": " to which the path is added later, or the
    // complete sentence.
    struct Case {
        fs::path path;
        std::string refusal; // none: allowed
    };
    std::vector<Case> cases{
        {plain, ""},
        {home() / "Pulpit-link.pdf", ""}, // a link to an allowed file
        {file(home() / ".ssh" / "klucz.pdf"), rule},
        {file(home() / "Dokumenty" / ".ukryte" / "a.pdf"), rule},
        {home() / "link.pdf", rule},     // resolves outside both folders
        {home() / "do-nikad.pdf", rule}, // leads nowhere outside: told as any path there
        {home() / "Dokumenty", not_a_file(home() / "Dokumenty", "folder")},
        {home() / "kolejka.pdf", not_a_file(home() / "kolejka.pdf", "kolejkę FIFO")},
        {home() / "brak.pdf", "Plik źródłowy nie istnieje: "},
        {home() / "do-brakujacego.pdf", "Plik źródłowy nie istnieje: "},
        {file(app_data_dir() / "attachments" / "x.pdf"), rule}, // the program's own data
        {"/etc/hostname", rule},
        {"/etc/brak-takiego-pliku.pdf", rule}, // outside: the same whether or not a file is there
        {"/etc", rule},
        {home() / "petla.pdf", loop(home() / "petla.pdf")},
        {home() / "a.pdf", loop(home() / "a.pdf")},
        {home() / "krag" / "umowa.pdf", loop(home() / "krag" / "umowa.pdf")},
        {home() / ".ukryty" / "petla.pdf", rule},
        {app_data_dir() / "attachments" / "petla.pdf", rule},
    };
    // A device node where the system lets one be made here.
    if (::mknod((home() / "urzadzenie.pdf").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0)
        cases.push_back({home() / "urzadzenie.pdf", not_a_file(home() / "urzadzenie.pdf", "urządzenie")});
    // The loop starts after the whole table and its files exist, so no case depends on the order
    // of the rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto checked = registry::attachments::check_agent_source_path(c.path.string());
        EXPECT_EQ(checked.has_value(), c.refusal.empty());
        if (!checked) {
            // Texts that end in ": " are completed with the path as the caller gave it. For
            // do-brakujacego.pdf the message therefore names the link and not brak.pdf, to which
            // it leads.
            const bool quoted = c.refusal == rule || c.refusal.ends_with(": ");
            EXPECT_EQ(checked.error().text(), quoted ? c.refusal + c.path.string() : c.refusal);
        }
    }
}

// The folder rule holds for the file that is read: a folder of the path
// swapped for a link into a hidden folder between the rule's check and the
// copy attaches nothing from there.
TEST_F(AttachmentTools, AFolderSwappedForALinkAfterTheCheckAttachesNothingFromWhereItLeads) {
    const std::int64_t received = invoice("received");
    const fs::path source = file(home() / "Dokumenty" / "skan.pdf");
    // The hidden folder holds a file of the same name, so once the folders are swapped the
    // unchanged source path leads to "sekret" instead of the PDF text.
    fs::create_directories(home() / ".ukryty" / "Dokumenty");
    test_support::write_file(home() / ".ukryty" / "Dokumenty" / "skan.pdf", "sekret");
    fs::create_directory_symlink(home() / ".ukryty" / "Dokumenty", home() / "zamiana");
    std::atomic<bool> done{false};
    // RENAME_EXCHANGE swaps the two names in one step, so Dokumenty exists at every moment, either
    // as the real folder or as the link. A plain rename would leave gaps in which the path is
    // simply missing.
    std::jthread swapper([&] {
        while (!done)
            ::renameat2(AT_FDCWD, (home() / "Dokumenty").c_str(), AT_FDCWD, (home() / "zamiana").c_str(),
                        RENAME_EXCHANGE);
    });
    int attached = 0;
    for (int i = 0; i < 300; ++i) {
        auto answer = call("attach_file", {{"invoice_id", received}, {"source_path", source.string()}});
        // A refusal is a correct outcome here, since the check may meet the link and see the
        // hidden folder. Only successful calls have content to examine.
        if (!answer) continue;
        ++attached;
        const auto stored = app_data_dir() / "attachments" / (*answer)["filename"].get<std::string>();
        // The two files differ in content, so the stored bytes show which of them was read.
        EXPECT_EQ(test_support::read_file(stored), "%PDF-1.4 test") << i;
        // Removing the attachment keeps the rounds apart, so each starts without the copy of the
        // one before.
        ASSERT_TRUE(call("remove_attachment", {{"attachment_id", (*answer)["id"]}}));
    }
    // The swapping loop watches only this flag, so it has to be set before the join, which would
    // otherwise never return.
    done = true;
    swapper.join();
    // If every call had been refused, the content check above would never have run and the test
    // would prove nothing.
    EXPECT_GT(attached, 0);
}

// A source path cut at a NUL would attach another file than the one named:
// refused at the door, nothing attached.
TEST_F(AttachmentTools, ASourcePathWithANulIsRefusedAndNothingIsAttached) {
    const std::int64_t received = invoice("received");
    const fs::path source = file(home() / "skan.pdf");
    const registry::ToolEntry* tool = nullptr;
    // The tool is looked up here instead of through call(), because call() counts refused
    // parameters as a test failure and replaces their message.
    for (const registry::ToolEntry* e : registry::all_tools())
        if (e->name == "attach_file") tool = e;
    ASSERT_NE(tool, nullptr);
    // The explicit length keeps the NUL: one byte for it and 11 for /etc/passwd make 12. Without
    // the length the literal would end at its first byte and add nothing.
    const json arguments = {{"invoice_id", received},
                            {"source_path", source.string() + std::string("\0/etc/passwd", 12)}};
    registry::ToolContext context{app_data_dir(), 1, pool, false, app_lib::db::KsefEnvironment::Test, false};
    auto outcome = registry::call_from_mcp(*tool, context, &arguments);
    // The failure message looks through both levels, so a call that went through by mistake prints
    // the tool's answer.
    ASSERT_FALSE(outcome) << (outcome && *outcome ? outcome->value().dump() : "");
    EXPECT_NE(outcome.error().message.find("Ścieżka w polu source_path zawiera znak sterujący U+0000"),
              std::string::npos)
        << outcome.error().message;
    EXPECT_EQ(*call("get_attachments", {{"invoice_id", received}}), json::parse(R"({"attachments":[]})"));
    // A folder that was never created and one that is empty both count as nothing attached.
    EXPECT_FALSE(fs::exists(app_data_dir() / "attachments") && !fs::is_empty(app_data_dir() / "attachments"));
}

// Follows one attachment through its life and checks at each stage that the answer is limited to
// the invoice and company asked for.
TEST_F(AttachmentTools, AttachListAndRemoveWithinTheActiveCompany) {
    const std::int64_t received = invoice("received");
    auto refused = call("attach_file", {{"invoice_id", received}, {"source_path", "/etc/hostname"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("Agent może dołączać tylko pliki"));

    const fs::path source = file(home() / "skan.pdf");
    auto attached = call("attach_file", {{"invoice_id", received}, {"source_path", source.string()}});
    ASSERT_TRUE(attached) << attached.error().text();
    EXPECT_EQ((*attached)["attachment_type"], "invoice");
    EXPECT_TRUE(fs::exists(source)); // copied, not moved

    auto listed = call("get_attachments", {{"invoice_id", received}});
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["attachments"].size(), 1u);
    EXPECT_FALSE((*listed)["attachments"][0].contains("company_id"));
    // Another invoice gives an empty list, so the listing is filtered by invoice and not only by
    // company.
    EXPECT_EQ(*call("get_attachments", {{"invoice_id", invoice("draft")}}), json::parse(R"({"attachments":[]})"));
    const std::int64_t other = invoice("other_company");
    // The invoice exists, but the message covers "missing" and "not yours" in one sentence, so the
    // caller can't tell which of the two applies.
    EXPECT_EQ(call("get_attachments", {{"invoice_id", other}}).error().text(),
              "Faktura " + std::to_string(other) + " nie istnieje lub nie należy do aktywnej firmy");

    const std::int64_t id = (*attached)["id"];
    auto removed = call("remove_attachment", {{"attachment_id", id}});
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, json::parse(R"({"status":"removed"})"));
    // A second removal of the same id is an error and not a silent success.
    EXPECT_EQ(call("remove_attachment", {{"attachment_id", id}}).error().text(), "Załącznik nie istnieje");
    EXPECT_TRUE((*call("get_attachments", {{"invoice_id", received}}))["attachments"].empty());
}

} // namespace
