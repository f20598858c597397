// Whole exchanges with the peer that several tests need.
#pragma once

#include "client.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string_view>

namespace peer_test {

// Whether the text has the shape: "D" stands for a digit, "H" for an
// upper-case hexadecimal digit, any other character for itself.
inline bool shaped(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok = shape[i] == 'D'   ? std::isdigit(c) != 0
                  : shape[i] == 'H' ? (std::isdigit(c) || (c >= 'A' && c <= 'F'))
                                    : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

struct Started {
    Answer answer; // of the submit
    std::string reference, authentication_token;
};

inline Started start_token_auth(const Client& client, const std::string& context_type, const std::string& context_value,
                                const std::string& token, std::optional<std::string> stamp = {}) {
    auto challenge = client.post_json("/auth/challenge", nlohmann::json::object()).json();
    std::string plain = token + "|" + stamp.value_or(std::to_string(challenge.at("timestampMs").get<long long>()));
    auto encrypted =
        oaep_encrypt(public_key_certificate(client, "KsefTokenEncryption"), Bytes(plain.begin(), plain.end()));
    Started s;
    s.answer =
        client.post_json("/auth/ksef-token", {{"challenge", challenge.at("challenge")},
                                              {"contextIdentifier", {{"type", context_type}, {"value", context_value}}},
                                              {"encryptedToken", b64(encrypted)}});
    if (s.answer.status == 202) {
        auto j = s.answer.json();
        s.reference = j.at("referenceNumber");
        s.authentication_token = j.at("authenticationToken").at("token");
    }
    return s;
}

// Polls the authentication until it is decided; the final status record.
inline nlohmann::json poll_auth(const Client& client, const Started& started) {
    for (int i = 0; i < 10; ++i) {
        auto status = client.get("/auth/" + started.reference, started.authentication_token).json().at("status");
        if (status.at("code") != 100) return status;
    }
    return nullptr;
}

// Authenticates by KSeF token in the NIP context and redeems: the access token.
inline std::string log_in(const Client& client, const std::string& nip, const std::string& token) {
    auto started = start_token_auth(client, "Nip", nip, token);
    EXPECT_EQ(started.answer.status, 202) << started.answer.body;
    EXPECT_EQ(poll_auth(client, started).value("code", 0), 200);
    auto redeemed = client.post_empty("/auth/token/redeem", started.authentication_token);
    EXPECT_EQ(redeemed.status, 200) << redeemed.body;
    return redeemed.json().at("accessToken").at("token");
}

} // namespace peer_test
