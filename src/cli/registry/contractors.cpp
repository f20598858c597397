#include "cli/registry/contractors.hpp"

namespace tolvka_cli::cli::registry::contractors {

using records::defaulted;
using records::field;
using records::optional;

namespace {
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

const records::RecordDesc& describe(const LookupNipParams*) {
    using R = LookupNipParams;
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

const records::RecordDesc& describe(const ListContractorsParams*) {
    using R = ListContractorsParams;
    static const records::RecordDesc desc(
        "ListContractorsParams",
        {
            field<&R::search>("search", optional).doc("Search by name or NIP (Szukaj po nazwie lub NIP)"),
        });
    return desc;
}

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
                     "\"PESEL\", \"OTHER\", \"NONE\", \"IDWEW\" (internal ID for Podmiot3 scenarios)"),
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
                     "VAT — also accepted as alias \"EU_VAT\"), \"PESEL\", \"OTHER\", \"NONE\", \"IDWEW\""),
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

} // namespace tolvka_cli::cli::registry::contractors
