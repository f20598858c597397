// libarchive, opened when a backup or a ZIP export is first written or read:
// with it come its compression and ACL libraries and libxml2.
#include <archive.h>
#include <archive_entry.h>

#include "platform/lazy_library.hpp"

namespace {
app_lib::platform::LazyLibrary lazy_libarchive("libarchive.so.13");
} // namespace

TOLVKA_LAZY_FUNCTION(lazy_libarchive, mode_t, archive_entry_filetype, (struct archive_entry * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_free, (struct archive_entry * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, struct archive_entry*, archive_entry_new, (void), ())
TOLVKA_LAZY_FUNCTION(lazy_libarchive, const char*, archive_entry_pathname, (struct archive_entry * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_filetype, (struct archive_entry * a0, unsigned int a1),
                     (a0, a1))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_gid, (struct archive_entry * a0, la_int64_t a1), (a0, a1))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_mtime, (struct archive_entry * a0, time_t a1, long a2),
                     (a0, a1, a2))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_pathname, (struct archive_entry * a0, const char* a1),
                     (a0, a1))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_perm, (struct archive_entry * a0, mode_t a1), (a0, a1))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_size, (struct archive_entry * a0, la_int64_t a1),
                     (a0, a1))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_uid, (struct archive_entry * a0, la_int64_t a1), (a0, a1))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, la_int64_t, archive_entry_size, (struct archive_entry * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_entry_size_is_set, (struct archive_entry * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, const char*, archive_error_string, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_filter_code, (struct archive * a0, int a1), (a0, a1))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, la_ssize_t, archive_read_data, (struct archive * a0, void* a1, size_t a2),
                     (a0, a1, a2))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_free, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, struct archive*, archive_read_new, (void), ())
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_next_header, (struct archive * a0, struct archive_entry** a1),
                     (a0, a1))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_open_fd, (struct archive * a0, int _fd, size_t _block_size),
                     (a0, _fd, _block_size))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_open_memory,
                     (struct archive * a0, const void* buff, size_t size), (a0, buff, size))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_support_filter_gzip, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_support_format_tar, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_support_format_zip, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_support_format_zip_seekable, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_support_format_zip_streamable, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_add_filter_gzip, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_close, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, la_ssize_t, archive_write_data, (struct archive * a0, const void* a1, size_t a2),
                     (a0, a1, a2))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_free, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_header, (struct archive * a0, struct archive_entry* a1),
                     (a0, a1))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, struct archive*, archive_write_new, (void), ())
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_open_fd, (struct archive * a0, int _fd), (a0, _fd))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_set_bytes_in_last_block,
                     (struct archive * a0, int bytes_in_last_block), (a0, bytes_in_last_block))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_set_filter_option,
                     (struct archive * _a, const char* m, const char* o, const char* v), (_a, m, o, v))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_set_format_gnutar, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_set_format_zip, (struct archive * a0), (a0))
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_zip_set_compression_deflate, (struct archive * a0), (a0))
