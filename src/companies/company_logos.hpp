// A company's two logos: the invoice logo that the PDF prints and the
// sidebar logo of the front-end's menu. The files live in the folder "logos"
// of the data directory, one folder for the databases of every environment;
// a row's `logo_filename` / `sidebar_logo_filename` names its current file.
//
// Stored names come from the database, which imports and backups also fill:
// only a plain file name (no folder part, not "." or "..") names a logo, so
// a stored value never reaches a file outside the folder. A stored file is a
// byte copy of the chosen one named "{company}_[sb_]{8 hex of SHA-256}.{ext}",
// or "…{8 hex}_{n}.{ext}" when that name is taken: each upload creates a name
// of its own, and its file takes the name only once the row names it.
// A file is deleted only when no company row of another environment's
// database names it, since those rows share the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state_fwd.hpp"
#include "invoice_pdf/document_data.hpp"
#include "records/record.hpp"
#include "util/new_file.hpp"
#include "util/regular_file.hpp"
#include "util/result.hpp"

namespace app_lib::companies {

enum class LogoKind { InvoiceLogo, SidebarLogo };

// The largest file taken as a logo, and read where one is shown; a larger
// one is refused before it is read.
inline constexpr std::uintmax_t max_logo_file_bytes = 5 * 1024 * 1024;

// ".png" or ".svg" at the end, in any letter case; anything else is none.
std::optional<invoice_pdf::LogoFormat> logo_format_from_name(std::string_view name);

// The file of a stored name inside "logos", or none for a name that is not one plain file name.
std::optional<std::filesystem::path> logo_file_path(const std::filesystem::path& data_dir, std::string_view name);

// The lowercase hexadecimal text of the first `count` bytes.
std::string hex_prefix(std::string_view bytes, std::size_t count);

// Per kind: the company_config column of its file name, its label in texts,
// the file name's prefix and the largest size of a PNG.
struct KindInfo {
    std::string_view column;
    std::string_view label;
    std::string_view prefix;
    std::uint32_t width, height;
};
KindInfo info(LogoKind kind);

// "image/png" or "image/svg+xml".
std::string_view media_type(invoice_pdf::LogoFormat format);
// A stored logo's bytes, within the bound an upload holds it to; none when
// its file is missing. A larger file, or one that is no regular file, is
// refused with kind Damaged, unread.
Result<std::optional<std::string>> read_stored_logo(const std::filesystem::path& file);

// A stored logo as the front-end shows it: the file as a data URL and, when
// it no longer draws, the notice saying what that means for the kind.
struct StoredLogo {
    std::string data_url;
    std::optional<std::string> notice;
};
const records::RecordDesc& describe(const StoredLogo*);

// None when the stored file passes `invoice_pdf::check_logo`, else the notice
// "Zapisanego logo nie da się narysować ({cause}). …" with what follows for
// the kind: the invoice PDFs are made without it; upload it again.
std::optional<std::string> undrawn_logo_notice(std::string_view bytes, invoice_pdf::LogoFormat format, LogoKind kind);

// "Nie można zapisać pliku logo: {cause}"
std::string unwritable_logo_text(std::string_view cause);

// A chosen file as it was checked: its format and the bytes the checks passed.
struct CheckedLogo {
    invoice_pdf::LogoFormat format;
    std::string bytes;
};
// The chosen file read once from one open file, within the bound, and
// checked; or the user's refusal text. A PNG must have the kind's size;
// either must pass `invoice_pdf::check_logo`, the rule every rendering
// applies: the PDF's own readers draw it, and an SVG is static and refers to
// nothing outside itself.
Result<CheckedLogo> validate_logo_file(const std::filesystem::path& source, LogoKind kind);
// Validates the file and keeps the bytes that were checked under a name
// created new in the folder; the copy takes that name with `place`, and goes
// when dropped unplaced.
Result<util::NewFile> store_logo_file(const std::filesystem::path& data_dir, std::int64_t company_id, LogoKind kind,
                                      const std::filesystem::path& source);

namespace detail {
// The bytes of a chosen file already open: at most the bound, and a file
// past it refused however it grew since its size was read at the open.
Result<std::string> read_opened_logo(const util::RegularFile& file);
} // namespace detail

} // namespace app_lib::companies
