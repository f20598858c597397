/*
 * Writes PDF previews to disk and clears them away again. write_pdf_preview checks the file name,
 * makes a randomly named folder under the given directory and returns the path of the file written
 * there. cleanup_preview_files empties that same directory and reports problems to the log instead
 * of the caller. Both take the directory as a parameter; preview_cache_dir supplies the
 * application's own.
 */
#include "invoice_pdf/preview_files.hpp"

#include <array>
#include <cerrno>
#include <fstream>

#include <sys/random.h>

#include "platform/dirs.hpp"
#include "records/record.hpp"
#include "util/log.hpp"
#include "util/util.hpp"

namespace app_lib::preview_files {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view preview_files_target = "app_lib::preview_files";

} // namespace

std::string random_uuid_simple() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so each round continues behind those
    // already received.
    while (got < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B, so the 13th digit is
    // "4".
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF, so the 17th
    // digit is 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC variant
    std::string out;
    out.reserve(32);
    // The zero padding matters: byte 5 must give "05", or the text would fall short of 32 digits.
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

Result<fs::path> preview_cache_dir() {
    auto cache = platform::app_cache_dir();
    if (!cache) return fail("Nie udało się ustalić katalogu podręcznego aplikacji: brak katalogu domowego");
    return *cache / "preview";
}

Result<void> validate_preview_file_name(std::string_view name) {
    // The length 3 is explicit because the set starts with a NUL, at which a plain literal would
    // end. "." and ".." are named separately since each equals its own filename().
    bool valid = !name.empty() && name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos &&
                 name != "." && name != ".." && fs::path(name).filename() == fs::path(name);
    if (!valid) return fail(fmt::format("Nieprawidłowa nazwa pliku podglądu: {}", records::quote_text(name)));
    return {};
}

Result<fs::path> write_pdf_preview(const fs::path& preview_dir, std::string_view file_name,
                                   std::string_view pdf_bytes) {
    // Checked before anything is created, so a refused name leaves no empty folder behind.
    TRY(validate_preview_file_name(file_name));
    fs::path folder = preview_dir / random_uuid_simple();
    std::error_code ec;
    // Creates preview_dir too if it does not exist yet.
    fs::create_directories(folder, ec);
    if (ec)
        return fail(fmt::format("Nie udało się utworzyć katalogu podglądu {}: {}", folder.string(),
                                util::os_error_text(ec.value())));
    fs::path file = folder / fs::path(file_name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(pdf_bytes.data(), static_cast<std::streamsize>(pdf_bytes.size()));
    // Closing flushes the buffered bytes, so a write that fails only now, on a full disk for
    // instance, still shows in the test below. Left to the destructor it would go unnoticed.
    if (out) out.close();
    if (!out)
        return fail(
            fmt::format("Nie udało się zapisać podglądu PDF {}: {}", file.string(), util::os_error_text(errno)));
    return file;
}

std::size_t cleanup_preview_files(const fs::path& preview_dir) {
    std::error_code ec;
    auto status = fs::symlink_status(preview_dir, ec);
    // A preview folder that is itself a link is left alone, since listing it would empty the
    // directory it points to.
    if (!ec && fs::is_symlink(status)) {
        log::warn(preview_files_target, "Podgląd PDF: {} jest dowiązaniem symbolicznym, pomijam sprzątanie",
                  preview_dir.string());
        return 0;
    }
    fs::directory_iterator it(preview_dir, ec);
    if (ec) {
        // A folder that does not exist yet is the normal case before the first preview and is not
        // logged.
        if (ec != std::errc::no_such_file_or_directory)
            log::warn(preview_files_target, "Podgląd PDF: nie udało się odczytać {}: {}", preview_dir.string(),
                      ec.message());
        return 0;
    }
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            log::warn(preview_files_target, "Podgląd PDF: nie udało się odczytać wpisu w {}: {}", preview_dir.string(),
                      ec.message());
            break;
        }
        const fs::path entry = it->path();
        std::error_code remove_error;
        // symlink_status does not follow links, so a link to a directory is not taken for a
        // directory and remove_all is not used on it.
        auto entry_status = fs::symlink_status(entry, remove_error);
        if (!remove_error && fs::is_directory(entry_status))
            fs::remove_all(entry, remove_error);
        else
            fs::remove(entry, remove_error); // a link goes, its target stays
        // One entry that cannot be removed is logged and not counted; the others are still tried.
        if (remove_error) {
            log::warn(preview_files_target, "Podgląd PDF: nie udało się usunąć {}: {}", entry.string(),
                      remove_error.message());
            continue;
        }
        // Counts entries directly in the folder: a preview's subfolder counts once, whatever it
        // holds.
        ++removed;
    }
    return removed;
}

} // namespace app_lib::preview_files
