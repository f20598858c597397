#include "companies/company_logos.hpp"

#include <array>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/companies.hpp"
#include "crypto/primitives.hpp"
#include "startup/pool.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::commands {

namespace fs = std::filesystem;

using invoice_pdf::LogoFormat;

std::optional<LogoFormat> logo_format_from_name(std::string_view name) {
    if (name.size() < 4) return std::nullopt;
    const std::string ending = util::to_lower_ascii(name.substr(name.size() - 4));
    if (ending == ".png") return LogoFormat::Png;
    if (ending == ".svg") return LogoFormat::Svg;
    return std::nullopt;
}

std::optional<fs::path> logo_file_path(const fs::path& data_dir, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::nullopt;
    return data_dir / "logos" / fs::path(name);
}

std::string hex_prefix(std::string_view bytes, std::size_t count) {
    return crypto::hex_lower(bytes.substr(0, std::min(count, bytes.size())));
}

namespace {

constexpr std::string_view target = companies::companies_target;

struct KindInfo {
    std::string_view column;
    std::string_view label;
    std::string_view prefix;
    std::uint32_t width, height;
};

KindInfo info(LogoKind kind) {
    if (kind == LogoKind::InvoiceLogo) return {"logo_filename", "logo na fakturze", "", 800, 300};
    return {"sidebar_logo_filename", "logo w menu bocznym", "sb_", 128, 128};
}

std::string_view extension(LogoFormat format) { return format == LogoFormat::Png ? "png" : "svg"; }
std::string_view media_type(LogoFormat format) { return format == LogoFormat::Png ? "image/png" : "image/svg+xml"; }

Error unreadable(std::string_view cause) { return Error(fmt::format("Nie mozna odczytac pliku logo: {}", cause)); }
Error unwritable(std::string_view cause) { return Error(fmt::format("Nie mozna zapisac pliku logo: {}", cause)); }

Result<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(util::os_error_text(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(util::os_error_text(errno));
    return bytes;
}

// Width and height from the signature and the IHDR chunk that must follow it.
Result<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(unreadable(util::os_error_text(errno)));
    std::array<unsigned char, 24> head{};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    constexpr std::array<unsigned char, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (in.gcount() < 8 || !std::equal(signature.begin(), signature.end(), head.begin()))
        return fail(unreadable("the file is not a PNG image (bad signature)"));
    const auto be32 = [&](std::size_t at) {
        return (std::uint32_t{head[at]} << 24) | (std::uint32_t{head[at + 1]} << 16) |
               (std::uint32_t{head[at + 2]} << 8) | std::uint32_t{head[at + 3]};
    };
    if (in.gcount() < 24 || be32(8) != 13 || std::string_view(reinterpret_cast<const char*>(&head[12]), 4) != "IHDR")
        return fail(unreadable("the PNG header is broken (no IHDR chunk)"));
    const std::uint32_t width = be32(16), height = be32(20);
    if (width == 0 || height == 0) return fail(unreadable("the PNG header is broken (zero size)"));
    return std::pair{width, height};
}

} // namespace

Result<LogoFormat> validate_logo_file(const fs::path& source, LogoKind kind) {
    const std::string name = source.filename().string();
    const auto dot = name.rfind('.');
    std::optional<LogoFormat> format;
    if (dot != std::string::npos && dot != 0) {
        const std::string ext = util::to_lower_ascii(std::string_view(name).substr(dot + 1));
        if (ext == "png") format = LogoFormat::Png;
        if (ext == "svg") format = LogoFormat::Svg;
    }
    if (!format) return fail("Obslugiwane formaty logo: PNG lub SVG");
    if (*format == LogoFormat::Svg) return *format;
    const auto [width, height] = TRY(png_size(source));
    const KindInfo k = info(kind);
    if (width != k.width || height != k.height)
        return fail(fmt::format("Logo PNG musi miec wymiary dokladnie {}x{} pikseli (otrzymano: {}x{})", k.width,
                                k.height, width, height));
    return *format;
}

