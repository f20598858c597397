/*
 * Turns request structs into the text sent to KSeF and settles which identifier a company
 * authenticates with. JSON goes one way: a `*_to_json` function hands its struct to
 * `records::to_compact`, and the `describe` overloads tie struct members to JSON keys. XML is
 * formatted directly from a template instead. Both formats start from the `AuthContext` that
 * `check_auth_context_nip` yields, so that check has to come first, and they must name its kind
 * alike.
 */
#include "ksef/types.hpp"

#include <fmt/format.h>

#include "fa3/builder.hpp"
#include "util/text.hpp"
#include "xml/writer.hpp"

namespace app_lib::ksef {

using records::field;
using records::RecordDesc;

namespace {

// Carries its own quotation marks, so the messages below insert it bare, unlike the IDWew value,
// which they quote themselves.
constexpr std::string_view context_setting_name = "\"Kontekst uwierzytelniania KSeF\"";

} // namespace

Result<AuthContext> check_auth_context_nip(std::string_view company_nip,
                                           const std::optional<std::string>& stored_idwew) {
    // A view into `stored_idwew`, so nothing is copied until the accepted value is put into the
    // result. No stored value and one of blanks alone both end up empty here and take the same
    // branch.
    const std::string_view value = stored_idwew ? util::trim(*stored_idwew) : std::string_view();
    // The NIP is passed on as given; its length is looked at only when there is an IDWew to
    // compare it with.
    if (value.empty()) return AuthContext{AuthContext::Kind::Nip, std::string(company_nip)};
    if (!invoice_xml::is_valid_idwew(value))
        return fail(fmt::format("Zapisany kontekst IDWew '{}' ma niepoprawny format — popraw ustawienie {} w "
                                "Ustawieniach firmy",
                                value, context_setting_name));
    // The size test makes the comparison one of ten full characters: without it, a shorter value
    // equal to an equally short NIP would match. For NIP 1234567890, a value starting 1234567890
    // passes, while one starting 1234567891 is refused, which keeps a company from authenticating
    // under another's identifier.
    if (company_nip.size() != 10 || value.substr(0, 10) != company_nip)
        return fail(fmt::format("Zapisany kontekst IDWew '{}' nie pasuje do NIP firmy ({}) — zaktualizuj ustawienie {} "
                                "w Ustawieniach firmy",
                                value, company_nip, context_setting_name));
    return AuthContext{AuthContext::Kind::InternalId, std::string(value)};
}

// Any kind but `Nip` is written as "InternalId". A kind added to the enum needs its own branch
// here and in `build_auth_token_request`.
ContextIdentifier context_identifier(const AuthContext& context) {
    return {context.kind == AuthContext::Kind::Nip ? "Nip" : "InternalId", context.value};
}

FormCode fa3_form_code() { return {"FA (3)", "1-0E", "FA"}; }

std::string ksef_token_request_to_json(const KsefTokenAuthRequest& request) { return records::to_compact(request); }
std::string context_identifier_to_json(const ContextIdentifier& identifier) { return records::to_compact(identifier); }
std::string open_online_session_request_to_json(const OpenOnlineSessionRequest& request) {
    return records::to_compact(request);
}
std::string send_invoice_request_to_json(const SendInvoiceRequest& request) { return records::to_compact(request); }
std::string encryption_info_to_json(const EncryptionInfo& encryption) { return records::to_compact(encryption); }
std::string export_request_to_json(const ExportRequest& request) { return records::to_compact(request); }
std::string export_date_range_to_json(const ExportDateRange& range) { return records::to_compact(range); }
std::string subject_type_to_json(SubjectType subject_type) { return records::to_compact(subject_type); }

// `element` fills both the opening and the closing tag, so NIP 1234567890 gives
// <Nip>1234567890</Nip>. The challenge and the value are escaped because a stray "&" or "<" would
// break the markup; the namespace and the element names are constants and go in as they are.
std::string build_auth_token_request(std::string_view challenge, const AuthContext& context) {
    const char* element = context.kind == AuthContext::Kind::Nip ? "Nip" : "InternalId";
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><AuthTokenRequest xmlns="{}"><Challenge>{}</Challenge>)"
                       "<ContextIdentifier><{}>{}</{}></ContextIdentifier>"
                       "<SubjectIdentifierType>certificateSubject</SubjectIdentifierType></AuthTokenRequest>",
                       auth_token_request_namespace, xml::xml_escape(challenge), element,
                       xml::xml_escape(context.value), element);
}

// The pointer parameter is unnamed and never read: its type alone selects the overload. The
// description is a local static, built on the first call and alive until the program ends, so the
// returned reference stays valid. The overloads below work the same way.
const RecordDesc& describe(const ContextIdentifier*) {
    using R = ContextIdentifier;
    static const RecordDesc desc("ContextIdentifier", {field<&R::type>("type"), field<&R::value>("value")});
    return desc;
}

const RecordDesc& describe(const KsefTokenAuthRequest*) {
    using R = KsefTokenAuthRequest;
    static const RecordDesc desc("KsefTokenAuthRequest", {
                                                             field<&R::challenge>("challenge"),
                                                             field<&R::context_identifier>("contextIdentifier"),
                                                             field<&R::encrypted_token>("encryptedToken"),
                                                         });
    return desc;
}

const RecordDesc& describe(const FormCode*) {
    using R = FormCode;
    static const RecordDesc desc("FormCode", {
                                                 field<&R::system_code>("systemCode"),
                                                 field<&R::schema_version>("schemaVersion"),
                                                 field<&R::value>("value"),
                                             });
    return desc;
}

const RecordDesc& describe(const OpenOnlineSessionRequest*) {
    using R = OpenOnlineSessionRequest;
    static const RecordDesc desc("OpenOnlineSessionRequest", {
                                                                 field<&R::form_code>("formCode"),
                                                                 field<&R::encryption>("encryption"),
                                                             });
    return desc;
}

// The plain and the encrypted hash share a type, as do the two sizes, so the compiler would not
// notice a member bound to the wrong key.
const RecordDesc& describe(const SendInvoiceRequest*) {
    using R = SendInvoiceRequest;
    static const RecordDesc desc("SendInvoiceRequest",
                                 {
                                     field<&R::invoice_hash>("invoiceHash"),
                                     field<&R::invoice_size>("invoiceSize"),
                                     field<&R::encrypted_invoice_hash>("encryptedInvoiceHash"),
                                     field<&R::encrypted_invoice_size>("encryptedInvoiceSize"),
                                     field<&R::encrypted_invoice_content>("encryptedInvoiceContent"),
                                 });
    return desc;
}

} // namespace app_lib::ksef
