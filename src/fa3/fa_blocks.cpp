/*
 * Copies blocks of a parsed XML tree into a ParsedFaInvoice, finding elements by path and by name
 * without namespace prefix. Small lookup helpers at the top accept a null node and report nothing
 * found, so the block readers can chain lookups through elements that may be missing. Each block
 * reader finds its own block and leaves its part of the invoice as it was when the block is
 * absent. read_document_blocks runs them in turn; the first number that does not parse ends the
 * run, and what was already written to the invoice stays there. read_payment also updates
 * invoice.bank_accounts, which must be filled before the call.
 */
#include "fa3/fa_blocks.hpp"

#include "fa3/fa_helpers.hpp"
#include "fa3/untrusted_xml.hpp"
#include "util/text.hpp"

namespace app_lib::ksef::xml_parser {

namespace {

using pugi::xml_node;
using Text = std::optional<std::string>;

// Compares names without their prefix, so "tns:Fa" and "Fa" are the same element. The view points
// into the tree's own name, so copy it if it must outlive the document.
std::string_view local_name(const xml_node& node) { return local_element_name(node.name()); }

// Finds the first direct child of that name; later ones of the same name are ignored. A null
// parent has no first child and so gives a null node, which is why calls can be nested without a
// check between them.
xml_node child(const xml_node& parent, std::string_view name) {
    for (auto node = parent.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element && local_name(node) == name) return node;
    return {};
}

// Visits the matching direct children in document order. TRY returns from here at the first visit
// that fails, so later siblings are not visited, while anything earlier visits stored remains.
template <class F> Result<void> each(const xml_node& parent, std::string_view name, F&& visit) {
    for (auto node = parent.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element && local_name(node) == name) TRY(visit(node));
    return {};
}

// The element's character content decoded; absent for a missing element or
// an empty text, as the walk reads texts.
Text text_of(const xml_node& node) {
    if (!node) return std::nullopt;
    std::string out;
    std::string error;
    // Only text directly inside the element counts: CDATA sections and the text of nested elements
    // add nothing. Comments can split a text into several pieces, hence the joining. A piece that
    // unescape_text gives no value for is skipped.
    for (auto piece = node.first_child(); piece; piece = piece.next_sibling())
        if (piece.type() == pugi::node_pcdata)
            if (auto decoded = unescape_text(piece.value(), error)) out += *decoded;
    // The text is not trimmed, so surrounding spaces reach the caller; is_one, parse_fa_decimal
    // and account_of strip them for themselves.
    if (out.empty()) return std::nullopt;
    return out;
}

Text child_text(const xml_node& parent, std::string_view name) { return text_of(child(parent, name)); }

// A missing element, an empty one and one with another value such as "2" all read as false; " 1 "
// reads as true.
bool child_is_one(const xml_node& parent, std::string_view name) {
    const auto text = child_text(parent, name);
    return text && is_one(*text);
}

// Keeps three outcomes apart: a missing or empty element succeeds with no value, a readable number
// succeeds with it, and other text fails with the element name in the message. Callers that want
// zero for a missing amount add value_or(0) after TRY, which leaves the failure intact.
Result<std::optional<double>> child_decimal(const xml_node& parent, std::string_view name) {
    const auto text = child_text(parent, name);
    if (!text) return std::optional<double>{};
    return std::optional<double>(TRY(parse_fa_decimal(*text, name)));
}

// Gives nullopt only for a null node. An element that is present but empty still yields an
// address, with an empty country code; read_transaction_terms relies on this when it dereferences
// the result.
std::optional<ParsedFaAddress> address_of(const xml_node& node) {
    if (!node) return std::nullopt;
    ParsedFaAddress address;
    address.country_code = child_text(node, "KodKraju").value_or("");
    address.line1 = child_text(node, "AdresL1");
    address.line2 = child_text(node, "AdresL2");
    address.gln = child_text(node, "GLN");
    return address;
}

bool has_element_children(const xml_node& node) {
    for (auto child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element) return true;
    return false;
}

// The plain child elements of a block, in document order.
std::vector<ParsedFaField> fields_of(const xml_node& node) {
    // Elements with nested elements and elements without text are left out, so the list holds only
    // name and text pairs. Repeated names stay as separate entries.
    std::vector<ParsedFaField> fields;
    for (auto element = node.first_child(); element; element = element.next_sibling())
        if (element.type() == pugi::node_element && !has_element_children(element))
            if (auto text = text_of(element)) fields.push_back({std::string(local_name(element)), std::move(*text)});
    return fields;
}

// Shared by former parties, carriers and the authorised party, so it looks for the child names of
// all of them; those a given block lacks simply stay absent.
ParsedFaCorrectedParty party_of(const xml_node& node) {
    ParsedFaCorrectedParty party;
    party.prefix = child_text(node, "PrefiksPodatnika");
    party.eori = child_text(node, "NrEORI");
    const auto ids = child(node, "DaneIdentyfikacyjne");
    party.name = child_text(ids, "Nazwa").value_or("");
    // The first identifier found wins, in the order NIP, NrVatUE, NrID, BrakID. The field name is
    // stored with the value so that a reader can tell which kind it is. With none of them tax_id
    // stays unset.
    if (auto nip = child_text(ids, "NIP")) {
        party.tax_id = ParsedFaField{"NIP", *nip};
    } else if (auto vat = child_text(ids, "NrVatUE")) {
        // The country prefix is joined without a gap: KodUE "DE" and NrVatUE "123" give "DE123".
        party.tax_id = ParsedFaField{"NrVatUE", child_text(ids, "KodUE").value_or("") + *vat};
    } else if (auto id = child_text(ids, "NrID")) {
        // Here the country is set apart by a space: "US" and "99" give "US 99", and without a
        // country the value is just "99".
        const auto country = child_text(ids, "KodKraju");
        party.tax_id = ParsedFaField{"NrID", country ? *country + " " + *id : *id};
    } else if (child(ids, "BrakID")) {
        // The presence of the element decides here, not its text, and the stored value is fixed.
        party.tax_id = ParsedFaField{"BrakID", "1"};
    }
    party.address = address_of(child(node, "Adres"));
    // A carrier's address has its own element name. It is tried only when there is no Adres
    // element at all; an empty Adres still counts as an address.
    if (!party.address) party.address = address_of(child(node, "AdresPrzewoznika"));
    party.buyer_key = child_text(node, "IDNabywcy");
    return party;
}

ParsedFaBankAccount account_of(const xml_node& node) {
    ParsedFaBankAccount account;
    // Treats a text of nothing but white space like a missing element, which child_text alone
    // would not do.
    auto trimmed = [&](std::string_view name) -> Text {
        auto text = child_text(node, name);
        if (!text) return std::nullopt;
        auto t = util::trim(*text);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    // An empty number marks an account without one; read_payment tests for exactly this and passes
    // over such accounts.
    account.account_number = trimmed("NrRB").value_or("");
    account.swift = trimmed("SWIFT");
    account.bank_name = trimmed("NazwaBanku");
    account.opis_rachunku = trimmed("OpisRachunku");
    account.own_bank_account = trimmed("RachunekWlasnyBanku");
    return account;
}

// A missing key or value becomes an empty string, so each matching element yields one pair and
// none is lost. The third member of the pair is left unset here.
std::vector<ParsedFaDescription> key_values(const xml_node& parent, std::string_view element, std::string_view key,
                                            std::string_view value) {
    std::vector<ParsedFaDescription> pairs;
    for (auto node = parent.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element && local_name(node) == element)
            pairs.push_back({child_text(node, key).value_or(""), child_text(node, value).value_or(""), std::nullopt});
    return pairs;
}

// Empty elements keep their place as empty strings. Table rows depend on this: cells "a", empty,
// "c" give three entries, so "c" stays in the third column.
std::vector<std::string> texts_of(const xml_node& parent, std::string_view element) {
    std::vector<std::string> texts;
    for (auto node = parent.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element && local_name(node) == element)
            texts.push_back(text_of(node).value_or(""));
    return texts;
}

Result<void> read_annotations(const xml_node& fa, ParsedFaInvoice& invoice) {
    const auto node = child(fa, "Adnotacje");
    if (!node) return {};
    auto& a = invoice.annotations;
    const auto exemption = child(node, "Zwolnienie");
    a.exempt = child_is_one(exemption, "P_19");
    // Each basis found overwrites the one before, so if P_19A and P_19C are both present, P_19C is
    // kept.
    for (std::string_view basis : {"P_19A", "P_19B", "P_19C"})
        if (auto text = child_text(exemption, basis)) a.exemption_basis = ParsedFaField{std::string(basis), *text};
    const auto transport = child(node, "NoweSrodkiTransportu");
    a.new_means_of_transport = child_is_one(transport, "P_22");
    a.art_42_5 = child_text(transport, "P_42_5");
    // Each element adds one field list, even an empty one, so the number of lists equals the
    // number of elements.
    TRY(each(transport, "NowySrodekTransportu", [&](const xml_node& item) -> Result<void> {
        a.new_means.push_back(fields_of(item));
        return {};
    }));
    a.simplified_procedure = child_is_one(node, "P_23");
    a.margin = child_is_one(child(node, "PMarzy"), "P_PMarzy");
    return {};
}

Result<void> read_payment(const xml_node& fa, ParsedFaInvoice& invoice) {
    const auto node = child(fa, "Platnosc");
    if (!node) return {};
    auto& p = invoice.payment;
    // Accounts without a number are dropped rather than stored with an empty one.
    TRY(each(node, "RachunekBankowyFaktora", [&](const xml_node& account) -> Result<void> {
        auto read = account_of(account);
        if (!read.account_number.empty()) p.factor_accounts.push_back(std::move(read));
        return {};
    }));
    // The own bank's mark of an account the walk keeps.
    std::size_t kept = 0;
    // Walks the XML accounts and invoice.bank_accounts side by side, so the latter must already be
    // filled, in document order and with trimmed numbers. With stored accounts A and B and
    // elements A, one without a number, then B, the first matches index 0, the second is skipped
    // and the third matches index 1.
    TRY(each(node, "RachunekBankowy", [&](const xml_node& account) -> Result<void> {
        auto read = account_of(account);
        if (read.account_number.empty()) return {};
        // The index is never reset between accounts. When the same number occurs twice, the second
        // element therefore marks the second stored entry, not the first again.
        for (; kept < invoice.bank_accounts.size(); ++kept)
            if (invoice.bank_accounts[kept].account_number == read.account_number) {
                invoice.bank_accounts[kept++].own_bank_account = read.own_bank_account;
                break;
            }
        return {};
    }));
    p.partial_payment_mark = child_text(node, "ZnacznikZaplatyCzesciowej");
    TRY(each(node, "ZaplataCzesciowa", [&](const xml_node& part) -> Result<void> {
        ParsedFaPartialPayment payment;
        // A missing amount counts as 0, but one that is present and unreadable fails the whole
        // read through TRY.
        payment.amount = TRY(child_decimal(part, "KwotaZaplatyCzesciowej")).value_or(0);
        payment.date = child_text(part, "DataZaplatyCzesciowej").value_or("");
        // A form code takes precedence; the PlatnoscInna mark is looked at only when there is no
        // code. With neither, the method keeps its default.
        if (auto form = child_text(part, "FormaPlatnosci"))
            payment.payment_method = map_payment_form_code(*form);
        else if (child_is_one(part, "PlatnoscInna"))
            payment.payment_method = "other";
        payment.description = child_text(part, "OpisPlatnosci");
        p.partial_payments.push_back(std::move(payment));
        return {};
    }));
    TRY(each(node, "TerminPlatnosci", [&](const xml_node& term) -> Result<void> {
        // May be null for a term that gives only a date; the three description texts are then
        // absent and the term is still stored.
        const auto description = child(term, "TerminOpis");
        p.terms.push_back({child_text(term, "Termin"), child_text(description, "Ilosc"),
                           child_text(description, "Jednostka"), child_text(description, "ZdarzeniePoczatkowe")});
        return {};
    }));
    const auto discount = child(node, "Skonto");
    p.discount_conditions = child_text(discount, "WarunkiSkonta");
    p.discount_amount = child_text(discount, "WysokoscSkonta");
    p.link = child_text(node, "LinkDoPlatnosci");
    p.ipksef = child_text(node, "IPKSeF");
    return {};
}

Result<void> read_transaction_terms(const xml_node& fa, ParsedFaInvoice& invoice) {
    const auto node = child(fa, "WarunkiTransakcji");
    if (!node) return {};
    // Filled locally and moved into the invoice at the end, so an unreadable number in the block
    // leaves invoice.transaction_terms untouched.
    ParsedFaTransactionTerms terms;
    TRY(each(node, "Umowy", [&](const xml_node& ref) -> Result<void> {
        terms.contracts.push_back({child_text(ref, "DataUmowy"), child_text(ref, "NrUmowy")});
        return {};
    }));
    TRY(each(node, "Zamowienia", [&](const xml_node& ref) -> Result<void> {
        terms.orders.push_back({child_text(ref, "DataZamowienia"), child_text(ref, "NrZamowienia")});
        return {};
    }));
    terms.batch_numbers = texts_of(node, "NrPartiiTowaru");
    terms.delivery_terms = child_text(node, "WarunkiDostawy");
    terms.contract_rate = TRY(child_decimal(node, "KursUmowny"));
    terms.contract_currency = child_text(node, "WalutaUmowna");
    TRY(each(node, "Transport", [&](const xml_node& item) -> Result<void> {
        ParsedFaTransport transport;
        // Takes only elements without child elements; the carrier and the places, which have
        // structure, are read separately below.
        transport.fields = fields_of(item);
        if (const auto carrier = child(item, "Przewoznik")) transport.carrier = party_of(carrier);
        for (auto place = item.first_child(); place; place = place.next_sibling()) {
            const auto name = local_name(place);
            // Places stay in document order, each with its element name, since that name alone
            // tells the loading point from stops and destination. The node is not null inside the
            // loop, so address_of always returns a value to dereference.
            if (name == "WysylkaZ" || name == "WysylkaPrzez" || name == "WysylkaDo")
                transport.places.emplace_back(std::string(name), *address_of(place));
        }
        terms.transports.push_back(std::move(transport));
        return {};
    }));
    terms.intermediary = child_is_one(node, "PodmiotPosredniczacy");
    invoice.transaction_terms = std::move(terms);
    return {};
}

Result<void> read_order(const xml_node& fa, ParsedFaInvoice& invoice) {
    const auto node = child(fa, "Zamowienie");
    if (!node) return {};
    // Built locally like the transaction terms: one bad number in one row discards the whole order
    // and fails the read.
    ParsedFaOrder order;
    order.value = TRY(child_decimal(node, "WartoscZamowienia")).value_or(0);
    TRY(each(node, "ZamowienieWiersz", [&](const xml_node& row) -> Result<void> {
        ParsedFaOrderLine line;
        // A row without a number keeps the default line_number; a number that is present must be
        // an unsigned integer without surrounding spaces.
        if (auto number = child_text(row, "NrWierszaZam"))
            line.line_number = TRY(parse_fa_u32(*number, "NrWierszaZam"));
        line.uu_id = child_text(row, "UU_IDZ");
        line.name = child_text(row, "P_7Z");
        line.index = child_text(row, "IndeksZ");
        line.gtin = child_text(row, "GTINZ");
        line.pkwiu = child_text(row, "PKWiUZ");
        line.cn_code = child_text(row, "CNZ");
        line.pkob = child_text(row, "PKOBZ");
        line.unit = child_text(row, "P_8AZ");
        // The amounts of a row stay optional, so an absent quantity or price can be told from one
        // written as 0.
        line.quantity = TRY(child_decimal(row, "P_8BZ"));
        line.unit_net_price = TRY(child_decimal(row, "P_9AZ"));
        line.net_amount = TRY(child_decimal(row, "P_11NettoZ"));
        line.vat_amount = TRY(child_decimal(row, "P_11VatZ"));
        // The rate is only trimmed; it does not go through validate_p12_rate, so an unknown code
        // is kept as written.
        if (auto rate = child_text(row, "P_12Z")) line.vat_rate = std::string(util::trim(*rate));
        line.oss_rate = TRY(child_decimal(row, "P_12Z_XII"));
        line.annex_15 = child_is_one(row, "P_12Z_Zal_15");
        line.gtu_code = child_text(row, "GTUZ");
        line.procedure = child_text(row, "ProceduraZ");
        line.excise_amount = TRY(child_decimal(row, "KwotaAkcyzyZ"));
        line.is_before_correction = child_is_one(row, "StanPrzedZ");
        order.lines.push_back(std::move(line));
        return {};
    }));
    invoice.order = std::move(order);
    return {};
}

// Reads elements that stand directly under Fa with no block around them, so there is no early
// return. It writes straight into the invoice: if a later number fails, the fields read before it
// remain set.
Result<void> read_fa_extras(const xml_node& fa, ParsedFaInvoice& invoice) {
    invoice.wz_numbers = texts_of(fa, "WZ");
    invoice.advance_vat_exchange_rate = TRY(child_decimal(fa, "KursWalutyZ"));
    invoice.corrected_number = child_text(fa, "NrFaKorygowany");
    if (const auto seller = child(fa, "Podmiot1K")) invoice.corrected_seller = party_of(seller);
    TRY(each(fa, "Podmiot2K", [&](const xml_node& buyer) -> Result<void> {
        invoice.corrected_buyers.push_back(party_of(buyer));
        return {};
    }));
    invoice.gross_before_correction = TRY(child_decimal(fa, "P_15ZK"));
    invoice.vat_exchange_rate_before_correction = TRY(child_decimal(fa, "KursWalutyZK"));
    TRY(each(fa, "ZaliczkaCzesciowa", [&](const xml_node& part) -> Result<void> {
        // A missing date becomes an empty string and a missing amount 0, while a missing exchange
        // rate stays absent.
        invoice.partial_advances.push_back({child_text(part, "P_6Z").value_or(""),
                                            TRY(child_decimal(part, "P_15Z")).value_or(0),
                                            TRY(child_decimal(part, "KursWalutyZW"))});
        return {};
    }));
    invoice.fp = child_is_one(fa, "FP");
    invoice.tp = child_is_one(fa, "TP");
    invoice.excise_refund = child_is_one(fa, "ZwrotAkcyzy");
    TRY(each(fa, "FakturaZaliczkowa", [&](const xml_node& ref) -> Result<void> {
        invoice.advance_invoices.push_back(
            {child_text(ref, "NrFaZaliczkowej"), child_text(ref, "NrKSeFFaZaliczkowej")});
        return {};
    }));
    return {};
}

void read_footer(const xml_node& root, ParsedFaInvoice& invoice) {
    const auto footer = child(root, "Stopka");
    if (!footer) return;
    for (auto node = footer.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element) continue;
        if (local_name(node) == "Informacje") {
            // An Informacje element without footer text adds nothing, whereas a Rejestry element
            // below adds an entry even when its four texts are all absent.
            if (auto text = child_text(node, "StopkaFaktury")) invoice.footer_texts.push_back(std::move(*text));
        } else if (local_name(node) == "Rejestry") {
            invoice.registries.push_back({child_text(node, "PelnaNazwa"), child_text(node, "KRS"),
                                          child_text(node, "REGON"), child_text(node, "BDO")});
        }
    }
}

void read_attachment(const xml_node& root, ParsedFaInvoice& invoice) {
    // No null check is needed: a missing attachment has no children, so the loop does not run.
    const auto attachment = child(root, "Zalacznik");
    for (auto block = attachment.first_child(); block; block = block.next_sibling()) {
        if (block.type() != pugi::node_element || local_name(block) != "BlokDanych") continue;
        ParsedFaAttachmentBlock read;
        read.heading = child_text(block, "ZNaglowek");
        read.meta = key_values(block, "MetaDane", "ZKlucz", "ZWartosc");
        // Tekst may be missing, in which case texts_of gets a null parent and returns an empty
        // list.
        read.paragraphs = texts_of(child(block, "Tekst"), "Akapit");
        for (auto table = block.first_child(); table; table = table.next_sibling()) {
            if (table.type() != pugi::node_element || local_name(table) != "Tabela") continue;
            ParsedFaTable t;
            t.meta = key_values(table, "TMetaDane", "TKlucz", "TWartosc");
            t.description = child_text(table, "Opis");
            const auto header = child(table, "TNaglowek");
            // Each column adds one entry to both header and column_types, so the same index in the
            // two lists means the same column. A column without a name or type adds an empty
            // string to keep them in step.
            for (auto column = header.first_child(); column; column = column.next_sibling()) {
                if (column.type() != pugi::node_element || local_name(column) != "Kol") continue;
                t.header.push_back(child_text(column, "NKom").value_or(""));
                std::string error;
                t.column_types.push_back(unescape_text(column.attribute("Typ").value(), error).value_or(""));
            }
            // Rows are stored with the cells they have; their length is not compared with the
            // header, so check it before indexing by column.
            for (auto row = table.first_child(); row; row = row.next_sibling())
                if (row.type() == pugi::node_element && local_name(row) == "Wiersz")
                    t.rows.push_back(texts_of(row, "WKom"));
            t.sum = texts_of(child(table, "Suma"), "SKom");
            read.tables.push_back(std::move(t));
        }
        invoice.attachment.push_back(std::move(read));
    }
}

void read_authorized_subject(const xml_node& root, ParsedFaInvoice& invoice) {
    const auto node = child(root, "PodmiotUpowazniony");
    if (!node) return;
    ParsedFaAuthorizedSubject subject;
    subject.party = party_of(node);
    // There can be several contact elements. E-mails and phones go to separate lists and absent
    // ones are skipped, so equal positions in the two lists need not belong to the same contact.
    for (auto contact = node.first_child(); contact; contact = contact.next_sibling()) {
        if (contact.type() != pugi::node_element || local_name(contact) != "DaneKontaktowe") continue;
        if (auto email = child_text(contact, "EmailPU")) subject.emails.push_back(std::move(*email));
        if (auto phone = child_text(contact, "TelefonPU")) subject.phones.push_back(std::move(*phone));
    }
    subject.correspondence_address = address_of(child(node, "AdresKoresp"));
    subject.role = child_text(node, "RolaPU");
    invoice.authorized_subject = std::move(subject);
}

} // namespace

// The root must be the element that has Fa as a direct child. On failure the invoice may be partly
// filled, so callers should use it only after success.
Result<void> read_document_blocks(const xml_node& root, ParsedFaInvoice& invoice) {
    read_authorized_subject(root, invoice);
    if (const auto fa = child(root, "Fa")) {
        // These readers write to separate fields, so their order matters only for which error is
        // reported when several numbers are unreadable.
        TRY(read_fa_extras(fa, invoice));
        TRY(read_annotations(fa, invoice));
        TRY(read_payment(fa, invoice));
        TRY(read_transaction_terms(fa, invoice));
        TRY(read_order(fa, invoice));
    }
    // Footer and attachment stand beside Fa under the root and are read even when Fa is missing,
    // but not after a failure inside it.
    read_footer(root, invoice);
    read_attachment(root, invoice);
    return {};
}

} // namespace app_lib::ksef::xml_parser
