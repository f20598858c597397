/*
 * Keeps company logos of two kinds as files in the data directory, with each file's name in a
 * column of the company's row. An upload records the new name in a transaction before the image is
 * put in place, takes the record back if placing fails, and deletes the replaced file last.
 * Deletion goes through one helper that first asks the other environments' databases, because they
 * share the data directory. Reading turns the file into a data URL and treats a missing or
 * unreadable file as no logo. Pool guards cover the database steps and are released before logo
 * files are handled.
 */
#include "commands/company_logos.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "commands/companies.hpp"
#include "companies/companies.hpp"
#include "companies/company_logos.hpp"
#include "companies/store.hpp"
#include "crypto/primitives.hpp"
#include "db/transactions.hpp"
#include "startup/database.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::commands {

namespace {

namespace fs = std::filesystem;

using invoice_pdf::LogoFormat;

// Log lines from here carry the same target as the rest of the companies code, so a filter on that
// target shows both.
constexpr std::string_view target = companies::companies_target;

// Takes a connection for this one read and gives it back on return. A lookup that yields nothing
// becomes an empty optional, while a database failure goes to the caller as an error, so the two
// stay distinguishable.
Result<std::optional<std::string>> read_logo_filename(const db::Pool& pool, std::int64_t company_id,
                                                      companies::LogoKind kind) {
    auto connection = TRY(pool->acquire());
    auto name = TRY(companies::read_logo_filename(*connection, kind, company_id));
    if (!name) return std::optional<std::string>{};
    return std::move(*name);
}

// Whether a company row of another environment's database names the file; an
// unreadable database counts as naming it, so its logo is never lost.
bool named_in_other_environment(const app_state::AppState& state, std::string_view name) {
    // The current environment is left out on purpose: remove_logo deletes the file while its own
    // row still names it, so counting that row would keep the file forever.
    const db::KsefEnvironment current = app_state::read_environment(state);
    // The list is written out by hand. An environment missing from it would not be asked, and a
    // logo that only its database still names could be deleted.
    for (auto environment : {db::KsefEnvironment::Test, db::KsefEnvironment::Demo, db::KsefEnvironment::Production}) {
        if (environment == current) continue;
        const fs::path file = state.data_dir / startup::database_file_name(environment);
        std::error_code ec;
        // Skips the environment only when the database file is known to be absent. If the
        // existence test itself fails, ec is set, the loop goes on to open the file, and a failed
        // open then counts as naming the logo.
        if (!fs::exists(file, ec) && !ec) continue;
        // The lambda gathers a failed open and a failed query into one result, so both end in the
        // same cautious answer below. Opening read-only keeps this check from changing another
        // environment's data.
        auto named = [&]() -> Result<bool> {
            auto connection = TRY(db::Connection::open({.path = file, .mode = db::OpenMode::ReadOnly}));
            return companies::names_logo(connection, name);
        }();
        if (!named) {
            log::warn(target, "Cannot check whether '{}' names logo '{}' ({}); keeping the file", file.string(), name,
                      named.error().text());
            return true;
        }
        if (*named) return true;
    }
    return false;
}

// Deletes a stored logo file: a missing file is success; a name that is no
// plain file name or that another environment still names is left alone.
Result<void> remove_logo_file(const app_state::AppState& state, std::string_view name) {
    const auto path = companies::logo_file_path(state.data_dir, name);
    if (!path) {
        log::warn(target, "Stored logo name '{}' is not a plain file name; nothing deleted", name);
        return {};
    }
    // The caller sees success although the file stays. That is intended: this environment is done
    // with the file, and the other one still shows it.
    if (named_in_other_environment(state, name)) return {};
    std::error_code ec;
    // With an error code, remove reports a missing file by returning false and leaves ec clear,
    // which is what makes a missing file a success here.
    fs::remove(*path, ec);
    if (ec) return fail(util::os_error_text(ec.value()));
    return {};
}

// Say company 7 holds "a.png" and the new file is named "b.png". The transaction writes "b.png"
// and hands back "a.png", place() then puts the image under "b.png", and "a.png" is deleted unless
// another environment names it. A failure before the last step leaves the row on "a.png" again,
// provided the restoring write succeeds.
Result<std::string> upload_logo(const CommandContext& context, std::int64_t company_id, const std::string& source,
                                companies::LogoKind kind) {
    auto& state = *context.state;
    const companies::KindInfo k = companies::info(kind);
    std::error_code ec;
    // A path that cannot be examined is answered like one that does not exist.
    if (!fs::exists(source, ec) || ec) return fail(fmt::format("Plik nie istnieje: {}", source));
    {
        // A database that cannot be read refuses the upload before anything is written.
        auto guard = app_state::read_db_pool(state);
        (void)TRY(read_logo_filename(*guard, company_id, kind));
    }
    // From here until the name is recorded, this call alone answers for the new file, so a failed
    // database step must discard it.
    auto file = TRY(companies::store_logo_file(state.data_dir, company_id, kind, source));
    const std::string name = file.name();
    // The name the column held is read in the same transaction that replaces
    // it: only the call that replaced a name removes its file, so a file
    // another call has just recorded under a freed name is never taken.
    struct Replaced {
        std::int64_t changed = 0;
        std::optional<std::string> previous;
    };
    // Serves both directions: with a value it records that name, without one it clears the column.
    // The restore below needs the second form when the company had no logo before. Each call takes
    // its own guard, which ends with the call.
    const auto replace_column = [&](const std::optional<std::string>& value) -> Result<Replaced> {
        auto guard = app_state::read_db_pool(state);
        return db::with_transaction(*guard, [&](db::Connection& connection) -> Result<Replaced> {
            Replaced replaced;
            if (auto held = TRY(companies::read_logo_filename(connection, kind, company_id)); held)
                replaced.previous = std::move(*held);
            replaced.changed = value ? TRY(companies::set_logo_filename(connection, kind, company_id, *value))
                                     : TRY(companies::clear_logo_filename(connection, kind, company_id));
            return replaced;
        });
    };
    auto changed = replace_column(name);
    // Two different failures meet here: the transaction returned an error, or it succeeded but
    // changed no row, which is reported as an inactive company. In both cases no row points at the
    // new file.
    if (!changed || changed->changed == 0) {
        const std::string failure = changed ? companies::inactive_company_text(company_id) : changed.error().text();
        // Only this call's own file goes: the name was created for it alone.
        if (auto removed = file.discard(); !removed)
            log::error(target, "DB update failed AND {} rollback failed: company={} filename='{}' err='{}' fs_err='{}'",
                       k.label, company_id, name, failure, removed.error().text());
        // The original error is returned whole, so its kind survives. Its text was copied into
        // failure beforehand because the move empties it.
        if (!changed) return fail(std::move(changed.error()));
        return fail(failure);
    }
    const auto previous = changed->previous;
    // The image is placed only after the name is committed, so a refused database write never
    // leaves a finished image behind a name that no row holds.
    if (auto placed = file.place(); !placed) {
        // The row would name an empty file: it names the previous one again.
        if (auto restored = replace_column(previous); !restored)
            log::error(target, "{} of company {} left naming '{}' without its file: {}", k.label, company_id, name,
                       restored.error().text());
        return fail(companies::unwritable_logo_text(placed.error().text()));
    }
    // The comparison protects the new logo: if the old name equalled the new one, the cleanup
    // would delete the file just placed. A failed deletion is only logged, as the new logo is
    // already recorded and in place.
    if (previous && *previous != name) {
        if (auto removed = remove_logo_file(state, *previous); !removed)
            log::warn(target, "Failed to remove previous {} '{}': {}", k.label, *previous, removed.error().text());
    }
    // Sent last, so a window that reloads on the event finds both the row and the file changed.
    company_commands::emit_personalization_updated(context.app, company_id);
    return name;
}

// Deletes the file first and clears the column afterwards. A file that cannot be deleted is only
// logged and the column is still cleared, so the company stops showing the logo either way.
Result<void> remove_logo(const CommandContext& context, std::int64_t company_id, companies::LogoKind kind) {
    auto& state = *context.state;
    const companies::KindInfo k = companies::info(kind);
    std::optional<std::string> current;
    {
        auto guard = app_state::read_db_pool(state);
        current = TRY(read_logo_filename(*guard, company_id, kind));
    }
    if (current) {
        if (auto removed = remove_logo_file(state, *current); !removed)
            log::warn(target, "Failed to remove {} file '{}': {}", k.label, *current, removed.error().text());
    }
    // The lambda ends the connection and the guard before the event is sent. The row count it
    // returns is not looked at, so clearing a column that matches no row also counts as success.
    auto cleared = [&]() -> Result<std::int64_t> {
        auto guard = app_state::read_db_pool(state);
        auto connection = TRY(guard->acquire());
        return companies::clear_logo_filename(*connection, kind, company_id);
    }();
    if (!cleared)
        return fail(
            fmt::format("Nie udalo sie usunac {} dla firmy {}: {}", k.label, company_id, cleared.error().text()));
    company_commands::emit_personalization_updated(context.app, company_id);
    return {};
}

// The stored logo with the notice when it no longer draws; none when the
// company has no readable logo of the kind.
Result<std::optional<companies::StoredLogo>> stored_logo(const CommandContext& context, std::int64_t company_id,
                                                         companies::LogoKind kind) {
    // Only a failed database read comes back as an error. The other obstacles below are logged and
    // answered with an empty result, so a damaged logo does not keep the window from showing the
    // company.
    const companies::KindInfo k = companies::info(kind);
    std::optional<std::string> name;
    {
        auto guard = app_state::read_db_pool(*context.state);
        name = TRY(read_logo_filename(*guard, company_id, kind));
    }
    if (!name) return std::optional<companies::StoredLogo>{};
    // The format comes from the extension of the stored name, not from the bytes, so a name
    // without a known extension ends here before the disk is touched.
    const auto format = companies::logo_format_from_name(*name);
    if (!format) {
        log::warn(target, "Company {} has {}='{}' with unrecognized extension", company_id, k.column, *name);
        return std::optional<companies::StoredLogo>{};
    }
    const auto path = companies::logo_file_path(context.state->data_dir, *name);
    if (!path) {
        log::warn(target, "Company {} has {}='{}' which is not a plain file name", company_id, k.column, *name);
        return std::optional<companies::StoredLogo>{};
    }
    // This has three outcomes: a failed read, a successful read that found no file, and the bytes.
    // Hence the two tests below and the double dereference after them.
    auto bytes = companies::read_stored_logo(*path);
    if (!bytes) {
        log::error(target, "Company {} {} '{}' could not be read ({}: {})", company_id, k.label, *name,
                   error_kind_text(bytes.error().kind), bytes.error().text());
        return std::optional<companies::StoredLogo>{};
    }
    if (!*bytes) {
        log::warn(target, "Company {} has {}='{}' but file is missing from disk", company_id, k.column, *name);
        return std::optional<companies::StoredLogo>{};
    }
    companies::StoredLogo logo;
    // A notice does not suppress the image: the data URL is still built, so the window gets the
    // picture together with the warning.
    logo.notice = companies::undrawn_logo_notice(**bytes, *format, kind);
    if (logo.notice) log::warn(target, "Company {} {} '{}' no longer draws", company_id, k.label, *name);
    // For a PNG this gives "data:image/png;base64," followed by the encoded bytes, which the
    // window can use as an image source without access to the file.
    logo.data_url = fmt::format("data:{};base64,{}", companies::media_type(*format), crypto::base64_encode(**bytes));
    return std::optional(std::move(logo));
}

// The kind is a template argument because the command table takes a function pointer whose
// parameters after the context come from the front-end. Fixing it here gives each logo kind its
// own function without a parameter for it.
template <companies::LogoKind Kind>
Result<std::string> upload(const CommandContext& c, std::int64_t id, std::string source) {
    return upload_logo(c, id, source, Kind);
}
template <companies::LogoKind Kind> Result<void> remove_kind(const CommandContext& c, std::int64_t id) {
    return remove_logo(c, id, Kind);
}
// A company without a usable logo yields JSON null rather than an error, so the front-end can tell
// "no logo" from a failed database read.
template <companies::LogoKind Kind> Result<nlohmann::ordered_json> data_url(const CommandContext& c, std::int64_t id) {
    auto logo = TRY(stored_logo(c, id, Kind));
    if (!logo) return nlohmann::ordered_json(nullptr);
    return records::to_value(*logo);
}

} // namespace

std::vector<CommandRow> logo_command_rows() {
    using enum companies::LogoKind;
    // Each row ties a command name to the handler for one logo kind, and its parameters stand in
    // the order of the handler's arguments after the context. Swapping InvoiceLogo and SidebarLogo
    // would still compile and act on the wrong column.
    return {
        command("upload_company_logo", RunMode::Task, ErrorForm::AppError, &upload<InvoiceLogo>,
                param<std::int64_t>("companyId"), path_param<std::string>("sourcePath")),
        command("upload_sidebar_logo", RunMode::Task, ErrorForm::AppError, &upload<SidebarLogo>,
                param<std::int64_t>("companyId"), path_param<std::string>("sourcePath")),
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
