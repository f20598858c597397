/*
 * Takes a chosen logo file in, names it and judges stored logos again when they are shown. An
 * upload is read once, checked for its format, size and drawability, and the very bytes that
 * passed are written to a newly reserved file in "logos". That file is returned unplaced, so the
 * caller decides when it takes its name. Stored names go through a separate path check, and a
 * stored logo that no longer draws yields a notice instead of an error.
 */
#include "companies/company_logos.hpp"

#include <fmt/format.h>

#include "app_state.hpp"
#include "companies/companies.hpp"
#include "crypto/primitives.hpp"
#include "invoice_pdf/logo_check.hpp"
#include "util/log.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::companies {

namespace fs = std::filesystem;

using invoice_pdf::LogoFormat;

std::optional<LogoFormat> logo_format_from_name(std::string_view name) {
    // The substr below counts back four characters and would wrap around on a shorter name.
    // "Logo.PNG" ends in ".PNG", which is lowered and taken as PNG.
    if (name.size() < 4) return std::nullopt;
    const std::string ending = util::to_lower_ascii(name.substr(name.size() - 4));
    if (ending == ".png") return LogoFormat::Png;
    if (ending == ".svg") return LogoFormat::Svg;
    return std::nullopt;
}

std::optional<fs::path> logo_file_path(const fs::path& data_dir, std::string_view name) {
    // The length 3 is given explicitly because the set contains a NUL character, at which a plain
    // literal would end. Both slashes are refused on every platform, so "a/b.png" and "a\b.png"
    // name no logo.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return std::nullopt;
    return data_dir / "logos" / fs::path(name);
}

std::string hex_prefix(std::string_view bytes, std::size_t count) {
    // Each byte gives two characters, so a count of 4 makes 8; a shorter input gives what it has.
    return crypto::hex_lower(bytes.substr(0, std::min(count, bytes.size())));
}

KindInfo info(LogoKind kind) {
    if (kind == LogoKind::InvoiceLogo) return {"logo_filename", "logo na fakturze", "", 800, 300};
    return {"sidebar_logo_filename", "logo w menu bocznym", "sb_", 128, 128};
}

std::string_view media_type(LogoFormat format) { return format == LogoFormat::Png ? "image/png" : "image/svg+xml"; }

Result<std::optional<std::string>> read_stored_logo(const fs::path& file) {
    return util::read_small_file(file, max_logo_file_bytes);
}

// The pointer has no name and is never read; its type alone selects this overload. The description
// is built on the first call and shared by later ones.
const records::RecordDesc& describe(const StoredLogo*) {
    using R = StoredLogo;
    using records::field;
    static const records::RecordDesc desc("StoredLogo", {
                                                            field<&R::data_url>("dataUrl"),
                                                            field<&R::notice>("notice", records::optional),
                                                        });
    return desc;
}

std::optional<std::string> undrawn_logo_notice(std::string_view bytes, LogoFormat format, LogoKind kind) {
    auto drawn = invoice_pdf::check_logo(bytes, format, invoice_pdf::rendering_wait);
    // A check that could not be made says nothing of the logo.
    if (drawn || drawn.error().kind != ErrorKind::Invalid) return std::nullopt;
    // The cause stands inside the sentence: its first letter goes small.
    std::string cause = drawn.error().text();
    // Only an ASCII capital is lowered. A Polish letter such as "Ś" takes several bytes in UTF-8,
    // and changing its first byte alone would break the text.
    if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
    if (kind == LogoKind::InvoiceLogo)
        return fmt::format(
            "Zapisanego logo nie da się narysować ({}). Faktury PDF powstają bez niego \u2014 wgraj logo ponownie.",
            cause);
    return fmt::format("Zapisanego logo nie da się narysować ({}) \u2014 wgraj logo ponownie.", cause);
}

std::string unwritable_logo_text(std::string_view cause) {
    return fmt::format("Nie można zapisać pliku logo: {}", cause);
}

namespace {

constexpr std::string_view target = companies_target;

std::string_view extension(LogoFormat format) { return format == LogoFormat::Png ? "png" : "svg"; }

Error unreadable(std::string_view cause) { return Error(fmt::format("Nie można odczytać pliku logo: {}", cause)); }
Error unwritable(std::string_view cause) { return Error(unwritable_logo_text(cause)); }

// The size when it is known; a file that grew while it was read has none.
Error too_large(std::optional<std::uint64_t> size) {
    // A known size of 6000000 is printed as it is; without one the text reads "ponad 5242880
    // bajtów", the bound itself.
    return Error(fmt::format("Plik logo jest za duży ({}{} bajtów). Największy dopuszczalny rozmiar to 5 MiB.",
                             size ? "" : "ponad ", size.value_or(max_logo_file_bytes)));
}

// The chosen file's bytes from one open file.
Result<std::string> read_chosen_logo(const fs::path& source) {
    const auto file = util::open_regular_file(source);
    if (!file) {
        const auto error = file.error().os_error;
        // Without a system error code the open succeeded in finding something that is not a
        // regular file; a folder gets the same text through EISDIR.
        if (!error || *error == EISDIR) return fail(unreadable("to nie jest zwykły plik"));
        return fail(unreadable(util::os_error_text(*error)));
    }
    return detail::read_opened_logo(*file);
}

} // namespace