Result<std::string> store_logo_file(const fs::path& data_dir, std::int64_t company_id, LogoKind kind,
                                    const fs::path& source) {
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    if (ec) return fail(unreadable(ec.message()));
    // The file is held whole in memory twice (hash, data URL): refuse a large one unread.
    if (size > max_logo_file_bytes)
        return fail(fmt::format("Plik logo jest za duży ({} bajtów). Największy dopuszczalny rozmiar to 5 MiB.", size));
    const LogoFormat format = TRY(validate_logo_file(source, kind));
    auto bytes = read_whole(source);
    if (!bytes) return fail(unreadable(bytes.error().message));
    const std::string file_name = fmt::format("{}_{}{}.{}", company_id, info(kind).prefix,
                                              hex_prefix(crypto::sha256(*bytes), 4), extension(format));
    const fs::path folder = data_dir / "logos";
    fs::create_directories(folder, ec);
    if (ec) return fail(unwritable(ec.message()));
    if (auto written = util::write_file_atomic(folder / file_name, *bytes); !written)
        return fail(unwritable(written.error().message));
    return file_name;
}

namespace {

Result<std::optional<std::string>> read_logo_filename(const db::Pool& pool, std::int64_t company_id, LogoKind kind) {
    auto connection = TRY(pool->acquire());
    auto name = TRY(connection->query_optional(
        fmt::format("SELECT {} FROM company_config WHERE id = ?", info(kind).column),
        [](const db::Row& row) { return row.get_first<std::optional<std::string>>(); }, company_id));
    if (!name) return std::optional<std::string>{};
    return std::move(*name);
}

// Whether a company row of another environment's database names the file; an
// unreadable database counts as naming it, so its logo is never lost.
bool named_in_other_environment(const app_state::AppState& state, std::string_view name) {
    const db::KsefEnvironment current = app_state::read_environment(state);
    for (auto environment : {db::KsefEnvironment::Test, db::KsefEnvironment::Demo, db::KsefEnvironment::Production}) {
        if (environment == current) continue;
        const fs::path file = state.data_dir / startup::database_file_name(environment);
        std::error_code ec;
        if (!fs::exists(file, ec) && !ec) continue;
        auto named = [&]() -> Result<bool> {
            auto connection = TRY(db::Connection::open({.path = file, .mode = db::OpenMode::ReadOnly}));
            auto row = TRY(connection.query_optional(
                "SELECT 1 FROM company_config WHERE logo_filename = ? OR sidebar_logo_filename = ? LIMIT 1",
                [](const db::Row& r) { return r.get_first<std::int64_t>(); }, name, name));
            return row.has_value();
        }();
        if (!named) {
            log::warn(target, "Cannot check whether '{}' names logo '{}' ({}); keeping the file", file.string(), name,
                      named.error().message);
            return true;
        }
        if (*named) return true;
    }
    return false;
}

// Deletes a stored logo file: a missing file is success; a name that is no
// plain file name or that another environment still names is left alone.
Result<void> remove_logo_file(const app_state::AppState& state, std::string_view name) {
    const auto path = logo_file_path(state.data_dir, name);
    if (!path) {
        log::warn(target, "Stored logo name '{}' is not a plain file name; nothing deleted", name);
        return {};
    }
    if (named_in_other_environment(state, name)) return {};
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) return fail(ec.message());
    return {};
}

Result<std::string> upload_logo(const CommandContext& context, std::int64_t company_id, const std::string& source,
                                LogoKind kind) {
    auto& state = *context.state;
    const KindInfo k = info(kind);
    std::error_code ec;
    if (!fs::exists(source, ec) || ec) return fail(fmt::format("Plik nie istnieje: {}", source));
    std::optional<std::string> current;
    {
        auto guard = app_state::read_db_pool(state);
        current = TRY(read_logo_filename(*guard, company_id, kind));
    }
    const std::string name = TRY(store_logo_file(state.data_dir, company_id, kind, source));
    auto changed = [&]() -> Result<std::int64_t> {
        auto guard = app_state::read_db_pool(state);
        auto connection = TRY(guard->acquire());
        return connection->execute(
            fmt::format("UPDATE company_config SET {} = ?, updated_at = datetime('now') WHERE id = ?", k.column), name,
            company_id);
    }();
    if (!changed || *changed == 0) {
        const std::string failure =
            changed ? companies::inactive_company_text(company_id) : changed.error().message;
        if (current != name) {
            if (auto removed = remove_logo_file(state, name); !removed)
                log::error(target, "DB update failed AND {} rollback failed: company={} filename='{}' err='{}' fs_err='{}'",
                           k.label, company_id, name, failure, removed.error().message);
        }
        if (!changed) return fail(std::move(changed.error()));
        return fail(failure);
    }
    if (current && *current != name) {
        if (auto removed = remove_logo_file(state, *current); !removed)
            log::warn(target, "Failed to remove previous {} '{}': {}", k.label, *current, removed.error().message);
    }
    companies::emit_personalization_updated(context.app, company_id);
    return name;
}

