/*
 * Turns a country code into a printed name and the parts of an address into two lines, driven by
 * two constant tables. country_name looks the code up in country_names, while
 * format_foreign_address looks for a row in address_conventions and keeps the Polish order when
 * there is none. Both trim and upper-case the code first, so " de" and "DE" act alike, and both
 * return new strings. Nothing is kept between calls; the one side effect is a warning in the log.
 */
#include "invoice_pdf/address_format.hpp"

#include <array>

#include "fa3/builder.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app_lib::invoice_pdf {

namespace {

// One country with its name in Polish, English and German, in that order. country_name picks the
// name by the numeric value of PdfLanguage, so the order here has to match that enum.
struct CountryRow {
    std::string_view code;
    std::array<std::string_view, 3> names;
};

// The size is written out. A row added without raising it does not compile, and a size above the
// number of rows would leave blank rows at the end whose empty code matches an empty country code.
constexpr std::array<CountryRow, 51> country_names{{
    {"AE", {"ZJEDNOCZONE EMIRATY ARABSKIE", "UNITED ARAB EMIRATES", "VEREINIGTE ARABISCHE EMIRATE"}},
    {"AT", {"AUSTRIA", "AUSTRIA", "ÖSTERREICH"}},
    {"AU", {"AUSTRALIA", "AUSTRALIA", "AUSTRALIEN"}},
    {"BE", {"BELGIA", "BELGIUM", "BELGIEN"}},
    {"BG", {"BUŁGARIA", "BULGARIA", "BULGARIEN"}},
    {"BR", {"BRAZYLIA", "BRAZIL", "BRASILIEN"}},
    {"CA", {"KANADA", "CANADA", "KANADA"}},
    {"CH", {"SZWAJCARIA", "SWITZERLAND", "SCHWEIZ"}},
    {"CN", {"CHINY", "CHINA", "CHINA"}},
    {"CY", {"CYPR", "CYPRUS", "ZYPERN"}},
    {"CZ", {"CZECHY", "CZECHIA", "TSCHECHIEN"}},
    {"DE", {"NIEMCY", "GERMANY", "DEUTSCHLAND"}},
    {"DK", {"DANIA", "DENMARK", "DÄNEMARK"}},
    {"EE", {"ESTONIA", "ESTONIA", "ESTLAND"}},
    {"ES", {"HISZPANIA", "SPAIN", "SPANIEN"}},
    {"FI", {"FINLANDIA", "FINLAND", "FINNLAND"}},
    {"FR", {"FRANCJA", "FRANCE", "FRANKREICH"}},
    {"GB", {"WIELKA BRYTANIA", "UNITED KINGDOM", "VEREINIGTES KÖNIGREICH"}},
    {"GR", {"GRECJA", "GREECE", "GRIECHENLAND"}},
    {"HK", {"HONGKONG", "HONG KONG", "HONGKONG"}},
    {"HR", {"CHORWACJA", "CROATIA", "KROATIEN"}},
    {"HU", {"WĘGRY", "HUNGARY", "UNGARN"}},
    {"IE", {"IRLANDIA", "IRELAND", "IRLAND"}},
    {"IL", {"IZRAEL", "ISRAEL", "ISRAEL"}},
    {"IN", {"INDIE", "INDIA", "INDIEN"}},
    {"IS", {"ISLANDIA", "ICELAND", "ISLAND"}},
    {"IT", {"WŁOCHY", "ITALY", "ITALIEN"}},
    {"JP", {"JAPONIA", "JAPAN", "JAPAN"}},
    {"KR", {"KOREA POŁUDNIOWA", "SOUTH KOREA", "SÜDKOREA"}},
    {"LI", {"LIECHTENSTEIN", "LIECHTENSTEIN", "LIECHTENSTEIN"}},
    {"LT", {"LITWA", "LITHUANIA", "LITAUEN"}},
    {"LU", {"LUKSEMBURG", "LUXEMBOURG", "LUXEMBURG"}},
    {"LV", {"ŁOTWA", "LATVIA", "LETTLAND"}},
    {"MC", {"MONAKO", "MONACO", "MONACO"}},
    {"MT", {"MALTA", "MALTA", "MALTA"}},
    {"MX", {"MEKSYK", "MEXICO", "MEXIKO"}},
    {"NL", {"HOLANDIA", "NETHERLANDS", "NIEDERLANDE"}},
    {"NO", {"NORWEGIA", "NORWAY", "NORWEGEN"}},
    {"NZ", {"NOWA ZELANDIA", "NEW ZEALAND", "NEUSEELAND"}},
    {"PH", {"FILIPINY", "PHILIPPINES", "PHILIPPINEN"}},
    {"PL", {"POLSKA", "POLAND", "POLEN"}},
    {"PT", {"PORTUGALIA", "PORTUGAL", "PORTUGAL"}},
    {"RO", {"RUMUNIA", "ROMANIA", "RUMÄNIEN"}},
    {"SE", {"SZWECJA", "SWEDEN", "SCHWEDEN"}},
    {"SG", {"SINGAPUR", "SINGAPORE", "SINGAPUR"}},
    {"SI", {"SŁOWENIA", "SLOVENIA", "SLOWENIEN"}},
    {"SK", {"SŁOWACJA", "SLOVAKIA", "SLOWAKEI"}},
    {"TR", {"TURCJA", "TÜRKIYE", "TÜRKEI"}},
    {"UA", {"UKRAINA", "UKRAINE", "UKRAINE"}},
    {"US", {"STANY ZJEDNOCZONE", "UNITED STATES", "VEREINIGTE STAATEN"}},
    {"ZA", {"REPUBLIKA POŁUDNIOWEJ AFRYKI", "SOUTH AFRICA", "SÜDAFRIKA"}},

}};

// How one country orders its address parts. A default-constructed value is the Polish order:
// street before number, postal code before city, no word for the apartment.
struct AddressConvention {
    std::string_view code;
    std::string_view apartment_word; // empty: none
    bool number_first = false;
    bool city_first = false;
};

// Only a country that differs from the default needs a row. FR, LU and MC put the number first but
// keep the postal code before the city; the other rows turn both round.
constexpr std::array<AddressConvention, 15> address_conventions{{
    {"AU", "Unit", true, true},
    {"CA", "Apt", true, true},
    {"CN", "", true, true},
    {"FR", "Appt", true, false},
    {"GB", "Flat", true, true},
    {"HK", "", true, true},
    {"IE", "Flat", true, true},
    {"IN", "", true, true},
    {"LU", "Appt", true, false},
    {"MC", "Appt", true, false},
    {"NZ", "Unit", true, true},
    {"PH", "", true, true},
    {"SG", "", true, true},
    {"US", "Apt", true, true},
    {"ZA", "", true, true},
}};

// The space is added only when both parts have text, so a missing part leaves no stray space at
// either end.
std::string join_two(std::string_view first, std::string_view second) {
    if (first.empty()) return std::string(second);
    if (second.empty()) return std::string(first);
    std::string out;
    out.reserve(first.size() + 1 + second.size());
    out.append(first).push_back(' ');
    out.append(second);
    return out;
}

} // namespace

