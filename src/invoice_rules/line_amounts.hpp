// Line prices and money of a new or edited invoice: the price mode of each
// line (net given, or net derived from a gross unit price), each line's net,
// VAT and gross, the totals and the VAT summary per rate text.
//
// Amounts are computed here, each rounded to two decimals with halves away
// from zero; no payload carries amounts of its own. The one exception is an
// imported FA(3) document (and an edit that leaves its lines' prices as they
// were), whose figures come as `StatedAmounts`, a value no payload reader
// makes: the import has checked them against the document's own lines before
// they stand in place of the computed ones. Before-correction lines
// count negatively in the totals and the summary but keep positive amounts of
// their own. The gross total is net sum plus VAT sum, not the sum of line
// grosses.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/invoice_payload.hpp"
#include "util/result.hpp"

namespace app_lib::invoices {

// The VAT rate a rate code computes with: 0.23 for "23" ... 0.03 for "3", else 0.
double vat_rate_factor(std::string_view code);

struct NormalizedLinePrice {
    std::string calc_mode;
    double unit_net_price = 0;
    std::optional<double> reproduced_gross;
    friend bool operator==(const NormalizedLinePrice&, const NormalizedLinePrice&) = default;
};

struct DerivedNetPrice {
    double unit_net_price = 0;
    std::optional<double> reproduced_gross;
    friend bool operator==(const DerivedNetPrice&, const DerivedNetPrice&) = default;
};

DerivedNetPrice derive_net_from_gross(double unit_gross_price, std::string_view vat_rate, double quantity,
                                      std::optional<double> discount_percent);

// One output per line in order, or the first failing line's text ("pozycja {n}: ...")
// with its field under `list_key` ("line_items.2.vat_rate").
Result<std::vector<NormalizedLinePrice>>
normalize_line_price_mode(const std::vector<db::models::CreateInvoiceLinePayload>& lines,
                          std::string_view list_key = "line_items");

struct LineAmounts {
    double net = 0;
    double vat = 0;
    double gross = 0;
    friend bool operator==(const LineAmounts&, const LineAmounts&) = default;
};

struct InvoiceAmounts {
    std::vector<LineAmounts> lines;
    double net_total = 0;
    double vat_total = 0;
    double gross_total = 0;
    // By exact rate text; sums rounded to two decimals.
    std::map<std::string, LineAmounts> vat_summary;
};

// The totals a document states for itself: the VAT summary by rate text
// (each row's sums rounded) and the three totals.
struct StatedTotals {
    std::map<std::string, LineAmounts> vat_summary;
    double net_total = 0;
    double vat_total = 0;
    double gross_total = 0;
    friend bool operator==(const StatedTotals&, const StatedTotals&) = default;
};

// Figures that stand in place of the computed ones: a line's amounts by its
// position (none: computed), and the totals (none: the sums of the lines).
struct StatedAmounts {
    std::vector<std::optional<LineAmounts>> lines;
    std::optional<StatedTotals> totals;
};

// A draft read from a document: the lines the document gives it and the
// figures that stand for them (what the import checked against the
// document's own lines).
struct SourceFigures {
    std::vector<db::models::CreateInvoiceLinePayload> lines;
    StatedAmounts amounts;
};

// The source's figures while `lines` are still its lines: as many, each
// with the same quantity, unit price (net, or gross for a line priced
// gross), discount, rate and correction mark. Any change of those has every
// amount computed: none.
std::optional<StatedAmounts> figures_if_unchanged(const SourceFigures& source,
                                                  const std::vector<db::models::CreateInvoiceLinePayload>& lines);

// `prices` holds the normalised price of each line, in the same order.
InvoiceAmounts compute_invoice_amounts(const std::vector<db::models::CreateInvoiceLinePayload>& lines,
                                       const std::vector<NormalizedLinePrice>& prices,
                                       const StatedAmounts& stated = {});

// The first computed amount that no FA(3) document can carry, refused as
// Invalid naming the line ("{list_key}.{n}") or, for a rate's sum or a
// total, the list.
Result<void> amounts_out_of_range(const InvoiceAmounts& amounts, std::string_view list_key = "line_items");

// The sums per rate and the totals in złoty at each of the invoice's rates
// that is a positive number (its exchange rate, the rate its VAT is stated
// in złoty at), refused as `amounts_out_of_range` refuses them
// ("Faktura, wartość brutto w złotych").
Result<void> converted_amounts_out_of_range(const InvoiceAmounts& amounts,
                                            std::initializer_list<std::optional<double>> rates,
                                            std::string_view list_key = "line_items");

// The numbers of lines kept for later invoices (a template's, a schedule's,
// each priced by its net unit price) and the amounts they make, refused as
// an invoice save refuses them, naming "{list_key}.{n}.{field}".
Result<void> check_kept_line_amounts(const std::vector<db::models::CreateInvoiceLinePayload>& lines,
                                     std::string_view list_key);

} // namespace app_lib::invoices