Result<void> remove_logo(const CommandContext& context, std::int64_t company_id, LogoKind kind) {
    auto& state = *context.state;
    const KindInfo k = info(kind);
    std::optional<std::string> current;
    {
        auto guard = app_state::read_db_pool(state);
        current = TRY(read_logo_filename(*guard, company_id, kind));
    }
    if (current) {
        if (auto removed = remove_logo_file(state, *current); !removed)
            log::warn(target, "Failed to remove {} file '{}': {}", k.label, *current, removed.error().message);
    }
    auto cleared = [&]() -> Result<std::int64_t> {
        auto guard = app_state::read_db_pool(state);
        auto connection = TRY(guard->acquire());
        return connection->execute(
            fmt::format("UPDATE company_config SET {} = NULL, updated_at = datetime('now') WHERE id = ?", k.column),
            company_id);
    }();
    if (!cleared)
        return fail(fmt::format("Nie udalo sie usunac {} dla firmy {}: {}", k.label, company_id, cleared.error().message));
    companies::emit_personalization_updated(context.app, company_id);
    return {};
}

Result<std::optional<std::string>> logo_data_url(const CommandContext& context, std::int64_t company_id,
                                                 LogoKind kind) {
    const KindInfo k = info(kind);
    std::optional<std::string> name;
    {
        auto guard = app_state::read_db_pool(*context.state);
        name = TRY(read_logo_filename(*guard, company_id, kind));
    }
    if (!name) return std::optional<std::string>{};
    const auto format = logo_format_from_name(*name);
    if (!format) {
        log::warn(target, "Company {} has {}='{}' with unrecognized extension", company_id, k.column, *name);
        return std::optional<std::string>{};
    }
    const auto path = logo_file_path(context.state->data_dir, *name);
    if (!path) {
        log::warn(target, "Company {} has {}='{}' which is not a plain file name", company_id, k.column, *name);
        return std::optional<std::string>{};
    }
    std::error_code ec;
    if (!fs::exists(*path, ec) && !ec) {
        log::warn(target, "Company {} has {}='{}' but file is missing from disk", company_id, k.column, *name);
        return std::optional<std::string>{};
    }
    auto bytes = read_whole(*path);
    if (!bytes) {
        log::error(target, "Company {} {} '{}' could not be read ({}: {})", company_id, k.label, *name, "Other",
                   bytes.error().message);
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(fmt::format("data:{};base64,{}", media_type(*format), crypto::base64_encode(*bytes)));
}

template <LogoKind Kind> Result<std::string> upload(const CommandContext& c, std::int64_t id, std::string source) {
    return upload_logo(c, id, source, Kind);
}
template <LogoKind Kind> Result<void> remove_kind(const CommandContext& c, std::int64_t id) { return remove_logo(c, id, Kind); }
template <LogoKind Kind> Result<nlohmann::ordered_json> data_url(const CommandContext& c, std::int64_t id) {
    auto url = TRY(logo_data_url(c, id, Kind));
    if (!url) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(std::move(*url));
}

} // namespace

std::vector<CommandRow> logo_command_rows() {
    using enum LogoKind;
    return {
        command("upload_company_logo", RunMode::Task, ErrorForm::AppError, &upload<InvoiceLogo>,
                param<std::int64_t>("companyId"), param<std::string>("sourcePath")),
        command("upload_sidebar_logo", RunMode::Task, ErrorForm::AppError, &upload<SidebarLogo>,
                param<std::int64_t>("companyId"), param<std::string>("sourcePath")),
        command("remove_company_logo", RunMode::Task, ErrorForm::AppError, &remove_kind<InvoiceLogo>,
                param<std::int64_t>("companyId")),
        command("remove_sidebar_logo", RunMode::Task, ErrorForm::AppError, &remove_kind<SidebarLogo>,
                param<std::int64_t>("companyId")),
        command("get_company_logo_data_url", RunMode::Task, ErrorForm::Text, &data_url<InvoiceLogo>,
                param<std::int64_t>("companyId")),
        command("get_sidebar_logo_data_url", RunMode::Task, ErrorForm::Text, &data_url<SidebarLogo>,
                param<std::int64_t>("companyId")),
    };
}

} // namespace app_lib::commands
