#include "fa3/verification_link.hpp"

#include "crypto/primitives.hpp"
#include "settings/settings.hpp"
#include "util/text.hpp"

namespace app_lib::ksef {

Result<std::string> ksef_verification_link(db::KsefEnvironment environment, std::string_view seller_nip,
                                           std::string_view issue_date, std::string_view hash_base64) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto dash = issue_date.find('-', start);
        parts.push_back(issue_date.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // Only the lengths are checked; the characters are the caller's.
    if (parts.size() != 3 || parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() != 2)
        return fail(
            fmt::format("Invalid issue_date format '{}', expected YYYY-MM-DD with zero-padded values", issue_date));
    std::string hash(hash_base64);
    for (char& c : hash) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!hash.empty() && hash.back() == '=') hash.pop_back();
    return fmt::format("{}/{}/{}-{}-{}/{}", settings::ksef_verification_base_url(environment), seller_nip, parts[2],
                       parts[1], parts[0], hash);
}

std::optional<std::string> seller_nip_from_ksef_number(std::string_view ksef_number) {
    auto dash = ksef_number.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto nip = ksef_number.substr(0, dash);
    if (nip.size() != 10 || !util::is_ascii_digits(nip)) return std::nullopt;
    return std::string(nip);
}

std::optional<LocalVerification> local_verification(db::KsefEnvironment environment, std::string_view ksef_number,
                                                    std::string_view issue_date, std::string_view xml) {
    auto nip = seller_nip_from_ksef_number(ksef_number);
    if (!nip) return std::nullopt;
    std::string code = crypto::sha256_base64(xml);
    auto link = ksef_verification_link(environment, *nip, issue_date, code);
    if (!link) return std::nullopt;
    return LocalVerification{std::move(code), std::move(*link)};
}

std::optional<std::string> ksef_verification_link_for_invoice(db::KsefEnvironment environment,
                                                              std::string_view ksef_number, std::string_view issue_date,
                                                              std::string_view xml) {
    auto verification = local_verification(environment, ksef_number, issue_date, xml);
    if (!verification) return std::nullopt;
    return std::move(verification->link);
}

} // namespace app_lib::ksef
