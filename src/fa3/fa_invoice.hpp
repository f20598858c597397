// The FA(3) invoice reader: one e-invoice document in, one `ParsedFaInvoice`
// out, for synchronisation, the XML import, the back-fills, the duplicate
// check, profile routing and the PDF alike.
//
// The reader is a pure function of its text: no file, database or state
// survives the call. The fields the rest of the system maps onto its own
// invoice model are read wherever the context rules let them be found; the
// rest of what the schema defines (contacts, registry numbers, the order,
// the transaction terms, the footer, the attachment, ...) is kept as the
// document states it, so that nothing a document says is dropped. It refuses
// a document only for the listed reasons (not FA variant 3, missing number,
// date or seller name, unreadable numbers or codes, malformed or untrusted
// XML), and logs every tolerated irregularity at WARN under
// `app_lib::ksef::xml_parser`. Optional texts are absent when their element
// is missing, never empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/enums.hpp"
#include "db/models/invoice.hpp"
#include "db/models/invoice_parts.hpp"
#include "util/result.hpp"

namespace app_lib::ksef::xml_parser {

// An address as the document writes it.
struct ParsedFaAddress {
    std::string country_code;         // KodKraju
    std::optional<std::string> line1; // AdresL1
    std::optional<std::string> line2; // AdresL2
    std::optional<std::string> gln;
    friend bool operator==(const ParsedFaAddress&, const ParsedFaAddress&) = default;
};

// What a party states besides its name, identifier and the address split
// into fields: texts as written.
struct ParsedFaPartyDetails {
    std::optional<std::string> prefix;     // PrefiksPodatnika
    std::optional<std::string> id_country; // KodKraju of the identifier NrID
    std::optional<std::string> eori;       // NrEORI
    std::optional<ParsedFaAddress> address;
    std::optional<ParsedFaAddress> correspondence_address; // AdresKoresp
    std::vector<std::string> emails;                       // DaneKontaktowe
    std::vector<std::string> phones;
    std::optional<std::string> buyer_key; // IDNabywcy
    std::optional<std::string> status;    // StatusInfoPodatnika
    friend bool operator==(const ParsedFaPartyDetails&, const ParsedFaPartyDetails&) = default;
};

// The kind of a party's tax identifier, stored as its index.
enum class TaxIdType : std::uint8_t { Nip, Pesel, VatEu, Other, None, Idwew };
// "NIP", "PESEL", "VAT_EU", "OTHER", "NONE", "IDWEW".
std::string_view tax_id_type_text(TaxIdType type);
// The kind one of those texts names; none for any other text.
std::optional<TaxIdType> tax_id_type_from_text(std::string_view text);

// The seller (Podmiot1) or the buyer (Podmiot2).
struct ParsedFaParty {
    std::string country_code = "PL";
    std::string name;
    std::optional<std::string> tax_id_value;
    std::optional<std::string> street; // AdresL1 as read until the address split
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code; // AdresL2 as read until the address split
    std::optional<std::string> city;
    std::optional<std::string> address_line1; // foreign addresses only
    std::optional<std::string> address_line2;
    bool is_jst = false;
    bool is_gv = false;
    TaxIdType tax_id_type = TaxIdType::Nip;
    ParsedFaPartyDetails details;
    friend bool operator==(const ParsedFaParty&, const ParsedFaParty&) = default;
};

// A further party (Podmiot3): factor, recipient, payer, issuer, ...
struct ParsedFaSubject {
    std::optional<std::int64_t> rola;
    std::string name;
    std::string country_code = "PL";
    std::optional<std::string> tax_id_value;
    std::optional<std::string> street;
    std::optional<std::string> building_number;
    std::optional<std::string> apartment_number;
    std::optional<std::string> postal_code;
    std::optional<std::string> city;
    std::optional<std::string> address_line1;
    std::optional<std::string> address_line2;
    std::optional<std::string> rola_inna;
    std::optional<std::string> opis_roli;
    std::optional<std::string> udzial;
    std::optional<std::string> nr_klienta;
    TaxIdType tax_id_type = TaxIdType::Nip;
    ParsedFaPartyDetails details;
    friend bool operator==(const ParsedFaSubject&, const ParsedFaSubject&) = default;
};

struct ParsedFaLine {
    std::string name;
    std::string vat_rate = "0";
    std::optional<std::string> pkwiu;
    std::optional<std::string> gtu_code;
    std::optional<std::string> unit;
    std::optional<std::string> cn_code;
    double quantity = 0;
    double unit_net_price = 0;
    double unit_gross_price = 0;
    double net_amount = 0;
    double declared_gross_amount = 0; // P_11A as written
    double vat_amount = 0;
    double gross_amount = 0;
    std::uint32_t line_number = 0;
    bool is_before_correction = false;
    // What the line states, beside what was filled in for it: a unit price
    // (P_9A), a quantity (P_8B), a net value (P_11), a gross value (P_11A).
    bool has_unit_net_price = false;
    bool has_quantity = false;
    bool has_net_amount = false;
    bool has_gross_amount = false;
    bool has_unit_gross_price = false; // P_9B
    std::optional<double> discount;    // P_10 as written
    // Further statements of the line, as written.
    std::optional<std::string> uu_id;
    std::optional<std::string> supply_date; // P_6A
    std::optional<std::string> index;       // Indeks
    std::optional<std::string> gtin;
    std::optional<std::string> pkob;
    std::optional<std::string> procedure;    // Procedura
    std::optional<double> stated_vat_amount; // P_11Vat
    std::optional<double> oss_rate;          // P_12_XII
    bool annex_15 = false;                   // P_12_Zal_15
    std::optional<double> excise_amount;     // KwotaAkcyzy
    std::optional<double> exchange_rate;     // KursWaluty of this line
    friend bool operator==(const ParsedFaLine&, const ParsedFaLine&) = default;
};

// One rate of the VAT summary; `id` and `invoice_id` stay 0.
using ParsedFaVatRow = db::models::InvoiceVatSummary;
// A settlement item read from Rozliczenie; the origin is always manual.
using ParsedFaAdjustment = db::models::PaymentAdjustment;

struct ParsedFaBankAccount {
    std::string account_number; // NrRB trimmed, 1 to 34 characters
    std::optional<std::string> swift;
    std::optional<std::string> bank_name;
    std::optional<std::string> opis_rachunku;
    std::optional<std::string> own_bank_account; // RachunekWlasnyBanku, the code as written
    friend bool operator==(const ParsedFaBankAccount&, const ParsedFaBankAccount&) = default;
};

struct ParsedFaCorrectedRef {
    std::optional<std::string> issue_date;
    std::optional<std::string> invoice_number;
    std::optional<std::string> ksef_number;
    friend bool operator==(const ParsedFaCorrectedRef&, const ParsedFaCorrectedRef&) = default;
};

struct ParsedFaDescription {
    std::string key;
    std::string value;
    std::optional<std::uint32_t> line_number; // NrWiersza: the line it describes
    friend bool operator==(const ParsedFaDescription&, const ParsedFaDescription&) = default;
};

// An element of a block printed field by field: its local name and text.
struct ParsedFaField {
    std::string name;
    std::string value;
    friend bool operator==(const ParsedFaField&, const ParsedFaField&) = default;
};

// Adnotacje beyond the four flags and the margin procedure's kind.
struct ParsedFaAnnotations {
    bool exempt = false;                               // P_19
    std::optional<ParsedFaField> exemption_basis;      // P_19A, P_19B or P_19C
    bool new_means_of_transport = false;               // P_22
    std::optional<std::string> art_42_5;               // P_42_5
    std::vector<std::vector<ParsedFaField>> new_means; // NowySrodekTransportu, each its elements
    bool simplified_procedure = false;                 // P_23
    bool margin = false;                               // P_PMarzy
    friend bool operator==(const ParsedFaAnnotations&, const ParsedFaAnnotations&) = default;
};

// A party as a correction states it before the change (Podmiot1K, Podmiot2K).
struct ParsedFaCorrectedParty {
    std::string name;
    std::optional<std::string> prefix;
    std::optional<std::string> eori;     // NrEORI
    std::optional<ParsedFaField> tax_id; // NIP, KodUE+NrVatUE as "NrVatUE", NrID or BrakID
    std::optional<ParsedFaAddress> address;
    std::optional<std::string> buyer_key; // IDNabywcy
    friend bool operator==(const ParsedFaCorrectedParty&, const ParsedFaCorrectedParty&) = default;
};

// FakturaZaliczkowa: an advance invoice a settlement invoice settles.
struct ParsedFaAdvanceInvoice {
    std::optional<std::string> number;      // NrFaZaliczkowej (issued outside KSeF)
    std::optional<std::string> ksef_number; // NrKSeFFaZaliczkowej
    friend bool operator==(const ParsedFaAdvanceInvoice&, const ParsedFaAdvanceInvoice&) = default;
};

// ZaliczkaCzesciowa: one payment an advance invoice documents.
struct ParsedFaPartialAdvance {
    std::string date;                    // P_6Z
    double amount = 0;                   // P_15Z
    std::optional<double> exchange_rate; // KursWalutyZW
    friend bool operator==(const ParsedFaPartialAdvance&, const ParsedFaPartialAdvance&) = default;
};

struct ParsedFaPartialPayment {
    double amount = 0;                         // KwotaZaplatyCzesciowej
    std::string date;                          // DataZaplatyCzesciowej
    std::optional<std::string> payment_method; // FormaPlatnosci or PlatnoscInna, mapped as the invoice's
    std::optional<std::string> description;    // OpisPlatnosci
    friend bool operator==(const ParsedFaPartialPayment&, const ParsedFaPartialPayment&) = default;
};

// TerminPlatnosci: a date, a description of one, or both.
struct ParsedFaPaymentTerm {
    std::optional<std::string> date;
    std::optional<std::string> amount;      // TerminOpis/Ilosc
    std::optional<std::string> unit;        // TerminOpis/Jednostka
    std::optional<std::string> start_event; // TerminOpis/ZdarzeniePoczatkowe
    friend bool operator==(const ParsedFaPaymentTerm&, const ParsedFaPaymentTerm&) = default;
};

// Platnosc beyond the fields of the invoice and its bank accounts.
struct ParsedFaPayment {
    std::vector<ParsedFaBankAccount> factor_accounts; // RachunekBankowyFaktora
    std::optional<std::string> partial_payment_mark;  // ZnacznikZaplatyCzesciowej
    std::vector<ParsedFaPartialPayment> partial_payments;
    std::vector<ParsedFaPaymentTerm> terms;
    std::optional<std::string> discount_conditions; // Skonto/WarunkiSkonta
    std::optional<std::string> discount_amount;     // Skonto/WysokoscSkonta
    std::optional<std::string> link;                // LinkDoPlatnosci
    std::optional<std::string> ipksef;              // IPKSeF
    friend bool operator==(const ParsedFaPayment&, const ParsedFaPayment&) = default;
};

// A contract or an order named by its date and number (Umowy, Zamowienia).
struct ParsedFaDocumentRef {
    std::optional<std::string> date;
    std::optional<std::string> number;
    friend bool operator==(const ParsedFaDocumentRef&, const ParsedFaDocumentRef&) = default;
};

struct ParsedFaTransport {
    std::vector<ParsedFaField> fields;                           // the plain elements, in document order
    std::optional<ParsedFaCorrectedParty> carrier;               // Przewoznik with AdresPrzewoznika
    std::vector<std::pair<std::string, ParsedFaAddress>> places; // WysylkaZ, WysylkaPrzez, WysylkaDo
    friend bool operator==(const ParsedFaTransport&, const ParsedFaTransport&) = default;
};

struct ParsedFaTransactionTerms {
    std::vector<ParsedFaDocumentRef> contracts;   // Umowy
    std::vector<ParsedFaDocumentRef> orders;      // Zamowienia
    std::vector<std::string> batch_numbers;       // NrPartiiTowaru
    std::optional<std::string> delivery_terms;    // WarunkiDostawy
    std::optional<double> contract_rate;          // KursUmowny
    std::optional<std::string> contract_currency; // WalutaUmowna
    std::vector<ParsedFaTransport> transports;
    bool intermediary = false; // PodmiotPosredniczacy
    friend bool operator==(const ParsedFaTransactionTerms&, const ParsedFaTransactionTerms&) = default;
};

// Zamowienie: the order an advance invoice is paid on, as the invoice keeps it.
using ParsedFaOrderLine = db::models::InvoiceOrderLine;
using ParsedFaOrder = db::models::InvoiceOrder;

// Stopka/Rejestry.
struct ParsedFaRegistry {
    std::optional<std::string> full_name; // PelnaNazwa
    std::optional<std::string> krs;
    std::optional<std::string> regon;
    std::optional<std::string> bdo;
    friend bool operator==(const ParsedFaRegistry&, const ParsedFaRegistry&) = default;
};

// A table of the attachment; every row has as many cells as it states.
struct ParsedFaTable {
    std::vector<ParsedFaDescription> meta;      // TMetaDane
    std::optional<std::string> description;     // Opis
    std::vector<std::string> header;            // Kol/NKom
    std::vector<std::string> column_types;      // the Typ attribute of each Kol
    std::vector<std::vector<std::string>> rows; // Wiersz/WKom
    std::vector<std::string> sum;               // Suma/SKom
    friend bool operator==(const ParsedFaTable&, const ParsedFaTable&) = default;
};

// Zalacznik/BlokDanych.
struct ParsedFaAttachmentBlock {
    std::optional<std::string> heading;    // ZNaglowek
    std::vector<ParsedFaDescription> meta; // MetaDane
    std::vector<std::string> paragraphs;   // Tekst/Akapit
    std::vector<ParsedFaTable> tables;
    friend bool operator==(const ParsedFaAttachmentBlock&, const ParsedFaAttachmentBlock&) = default;
};

// PodmiotUpowazniony.
struct ParsedFaAuthorizedSubject {
    ParsedFaCorrectedParty party;
    std::vector<std::string> emails;
    std::vector<std::string> phones;
    std::optional<ParsedFaAddress> correspondence_address;
    std::optional<std::string> role; // RolaPU
    friend bool operator==(const ParsedFaAuthorizedSubject&, const ParsedFaAuthorizedSubject&) = default;
};

struct ParsedFaInvoice {
    std::optional<double> exchange_rate;
    std::optional<double> vat_exchange_rate;
    std::optional<double> amount_due;
    ParsedFaParty seller;
    std::string invoice_number;
    std::string issue_date; // as written, not parsed
    std::string currency_code = "PLN";
    std::vector<ParsedFaBankAccount> bank_accounts;
    std::vector<ParsedFaLine> line_items;
    std::vector<ParsedFaVatRow> vat_summary;
    std::string xml_content;
    std::vector<ParsedFaDescription> additional_descriptions;
    std::vector<ParsedFaCorrectedRef> corrected_invoice_refs;
    std::vector<ParsedFaSubject> additional_subjects;
    std::vector<ParsedFaAdjustment> payment_adjustments;
    std::optional<ParsedFaParty> buyer;
    std::optional<std::string> sale_date;
    std::optional<std::string> period_start;
    std::optional<std::string> period_end;
    std::optional<std::string> payment_method;
    std::optional<std::string> due_date;
    std::optional<std::string> issue_place;
    std::optional<std::string> generated_at;
    std::optional<std::string> payment_date;
    std::optional<std::string> payment_description;
    std::optional<std::string> system_info;
    std::optional<std::string> client_number;
    std::optional<std::string> order_number;
    std::optional<std::string> order_date;
    std::optional<std::string> margin_procedure_type;
    std::optional<std::string> correction_reason;
    std::optional<std::string> correction_type;
    std::optional<std::string> correction_period;
    double gross_total = 0;
    double net_total = 0;
    double vat_total = 0;
    bool is_cash_accounting = false;
    bool is_self_billing = false;
    bool is_reverse_charge = false;
    bool is_split_payment = false;
    bool is_paid = false;
    db::InvoiceType invoice_type = db::InvoiceType::Vat;