std::string country_name(std::string_view code, PdfLanguage language) {
    const std::string upper = util::to_upper_ascii(util::trim(code));
    for (const auto& row : country_names)
        if (row.code == upper) return std::string(row.names[static_cast<std::size_t>(language)]);
    // A blank code gives an empty name without a warning, since there is nothing to look up.
    if (!upper.empty())
        log::warn(address_format_log_target,
                  "Kraj {} nie ma nazwy w tabeli PDF \u2014 pod adresem stanie sam kod ISO. Nazwę dopisuje się "
                  "wierszem w COUNTRY_NAMES (invoice_pdf/address_format).",
                  upper);
    return upper;
}

std::pair<std::string, std::string> format_foreign_address(std::string_view country_code, std::string_view street,
                                                           std::string_view building_number,
                                                           std::optional<std::string_view> apartment_number,
                                                           std::string_view postal_code, std::string_view city) {
    const std::string code = util::to_upper_ascii(util::trim(country_code));
    // An unknown code is only reported and the address is still laid out. The log shows the code
    // as it was passed in, before trimming.
    if (!code.empty() && !invoice_xml::is_fa3_country_code(code))
        log::warn(address_format_log_target,
                  "Kod kraju {} nie należy do słownika FA(3) \u2014 adres na PDF dostaje domyślny, polski porządek "
                  "członów. Wartość pochodzi zwykle z synchronizacji KSeF, kopii zapasowej albo importu "
                  "konfiguracji, które normalizację pomijają (#1115).",
                  country_code);
    AddressConvention convention;
    if (code.size() == 2)
        for (const auto& row : address_conventions)
            if (row.code == code) convention = row;

    // Not const, because the city may replace it below: building "7" in "Lipowo" without a street
    // gives "Lipowo 7", and the city still appears in the second line.
    std::string_view street_part = util::trim(street);
    const std::string_view building = util::trim(building_number);
    // An absent apartment becomes an empty view, so the tests below treat absent and empty alike.
    const std::string_view apartment = apartment_number ? util::trim(*apartment_number) : std::string_view{};
    const std::string_view city_part = util::trim(city);
    const std::string_view postal = util::trim(postal_code);
    // A locality without streets: the city stands in for the street.
    if (!building.empty() && street_part.empty()) street_part = city_part;

    std::string line1;
    if (!street_part.empty() || !building.empty()) {
        if (convention.number_first) {
            // For US, "12", "Main St" and apartment "4" give "12 Main St, Apt 4".
            line1 = join_two(building, street_part);
            if (!apartment.empty()) {
                line1 += ", ";
                // The word goes only before an apartment that starts with a digit: "Suite 4"
                // brings its own word and is printed as it stands. A row without a word, such as
                // HK, adds the bare "4".
                if (!convention.apartment_word.empty() && apartment.front() >= '0' && apartment.front() <= '9')
                    line1.append(convention.apartment_word).push_back(' ');
                line1 += apartment;
            }
        } else {
            // The default order turns "Lipowa", "7" and "3" into "Lipowa 7/3".
            line1 = join_two(street_part, building);
            if (!apartment.empty()) line1.append("/").append(apartment);
        }
    } else {
        // With neither street nor number the apartment stands alone; if that is missing too, the
        // line is empty.
        line1 = std::string(apartment);
    }
    // "Boston 02108" for US, "00-950 Warszawa" for PL.
    std::string line2 = convention.city_first ? join_two(city_part, postal) : join_two(postal, city_part);
    return {std::move(line1), std::move(line2)};
}

} // namespace app_lib::invoice_pdf
