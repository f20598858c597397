/*
 * Groups the transfers by execution date and writes them as one pain.001 document. A first pass
 * collects the totals and the blocks, because the group header with its count and sum comes before
 * the transactions; a second pass writes the blocks. Every start on the writer needs its matching
 * end, and the order of the calls is the order of the elements, which the schema fixes. No clock
 * is read, so the same list gives the same identifiers and creation time.
 */
#include "payment_file/sepa.hpp"

#include <cstdint>
#include <map>

#include <fmt/core.h>

#include "util/text.hpp"
#include "xml/writer.hpp"

namespace app_lib::payment_file {

namespace {

using xml::XmlWriter;

constexpr std::string_view domestic_account_text = "SEPA: instrukcja z kontem krajowym (NRB) — błąd wewnętrzny";

// 12305 becomes "123.05". The amount must not be negative, since the sign would show up in the
// remainder as well.
std::string amount_text(std::int64_t cents) { return fmt::format("{}.{:02}", cents / 100, cents % 100); }

std::string date_digits(std::string_view date) {
    std::string digits;
    for (char c : date)
        if (c != '-') digits += c;
    return digits;
}

// The date comes ahead of the count and the sum, so the cut to 35 characters can only take digits
// from the end and blocks of different dates keep different identifiers.
std::string message_id(std::string_view date, std::size_t count, std::int64_t sum) {
    return first_chars(fmt::format("TOLVKA-{}-{}-{}", date_digits(date), count, sum), 35);
}

// The index is the zero-based position in the whole list, not in the block. The pointer borrows
// from the caller's vector, which has to stay unchanged until the file is built.
struct Indexed {
    std::size_t index;
    const PaymentTransfer* transfer;
};

struct Block {
    std::vector<Indexed> transactions;
    std::int64_t sum = 0;
};

// The account kind is checked before any element is opened. An error leaves the enclosing elements
// open, so the caller must give up the whole document.
Result<void> write_sepa_transaction(XmlWriter& xml, std::size_t index, const PaymentTransfer& transfer) {
    const auto* accounts = std::get_if<SepaAccounts>(&transfer.accounts);
    if (accounts == nullptr) return fail(std::string(domestic_account_text));
    std::string title(util::trim(transfer.title));
    xml.start("CdtTrfTxInf");
    xml.start("PmtId");
    // The number goes first so that the cut cannot remove it: the third transfer gets "3-" and its
    // title, and equal titles still give different identifiers.
    xml.text_element("EndToEndId", first_chars(fmt::format("{}-{}", index + 1, title), 35));
    xml.end();
    xml.start("Amt");
    xml.text_element("InstdAmt", amount_text(transfer.amount_grosze), {{"Ccy", "EUR"}});
    xml.end();
    // The agent element is left out entirely when the BIC is missing or blank, rather than written
    // empty.
    if (accounts->creditor_bic && !util::is_blank(*accounts->creditor_bic)) {
        xml.start("CdtrAgt");
        xml.start("FinInstnId");
        xml.text_element("BIC", util::trim(*accounts->creditor_bic));
        xml.end();
        xml.end();
    }
    xml.start("Cdtr");
    xml.text_element("Nm", first_chars(transfer.recipient_name, 70));
    xml.end();
    xml.start("CdtrAcct");
    xml.start("Id");
    xml.text_element("IBAN", accounts->creditor_iban);
    xml.end();
    xml.end();
    xml.start("RmtInf");
    xml.text_element("Ustrd", first_chars(title, 140));
    xml.end();
    xml.end();
    return {};
}

} // namespace

Result<std::string> build_sepa_file(const std::vector<PaymentTransfer>& transfers) {
    if (transfers.empty()) return fail("SEPA: brak instrukcji do zbudowania pliku");
    // Payer name and debtor account for all blocks come from the first transfer, so the list must
    // belong to one payer.
    const PaymentTransfer& first = transfers.front();
    const auto* first_accounts = std::get_if<SepaAccounts>(&first.accounts);
    if (first_accounts == nullptr) return fail(std::string(domestic_account_text));

    std::int64_t sum = 0;
    std::vector<std::string> dates; // in order of first appearance
    // The map iterates in sorted order, so the separate list of dates is what preserves first
    // appearance.
    std::map<std::string, Block, std::less<>> blocks;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        const auto& transfer = transfers[i];
        sum += transfer.amount_grosze;
        // Only the first transfer of a date inserts a block; later ones join it, and the date is
        // listed once.
        auto [block, inserted] = blocks.try_emplace(transfer.execution_date);
        if (inserted) dates.push_back(transfer.execution_date);
        block->second.transactions.push_back({i, &transfer});
        block->second.sum += transfer.amount_grosze;
    }
    std::string msg_id = message_id(first.execution_date, transfers.size(), sum);
    std::string payer = first_chars(first.payer_name, 70);

    XmlWriter xml;
    xml.start("Document", {{"xmlns", "urn:iso:std:iso:20022:tech:xsd:pain.001.001.03"}});
    xml.start("CstmrCdtTrfInitn");
    xml.start("GrpHdr");
    xml.text_element("MsgId", msg_id);
    xml.text_element("CreDtTm", first.execution_date + "T00:00:00");
    xml.text_element("NbOfTxs", std::to_string(transfers.size()));
    xml.text_element("CtrlSum", amount_text(sum));
    xml.start("InitgPty");
    xml.text_element("Nm", payer);
    xml.end();
    xml.end();
    for (const auto& date : dates) {
        // The lookup always succeeds, because a date is listed only when its block is inserted.
        const Block& block = blocks.find(date)->second;
        xml.start("PmtInf");
        // With one date this is the message identifier itself.
        xml.text_element("PmtInfId", message_id(date, block.transactions.size(), block.sum));
        xml.text_element("PmtMtd", "TRF");
        xml.text_element("NbOfTxs", std::to_string(block.transactions.size()));
        xml.text_element("CtrlSum", amount_text(block.sum));
        xml.text_element("ReqdExctnDt", date);
        xml.start("Dbtr");
        xml.text_element("Nm", payer);
        xml.end();
        xml.start("DbtrAcct");
        xml.start("Id");
        xml.text_element("IBAN", first_accounts->debtor_iban);
        xml.end();
        xml.end();
        xml.start("DbtrAgt");
        xml.start("FinInstnId");
        xml.start("Othr");
        // The transfer carries no BIC for the debtor's bank, and this is the customary SEPA value
        // in its place.
        xml.text_element("Id", "NOTPROVIDED");
        xml.end();
        xml.end();
        xml.end();
        for (const auto& entry : block.transactions) TRY(write_sepa_transaction(xml, entry.index, *entry.transfer));
        xml.end();
    }
    xml.end();
    xml.end();
    return xml.finish();
}

std::string sepa_file_name(std::string_view date_digits) { return fmt::format("przelewy_sepa_{}.xml", date_digits); }

} // namespace app_lib::payment_file