    // The rest of the document, as it states it.
    std::map<std::string, double, std::less<>> totals; // every P_13_x and P_14_x by name
    std::vector<std::string> wz_numbers;               // WZ
    std::optional<double> advance_vat_exchange_rate;   // KursWalutyZ
    ParsedFaAnnotations annotations;
    std::optional<std::string> corrected_number;               // NrFaKorygowany
    std::optional<ParsedFaCorrectedParty> corrected_seller;    // Podmiot1K
    std::vector<ParsedFaCorrectedParty> corrected_buyers;      // Podmiot2K
    std::optional<double> gross_before_correction;             // P_15ZK
    std::optional<double> vat_exchange_rate_before_correction; // KursWalutyZK
    std::vector<ParsedFaPartialAdvance> partial_advances;      // ZaliczkaCzesciowa
    bool fp = false;                                           // FP
    bool tp = false;                                           // TP
    bool excise_refund = false;                                // ZwrotAkcyzy
    std::vector<ParsedFaAdvanceInvoice> advance_invoices;      // FakturaZaliczkowa
    std::vector<ParsedFaAdjustment> stated_adjustments;        // every Obciazenia and Odliczenia, those of 0 too
    std::optional<double> charges_total;                       // SumaObciazen
    std::optional<double> deductions_total;                    // SumaOdliczen
    std::optional<double> stated_to_pay;                       // DoZaplaty
    std::optional<double> stated_to_settle;                    // DoRozliczenia
    ParsedFaPayment payment;
    std::optional<ParsedFaTransactionTerms> transaction_terms;
    std::optional<ParsedFaOrder> order;    // Zamowienie
    std::vector<std::string> footer_texts; // Stopka/Informacje/StopkaFaktury
    std::vector<ParsedFaRegistry> registries;
    std::vector<ParsedFaAttachmentBlock> attachment; // Zalacznik
    std::optional<ParsedFaAuthorizedSubject> authorized_subject;
};

Result<ParsedFaInvoice> parse_fa_xml(std::string_view xml);

} // namespace app_lib::ksef::xml_parser
