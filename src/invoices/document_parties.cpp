/*
 * Turns the stored FA(3) XML of an invoice into snapshots of its seller and buyer.
 * `document_parties` reads the stored row, has `parties_of_document` parse it, and then puts the
 * separately kept name over the company's own side. A missing, empty or unparsable document gives
 * an empty result, while a failed database read or an invoice outside the company is an error.
 */
#include "invoices/document_parties.hpp"

#include <fmt/format.h>

#include "fa3/fa_invoice.hpp"
#include "invoices/load.hpp"
#include "invoices/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/util.hpp"

namespace app_lib::invoices {

namespace {

using db::models::ContractorSnapshot;
using ksef::xml_parser::ParsedFaParty;
using ksef::xml_parser::TaxIdType;

// `tax_id_value` is filled for every identifier type, `nip` only when the type is NIP. A party
// with another type therefore keeps its number but has no `nip`.
ContractorSnapshot snapshot_of(const ParsedFaParty& party) {
    ContractorSnapshot out;
    out.name = party.name;
    out.tax_id_type = std::string(ksef::xml_parser::tax_id_type_text(party.tax_id_type));
    out.tax_id_value = party.tax_id_value;
    if (party.tax_id_type == TaxIdType::Nip) out.nip = party.tax_id_value;
    out.street = party.street;
    out.building_number = party.building_number;
    out.apartment_number = party.apartment_number;
    out.postal_code = party.postal_code;
    out.city = party.city;
    out.country_code = party.country_code;
    out.is_jst = party.is_jst;
    out.is_gv = party.is_gv;
    out.address_line1 = party.address_line1;
    out.address_line2 = party.address_line2;
    return out;
}

} // namespace

// The pointer only selects the overload and is not read. The description is built once, on the
// first call, and the returned reference stays valid for later callers.
const records::RecordDesc& describe(const DocumentParties*) {
    using R = DocumentParties;
    using records::field;
    using records::optional;
    static const records::RecordDesc desc("DocumentParties", {
                                                                 field<&R::seller>("seller", optional),
                                                                 field<&R::buyer>("buyer", optional),
                                                             });
    return desc;
}

// On success the seller is set, while the buyer stays empty when the document names none. A parse
// error is a failure here; `document_parties` turns it into an empty result.
Result<DocumentParties> parties_of_document(std::string_view xml) {
    const auto document = TRY(ksef::xml_parser::parse_fa_xml(xml));
    DocumentParties out;
    out.seller = snapshot_of(document.seller);
    if (document.buyer) out.buyer = snapshot_of(*document.buyer);
    return out;
}

Result<std::optional<DocumentParties>> document_parties(const db::Pool& pool, std::int64_t company_id,
                                                        std::int64_t invoice_id) {
    auto stored = [&]() -> Result<std::optional<store::StoredDocument>> {
        auto connection = TRY(pool->acquire());
        return store::select_stored_document(*connection, invoice_id, company_id);
    }();
    if (!stored)
        return fail(util::logged_error(
            stored.error().context(fmt::format("Nie udało się odczytać dokumentu faktury id={}", invoice_id))));
    if (!*stored) return fail(fmt::format("Faktura o id={} nie istnieje lub nie należy do tej firmy", invoice_id));
    const auto& document = **stored;
    // An empty string counts as no document, so it never reaches the parser and logs no warning.
    if (!document.xml_content || document.xml_content->empty()) return std::optional<DocumentParties>();
    auto parties = parties_of_document(*document.xml_content);
    if (!parties) {
        log::warn(read_log_target, "Invoice {}: stored FA(3) document does not read ({}); the page shows the rows",
                  invoice_id, parties.error().text());
        return std::optional<DocumentParties>();
    }
    // The name the synchronisation kept for the company's own side.
    auto& own = document.direction == db::Direction::Received ? parties->buyer : parties->seller;
    // On a received invoice the company is the buyer, on any other the seller. Only the name is
    // replaced, and only by one that is not blank; the address and tax identifier stay as the
    // document states them.
    if (own && document.own_party_name && !util::is_blank(*document.own_party_name))
        own->name = *document.own_party_name;
    return std::optional(std::move(*parties));
}

} // namespace app_lib::invoices
