// Where the tests find the official documents carried in the source tree, and
// the offline schema check that validates what the program writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// third_party/ of the source tree.
std::filesystem::path third_party_dir();
std::filesystem::path fa3_samples_dir();
std::filesystem::path upo_samples_dir();

// Runs scripts/xsd-check of the given kind ("fa3", "upo", "auth", "sepa") on a
// file: empty when it validates, else the exit status and the checker's output.
std::string xsd_errors(std::string_view kind, const std::filesystem::path& file);

// The same for a document held in memory (written to a temporary file first).
std::string xsd_errors_of(std::string_view kind, std::string_view document);

} // namespace test_support
