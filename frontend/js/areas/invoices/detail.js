// One invoice on its own page: its parties, dates, payment, lines, VAT
// summary, settlement items and KSeF data, the other invoices that share
// its number, a missing NBP rate fetched again, the payment QR code of a
// received invoice, its attachments (added with the file chooser, opened,
// removed), and the actions its status allows.
import { html, useState, useEffect, useRef } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { navigate } from '../../lib/router.js';
import { confirm } from '../../ui/dialog.js';
import { notify, notifyError } from '../../ui/notices.js';
import { chooseFile, fileName } from '../../ui/files.js';
import { formatMoney, formatNumber, formatPlain, formatPrice, formatDate, formatAccount, formatAddress, streetLine } from '../../lib/format.js';
import { errorText, readError, reasonParts } from '../../lib/errors.js';
import { Details } from '../../ui/failure.js';
import { enumText, kindText, paymentText, vatRateText, taxIdTypes, countryName, advanceKinds, secondDateLabel } from '../../lib/vocabulary.js';
import { ActionBar, focusNextAction, takeFocusOnArrival } from './actions.js';
import { SendProgress } from './sending.js';
import { amountWords } from './due.js';
import { orderedKinds } from './order.js';
import { StatusCell, PaidBadge } from './list.js';
import { otherInvoice, otherStatus, oneNumberRule } from './save-questions.js';
import { WhitelistPanel } from '../bank-accounts/whitelist.js';
import { PaymentQr } from '../received/payment-qr.js';
import { useLoad } from '../../lib/load.js';

// A party's identifier as the invoice keeps it: its NIP, or for a foreign
// buyer its EU VAT number or another identifier.
function identifier(party) {
  if (party.nip) return `NIP ${party.nip}`;
  const type = party.tax_id_type;
  if (!party.tax_id_value || !type || type === 'NONE') return '';
  return `${taxIdTypes.find(([t]) => t === type)?.[1] ?? type} ${party.tax_id_value}`;
}

// What of the company's own party, as a document states it, is not the
// company's data of today: ["nazwa", "NIP", "adres"], each when it differs.
const plainAddress = (party) => [formatAddress(party), party.address_line1, party.address_line2].filter(Boolean).join(' ')
  .toLowerCase().replace(/\bul\.\s*/g, '').replace(/[\s,]+/g, ' ').trim();
function differences(party, company) {
  if (!party || !company) return [];
  const digits = (text) => String(text ?? '').replace(/\D/g, '');
  const out = [];
  if ((party.name ?? '').trim() !== (company.company_name ?? '').trim()) out.push('nazwa');
  if (party.nip && digits(party.nip) !== digits(company.nip)) out.push('NIP');
  if (plainAddress(party) !== plainAddress(company)) out.push('adres');
  return out;
}

function Party({ title, party, differs = [] }) {
  if (!party) return html`<div class="party"><h2>${title}</h2><p class="quiet">brak danych</p></div>`;
  const street = streetLine(party);
  const id = identifier(party);
  const country = party.country_code && party.country_code !== 'PL' ? party.country_code : '';
  return html`<div class="party"><h2>${title}</h2>
    <p><b>${party.name ?? party.company_name}</b></p>
    ${id ? html`<p class="party-id">${id}</p>` : null}
    ${street ? html`<p>${street}</p>` : null}
    ${party.postal_code || party.city ? html`<p>${party.postal_code ?? ''} ${party.city ?? ''}</p>` : null}
    ${[party.address_line1, party.address_line2].filter(Boolean).map((line) => html`<p class="address-line">${line}</p>`)}
    ${country ? html`<p class="party-country">${countryName(country)}</p>` : null}
    ${differs.length ? html`<p class="party-note" title="Dane z dokumentu faktury; dane firmy zmieniono później albo dokument podaje je inaczej.">Inne niż obecne dane firmy: ${differs.join(', ')}.</p>` : null}
  </div>`;
}

