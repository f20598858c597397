// Addresses of the outside services this back-end talks to, how long the
// SMTP client waits for its server, and the program that draws a logo.
//
// Each has a compiled-in default and an environment variable "TOLVKA_..."
// that replaces it, read at every call, so a test points the program at a
// fake peer on 127.0.0.1, or at a stand-in, without rebuilding. An empty
// variable counts as unset.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/enums.hpp"

namespace app_lib::settings {

// The public invoice-verification service of the environment; the path ends in "/invoice".
// TOLVKA_KSEF_VERIFY_URL_TEST, TOLVKA_KSEF_VERIFY_URL_DEMO, TOLVKA_KSEF_VERIFY_URL_PRODUCTION
std::string ksef_verification_base_url(db::KsefEnvironment environment);

// The NBP exchange-rate API. TOLVKA_NBP_API_URL
std::string nbp_api_base_url();

// The KSeF API of the environment: origin and path, requests are appended to it.
// TOLVKA_KSEF_API_URL_TEST, TOLVKA_KSEF_API_URL_DEMO, TOLVKA_KSEF_API_URL_PRODUCTION
std::string ksef_api_base_url(db::KsefEnvironment environment);

// A PEM file of further CAs the SMTP client trusts besides the system's; empty: none.
// TOLVKA_SMTP_CA_FILE
std::string smtp_ca_file();

// How long the SMTP client waits for the server, in whole seconds from 1 to
// 300; unset, or anything else: 30. TOLVKA_SMTP_TIMEOUT_SECONDS
std::chrono::seconds smtp_timeout();

// A shorter pause between two polls of a KSeF status (a login, a sent
// invoice, an export), in milliseconds from 10 to 5000, for a peer on this
// machine that answers at once; unset, or anything else: none, and each poll
// waits its usual pause. TOLVKA_KSEF_POLL_INTERVAL_MS
std::optional<std::chrono::milliseconds> ksef_poll_interval();

// The VAT white list, tried in this order: the register's web site, then
// its API host; both answer the same paths.
// TOLVKA_WHITELIST_SITE_URL, TOLVKA_WHITELIST_API_URL
std::string whitelist_site_base_url();
std::string whitelist_api_base_url();

// The company look-up by NIP (data of the statistical register). TOLVKA_COMPANY_LOOKUP_URL
std::string company_lookup_base_url();

// The update manifest addresses, tried in order: the vendor's web site (told
// the running version, system and architecture), its object-storage host and
// the repository's newest release. The hosts are settings of the build
// (TOLVKA_UPDATE_SITE, TOLVKA_UPDATE_STORAGE, TOLVKA_UPDATE_REPOSITORY);
// TOLVKA_UPDATE_ENDPOINTS (comma-separated) replaces all three, for tests
// and self-hosting.
std::vector<std::string> update_endpoints();
// The Base64 of the minisign public-key file whose key signs the update
// packages, built in (TOLVKA_UPDATE_PUBLIC_KEY of the build) or replaced by
// the variable TOLVKA_UPDATE_PUBLIC_KEY; empty: none, and the update facility
// cannot be built.
std::string update_public_key();
// A PEM file of the CAs that the download of an update package trusts
// instead of the system's; empty: the system's. TOLVKA_UPDATE_CA_FILE
std::string update_ca_file();
// The release list ("releases.json"). TOLVKA_RELEASE_LIST_URL
std::string release_list_url();
// The vendor's download page. TOLVKA_DOWNLOAD_PAGE_URL
std::string download_page_url();

// The user documentation that agents are pointed to: the whole text in one
// file, the address pattern of one page as markdown, and the list of pages.
// TOLVKA_DOCS_FULL_URL, TOLVKA_DOCS_PAGE_URL, TOLVKA_DOCS_INDEX_URL
std::string docs_full_url();
std::string docs_page_url();
std::string docs_index_url();

// The program that draws a logo under its limits (invoice_pdf/logo_draw.hpp);
// none: "tolvka-logo-check" beside the running program.
// TOLVKA_LOGO_CHECK_PROGRAM
std::optional<std::filesystem::path> logo_check_program();

} // namespace app_lib::settings
