/*
 * Parses the text of minisign public keys and signatures into fixed-size records and checks a
 * signature against a key and the signed bytes. Both parsers split the text into lines, decode the
 * Base64 ones at an exact length and cut the fields out at fixed offsets. The verifier works on
 * the parsed records alone and runs two Ed25519 checks through OpenSSL: one over the content or
 * its hash, one over the first signature joined with the trusted comment. No state is kept between
 * calls.
 */
#include "crypto/minisign.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "crypto/primitives.hpp"

namespace app_lib::crypto::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// Unlike the untrusted prefix, this one ends in a space, so cutting it off leaves exactly the
// comment text that the global signature covers.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The Base64 line decoded, when it holds exactly `size` bytes.
std::optional<std::string> decoded(std::string_view line, std::size_t size) {
    auto bytes = base64_decode(line);
    if (!bytes || bytes->size() != size) return std::nullopt;
    return std::move(*bytes);
}

// Copies N bytes without checking the length, so callers pass views whose size `decoded` has
// already fixed.
template <std::size_t N> void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
    std::copy_n(bytes.begin(), N, out.begin());
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool ed25519_holds(const PublicKey& key, const std::array<unsigned char, 64>& signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, KeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 hashes internally. OpenSSL may report errors as
    // negative values, so only a result of exactly 1 counts as success.
    return pkey && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b_512(std::string_view bytes) {
    std::string hash(64, '\0');
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(hash.data()), &length, EVP_blake2b512(),
                   nullptr) != 1 ||
        length != hash.size())
        return std::nullopt;
    return hash;
}

} // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
        return fail("a minisign public key is two lines, the first an untrusted comment");
    // 42 bytes: 2 of algorithm, 8 of key id, 32 of key.
    const auto bytes = decoded(lines[1], 42);
    if (!bytes || !bytes->starts_with("Ed")) return fail("the key line is not the Base64 of an Ed25519 minisign key");
    PublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return fail("a minisign signature is four lines: untrusted comment, signature, trusted comment, global "
                    "signature");
    // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature.
    const auto bytes = decoded(lines[1], 74);
    const auto global = decoded(lines[3], 64);
    if (!bytes || !global) return fail("a signature line is not the Base64 of a minisign signature");
    Signature signature;
    // The case matters: "Ed" signs the content itself, "ED" its BLAKE2b-512 hash.
    const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    if (algorithm == "Ed")
        signature.algorithm = Algorithm::Ed25519;
    else if (algorithm == "ED")
        signature.algorithm = Algorithm::Ed25519Prehashed;
    else
        return fail("the signature's algorithm is neither Ed nor ED");
    copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    copy_into(signature.global_signature, *global);
    return signature;
}

Verdict verify(const PublicKey& key, const Signature& signature, std::string_view bytes) {
    // Comparing ids first lets a caller tell a different key from a signature that fails under the
    // right one.
    if (key.key_id != signature.key_id) return Verdict::OtherKey;
    std::optional<std::string> hash;
    if (signature.algorithm == Algorithm::Ed25519Prehashed) {
        hash = blake2b_512(bytes);
        if (!hash) return Verdict::BadSignature;
    }
    if (!ed25519_holds(key, signature.signature, hash ? std::string_view(*hash) : bytes)) return Verdict::BadSignature;
    // The message is the 64 raw signature bytes followed by the comment without its prefix;
    // binding the two means a comment taken from another signature gives BadTrustedComment.
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global_message += signature.trusted_comment;
    if (!ed25519_holds(key, signature.global_signature, global_message)) return Verdict::BadTrustedComment;
    return Verdict::Valid;
}

} // namespace app_lib::crypto::minisign