function Attachments({ details, reload }) {
  const attach = async () => {
    try {
      const path = await chooseFile();
      if (!path) return;
      await invoke('attach_file_to_invoice', { invoiceId: details.invoice.id, sourcePath: path });
      notify(`Dołączono plik ${fileName(path)}.`);
      reload();
    } catch (error) {
      notifyError(error);
    }
  };
  const remove = async (attachment) => {
    if (!(await confirm({ title: 'Usunąć załącznik?', text: `Plik ${attachment.original_name} zostanie usunięty z faktury.`,
      confirmLabel: 'Usuń', danger: true }))) return;
    try {
      await invoke('remove_attachment', { attachmentId: attachment.id });
      reload();
    } catch (error) {
      notifyError(error);
    }
  };
  const open = (attachment) => invoke('open_attachment', { attachmentId: attachment.id }).catch(notifyError);
  return html`<section class="attachments" id="attachments"><h2>Załączniki</h2>
    ${details.attachments.length ? html`<ul class="plain">${details.attachments.map((a) => html`<li>
      <button type="button" class="link" onClick=${() => open(a)}>${a.original_name}</button>
      <button type="button" class="small" onClick=${() => remove(a)}>Usuń</button></li>`)}</ul>`
      : html`<p class="quiet">Brak załączników.</p>`}
    <button type="button" id="attach-file" onClick=${attach}>Dołącz plik…</button>
  </section>`;
}

// The issued invoices of the same year that carry this one's number: only one of them may go to KSeF.
function NumberClashes({ invoice }) {
  const { data } = useLoad(() => invoke('get_invoice_number_clashes', { invoiceId: invoice.id }), [invoice.id, invoice.invoice_number]);
  if (!data?.length) return null;
  const others = data.map((c, i) => html`${i ? ', ' : ''}<button type="button" class="link" onClick=${() => navigate(`invoices/${c.id}`)}
    >${otherInvoice(c)}</button>${otherStatus(c)}`);
  return html`<p class="notice-line" id="number-clashes">Numer ${invoice.invoice_number} ma też ${others}. ${oneNumberRule}</p>`;
}

// A foreign-currency invoice whose NBP rate was not fetched when it was
// saved, or a draft that states no exchange rate yet (it is not finalised
// without one: that refusal, `refusal`, stands here, beside the button).
const lacksRate = (invoice) => invoice.currency_code !== 'PLN'
  && (!invoice.nbp_rate || (enumText(invoice.ksef_status) === 'draft' && !invoice.exchange_rate_info));

function MissingRate({ invoice, fetched, refusal }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  const fetchRate = async () => {
    setBusy(true);
    setFailure('');
    try {
      const rate = await invoke('update_invoice_nbp_rate', { id: invoice.id, currencyCode: invoice.currency_code, date: invoice.issue_date });
      notify(`Zapisano kurs NBP ${formatNumber(rate.rate, 4)} z ${formatDate(rate.date)} (tabela ${rate.table_no}).`);
      fetched();
    } catch (error) {
      setFailure(errorText(error));
    }
    setBusy(false);
  };
  const shown = failure || refusal;
  return html`<div class="notice-line" id="missing-rate">Faktura w ${invoice.currency_code} nie ma jeszcze kursu NBP.
    <button type="button" class="small" id="fetch-invoice-rate" disabled=${busy} onClick=${fetchRate}>
      ${busy ? 'Pobieranie…' : 'Pobierz kurs NBP'}</button>
    ${shown ? html`<div class="row-error" role="alert">${shown}</div>` : null}</div>`;
}

// Why KSeF refused the invoice and what to do next, KSeF's own words behind
// "Szczegóły"; the invoice of this number that KSeF accepted, when it is in
// the program, one click away (KSeF refuses a second invoice of a number).
const refused = (invoice) => enumText(invoice.ksef_status) === 'rejected' && Boolean(invoice.ksef_send_error);

