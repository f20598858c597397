// Writes the front-end's asset table: each file compressed as one Brotli
// stream (quality 11) into a C++ source that defines embedded_assets().
//   embed_frontend OUTPUT.cpp /key=FILE...
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: embed_frontend OUTPUT.cpp /key=FILE...\n");
        return 2;
    }
    std::ostringstream out;
    out << "// Generated at build time by tools/embed_frontend; do not edit.\n"
           "#include \"desktop/assets.hpp\"\n\nnamespace app_lib::lib {\n\nnamespace {\n\n";
    std::vector<std::string> keys;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos || arg.empty() || arg[0] != '/') {
            std::fprintf(stderr, "embed_frontend: bad argument %s\n", argv[i]);
            return 2;
        }
        std::string key = arg.substr(0, eq);
        std::ifstream in(arg.substr(eq + 1), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "embed_frontend: cannot read %s\n", arg.c_str() + eq + 1);
            return 1;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
        std::size_t size = compressed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                                   reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, compressed.data())) {
            std::fprintf(stderr, "embed_frontend: cannot compress %s\n", key.c_str());
            return 1;
        }
        out << "const std::uint8_t asset_" << keys.size() << "[] = {";
        for (std::size_t k = 0; k < size; ++k) out << (k % 24 == 0 ? "\n" : "") << unsigned(compressed[k]) << ',';
        out << "};\n";
        keys.push_back(key);
    }
    out << "\nconst AssetEntry entries[] = {\n";
    for (std::size_t k = 0; k < keys.size(); ++k) out << "    {\"" << keys[k] << "\", asset_" << k << "},\n";
    if (keys.empty()) out << "    {},\n";
    out << "};\n\n} // namespace\n\nstd::span<const AssetEntry> embedded_assets() { return std::span(entries, "
        << keys.size() << "); }\n\n} // namespace app_lib::lib\n";
    std::string path = argv[1];
    {
        std::ofstream file(path + ".tmp", std::ios::binary);
        file << out.str();
        if (!file) return 1;
    }
    return std::rename((path + ".tmp").c_str(), path.c_str()) == 0 ? 0 : 1;
}
