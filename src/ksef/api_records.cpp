/*
 * Maps the fields of the KSeF reply structs to the JSON keys they are read from, with one
 * descriptor per struct. The pointer argument of each overload has no name and is never read; its
 * type alone picks the descriptor. Each descriptor is a function-local static, built on the first
 * call, and later calls return a reference to that same object. Fields marked optional fill
 * std::optional members, so code that uses a record has to check them before use.
 */
#include "ksef/api_records.hpp"

namespace app_lib::ksef {

using records::field;
using records::optional;
using records::RecordDesc;
using records::with_default;

// A reply without details leaves that member unset, not holding an empty list. Users of the record
// therefore supply their own fallback: redeem_auth_tokens takes an empty list with value_or, and
// extension_value returns none when there are no extensions.
const RecordDesc& describe(const StatusInfo*) {
    using R = StatusInfo;
    static const RecordDesc desc("StatusInfo", {
                                                   field<&R::code>("code"),
                                                   field<&R::description>("description"),
                                                   field<&R::details>("details", optional),
                                                   field<&R::extensions>("extensions", optional),
                                               });
    return desc;
}

// With all three keys optional, a detail that holds just a code still reads. answer_text fills the
// gaps: exceptionCode 21301 alone becomes the code "21301" with an empty message.
const RecordDesc& describe(const KsefExceptionDetail*) {
    using R = KsefExceptionDetail;
    static const RecordDesc desc("KsefExceptionDetail",
                                 {
                                     field<&R::exception_code>("exceptionCode", optional),
                                     field<&R::exception_description>("exceptionDescription", optional),
                                     field<&R::details>("details", optional),
                                 });
    return desc;
}

// The service code matters when the detail list is absent or empty, because answer_text then
// reports it in place of an exception code.
const RecordDesc& describe(const KsefExceptionWrapper*) {
    using R = KsefExceptionWrapper;
    static const RecordDesc desc("KsefExceptionWrapper",
                                 {
                                     field<&R::exception_detail_list>("exceptionDetailList", optional),
                                     field<&R::service_code>("serviceCode", optional),
                                 });
    return desc;
}

// An object without the "exception" key still reads, as an empty record. answer_text therefore
// tests the member as well as the result of the read before it treats the body as a KSeF
// exception.
const RecordDesc& describe(const KsefApiErrorBody*) {
    using R = KsefApiErrorBody;
    static const RecordDesc desc("KsefApiErrorBody", {field<&R::exception>("exception", optional)});
    return desc;
}

// The expiry stays the text KSeF sent; nothing is parsed here, so a malformed date does not fail
// the reply that carries the token.
const RecordDesc& describe(const TokenInfo*) {
    using R = TokenInfo;
    static const RecordDesc desc("TokenInfo", {
                                                  field<&R::token>("token"),
                                                  field<&R::valid_until>("validUntil", optional),
                                              });
    return desc;
}

// Of the two times, timestamp_ms is the one that goes into the encrypted token.
const RecordDesc& describe(const ChallengeResponse*) {
    using R = ChallengeResponse;
    static const RecordDesc desc("ChallengeResponse", {
                                                          field<&R::challenge>("challenge"),
                                                          field<&R::timestamp>("timestamp"),
                                                          field<&R::timestamp_ms>("timestampMs"),
                                                      });
    return desc;
}

// The two values are used together afterwards: the reference number forms the path of the status
// poll, and the token authorizes it.
const RecordDesc& describe(const AuthTokenResponse*) {
    using R = AuthTokenResponse;
    static const RecordDesc desc("AuthTokenResponse", {
                                                          field<&R::authentication_token>("authenticationToken"),
                                                          field<&R::reference_number>("referenceNumber"),
                                                      });
    return desc;
}

const RecordDesc& describe(const AuthStatusResponse*) {
    using R = AuthStatusResponse;
    static const RecordDesc desc("AuthStatusResponse", {field<&R::status>("status")});
    return desc;
}

const RecordDesc& describe(const TokenRedeemResponse*) {
    using R = TokenRedeemResponse;
    static const RecordDesc desc("TokenRedeemResponse", {
                                                            field<&R::access_token>("accessToken"),
                                                            field<&R::refresh_token>("refreshToken"),
                                                        });
    return desc;
}

// A refresh yields an access token and no new refresh token, unlike the redeem reply above, so the
// caller goes on with the refresh token it holds.
const RecordDesc& describe(const TokenRefreshResponse*) {
    using R = TokenRefreshResponse;
    static const RecordDesc desc("TokenRefreshResponse", {field<&R::access_token>("accessToken")});
    return desc;
}

// An absent usage gives an empty vector, and fetch_public_keys skips such a certificate with a
// warning. An absent validFrom or validTo counts there as an open end of the validity.
const RecordDesc& describe(const PublicKeyCertificateItem*) {
    using R = PublicKeyCertificateItem;
    static const RecordDesc desc("PublicKeyCertificateItem", {
                                                                 field<&R::certificate>("certificate"),
                                                                 field<&R::valid_from>("validFrom", optional),
                                                                 field<&R::valid_to>("validTo", optional),
                                                                 field<&R::usage>("usage", with_default),
                                                             });
    return desc;
}

} // namespace app_lib::ksef
