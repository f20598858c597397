// Public keys and detached signatures in the forms of the minisign tool, as
// update packages are signed with it (`minisign -S`, or `-S -l` for the
// legacy form).
//
// A public-key file: an untrusted comment line, then the Base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature file: an untrusted
// comment line; the Base64 of the algorithm ("Ed": Ed25519 over the file
// itself; "ED": over its BLAKE2b-512 hash), the key id and the 64-byte
// signature; "trusted comment: " and its text; the Base64 of the global
// signature over the signature bytes followed by the trusted comment's text.
// Invariant: a file verifies only when the key ids match, its signature
// holds over its bytes and the global signature holds over the trusted
// comment, so neither the file nor the comment can change unnoticed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace app_lib::crypto::minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// Reads the text of a public-key file (its two lines).
Result<PublicKey> parse_public_key(std::string_view file_text);

enum class Algorithm { Ed25519, Ed25519Prehashed };

struct Signature {
    Algorithm algorithm = Algorithm::Ed25519Prehashed;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// Reads the text of a signature file (its four lines).
Result<Signature> parse_signature(std::string_view file_text);

enum class Verdict { Valid, OtherKey, BadSignature, BadTrustedComment };

// Checks `signature` made over `bytes` against `key`.
Verdict verify(const PublicKey& key, const Signature& signature, std::string_view bytes);

} // namespace app_lib::crypto::minisign