// At most the bound and one byte more, so that a file past it is refused
// however it grew.
Result<std::string> detail::read_opened_logo(const util::RegularFile& file) {
    // Refuses by the size known from the open, before a single byte is read.
    if (file.size() > max_logo_file_bytes) return fail(too_large(file.size()));
    auto bytes = util::read_up_to(file.fd(), max_logo_file_bytes + 1);
    if (!bytes) return fail(unreadable(bytes.error().text()));
    // A file of 5242880 bytes that grows by ten during the read yields 5242881 bytes, one past the
    // bound, and is refused. Its full size is unknown at this point, so none is named.
    if (bytes->size() > max_logo_file_bytes) return fail(too_large(std::nullopt));
    return std::move(*bytes);
}

Result<CheckedLogo> validate_logo_file(const fs::path& source, LogoKind kind) {
    const std::string name = source.filename().string();
    const auto dot = name.rfind('.');
    std::optional<LogoFormat> format;
    // A leading dot is a hidden file's name and not an extension, so ".png" is refused, while
    // "logo.v2.SVG" is taken by its last part.
    if (dot != std::string::npos && dot != 0) {
        const std::string ext = util::to_lower_ascii(std::string_view(name).substr(dot + 1));
        if (ext == "png") format = LogoFormat::Png;
        if (ext == "svg") format = LogoFormat::Svg;
    }
    // The format is settled from the name before the file is opened, so another kind of file is
    // refused unread.
    if (!format) return fail("Obsługiwane formaty logo: PNG lub SVG");
    CheckedLogo logo{*format, TRY(read_chosen_logo(source))};
    if (logo.format == LogoFormat::Png) {
        const auto size = invoice_pdf::image_size("image/png", logo.bytes);
        if (!size) return fail(unreadable(size.error().text()));
        const auto [width, height] = *size;
        const KindInfo k = info(kind);
        // The PNG size must match exactly: 799x300 is refused as an invoice logo just as 801x300
        // is. An SVG has no such check.
        if (width != k.width || height != k.height)
            return fail(fmt::format("Logo PNG musi mieć wymiary dokładnie {}x{} pikseli (otrzymano: {}x{})", k.width,
                                    k.height, width, height));
    }
    // Checked as every rendering checks it, so that a logo taken in is one the PDF prints.
    if (auto drawn = invoice_pdf::check_logo(logo.bytes, logo.format, invoice_pdf::upload_wait); !drawn) {
        log::warn(target, "Logo {} refused: {}", source.string(), drawn.error().text());
        return fail(std::move(drawn.error()));
    }
    return logo;
}

// For company 7, a sidebar logo whose digest starts with the bytes 0a 1b 2c 3d gets the stem
// "7_sb_0a1b2c3d".
Result<util::NewFile> store_logo_file(const fs::path& data_dir, std::int64_t company_id, LogoKind kind,
                                      const fs::path& source) {
    // The bytes the checks passed are the bytes kept: the path is not read again.
    const CheckedLogo logo = TRY(validate_logo_file(source, kind));
    // Named by the content, with a number after the digest when another call
    // holds that name: two uploads at once never share a file.
    const std::string stem =
        fmt::format("{}_{}{}", company_id, info(kind).prefix, hex_prefix(crypto::sha256(logo.bytes), 4));
    const fs::path folder = data_dir / "logos";
    std::error_code ec;
    // The error code overload reports a failure without throwing, and a folder that already exists
    // is no error.
    fs::create_directories(folder, ec);
    if (ec) return fail(unwritable(util::os_error_text(ec.value())));
    // The number is the attempt: 0 gives the plain stem, 1 adds "_1", and so on until a name is
    // free.
    auto file = util::NewFile::reserve(folder, [&](int n) {
        return n == 0 ? fmt::format("{}.{}", stem, extension(logo.format))
                      : fmt::format("{}_{}.{}", stem, n, extension(logo.format));
    });
    if (!file) return fail(unwritable(file.error().text()));
    if (auto written = file->content().write(logo.bytes); !written) return fail(unwritable(written.error().text()));
    // Finished before the file is handed over, so that a write error surfacing only now still
    // refuses the upload and no row comes to name an incomplete file.
    if (auto flushed = file->content().finish(); !flushed) return fail(unwritable(flushed.error().text()));
    return std::move(*file);
}

} // namespace app_lib::companies
