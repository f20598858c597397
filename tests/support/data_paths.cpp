/*
 * Locates sample documents under the source directory fixed at build time, and validates XML by
 * running a script through the shell. In-memory documents go through a temporary file into the
 * same check.
 */
#include "data_paths.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "temp_dir.hpp"

namespace test_support {

std::filesystem::path third_party_dir() { return std::filesystem::path(TOLVKA_SOURCE_DIR) / "third_party"; }

std::filesystem::path fa3_samples_dir() { return third_party_dir() / "ksef" / "fa3" / "samples"; }

std::filesystem::path upo_samples_dir() { return third_party_dir() / "ksef" / "upo" / "examples"; }

std::string xsd_errors(std::string_view kind, const std::filesystem::path& file) {
    const auto tool = std::filesystem::path(TOLVKA_SOURCE_DIR) / "scripts" / "xsd-check";
    // Redirecting stderr into the pipe brings the checker's messages into the result. The kind is
    // not quoted, so it must be one plain word.
    const auto command = fmt::format("'{}' {} '{}' 2>&1", tool.string(), kind, file.string());
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    char buffer[512];
    while (auto n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    // Output of a passing run is dropped, so an empty result means valid.
    return status == 0 ? std::string() : fmt::format("exit {}: {}", status, output);
}

std::string xsd_errors_of(std::string_view kind, std::string_view document) {
    TempDir dir;
    const auto file = dir / "document.xml";
    write_file(file, document);
    return xsd_errors(kind, file);
}

} // namespace test_support
