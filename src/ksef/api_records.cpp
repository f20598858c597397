#include "ksef/api_records.hpp"

namespace app_lib::ksef {

using records::Content;
using records::field;
using records::optional;
using records::RecordDesc;
using records::with_default;

namespace {

// `extensions`: an object of texts or nulls, or null for none.
Result<void> read_extensions(const Content& value, void* record) {
    using Map = std::map<std::string, std::optional<std::string>>;
    if (value.type == Content::Type::Null) return {};
    if (value.type != Content::Type::Map)
        return fail(fmt::format("invalid type: {}, expected a map", describe_content(value)));
    Map map;
    for (const auto& entry : value.map) {
        switch (entry.value.type) {
        case Content::Type::Null: map.insert_or_assign(entry.key, std::nullopt); break;
        case Content::Type::String: map.insert_or_assign(entry.key, entry.value.text); break;
        default: return fail(fmt::format("invalid type: {}, expected a string", describe_content(entry.value)));
        }
    }
    if (record) static_cast<StatusInfo*>(record)->extensions = std::move(map);
    return {};
}

Result<void> read_timestamp_ms(const Content& value, void* record) {
    std::uint64_t ms = 0;
    TRY(read_u64(value, ms));
    if (record) static_cast<ChallengeResponse*>(record)->timestamp_ms = ms;
    return {};
}

} // namespace

const RecordDesc& describe(const StatusInfo*) {
    using R = StatusInfo;
    static const ExtraField extras[] = {{"extensions", false, read_extensions}};
    static const RecordDesc desc("StatusInfo", {
                                                   field<&R::code>("code"),
                                                   field<&R::description>("description"),
                                                   field<&R::details>("details", optional),
                                               });
    static const bool registered = (register_extras(desc, extras), true);
    (void)registered;
    return desc;
}

const RecordDesc& describe(const KsefExceptionDetail*) {
    using R = KsefExceptionDetail;
    static const RecordDesc desc("KsefExceptionDetail",
                                 {
                                     field<&R::exception_code>("exceptionCode", optional),
                                     field<&R::exception_description>("exceptionDescription", optional),
                                     field<&R::details>("details", with_default),
                                 });
    return desc;
}

const RecordDesc& describe(const KsefExceptionWrapper*) {
    using R = KsefExceptionWrapper;
    static const RecordDesc desc("KsefExceptionWrapper",
                                 {
                                     field<&R::exception_detail_list>("exceptionDetailList", with_default),
                                     field<&R::service_code>("serviceCode", optional),
                                 });
    return desc;
}

const RecordDesc& describe(const KsefApiErrorBody*) {
    using R = KsefApiErrorBody;
    static const RecordDesc desc("KsefApiErrorBody", {field<&R::exception>("exception", optional)});
    return desc;
}

const RecordDesc& describe(const TokenInfo*) {
    using R = TokenInfo;
    static const RecordDesc desc("TokenInfo", {
                                                  field<&R::token>("token"),
                                                  field<&R::valid_until>("validUntil", optional),
                                              });
    return desc;
}

const RecordDesc& describe(const ChallengeResponse*) {
    using R = ChallengeResponse;
    // timestampMs may exceed the engine's i64, so it is read beside the table;
    // standing last, it is still the last required field to be named missing.
    static const ExtraField extras[] = {{"timestampMs", true, read_timestamp_ms}};
    static const RecordDesc desc("ChallengeResponse", {
                                                          field<&R::challenge>("challenge"),
                                                          field<&R::timestamp>("timestamp"),
                                                      });
    static const bool registered = (register_extras(desc, extras), true);
    (void)registered;
    return desc;
}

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

const RecordDesc& describe(const TokenRefreshResponse*) {
    using R = TokenRefreshResponse;
    static const RecordDesc desc("TokenRefreshResponse", {field<&R::access_token>("accessToken")});
    return desc;
}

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
