/*
 * Builds a ZIP archive in a byte vector through libarchive's write callback, with no file
 * involved.
 */
#include "package.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace ksef_peer {

namespace {
// Returning the full length tells libarchive that the whole buffer was taken.
la_ssize_t append(struct archive*, void* user, const void* buffer, size_t length) {
    auto* out = static_cast<Bytes*>(user);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    out->insert(out->end(), bytes, bytes + length);
    return static_cast<la_ssize_t>(length);
}
} // namespace

Bytes write_zip(const std::vector<ArchiveMember>& members) {
    Bytes out;
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // Otherwise the last block would be padded to the full block size, leaving filler after the
    // archive's end.
    archive_write_set_bytes_in_last_block(a, 1);
    // Deflated as KSeF's packages are, at the fastest level: a package of
    // thousands of invoices is written while its client waits.
    archive_write_set_format_option(a, "zip", "compression-level", "1");
    if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
        archive_write_free(a);
        throw std::runtime_error("cannot open the ZIP writer");
    }
    for (const auto& member : members) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // A fixed time, so that an entry does not depend on when the package is written.
        archive_entry_set_mtime(entry, 0, 0);
        archive_write_header(a, entry);
        archive_write_data(a, member.content.data(), member.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the ZIP directory and flushes the last block, so `out` is complete only after
    // this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

} // namespace ksef_peer