function Rejection({ invoice }) {
  const { data: clashes } = useLoad(() => invoke('get_invoice_number_clashes', { invoiceId: invoice.id }),
    [invoice.id, invoice.invoice_number, invoice.updated_at]);
  const { text, details } = reasonParts(invoice.ksef_send_error);
  const original = clashes?.find((c) => ['accepted', 'synced'].includes(enumText(c.ksef_status)));
  return html`<section class="notice-line rejection" id="rejection"><h2>KSeF nie przyjął faktury</h2>
    <p><span class="rejection-text">${text}</span> <${Details} details=${details} /></p>
    ${original ? html`<p>W programie jest ${otherInvoice(original)} o tym numerze, przyjęta w KSeF.
      <button type="button" class="small" data-action="open-original" onClick=${() => navigate(`invoices/${original.id}`)}>
        Otwórz tę fakturę</button></p>` : null}
  </section>`;
}

// The order an advance invoice is paid on, when it has one.
function Order({ invoice }) {
  const { data: order } = useLoad(() => invoke('get_invoice_order', { id: invoice.id }), [invoice.id, invoice.updated_at]);
  if (!order?.lines?.length) return null;
  return html`<section class="order" id="invoice-order-view"><h2>Zamówienie</h2>
    <table class="data compact"><thead><tr><th>Lp.</th><th>Nazwa</th><th>Jedn.</th><th class="right">Ilość</th>
      <th class="right">Cena netto</th><th>VAT</th><th class="right">Netto</th><th class="right">VAT</th></tr></thead>
      <tbody>${order.lines.map((l) => html`<tr><td>${l.line_number}</td><td>${l.name ?? ''}</td><td>${l.unit ?? ''}</td>
        <td class="right">${formatPlain(l.quantity)}</td><td class="right nowrap">${formatPrice(l.unit_net_price ?? 0)}</td>
        <td>${vatRateText(l.vat_rate ?? '')}</td><td class="right nowrap">${formatNumber(l.net_amount ?? 0)}</td>
        <td class="right nowrap">${formatNumber(l.vat_amount ?? 0)}</td></tr>`)}</tbody></table>
    <p id="order-value">Wartość zamówienia (brutto): <b>${formatMoney(order.value, invoice.currency_code)}</b></p>
  </section>`;
}

