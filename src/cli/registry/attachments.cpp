#include "cli/registry/attachments.hpp"

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/registry/registry.hpp"
#include "db/sqlite.hpp"
#include "invoices/files.hpp"
#include "invoices/store.hpp"
#include "platform/dirs.hpp"
#include "util/log.hpp"

namespace tolvka_cli::cli::registry::attachments {

using records::field;

const records::RecordDesc& describe(const AttachFileParams*) {
    using R = AttachFileParams;
    static const records::RecordDesc desc(
        "AttachFileParams",
        {
            field<&R::invoice_id>("invoice_id").doc("Invoice ID to attach the file to (ID faktury)"),
            field<&R::source_path>("source_path")
                .as_path()
                .doc("Path to the source file; use an absolute path to avoid working-directory ambiguity (Sciezka do "
                     "pliku zrodlowego — najlepiej bezwzgledna)"),
        });
    return desc;
}

const records::RecordDesc& describe(const GetAttachmentsParams*) {
    using R = GetAttachmentsParams;
    static const records::RecordDesc desc("GetAttachmentsParams",
                                          {
                                              field<&R::invoice_id>("invoice_id").doc("Invoice ID (ID faktury)"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const RemoveAttachmentParams*) {
    using R = RemoveAttachmentParams;
    static const records::RecordDesc desc(
        "RemoveAttachmentParams", {
                                      field<&R::attachment_id>("attachment_id").doc("Attachment ID (ID zalacznika)"),
                                  });
    return desc;
}

} // namespace tolvka_cli::cli::registry::attachments

namespace tolvka_cli::cli::registry::attachments {

namespace fs = std::filesystem;
namespace files = app_lib::invoices::files;
using app_lib::fail;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view attachments_log_target = "tolvka_cli::cli::registry::attachments";
// As many links as the system follows in one path.
constexpr int max_link_hops = 40;

// `path` lies in `root` (both canonical): the components below the root, or none.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue; // a trailing separator of the root
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

std::optional<fs::path> canonical_root(const std::optional<fs::path>& folder) {
    if (!folder || folder->empty()) return std::nullopt;
    std::error_code ec;
    auto root = fs::weakly_canonical(*folder, ec);
    if (ec) return std::nullopt;
    return root;
}

// Whether a canonical path lies in the agent's folders: below the home or
// the temporary folder, in no hidden folder, outside the program's own.
bool in_agent_folders(const fs::path& source) {
    std::optional<fs::path> home;
    if (const char* h = std::getenv("HOME"); h && *h) home = fs::path(h);
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp.clear();
    bool allowed = false;
    for (const auto& root : {canonical_root(home), canonical_root(temp)}) {
        if (!root) continue;
        const auto rest = below(source, *root);
        if (!rest || rest->empty()) continue;
        bool hidden = false;
        for (const auto& part : *rest) hidden = hidden || part.native().starts_with(".");
        if (!hidden) allowed = true;
    }
    if (!allowed) return false;
    namespace dirs = app_lib::platform;
    for (const auto& own : {canonical_root(dirs::app_data_dir()), canonical_root(dirs::app_config_dir()),
                            canonical_root(dirs::app_log_dir())})
        if (own && below(source, *own)) return false;
    return true;
}

// The first link on the way that leads round without end: its canonical
// folder with its own name. None when the path loops nowhere.
std::optional<fs::path> looping_link(const fs::path& path) {
    fs::path prefix = path.root_path();
    for (const auto& part : path.relative_path()) {
        std::error_code ec;
        const fs::path folder = fs::weakly_canonical(prefix, ec);
        if (ec) return std::nullopt;
        (void)fs::weakly_canonical(prefix / part, ec);
        if (ec == std::errc::too_many_symbolic_link_levels) return folder / part;
        if (ec) return std::nullopt;
        prefix /= part;
    }
    return std::nullopt;
}

// The refusal of a path outside the agent's folders, with the path as given.
Result<void> outside_agent_folders(std::string_view source_path) {
    return fail(fmt::format("Agent może dołączać tylko pliki z katalogu domowego (poza folderami ukrytymi) lub z "
                            "folderu tymczasowego: {}",
                            source_path));
}

} // namespace

Result<fs::path> check_agent_source_path(std::string_view source_path) {
    const auto refused = [&] { return fail(outside_agent_folders(source_path).error()); };
    // Judged by where the path leads, whether or not anything is there: a
    // path outside the agent's folders is refused alike either way, so the
    // answer tells nothing of what other folders hold.
    std::error_code ec;
    const fs::path given = fs::absolute(fs::path(std::string(source_path)), ec);
    if (ec) return refused();
    fs::path source = fs::weakly_canonical(given, ec);
    if (ec == std::errc::too_many_symbolic_link_levels) {
        // A loop is told as one only where its link lies in the agent's folders.
        const auto link = looping_link(given);
        if (link && in_agent_folders(*link)) return fail(files::link_loop_text(source_path));
        return refused();
    }
    if (ec) return refused();
    // A link that leads nowhere is judged by where it points, so that no
    // link tells whether a file of another folder exists.
    for (int hops = 0; fs::is_symlink(fs::symlink_status(source, ec)); ++hops) {
        const fs::path target = fs::read_symlink(source, ec);
        if (ec || hops == max_link_hops) return refused();
        source = fs::weakly_canonical(source.parent_path() / target, ec);
        if (ec) return refused();
    }

    if (!in_agent_folders(source)) return refused();
    if (auto not_a_file = files::not_a_source_file(source, source_path)) return fail(std::move(*not_a_file));
    return source;
}

Result<ordered_json> attach_file(ToolContext& context, const AttachFileParams& params) {
    auto attached = [&]() -> Result<ordered_json> {
        fs::path source(params.source_path);
        files::OpenedSourceCheck opened;
        if (context.from_mcp) {
            source = TRY(check_agent_source_path(params.source_path));
            // Again on the file opened: a folder of the path may lead elsewhere by then.
            opened = [&](const fs::path& real) -> Result<void> {
                if (in_agent_folders(real)) return {};
                return outside_agent_folders(params.source_path);
            };
        }
        return records::to_value(TRY(files::attach_file_to_invoice_core(
            context.pool, context.data_dir, context.company_id, params.invoice_id, source.string(), opened)));
    }();
    if (!attached)
        app_lib::log::warn(attachments_log_target, "MCP attach_file: failed for invoice {} company {}: {}",
                           params.invoice_id, context.company_id, attached.error().text());
    return attached;
}

Result<ordered_json> get_attachments(ToolContext& context, const GetAttachmentsParams& params) {
    auto listed = [&]() -> Result<ordered_json> {
        auto connection = TRY(context.pool->acquire());
        auto found = app_lib::invoices::store::invoice_exists(*connection, params.invoice_id, context.company_id);
        if (!found) return fail(files::attachment_database_error("Nie udało się sprawdzić faktury", found.error()));
        if (!*found)
            return fail(app_lib::ErrorKind::NotFound,
                        fmt::format("Faktura {} nie istnieje lub nie należy do aktywnej firmy", params.invoice_id));
        auto rows = app_lib::invoices::store::list_attachments(*connection, params.invoice_id, context.company_id);
        if (!rows) return fail(files::attachment_database_error("Nie udało się pobrać załączników", rows.error()));
        return ordered_json{{"attachments", records::to_value(*rows)}};
    }();
    if (!listed)
        app_lib::log::error(attachments_log_target, "MCP get_attachments: query failed for invoice {} company {}: {}",
                            params.invoice_id, context.company_id, listed.error().text());
    return listed;
}

Result<ordered_json> remove_attachment(ToolContext& context, const RemoveAttachmentParams& params) {
    auto removed = [&]() -> Result<ordered_json> {
        TRY(files::remove_attachment_core(context.pool, context.data_dir, context.company_id, params.attachment_id));
        return ordered_json{{"status", "removed"}};
    }();
    if (!removed)
        app_lib::log::warn(attachments_log_target, "MCP remove_attachment: failed for attachment {} company {}: {}",
                           params.attachment_id, context.company_id, removed.error().text());
    return removed;
}

} // namespace tolvka_cli::cli::registry::attachments
