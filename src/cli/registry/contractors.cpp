/*
 * Turns contractor requests from the command line and from agents into calls on the company's
 * contractor register, and the results into JSON. The first half describes the parameter records
 * field by field; the second half holds the tool bodies that take those records. Creation may
 * first fill gaps from a company lookup by NIP, then hands one full payload to a shared last step.
 * Update reads the stored row, merges the given fields over it and writes the whole record back in
 * one transaction. The two JSON variants skip filling and merging and pass the decoded payload on.
 * TRY leaves a body at the first failure, so later steps can rely on earlier ones having
 * succeeded.
 */
#include "cli/registry/contractors.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "cli/registry/products.hpp"
#include "commands/company_lookup.hpp"
#include "registers/contractors.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tolvka_cli::cli::registry::contractors {

using records::defaulted;
using records::field;
using records::optional;

namespace {
// These texts are shared by the create and update descriptions so that both tools explain a field
// in the same words. Fields whose rules differ between the two, such as the country code and the
// address lines, have their text written in place instead.
constexpr std::string_view nip_doc = "Polish NIP (10 digits, no dashes)";
constexpr std::string_view street_doc = "Street (Ulica)";
constexpr std::string_view building_doc = "Building number (Numer budynku)";
constexpr std::string_view apartment_doc = "Apartment number (Numer lokalu)";
constexpr std::string_view postal_doc = "Postal code (Kod pocztowy)";
constexpr std::string_view city_doc = "City (Miasto)";
constexpr std::string_view short_name_doc = "Short name / alias (Nazwa skrocona)";
constexpr std::string_view tax_id_value_doc = "Foreign tax ID value (Zagraniczny identyfikator podatkowy)";
constexpr std::string_view regon_doc = "REGON number";
constexpr std::string_view email_doc = "Email address";
constexpr std::string_view phone_doc = "Phone number";
constexpr std::string_view notes_doc = "Internal notes (Notatki)";
constexpr std::string_view is_jst_doc = "Jednostka samorzadu terytorialnego — local government unit (JST)";
constexpr std::string_view is_gv_doc = "Grupa VAT — VAT group member";
} // namespace

// The pointer parameter has no name and is not read; its type alone selects the overload, so a
// null pointer of the right type is enough. The same holds for the other describe overloads below.
const records::RecordDesc& describe(const LookupNipParams*) {
    using R = LookupNipParams;
    // A local static is built on the first call, once even with several threads, and lives until
    // the program ends. That is why a reference to it can be returned.
    static const records::RecordDesc desc(
        "LookupNipParams", {
                               field<&R::nip>("nip").doc("Polish NIP to look up in GUS (10 digits, no dashes)"),
                           });
    return desc;
}