// `head` replaces the title and actions (a pro-forma's own).
export function InvoiceDetail({ id, head }) {
  const [details, setDetails] = useState(null);
  const [error, setError] = useState('');
  const [company, setCompany] = useState(null);
  // Finalising refused for want of the exchange rate: told beside the rate.
  const [rateRefusal, setRateRefusal] = useState('');
  const placeRefusal = (failure) => {
    const read = readError(failure);
    if (read.field !== 'exchange_rate') return false;
    setRateRefusal(read.text);
    return true;
  };
  // The parties its stored document states come with the invoice, so the page never shows another's first.
  const load = () => Promise.all([invoke('get_invoice', { id }),
    invoke('get_invoice_document_parties', { invoiceId: id }).catch(() => null)])
    .then(([read, parties]) => setDetails({ ...read, document_parties: parties }), (e) => setError(errorText(e)));
  // After a save that led here, or an action of the bar, the keyboard goes on to the next action.
  // An action's button that stays keeps the focus, and a focus the user took elsewhere stays there.
  const page = useRef(null);
  const [arrival] = useState(takeFocusOnArrival);
  const wantFocus = useRef(arrival ? 'arrival' : null);
  const afterAction = () => { wantFocus.current = 'action'; return load(); };
  useEffect(() => {
    if (!details || !wantFocus.current) return;
    const at = document.activeElement;
    const lost = !at || at === document.body || !at.isConnected;
    if (wantFocus.current === 'arrival' || lost) focusNextAction(page.current);
    wantFocus.current = null;
  }, [details]);
  useEffect(() => {
    load();
    invoke('get_active_company').then(setCompany, () => {});
    return onEvent('*', (payload, name) => {
      if (name === 'invoice:deleted' && payload === id) return;
      if (name.startsWith('invoice:') || name === 'data:changed') load();
    });
  }, [id]);
  if (error) return html`<h1>Faktura</h1><p class="error">${error}</p>
    <button type="button" onClick=${() => navigate('invoices')}>Wróć do listy</button>`;
  if (!details) return html`<p class="quiet">Wczytywanie…</p>`;
  const inv = details.invoice;
  const currency = inv.currency_code;
  const issued = enumText(inv.direction) === 'issued';
  const buyer = details.contractor_snapshot ?? details.contractor;
  // The buyer of a received invoice as its document states it, else as the company's data has it now.
  const stated = issued ? null : details.document_parties?.buyer;
  const own = stated ?? company;
  const ownDiffers = stated ? differences(stated, company) : [];
  // The actions read the list's row; the buyer's name lives in the invoice's copy of the buyer.
  const row = { ...inv, paid: details.paid, contractor_name: buyer?.name ?? inv.contractor_name };
  const settled = inv.amount_due !== null && inv.amount_due !== undefined;
  const words = amountWords({ gross: inv.gross_total, due: settled ? inv.amount_due : null, kind: inv.invoice_type });
  const due = settled || inv.gross_total < 0 || words.kind === 'advance' ? words : null;
  // An advance invoice's second date is the day its advance came (its FA(3) writes the issue date when none is stored).
  const advance = advanceKinds.includes(enumText(inv.invoice_type));
  const secondDate = advance ? inv.sale_date ?? inv.issue_date : inv.sale_date;
  return html`<div class="invoice-page" data-invoice=${inv.id} ref=${page}>
    ${head ? head(details, load) : html`<div class="editor-head">
      <div>
        <button type="button" class="link back" onClick=${() => navigate(issued ? 'invoices' : 'received')}>‹ ${issued ? 'Faktury' : 'Faktury otrzymane'}</button>
        <h1>${kindText(inv.invoice_type)} ${inv.invoice_number}</h1>
        <div class="status-line"><${StatusCell} row=${inv} withReason=${!refused(inv)} /> <${PaidBadge} row=${row} /></div>
        <${SendProgress} invoiceId=${inv.id} />
      </div>
      <${ActionBar} row=${row} reload=${afterAction} inline=${3} opened=${true} place=${placeRefusal} />
    </div>`}
    <div class="parties-row">
      ${issued ? html`<${Party} title="Sprzedawca" party=${own} /><${Party} title="Nabywca" party=${buyer} />`
        : html`<${Party} title="Sprzedawca" party=${buyer} /><${Party} title="Nabywca" party=${own} differs=${ownDiffers} />`}
      <div class="party facts"><h2>Daty i płatność</h2>
        <p>Wystawiona ${formatDate(inv.issue_date)}${!advance && secondDate ? `, sprzedaż ${formatDate(secondDate)}` : ''}</p>
        ${advance ? html`<p>${secondDateLabel(inv.invoice_type)} ${formatDate(secondDate)}</p>` : null}
        ${inv.due_date ? html`<p>Termin płatności ${formatDate(inv.due_date)}</p>` : null}
        <p>${paymentText(inv.payment_method)}${inv.is_split_payment ? ', podzielona płatność (MPP)' : ''}</p>
        ${details.bank_accounts.map((a) => html`<p class="account">${a.bank_name ? `${a.bank_name}: ` : ''}${formatAccount(a.account_number ?? a.iban ?? '')}</p>`)}
        ${inv.nbp_rate ? html`<p>Kurs NBP ${formatNumber(inv.nbp_rate, 4)} z ${formatDate(inv.nbp_rate_date)}</p>` : null}
      </div>
    </div>
    ${refused(inv) ? html`<${Rejection} invoice=${inv} />` : null}
    ${issued ? html`<${NumberClashes} invoice=${inv} />` : null}
    ${lacksRate(inv) ? html`<${MissingRate} invoice=${inv} refusal=${rateRefusal}
      fetched=${() => { setRateRefusal(''); load(); }} />` : null}
    ${details.additional_subjects?.length ? html`<p class="quiet">Podmioty trzecie: ${details.additional_subjects.map((s) => s.name).join(', ')}</p>` : null}
    ${details.correction_links?.length ? html`<p>Koryguje: ${details.correction_links.map((l) => `${l.original_invoice_number} z ${formatDate(l.original_issue_date)}`).join(', ')}${inv.correction_reason ? ` — ${inv.correction_reason}` : ''}</p>` : null}
    ${details.advance_links?.length ? html`<p>Rozlicza zaliczki: ${details.advance_links.map((l) => l.advance_invoice_number).join(', ')}</p>` : null}
    <table class="data lines-view" id="invoice-lines-view">
      <thead><tr><th>Lp.</th><th>Nazwa</th><th>Jedn.</th><th class="right">Ilość</th><th class="right">Cena netto</th>
        <th class="right">Rabat</th><th>VAT</th><th class="right">Netto</th><th class="right">VAT</th><th class="right">Brutto</th></tr></thead>
      <tbody>${details.line_items.map((l, i) => html`<tr class=${l.is_before_correction ? 'before' : ''}>
        <td>${i + 1}</td><td>${l.name}${l.gtu_code ? html`<span class="sub"> ${l.gtu_code}</span>` : null}
          ${l.vat_exemption_reason ? html`<div class="sub">Zwolnienie: ${l.vat_exemption_reason}</div>` : null}
          ${l.is_before_correction ? html`<div class="sub">przed korektą</div>` : null}</td>
        <td>${l.unit ?? ''}</td><td class="right">${formatPlain(l.quantity)}</td>
        <td class="right nowrap">${formatPrice(l.unit_net_price)}</td><td class="right">${l.discount_percent ? `${formatPlain(l.discount_percent)}%` : ''}</td>
        <td>${vatRateText(l.vat_rate)}</td><td class="right nowrap">${formatNumber(l.net_amount)}</td>
        <td class="right nowrap">${formatNumber(l.vat_amount)}</td><td class="right nowrap">${formatNumber(l.gross_amount)}</td></tr>`)}
      </tbody>
    </table>
    <div class="summary-row">
      <table class="data compact vat-summary"><thead><tr><th>Stawka</th><th class="right">Netto</th><th class="right">VAT</th><th class="right">Brutto</th></tr></thead>
        <tbody>${details.vat_summary.map((s) => html`<tr><td>${vatRateText(s.vat_rate)}</td><td class="right">${formatNumber(s.net_amount)}</td>
          <td class="right">${formatNumber(s.vat_amount)}</td><td class="right">${formatNumber(s.gross_amount)}</td></tr>`)}</tbody></table>
      <div class="grand" id="invoice-grand">
        <div>Netto <b>${formatMoney(inv.net_total, currency)}</b></div>
        <div>VAT <b>${formatMoney(inv.vat_total, currency)}</b></div>
        <div class="gross">Brutto <b>${formatMoney(inv.gross_total, currency)}</b></div>
        ${details.payment_adjustments.map((a) => html`<div class="adjustment">${`${a.reason} `}<b>${a.kind === 'charge' ? '+' : '−'}${
          ' '}${formatMoney(a.amount, currency)}</b></div>`)}
        ${due ? html`<div class="gross" id="amount-due">${due.label} <b>${formatMoney(due.amount, currency)}</b></div>` : null}
      </div>
    </div>
    ${inv.ksef_number || inv.ksef_reference_number ? html`<section><h2>KSeF</h2>
      ${inv.ksef_number ? html`<p>Numer KSeF: <b>${inv.ksef_number}</b></p>` : null}
      ${inv.ksef_reference_number ? html`<p class="quiet">Numer referencyjny: ${inv.ksef_reference_number}</p>` : null}</section>` : null}
    ${orderedKinds.includes(enumText(inv.invoice_type)) ? html`<${Order} invoice=${inv} />` : null}
    ${inv.notes ? html`<section><h2>Uwagi</h2><p>${inv.notes}</p></section>` : null}
    ${issued ? null : html`<div class="received-payment"><${WhitelistPanel} invoiceId=${inv.id} />
      <${PaymentQr} invoice=${row} /></div>`}
    <${Attachments} details=${details} reload=${load} />
  </div>`;
}
