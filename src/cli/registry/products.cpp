/*
 * Implements the product tools: field tables that describe each parameter record, and bodies that
 * turn the records into calls on the product register. Every register call is made for the company
 * in the context, and products go back as ordered JSON. Creating and updating each have two paths:
 * one takes separate fields and settles the VAT exemption pair itself, the other reads a whole
 * JSON document straight into the register's payload. The field-based update differs from the
 * other bodies in holding its own connection and transaction, since it must read the stored
 * product before it can write the merged one.
 */
#include "cli/registry/products.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "commands/products.hpp"
#include "commands/shared_checks.hpp"
#include "db/sqlite.hpp"

namespace tolvka_cli::cli::registry::products {

using records::defaulted;
using records::field;
using records::optional;

namespace {
// These texts are shared by several field tables below, so a change here shows in each tool that
// uses them.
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
    // The table is a function-local static: it is built on the first call and the same object is
    // returned by reference afterwards. The record pointer is unnamed and unread; its type alone
    // selects the overload.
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
    // Fields marked optional may be left out and stay empty in the record, so the body can tell
    // "not given" from a zero or an empty text. Name, VAT rate and net price carry no such mark.
    // The order here follows the members of the struct, and the texts are what a caller learns
    // about each field.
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
    // Apart from the id, each field may be left out, because a missing one means "keep the stored
    // value". The deposit flag is marked defaulted instead of optional: it is a plain bool, and
    // leaving it out means false.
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

namespace {

namespace register_ = app_lib::commands::products;
using app_lib::fail;
using app_lib::db::models::CreateProductPayload;

ToolResult product_json(const register_::Product& product) { return records::to_value(product); }

} // namespace

// Accepts an integer JSON number that fits a signed 64-bit value. A document that is no object, a
// missing member, a text such as "5", a fraction such as 5.0 and null all end in the same
// caller-supplied message.
Result<std::int64_t> read_required_json_id(const nlohmann::json& document, std::string_view missing) {
    if (!document.is_object()) return fail(std::string(missing));
    const auto found = document.find("id");
    if (found == document.end()) return fail(std::string(missing));
    // The unsigned case has to come first, because the JSON library also reports unsigned numbers
    // as integers. Without it, 9223372036854775808, one above the signed maximum, would reach the
    // signed read below and turn negative instead of being refused.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return fail(std::string(missing));
        return static_cast<std::int64_t>(value);
    }
    // What is left here is a negative integer: -5 is returned as it is, and whether such a product
    // exists is for the register to answer.
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return fail(std::string(missing));
}

ToolResult list_products(ToolContext& context, const ListProductsParams& params) {
    // The search text is handed on as given, empty optional included, and the list is limited to
    // active products.
    const auto products = TRY(register_::list_products_for_company(context.pool, context.company_id, params.search,
                                                                   /*active_only=*/true));
    // Starting from an explicit array makes an empty result print as [] and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& product : products) out.push_back(records::to_value(product));
    return out;
}

ToolResult get_product(ToolContext& context, const GetProductParams& params) {
    // The id is looked up together with the company, and a failed lookup returns its error before
    // any JSON is built.
    return product_json(TRY(register_::fetch_product_for_company(context.pool, context.company_id, params.id)));
}

ToolResult create_product(ToolContext& context, const CreateProductParams& params) {
    // The reason type is checked before it is normalised, so that an unknown type gives an error
    // even where the rate makes the exemption irrelevant. The conditional is there because an
    // optional string does not become an optional view by itself in this form; the view points
    // into the parameters, which outlive the call.
    TRY(app_lib::commands::check_vat_exemption_reason_type(
        params.vat_exemption_reason_type ? std::optional<std::string_view>(*params.vat_exemption_reason_type)
                                         : std::nullopt));
    // The rate decides together with the two reason fields what is stored, so all three go in and
    // the payload below takes the pair from the result, not from the parameters.
    auto exemption = app_lib::commands::normalize_vat_exemption(params.vat_rate, params.vat_exemption_reason_type,
                                                                params.vat_exemption_reason);
    // Optional fields are copied as they are, so a currency or quantity that was not given reaches
    // the register as not given; no default is filled in here.
    CreateProductPayload payload{
        .name = params.name,
        .unit = params.unit,
        .unit_net_price = params.unit_net_price,
        .quantity = params.quantity,
        .vat_rate = params.vat_rate,
        .pkwiu = params.pkwiu,
        .gtu_code = params.gtu_code,
        .cn_code = params.cn_code,
        .currency_code = params.currency_code,
        .discount_percent = params.discount_percent,
        .description = params.description,
        .vat_exemption_reason_type = std::move(exemption.reason_type),
        .vat_exemption_reason = std::move(exemption.reason),
        .deposit_per_unit = params.deposit_per_unit,
        .notes = params.notes,
    };
    return product_json(TRY(register_::create_product_for_company(context.pool, context.company_id, payload)));
}

ToolResult create_product_from_json(ToolContext& context, const nlohmann::json& document) {
    // The document is read directly into the payload type, without passing through
    // CreateProductParams; a malformed field is reported by the reader before the register is
    // called.
    const auto payload = TRY(records::from_door<CreateProductPayload>(document));
    return product_json(TRY(register_::create_product_for_company(context.pool, context.company_id, payload)));
}

ToolResult update_product(ToolContext& context, const UpdateProductParams& p) {
    // The test is for presence, not for content: an empty text or a quantity of 0 counts as given.
    // The id does not count, since it only names the product, and the deposit flag is tested apart
    // because it is a plain bool.
    const bool any_given = p.name || p.unit || p.vat_rate || p.unit_net_price || p.quantity || p.pkwiu || p.gtu_code ||
                           p.cn_code || p.currency_code || p.discount_percent || p.description ||
                           p.vat_exemption_reason_type || p.vat_exemption_reason || p.deposit_per_unit || p.notes;
    if (!any_given && !p.clear_deposit)
        return fail("Podaj --from-json lub przynajmniej jedna flage do aktualizacji (np. --name, --unit-net-price).");

    // The connection is declared before the transaction, so it is destroyed after it. The calls
    // below must use this connection and not the pool, or the read and the write would fall
    // outside the transaction.
    auto connection = TRY(context.pool->acquire());
    // The read, the merge and the write under one write lock: a concurrent
    // change cannot slip in between and be overwritten by the merged values.
    auto transaction = TRY(app_lib::db::Transaction::begin(*connection, app_lib::db::Begin::Immediate));
    // This read supplies the fallback for each field that was not given. A product that cannot be
    // fetched ends the update here, before anything is written.
    const auto current = TRY(register_::fetch_product_for_company(*connection, context.company_id, p.id));
    TRY(app_lib::commands::check_vat_exemption_reason_type(
        p.vat_exemption_reason_type ? std::optional<std::string_view>(*p.vat_exemption_reason_type) : std::nullopt));

    // A given value wins, otherwise the stored one is kept: with a stored price of 10 and only a
    // quantity of 3 given, the result has price 10 and quantity 3. Fields that may be empty use a
    // conditional instead of value_or, so an empty stored value stays empty. For the deposit, the
    // clear flag is tested first and therefore beats a deposit given in the same call. A new
    // product field must be added here as well, or an update would not carry it over.
    CreateProductPayload merged{
        .name = p.name.value_or(current.name),
        .unit = p.unit ? p.unit : current.unit,
        .unit_net_price = p.unit_net_price.value_or(current.unit_net_price),
        .quantity = p.quantity ? p.quantity : current.quantity,
        .vat_rate = p.vat_rate.value_or(current.vat_rate),
        .pkwiu = p.pkwiu ? p.pkwiu : current.pkwiu,
        .gtu_code = p.gtu_code ? p.gtu_code : current.gtu_code,
        .cn_code = p.cn_code ? p.cn_code : current.cn_code,
        .currency_code = p.currency_code.value_or(current.currency_code),
        .discount_percent = p.discount_percent ? p.discount_percent : current.discount_percent,
        .description = p.description ? p.description : current.description,
        .vat_exemption_reason_type =
            p.vat_exemption_reason_type ? p.vat_exemption_reason_type : current.vat_exemption_reason_type,
        .vat_exemption_reason = p.vat_exemption_reason ? p.vat_exemption_reason : current.vat_exemption_reason,
        .deposit_per_unit = p.clear_deposit      ? std::nullopt
                            : p.deposit_per_unit ? p.deposit_per_unit
                                                 : current.deposit_per_unit,
        .notes = p.notes ? p.notes : current.notes,
    };
    // Normalising works on the merged values, because the rate and the reason can come from
    // different sources: a call that changes only the rate still brings along the stored reason,
    // and a call that gives only a reason is judged by the stored rate.
    auto exemption = app_lib::commands::normalize_vat_exemption(merged.vat_rate, merged.vat_exemption_reason_type,
                                                                merged.vat_exemption_reason);
    merged.vat_exemption_reason_type = std::move(exemption.reason_type);
    merged.vat_exemption_reason = std::move(exemption.reason);

    // An error here returns before the commit below is reached.
    auto stored = TRY(register_::update_product_for_company(*connection, context.company_id, p.id, merged));
    TRY(transaction.commit());
    // The answer is built from what the register returned, and only after the commit succeeded, so
    // a failed commit is reported as an error and not as an updated product.
    return product_json(stored);
}

ToolResult update_product_from_json(ToolContext& context, const nlohmann::json& document) {
    // The id sits in the same document as the product's fields and is read first, so a missing id
    // is reported ahead of any field error.
    const auto id = TRY(read_required_json_id(document, "Brak ID produktu"));
    const auto payload = TRY(records::from_door<CreateProductPayload>(document));
    // The payload comes from the document alone: unlike update_product, this body reads no stored
    // product and merges nothing into it.
    return product_json(TRY(register_::update_product_for_company(context.pool, context.company_id, id, payload)));
}

ToolResult delete_product(ToolContext& context, const DeleteProductParams& params) {
    // A failure returns from here, so the confirmation below is built only when the register
    // reported success. The id in it is the one from the request.
    TRY(register_::delete_product_for_company(context.pool, context.company_id, params.id));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["deleted"] = true;
    out["id"] = params.id;
    return out;
}

} // namespace tolvka_cli::cli::registry::products
