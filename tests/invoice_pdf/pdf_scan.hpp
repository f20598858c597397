// What a phone's scanner reads back: every QR code that zbarimg finds in a
// PNG file, one text per code.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pdf_test {

inline std::string run_command(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
}

inline std::vector<std::string> scan_png_file(const std::filesystem::path& path) {
    // zbarimg --raw ends each code with a line feed; a code holds none itself here.
    const std::string out = run_command("zbarimg --raw -q '" + path.string() + "' 2>/dev/null");
    std::vector<std::string> codes;
    std::size_t start = 0;
    for (std::size_t feed; (feed = out.find('\n', start)) != std::string::npos; start = feed + 1)
        codes.push_back(out.substr(start, feed - start));
    return codes;
}

inline std::vector<std::string> scan_png(const std::filesystem::path& folder, const std::string& png) {
    const auto path = folder / "code.png";
    std::ofstream(path, std::ios::binary) << png;
    return scan_png_file(path);
}

} // namespace pdf_test
