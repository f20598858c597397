#include "cli/registry/recurring.hpp"

namespace tolvka_cli::cli::registry::recurring {

using records::field;
using records::optional;

const records::RecordDesc& describe(const RecurringIdParams*) {
    using R = RecurringIdParams;
    static const records::RecordDesc desc("RecurringIdParams",
                                          {
                                              field<&R::id>("id").doc("Recurring invoice ID (ID faktury cyklicznej)"),
                                          });
    return desc;
}

const records::RecordDesc& describe(const CreateRecurringFromInvoiceMcpParams*) {
    using R = CreateRecurringFromInvoiceMcpParams;
    static const records::RecordDesc desc(
        "CreateRecurringFromInvoiceMcpParams",
        {
            field<&R::invoice_id>("invoice_id")
                .doc("Source invoice ID to base the recurring schedule on (ID faktury zrodlowej)"),
            field<&R::name>("name").doc(
                "Name for the recurring schedule, e.g. \"Hosting miesięczny\" (Nazwa harmonogramu)"),
            field<&R::interval_type>("interval_type", optional)
                .doc("Interval type: \"monthly\" (default), \"quarterly\", \"yearly\", \"weekly\", \"custom\""),
            field<&R::interval_value>("interval_value", optional)
                .doc("Interval multiplier, e.g. 2 for \"every 2 months\" (default: 1)"),
            field<&R::day_of_month>("day_of_month", optional)
                .doc("Day of month for monthly/quarterly/yearly schedules, 1-31 (Dzien miesiaca)"),
            field<&R::day_of_week>("day_of_week", optional)
                .doc("Day of week for weekly schedules, 1=Mon..7=Sun (Dzien tygodnia)"),
            field<&R::prefer_business_day>("prefer_business_day", optional)
                .doc("If true, shift to nearest business day when occurrence falls on weekend/holiday (Preferuj "
                     "dzien roboczy)"),
            field<&R::end_date>("end_date", optional)
                .doc("End date YYYY-MM-DD — stop generating after this date (Data zakonczenia)"),
            field<&R::max_occurrences>("max_occurrences", optional)
                .doc("Maximum number of occurrences to generate (Maksymalna liczba wystapien)"),
            field<&R::mode>("mode", optional)
                .doc("Mode: \"draft\" (default) or \"ready_to_send\" (auto-finalize for KSeF)"),
            field<&R::payment_days>("payment_days", optional).doc("Payment due days from issue date (Dni na platnosc)"),
        });
    return desc;
}

} // namespace tolvka_cli::cli::registry::recurring
