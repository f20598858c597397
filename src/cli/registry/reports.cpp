#include "cli/registry/reports.hpp"

namespace tolvka_cli::cli::registry::reports {

using records::field;

const records::RecordDesc& describe(const MonthlySummaryParams*) {
    using R = MonthlySummaryParams;
    static const records::RecordDesc desc("MonthlySummaryParams",
                                          {
                                              field<&R::year>("year").doc("Year, e.g. 2026 (Rok)"),
                                              field<&R::month>("month").doc("Month 1-12 (Miesiac)"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const MonthlySummaryCliParams*) {
    using R = MonthlySummaryCliParams;
    static const records::RecordDesc desc("MonthlySummaryCliParams",
                                          {
                                              field<&R::month>("month").doc("Miesiac w formacie YYYY-MM"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const FetchNbpRateParams*) {
    using R = FetchNbpRateParams;
    static const records::RecordDesc desc(
        "FetchNbpRateParams",
        {
            field<&R::currency_code>("currency_code")
                .doc("Currency code, e.g. \"USD\", \"EUR\", \"GBP\" (not \"PLN\")"),
            field<&R::date>("date").doc("Date for rate lookup (YYYY-MM-DD). The NBP rate from the last business day "
                                        "before this date is returned (per Polish VAT law art. 31a)."),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::reports
