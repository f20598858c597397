// libarchive, opened when a backup or a ZIP export is first written or read:
// with it come its compression and ACL libraries and libxml2.
#include <archive.h>
#include <archive_entry.h>

#include "platform/lazy_library.hpp"

namespace {
// Holds the handle for libarchive alone, separate from the objects of the other libraries, so
// opening an archive does not open curl or libcrypto through this mechanism. It stays in the
// unnamed namespace because only the forwarders below use it; the rest of the program reaches it
// by calling the archive functions. The object has no destructor work to do and the library stays
// open, so archives can still be closed or freed while static objects are being destroyed at exit.
app_lib::platform::LazyLibrary lazy_libarchive(TOLVKA_LIBRARY_SONAME);
} // namespace

// To add a function, copy its result and parameter types from the libarchive header, separated by
// commas. Each type must allow a name right after it, since the macro writes "type a1"; callbacks
// fit because the header has typedefs for them. For archive_read_open five types give a1 to a5,
// and the callbacks reach the library as the caller passed them. The forwarders keep no archive
// state: what archive_read_new or archive_write_new returns belongs to the caller, who releases it
// with the matching free function, and archive_errno reads the error from that same object.
TOLVKA_LAZY_FUNCTION(lazy_libarchive, mode_t, archive_entry_filetype, struct archive_entry*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_free, struct archive_entry*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, struct archive_entry*, archive_entry_new)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, const char*, archive_entry_pathname, struct archive_entry*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_filetype, struct archive_entry*, unsigned int)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_gid, struct archive_entry*, la_int64_t)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_mtime, struct archive_entry*, time_t, long)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_pathname, struct archive_entry*, const char*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_perm, struct archive_entry*, mode_t)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_size, struct archive_entry*, la_int64_t)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, void, archive_entry_set_uid, struct archive_entry*, la_int64_t)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, la_int64_t, archive_entry_size, struct archive_entry*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_entry_size_is_set, struct archive_entry*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_errno, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, const char*, archive_error_string, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, la_int64_t, archive_filter_bytes, struct archive*, int)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_filter_code, struct archive*, int)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, la_ssize_t, archive_read_data, struct archive*, void*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_free, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, struct archive*, archive_read_new)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_next_header, struct archive*, struct archive_entry**)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_open, struct archive*, void*, archive_open_callback*,
                     archive_read_callback*, archive_close_callback*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_open_fd, struct archive*, int, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_open_memory, struct archive*, const void*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_support_filter_gzip, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_support_format_tar, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_support_format_zip, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_support_format_zip_seekable, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_read_support_format_zip_streamable, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_add_filter_gzip, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_close, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, la_ssize_t, archive_write_data, struct archive*, const void*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_free, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_header, struct archive*, struct archive_entry*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, struct archive*, archive_write_new)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_open_fd, struct archive*, int)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_set_bytes_in_last_block, struct archive*, int)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_set_filter_option, struct archive*, const char*, const char*,
                     const char*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_set_format_gnutar, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_set_format_zip, struct archive*)
TOLVKA_LAZY_FUNCTION(lazy_libarchive, int, archive_write_zip_set_compression_deflate, struct archive*)
