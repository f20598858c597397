// The backup reader on files from outside: any bytes are refused with a text
// or read through to the archive's end, never more. The first byte picks the
// form: 'g' the rest is the file itself (the gzip layer under test, where
// almost every change meets a check), anything else the rest is a tar that
// the target compresses first (its headers and members under test). What
// the reader keeps stays within its limits, and a manifest it hands back is
// read by the manifest's own reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "backup/archive.hpp"
#include "backup/records.hpp"

namespace {

namespace backup = app_lib::backup;

constexpr backup::ArchiveLimits limits{.unpacked_bytes = 4u << 20, .member_bytes = 1u << 20, .entries = 1000};

std::string gzip_of(std::string_view bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The file the reader opens: one file in memory, rewritten for each input.
const std::string& file_path() {
    static const std::string path = [] {
        const int fd = ::memfd_create("backup-fuzz", MFD_CLOEXEC);
        if (fd < 0) std::abort();
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void put_file(std::string_view bytes) {
    FILE* out = std::fopen(file_path().c_str(), "wb");
    if (!out) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) std::abort();
    std::fclose(out);
}

class Checked final : public backup::ArchiveVisitor {
  public:
    app_lib::Result<backup::MemberUse> start(const backup::MemberInfo& member) override {
        if (member.size > limits.member_bytes) std::abort();
        streamed_ = 0;
        return member.is_attachment ? backup::MemberUse::Stream : backup::MemberUse::Keep;
    }
    app_lib::Result<void> kept(backup::ArchiveEntry entry) override {
        if (entry.bytes.size() > limits.member_bytes) std::abort();
        if (entry.path == backup::manifest_member) (void)backup::read_backup_manifest(entry.bytes);
        return {};
    }
    app_lib::Result<void> write(std::string_view bytes) override {
        streamed_ += bytes.size();
        if (streamed_ > limits.member_bytes) std::abort();
        return {};
    }
    app_lib::Result<void> end() override { return {}; }

  private:
    std::uint64_t streamed_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    put_file(data[0] == 'g' ? std::string(rest) : gzip_of(rest));
    Checked visitor;
    (void)backup::read_tar_gz(file_path(), limits, visitor);
    return 0;
}