const records::RecordDesc& describe(const GetContractorParams*) {
    using R = GetContractorParams;
    static const records::RecordDesc desc("GetContractorParams",
                                          {
                                              field<&R::id>("id").doc("Contractor ID (ID kontrahenta)"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const DeleteContractorParams*) {
    using R = DeleteContractorParams;
    static const records::RecordDesc desc(
        "DeleteContractorParams", {
                                      field<&R::id>("id").doc("Contractor ID to delete (ID kontrahenta do usuniecia)"),
                                  });
    return desc;
}

// `all`, which list_contractors also reads, has no entry here, so it is not among the parameters
// this description offers.
const records::RecordDesc& describe(const ListContractorsParams*) {
    using R = ListContractorsParams;
    static const records::RecordDesc desc(
        "ListContractorsParams",
        {
            field<&R::search>("search", optional).doc("Search by name or NIP (Szukaj po nazwie lub NIP)"),
        });
    return desc;
}

// `from_nip` and `name_given`, which create_contractor reads, are left out of this description.
// `allow_duplicate` is marked defaulted rather than optional because the body passes it on as a
// plain flag, without a fallback of its own.
const records::RecordDesc& describe(const CreateContractorParams*) {
    using R = CreateContractorParams;
    static const records::RecordDesc desc(
        "CreateContractorParams",
        {
            field<&R::name>("name").doc("Contractor full name (Pelna nazwa kontrahenta) — REQUIRED"),
            field<&R::nip>("nip", optional).doc(nip_doc),
            field<&R::street>("street", optional).doc(street_doc),
            field<&R::building_number>("building_number", optional).doc(building_doc),
            field<&R::apartment_number>("apartment_number", optional).doc(apartment_doc),
            field<&R::postal_code>("postal_code", optional).doc(postal_doc),
            field<&R::city>("city", optional).doc(city_doc),
            field<&R::country_code>("country_code", optional)
                .doc("ISO 3166-1 alpha-2 country code, default \"PL\" (Kod kraju)"),
            field<&R::address_line1>("address_line1", optional)
                .doc("Free address line 1 (Wolna linia adresu 1) — only for country_code other than \"PL\".\n"
                     "When set, it replaces street/building/apartment/postal code/city on the XML, PDF\n"
                     "and the Elixir payment file. Use it for addresses that do not fit the structured fields\n"
                     "(China, Japan, Korea)."),
            field<&R::address_line2>("address_line2", optional)
                .doc("Free address line 2 (Wolna linia adresu 2) — optional, requires address_line1."),
            field<&R::short_name>("short_name", optional).doc(short_name_doc),
            field<&R::tax_id_type>("tax_id_type", optional)
                .doc("Tax ID type (Typ identyfikatora podatkowego). Allowed values:\n"
                     "\"NIP\" (default), \"VAT_EU\" (foreign EU VAT — also accepted as alias \"EU_VAT\"),\n"
                     "\"PESEL\", \"OTHER\", \"NONE\""),
            field<&R::tax_id_value>("tax_id_value", optional).doc(tax_id_value_doc),
            field<&R::regon>("regon", optional).doc(regon_doc),
            field<&R::email>("email", optional).doc(email_doc),
            field<&R::phone>("phone", optional).doc(phone_doc),
            field<&R::notes>("notes", optional).doc(notes_doc),
            field<&R::is_jst>("is_jst", optional).doc(is_jst_doc),
            field<&R::is_gv>("is_gv", optional).doc(is_gv_doc),
            field<&R::allow_duplicate>("allow_duplicate", defaulted)
                .doc("Allow creating a duplicate contractor (domyslnie false).\n"
                     "Without this flag, creating a contractor with an existing NIP or name returns an error."),
        });
    return desc;
}

// The optional mark matters more here than for creation: a field left out must stay
// distinguishable from one given, since update_contractor keeps the stored value for the former.
// This also applies to `is_jst` and `is_gv`, where an omitted flag must not turn into false. There
// is no `allow_duplicate`; the update passes false for it.
const records::RecordDesc& describe(const UpdateContractorParams*) {
    using R = UpdateContractorParams;
    static const records::RecordDesc desc(
        "UpdateContractorParams",
        {
            field<&R::id>("id").doc("Contractor ID to update (ID kontrahenta)"),
            field<&R::name>("name").doc("Contractor full name (Pelna nazwa kontrahenta)"),
            field<&R::nip>("nip", optional).doc(nip_doc),
            field<&R::street>("street", optional).doc(street_doc),
            field<&R::building_number>("building_number", optional).doc(building_doc),
            field<&R::apartment_number>("apartment_number", optional).doc(apartment_doc),
            field<&R::postal_code>("postal_code", optional).doc(postal_doc),
            field<&R::city>("city", optional).doc(city_doc),
            field<&R::country_code>("country_code", optional).doc("ISO 3166-1 alpha-2 country code (Kod kraju)"),
            field<&R::address_line1>("address_line1", optional)
                .doc("Free address line 1 (Wolna linia adresu 1) — only for country_code other than \"PL\". When "
                     "set, it replaces street/building/apartment/postal code/city on the XML, PDF and the Elixir "
                     "payment file. Use it for addresses that do not fit the structured fields (China, Japan, "
                     "Korea). An empty string (with address_line2 omitted) clears both lines; switching "
                     "country_code to \"PL\" without passing lines clears them too"),
            field<&R::address_line2>("address_line2", optional)
                .doc("Free address line 2 (Wolna linia adresu 2) — optional, requires address_line1"),
            field<&R::short_name>("short_name", optional).doc(short_name_doc),
            field<&R::tax_id_type>("tax_id_type", optional)
                .doc("Tax ID type (Typ identyfikatora podatkowego). Allowed values: \"NIP\", \"VAT_EU\" (foreign EU "
                     "VAT — also accepted as alias \"EU_VAT\"), \"PESEL\", \"OTHER\", \"NONE\""),
            field<&R::tax_id_value>("tax_id_value", optional).doc(tax_id_value_doc),
            field<&R::regon>("regon", optional).doc(regon_doc),
            field<&R::email>("email", optional).doc(email_doc),
            field<&R::phone>("phone", optional).doc(phone_doc),
            field<&R::notes>("notes", optional).doc(notes_doc),
            field<&R::is_jst>("is_jst", optional).doc(is_jst_doc),
            field<&R::is_gv>("is_gv", optional).doc(is_gv_doc),
        });
    return desc;
}

// The text begins with a space so that it can be joined directly to a sentence before it.
const std::string_view update_contractor_long =
    " Fields left out (or null) keep their stored values; `name` is always required, so pass the "
    "current name to keep it. ⚠️ When the current environment is `production`, you MUST confirm the "
    "action with the user before calling this tool. Call `get_environment` first if unsure which "
    "environment is active or which company is selected (the active company can change mid-session "
    "via `switch_company`).";

namespace {

namespace register_ = app_lib::registers::contractors;
using app_lib::fail;
using app_lib::db::models::Contractor;
using app_lib::db::models::CreateContractorPayload;
using OptText = std::optional<std::string>;

constexpr std::string_view log_target = "tolvka_cli::cli::registry::contractors";

// Shared by creation and the plain lookup tool, so both ask the same service. The base URL is read
// from the settings on each call, and a failure is returned to the caller unchanged.
Result<app_lib::db::models::CompanyLookupResult> look_up(std::string_view nip) {
    return app_lib::commands::company_lookup::search_company_by_nip_at(app_lib::settings::company_lookup_base_url(),
                                                                       nip);
}

// The last step of both creations: the register's duplicate refusal gets
// the hint of the surface the call came from.
ToolResult create_from_payload(ToolContext& context, const CreateContractorPayload& payload) {
    // The result is checked by hand instead of with TRY because a duplicate needs extra text
    // before the failure goes back. For other failures the register's text is passed on as it is.
    auto created = register_::create_contractor_for_company(context.pool, context.company_id, payload);
    if (!created) {
        std::string text = created.error().text();
        // An agent is told about the parameter, on the same line; a console user is told about the
        // flag, on a new line. Any new way to create contractors should end in this function to
        // get the right hint.
        if (created.error().kind == app_lib::ErrorKind::Duplicate)
            text += context.from_mcp ? " Ustaw allow_duplicate na true, żeby mimo to utworzyć."
                                     : "\nUżyj --allow-duplicate żeby mimo to dodać.";
        return fail(std::move(text));
    }
    return records::to_value(*created);
}

} // namespace

// Case is ignored, so "eu_vat" becomes "VAT_EU". Other values, including ones with surrounding
// spaces, are returned as given, and no value stays no value, so an omitted type is not turned
// into a chosen one.
std::optional<std::string> normalize_tax_id_type_alias(std::optional<std::string> type) {
    if (type && app_lib::util::equal_ignoring_ascii_case(*type, "EU_VAT")) return std::string("VAT_EU");
    return type;
}

// Decides which free address lines an updated contractor ends up with. The country passed in must
// be the one in force after the update, not merely the one given in the call, because it decides
// whether stored lines may survive.
AddressLines merge_contractor_address_lines(const OptText& country_code, const OptText& given1, const OptText& given2,
                                            const OptText& stored1, const OptText& stored2) {
    // The view points into `country_code`, which outlives it. A missing or blank country gives an
    // empty view and is treated like "PL" below.
    const std::string_view country = country_code ? app_lib::util::trim(*country_code) : std::string_view();
    if (country.empty() || app_lib::util::equal_ignoring_ascii_case(country, "PL")) {
        if (stored1 && !given1 && !given2)
            app_lib::log::warn("app_lib::db::models",
                               "Kontrahent z krajem {}: zapisane wolne linie adresu zostają usunięte (#1192), adres "
                               "opisują odtąd pola strukturalne",
                               records::quote_text(country_code.value_or("")));
        // Stored lines are not carried over for a domestic address. Lines the caller did give are
        // passed through rather than dropped here.
        return {given1, given2};
    }
    // From here on the country is foreign. An update that touches neither line, such as a new
    // phone number, keeps both.
    if (!given1 && !given2) return {stored1, stored2};
    if (!given1) return {stored1, given2};
    if (!given2) {
        // A blank first line on its own clears both. Keeping the stored second line would leave it
        // without the first line it depends on. With "" given and "Room 5", "Block B" stored, the
        // result is no lines at all.
        if (app_lib::util::is_blank(*given1)) return {};
        // A new first line alone keeps the stored second one: "Room 7" over "Room 5", "Block B"
        // gives "Room 7", "Block B".
        return {given1, stored2};
    }
    return {given1, given2};
}

ToolResult list_contractors(ToolContext& context, const ListContractorsParams& params) {
    const auto found = TRY(register_::list_contractors_for_company(context.pool, context.company_id, params.search,
                                                                   /*active_only=*/!params.all));
    // Created as an array explicitly, so that a company without matches answers [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& contractor : found) out.push_back(records::to_value(contractor));
    return out;
}

ToolResult get_contractor(ToolContext& context, const GetContractorParams& params) {
    return records::to_value(TRY(register_::fetch_active_contractor(context.pool, context.company_id, params.id)));
}

ToolResult create_contractor(ToolContext& context, const CreateContractorParams& given) {
    // Works on a copy because the lookup below fills gaps in it, while the caller's parameters
    // stay unchanged.
    CreateContractorParams p = given;
    // The command line leaves the name empty when only `--from-nip` names the
    // company; a name typed there, even an empty one, is kept.
    if (p.from_nip) {
        // A failed lookup ends the creation here, before anything is written.
        const auto found = TRY(look_up(*p.from_nip));
        app_lib::log::debug(log_target, "GUS lookup succeeded for NIP {}: name={}, city={}, street={}", found.nip,
                            records::quote_text(found.name), records::quote_text(found.city),
                            records::quote_text(found.street));
        // The name is a plain string, so `name_given` is needed to tell an empty name that was
        // typed from one that was left out. The optional fields below carry that difference
        // themselves: a typed city "" counts as given and is not replaced by the one found.
        if (!p.name_given) p.name = found.name;
        if (!p.nip) p.nip = found.nip;
        if (!p.street) p.street = found.street;
        if (!p.building_number) p.building_number = found.building_number;
        if (!p.postal_code) p.postal_code = found.postal_code;
        if (!p.city) p.city = found.city;
        // The apartment number and REGON are taken over just when they hold text. A blank answer
        // leaves the field unset instead of storing an empty string.
        if (!p.apartment_number && !app_lib::util::is_blank(found.apartment_number))
            p.apartment_number = found.apartment_number;
        if (!p.regon && !app_lib::util::is_blank(found.regon)) p.regon = found.regon;
        // The country is filled in just on the lookup path. Without a lookup an omitted country
        // goes to the register as no value.
        if (!p.country_code) p.country_code = "PL";
    }
    // An agent's empty name, like a typed one, is the register's to refuse; the flag hint is the console's.
    if (p.name.empty() && !p.name_given && !context.from_mcp)
        return fail("Wymagana flaga --name (lub użyj --from-json)");
    // Designated initialisers must follow the order in which the payload declares its members, so
    // a new field has to be inserted at its place. A flag left out becomes false here, unlike in
    // an update, where the stored flag is kept.
    CreateContractorPayload payload{
        .name = p.name,
        .short_name = p.short_name,
        .nip = p.nip,
        .tax_id_type = normalize_tax_id_type_alias(p.tax_id_type),
        .tax_id_value = p.tax_id_value,
        .regon = p.regon,
        .street = p.street,
        .building_number = p.building_number,
        .apartment_number = p.apartment_number,
        .postal_code = p.postal_code,
        .city = p.city,
        .country_code = p.country_code,
        .address_line1 = p.address_line1,
        .address_line2 = p.address_line2,
        .email = p.email,
        .phone = p.phone,
        .notes = p.notes,
        .is_jst = p.is_jst.value_or(false),
        .is_gv = p.is_gv.value_or(false),
        .email_language = std::nullopt,
        .allow_duplicate = p.allow_duplicate,
    };
    return create_from_payload(context, payload);
}

// The document is decoded straight into the register's payload, so the lookup and the missing-name
// hint of create_contractor play no part. A duplicate is still refused with the same hint, because
// the last step is shared.
ToolResult create_contractor_from_json(ToolContext& context, const nlohmann::json& document) {
    const auto payload = TRY(records::from_door<CreateContractorPayload>(document));
    return create_from_payload(context, payload);
}

ToolResult update_contractor(ToolContext& context, const UpdateContractorParams& p) {
    // Declared before the transaction so that it is destroyed after it. The read and the write
    // both receive this connection; handing either one the pool instead could run it on another
    // connection, outside the transaction.
    auto connection = TRY(context.pool->acquire());
    // The read, the merge and the write under one write lock: a change made
    // by another writer cannot be overwritten with the values read here.
    auto transaction = TRY(app_lib::db::Transaction::begin(*connection, app_lib::db::Begin::Immediate));
    const Contractor stored = TRY(register_::fetch_active_contractor(*connection, context.company_id, p.id));
    // A given value wins even when it is empty: notes "" replaces the stored notes, while omitted
    // notes keep them.
    auto pick = [](const OptText& given, const OptText& kept) { return given ? given : kept; };
    // Computed ahead of the payload because the address merge needs the country in force. If "CN"
    // is stored and just a phone number is given, this yields "CN" and the free lines survive.
    const OptText country = pick(p.country_code, stored.country_code);
    const auto lines = merge_contractor_address_lines(country, p.address_line1, p.address_line2, stored.address_line1,
                                                      stored.address_line2);
    // The register gets a complete record, not a list of changes, so each field the caller left
    // out must be copied from the stored row. A field added to the payload needs its own line
    // here, or an update would send its default value. `email_language` is carried over because
    // this tool does not change it, and the alias is resolved just for a tax ID type given in this
    // call.
    CreateContractorPayload merged{
        // The command line leaves the name empty when only other fields change.
        .name = p.name.empty() ? stored.name : p.name,
        .short_name = pick(p.short_name, stored.short_name),
        .nip = pick(p.nip, stored.nip),
        .tax_id_type = p.tax_id_type ? normalize_tax_id_type_alias(p.tax_id_type) : OptText(stored.tax_id_type),
        .tax_id_value = pick(p.tax_id_value, stored.tax_id_value),
        .regon = pick(p.regon, stored.regon),
        .street = pick(p.street, stored.street),
        .building_number = pick(p.building_number, stored.building_number),
        .apartment_number = pick(p.apartment_number, stored.apartment_number),
        .postal_code = pick(p.postal_code, stored.postal_code),
        .city = pick(p.city, stored.city),
        .country_code = country,
        .address_line1 = lines.line1,
        .address_line2 = lines.line2,
        .email = pick(p.email, stored.email),
        .phone = pick(p.phone, stored.phone),
        .notes = pick(p.notes, stored.notes),
        .is_jst = p.is_jst.value_or(stored.is_jst),
        .is_gv = p.is_gv.value_or(stored.is_gv),
        .email_language = stored.email_language,
        .allow_duplicate = false,
    };
    // An error in the write returns before the commit is reached.
    auto updated = TRY(register_::update_contractor_for_company(*connection, context.company_id, p.id, merged));
    // A failed commit is reported as a failure, so the caller does not receive a record that was
    // not saved.
    TRY(transaction.commit());
    return records::to_value(updated);
}

// Unlike update_contractor, this does not read the stored row, so fields absent from the document
// are not filled from it; the document should describe the whole contractor. With no read to
// protect, no transaction is opened here.
ToolResult update_contractor_from_json(ToolContext& context, const nlohmann::json& document) {
    // The ID comes from the same document as the fields and is read first, so a document without
    // one fails with this message before its fields are decoded.
    const auto id = TRY(products::read_required_json_id(document, "Brak ID kontrahenta"));
    const auto payload = TRY(records::from_door<CreateContractorPayload>(document));
    return records::to_value(
        TRY(register_::update_contractor_for_company(context.pool, context.company_id, id, payload)));
}

ToolResult delete_contractor(ToolContext& context, const DeleteContractorParams& params) {
    // A refusal leaves here, so `deleted` is reported as true just when the register accepted the
    // call.
    TRY(register_::delete_contractor_for_company(context.pool, context.company_id, params.id));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["deleted"] = true;
    out["id"] = params.id;
    return out;
}

// The context is unnamed because neither the company nor the database is used: the answer comes
// from the lookup service and nothing is stored.
ToolResult lookup_company_by_nip(ToolContext&, const LookupNipParams& params) {
    const auto found = TRY(look_up(params.nip));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = found.name;
    out["nip"] = found.nip;
    out["regon"] = found.regon;
    out["street"] = found.street;
    out["building_number"] = found.building_number;
    // A blank apartment number is answered as null, so a caller need not tell "" from a missing
    // one. Both branches are wrapped in the JSON type because the conditional needs a common type.
    // The other fields are passed on as found, even when empty.
    out["apartment_number"] = app_lib::util::is_blank(found.apartment_number)
                                  ? nlohmann::ordered_json(nullptr)
                                  : nlohmann::ordered_json(found.apartment_number);
    out["postal_code"] = found.postal_code;
    out["city"] = found.city;
    // Set here as a constant, since the search is by a Polish NIP; creation from a lookup falls
    // back to the same country.
    out["country_code"] = "PL";
    return out;
}

} // namespace tolvka_cli::cli::registry::contractors
