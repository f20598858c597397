#include "cli/registry/products.hpp"

namespace tolvka_cli::cli::registry::products {

using records::defaulted;
using records::field;
using records::optional;

namespace {
constexpr std::string_view id_doc = "Product ID (ID produktu)";
constexpr std::string_view name_doc = "Product name (Nazwa produktu/uslugi)";
constexpr std::string_view price_doc = "Net unit price (Cena jednostkowa netto)";
constexpr std::string_view quantity_doc = "Default quantity when adding to invoice (Domyslna ilosc)";
constexpr std::string_view discount_doc = "Discount percent (Procent rabatu)";
constexpr std::string_view description_doc = "Line item description (Opis pozycji)";
constexpr std::string_view notes_doc = "Internal notes (Notatki wewnetrzne)";
} // namespace

const records::RecordDesc& describe(const GetProductParams*) {
    using R = GetProductParams;
    static const records::RecordDesc desc("GetProductParams", {field<&R::id>("id").doc(id_doc)});
    return desc;
}

const records::RecordDesc& describe(const DeleteProductParams*) {
    using R = DeleteProductParams;
    static const records::RecordDesc desc("DeleteProductParams", {field<&R::id>("id").doc(id_doc)});
    return desc;
}

const records::RecordDesc& describe(const ListProductsParams*) {
    using R = ListProductsParams;
    static const records::RecordDesc desc(
        "ListProductsParams", {
                                  field<&R::search>("search", optional)
                                      .doc("Search by product name or PKWiU code (Szukaj po nazwie lub PKWiU)"),
                              });
    return desc;
}

const records::RecordDesc& describe(const CreateProductParams*) {
    using R = CreateProductParams;
    static const records::RecordDesc desc(
        "CreateProductParams",
        {
            field<&R::name>("name").doc(name_doc),
            field<&R::unit>("unit", optional)
                .doc("Unit of measure, e.g. \"szt.\", \"godz.\", \"usl.\" (Jednostka miary)"),
            field<&R::vat_rate>("vat_rate")
                .doc("VAT rate: \"23\", \"22\", \"8\", \"7\", \"5\", \"4\", \"3\", \"0 KR\" (0% domestic; legacy "
                     "\"0\" accepted), \"0 WDT\" (0% intra-EU supply), \"0 EX\" (0% export), \"zw\" (exempt), "
                     "\"np I\" (not applicable — outside PL; legacy \"np\" accepted), \"np II\" (EU services, art. "
                     "100 par. 1 pt 4), \"oo\" (reverse charge)"),
            field<&R::unit_net_price>("unit_net_price").doc(price_doc),
            field<&R::quantity>("quantity", optional).doc(quantity_doc),
            field<&R::pkwiu>("pkwiu", optional).doc("PKWiU code"),
            field<&R::gtu_code>("gtu_code", optional).doc("GTU code"),
            field<&R::cn_code>("cn_code", optional).doc("CN code"),
            field<&R::currency_code>("currency_code", optional).doc("Currency code, default \"PLN\" (Waluta)"),
            field<&R::discount_percent>("discount_percent", optional).doc(discount_doc),
            field<&R::description>("description", optional).doc(description_doc),
            field<&R::vat_exemption_reason_type>("vat_exemption_reason_type", optional)
                .doc("VAT exemption reason type: \"statute\" (ustawa o VAT), \"directive\" (dyrektywa UE), or "
                     "\"other\" (inne). Only meaningful when vat_rate is \"zw\" (Typ podstawy zwolnienia z VAT); "
                     "ignored otherwise. Omit it to default to \"statute\" when vat_exemption_reason is set — a value "
                     "other than the three listed is rejected with an error rather than silently defaulted."),
            field<&R::vat_exemption_reason>("vat_exemption_reason", optional)
                .doc("VAT exemption legal basis text, e.g. \"art. 113 ust. 1 ustawy o VAT\" (Podstawa prawna "
                     "zwolnienia z VAT). Only stored when vat_rate is \"zw\"; ignored otherwise."),
            field<&R::deposit_per_unit>("deposit_per_unit", optional)
                .doc("Packaging deposit per unit in the product currency, e.g. 0.50 or 1.00 (Kaucja za sztuke "
                     "opakowania, system kaucyjny). Must be greater than 0 with at most two decimals; omit for no "
                     "deposit. Not part of the net price or VAT."),
            field<&R::notes>("notes", optional).doc(notes_doc),
        });
    return desc;
}

const records::RecordDesc& describe(const UpdateProductParams*) {
    using R = UpdateProductParams;
    static const records::RecordDesc desc(
        "UpdateProductParams",
        {
            field<&R::id>("id").doc(id_doc),
            field<&R::name>("name", optional).doc(name_doc),
            field<&R::unit>("unit", optional).doc("Unit of measure (Jednostka miary)"),
            field<&R::vat_rate>("vat_rate", optional).doc("VAT rate, values as in create_product (Stawka VAT)"),
            field<&R::unit_net_price>("unit_net_price", optional).doc(price_doc),
            field<&R::quantity>("quantity", optional).doc(quantity_doc),
            field<&R::pkwiu>("pkwiu", optional).doc("PKWiU code (Kod PKWiU)"),
            field<&R::gtu_code>("gtu_code", optional).doc("GTU code (Kod GTU)"),
            field<&R::cn_code>("cn_code", optional).doc("CN code (Kod CN)"),
            field<&R::currency_code>("currency_code", optional).doc("Currency code (Waluta)"),
            field<&R::discount_percent>("discount_percent", optional).doc(discount_doc),
            field<&R::description>("description", optional).doc(description_doc),
            field<&R::vat_exemption_reason_type>("vat_exemption_reason_type", optional)
                .doc("VAT exemption reason type: \"statute\", \"directive\" or \"other\"; used only when the product "
                     "has (or gets) rate \"zw\"; any other value is an error (Typ podstawy zwolnienia z VAT)"),
            field<&R::vat_exemption_reason>("vat_exemption_reason", optional)
                .doc("VAT exemption legal basis text, e.g. \"art. 113 ust. 1 ustawy o VAT\"; used only when the "
                     "product has (or gets) rate \"zw\" (Podstawa prawna zwolnienia z VAT)"),
            field<&R::deposit_per_unit>("deposit_per_unit", optional)
                .doc("Packaging deposit per unit, e.g. 0.50 or 1.00; greater than 0, at most two decimals (Kaucja za "
                     "sztuke opakowania)"),
            field<&R::clear_deposit>("clear_deposit", defaulted)
                .doc("Remove the packaging deposit from the product (Usun kaucje za sztuke)"),
            field<&R::notes>("notes", optional).doc(notes_doc),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::products
