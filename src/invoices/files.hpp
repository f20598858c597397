// The attachments folder, the files attached to invoices, and opening a file
// in the desktop's default application.
//
// Invariants: a stored attachment name resolves only to a path inside the
// attachments folder (plain relative components, links resolved); nothing
// else in the program joins a stored name to the folder. A file is attached
// under a name that its call created new (another name when one is taken),
// is copied whole beside it, and takes that name only once its row is
// stored; a call that fails removes what it wrote and nothing else, so two
// calls at once never share or delete each other's file. No attached file is
// larger than a backup can carry (max_attachment_bytes). Database failures
// reach the caller in Polish; the database's own words go to the log. The opener is handed
// only an existing folder, or an existing, non-executable regular file of a
// type the program writes or stores: a path from the front-end never starts a
// program or a script.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_pool.hpp"
#include "db/models/invoice_details.hpp"
#include "invoices/files_limit.hpp"
#include "util/result.hpp"
#include "util/util.hpp"

namespace app_lib::platform {
class Opener;
}

namespace app_lib::invoices::files {

inline constexpr std::string_view log_target = "app_lib::commands::files";
inline constexpr const char* invalid_attachment_path_text = "Nieprawidłowa ścieżka załącznika";

// The preference `attachments_dir` when absolute, else "attachments" in the
// data folder, whether it exists or not.
Result<std::filesystem::path> configured_attachments_dir(const db::Pool& pool, const std::filesystem::path& data_dir);
// The same folder, created with its parents when missing.
Result<std::filesystem::path> resolve_attachments_dir(const db::Pool& pool, const std::filesystem::path& data_dir);

// The path of a stored attachment name inside the folder. Only a relative name
// of plain components passes ("2024/05/x.pdf"; no "..", ".", empty, root or
// drive component); an existing parent folder, and an existing file, must lie
// inside the folder once links are resolved.
Result<std::filesystem::path> resolve_attachment_path(const std::filesystem::path& dir, std::string_view stored_name);
// Creates the missing folders of `target` (a path inside `dir`), but only
// once the deepest existing one is found inside `dir` with links resolved,
// and checks the created ones again; `refusal` is the text when they are not.
Result<void> create_attachment_folders(const std::filesystem::path& dir, const std::filesystem::path& target,
                                       std::string_view refusal);

// By the lower-cased extension (without the dot): pdf, png, jpg, jpeg, webp, gif, bmp, tiff.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);
bool is_supported_attachment_extension(std::string_view extension);
// "pdf, png, jpg, jpeg, webp, gif, bmp, tiff"
std::string supported_attachment_extensions();

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// Opens an existing folder, or an existing, non-executable regular file whose
// lower-cased extension is one the program writes or stores, with the given
// opener (the system's when none); anything else fails.
Result<void> open_file_in_viewer_core(const std::shared_ptr<platform::Opener>& opener,
                                      const std::filesystem::path& path);

// Why the source of an attachment is no file to copy, in its caller's words
// ("Plik źródłowy nie istnieje: {}", or what it is: a folder, a FIFO, a
// device, a socket, a loop of links), with the path as given; none for a
// regular file. Links are followed.
std::optional<std::string> not_a_source_file(const std::filesystem::path& source, std::string_view given);

// "Ścieżka {given} prowadzi w pętlę dowiązań symbolicznych, ...": a path
// whose links lead round without end (ELOOP).
std::string link_loop_text(std::string_view given);

// The database failure of an attachment step as its caller reads it: the
// step's context and a Polish cause, the kind and slots kept; the database's
// own text is logged.
Error attachment_database_error(std::string_view context, const Error& cause);

// What a door asks of the file it attaches, held on the file that was
// opened (`util::RegularFile::real_path`): its refusal is the answer.
using OpenedSourceCheck = std::function<Result<void>(const std::filesystem::path& opened)>;

// Copies the file into the attachments folder and records it. The source is
// opened once: its checks (a regular file, the size bound, the door's own
// `opened` check) and its copy are of that one file.
Result<db::models::InvoiceAttachment> attach_file_to_invoice_core(const db::Pool& pool,
                                                                  const std::filesystem::path& data_dir,
                                                                  std::int64_t company_id, std::int64_t invoice_id,
                                                                  std::string_view source_path,
                                                                  const OpenedSourceCheck& opened = {});
Result<void> open_attachment_core(const db::Pool& pool, const std::filesystem::path& data_dir,
                                  const std::shared_ptr<platform::Opener>& opener, std::int64_t company_id,
                                  std::int64_t attachment_id);
Result<void> remove_attachment_core(const db::Pool& pool, const std::filesystem::path& data_dir,
                                    std::int64_t company_id, std::int64_t attachment_id);

namespace detail {
// attach_file_to_invoice_core writing the copy with `write` (write(2) in the program).
Result<db::models::InvoiceAttachment>
attach_file_to_invoice_with(const db::Pool& pool, const std::filesystem::path& data_dir, std::int64_t company_id,
                            std::int64_t invoice_id, std::string_view source_path, const util::detail::WriteFn& write,
                            const OpenedSourceCheck& opened = {});
} // namespace detail

} // namespace app_lib::invoices::files
