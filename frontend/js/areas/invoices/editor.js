// The invoice editor, for a new invoice and for an invoice not yet sent:
// kind (VAT, correction with the corrected invoices, advance, settlement
// with the advances it deducts), a template to start from, the buyer from
// the contractors or typed with a NIP look-up, further parties, dates with
// the payment term in days, currency with the NBP rate and the VAT in złoty
// (rates.js), payment method, split payment and an explicit bank account,
// and the lines with product picker, unit, quantity, net or gross price,
// discount, VAT rate with the exemption reason and GTU, the settlement
// items, with the totals as they are typed. What the invoice's source holds
// that the form does not show goes back with it (sources.js). A number typed
// or brought by a draft is checked against the other invoices before saving;
// a new invoice without a due date is pointed out, unless the user asked not
// to be reminded.
import { html, useState, useEffect, useRef } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { navigate } from '../../lib/router.js';
import { Field, TextInput, NumberInput, Select, Checkbox, DateInput, LineInput } from '../../ui/fields.js';
import { useForm, useUnsavedGuard, EditorHead } from '../../ui/form.js';
import { askAboutDuplicate, askAboutDueDate } from './save-questions.js';
import { editableStatuses, focusNextActionOnArrival } from './actions.js';
import { openEditorWith, takeEditorStart } from './editor-start.js';
import { accountText } from '../bank-accounts/bank-accounts.js';
import { allowedCurrencies } from '../products/products.js';
import { notify, notifyError } from '../../ui/notices.js';
import { formatMoney, formatNumber, formatPlain, formatPrice, parseDecimal, todayIso, addDays, daysBetween, formatDate,
  normalizeNip, isValidNip, formatAddress, round2 } from '../../lib/format.js';
import { errorText, placeError } from '../../lib/errors.js';
import { invoiceKinds, correctingKinds, paymentMethods, vatRates, vatRateText, vatRateShort, exemptionTypes, gtuCodes,
  correctionTypes, partyRoles, enumText, kindText, secondDateLabel } from '../../lib/vocabulary.js';
import { useLineAmounts } from './amounts.js';
import { exemptionDefaults } from '../../lib/session.js';
import { Adjustments, typedAdjustments, adjustmentPayload, checkAdjustments } from './adjustments.js';
import { amountWords } from './due.js';
import { OrderSection, typedOrder, orderPayload, checkOrder, orderedKinds } from './order.js';
import { ratesOf, noRates, ratesWanted, withFetched, ratesPayload, rateHint, rateDate, VatInPln } from './rates.js';
import { keptOfSource, keptWithTemplate, accountEntries, accountsPayload } from './sources.js';
import { furtherPartiesPayload } from '../contractors/party.js';

let lineSerial = 0;
const emptyLine = () => ({ key: ++lineSerial, product_id: '', from_product: null, name: '', unit: 'szt.', quantity: '1', price: '',
  discount: '', vat_rate: '23', exemption_type: '', exemption_reason: '', gtu: '', before: false, kept: {} });
// What a line carries that the editor does not show; it goes back unchanged.
const keptLineKeys = ['pkwiu', 'cn_code', 'description', 'deposit_per_unit'];
const keptOf = (record) => Object.fromEntries(keptLineKeys.filter((k) => record[k] !== null && record[k] !== undefined)
  .map((k) => [k, record[k]]));
const exempt = (rate) => rate === 'zw';
// A line that turns exempt starts with the company's default basis of the exemption.
export const withRate = (line, rate) => (exempt(rate) && !line.exemption_reason.trim() ? { vat_rate: rate, ...exemptionDefaults() }
  : { vat_rate: rate });

// A draft handed over by the console program ("invoice:open-draft") or read
// from a file (`imported`: { file, warnings, duplicate, xml }: the document itself,
// whose figures the draft keeps while its lines are the document's).
export const openDraft = (payload, imported = null) => openEditorWith({ payload, imported });

// Why NBP gave no rate, in a sentence that goes on after a colon.
export const rateFailureCause = (error) => (error?.kind === 'NETWORK' ? 'brak połączenia z NBP.'
  : errorText(error, { service: 'NBP' }).replace(/\.?$/, '.'));

// A correction of a stored invoice: the editor opens with its buyer, payment
// and lines, each line once as it was ("przed korektą", as stored) and once
// as it is to be (editable).
const correctionKindOf = { VAT: 'VAT_CORRECTING', ADVANCE: 'ADVANCE_CORRECTING', SETTLEMENT: 'SETTLEMENT_CORRECTING' };

function fromCorrected(details, base, companyAccounts) {
  const inv = details.invoice;
  const v = fromPayload({ ...inv, ...details }, base, companyAccounts);
  const today = todayIso();
  const term = parseDecimal(v.term_days);
  Object.assign(v, { invoice_type: correctionKindOf[enumText(inv.invoice_type)], invoice_number: '', issue_date: today,
    sale_date: inv.sale_date ?? today, due_date: Number.isInteger(term) ? addDays(today, term) : '', is_paid: false,
    payment_date: '', notes: '', correction_reason: '', correction_type: '1', advance_invoice_ids: [], adjustments: [] });
  // An invoice that KSeF holds is named by its id; one outside it by its number and date.
  const held = ['accepted', 'synced', 'pending'].includes(enumText(inv.ksef_status));
  v.original_invoice_ids = held ? [inv.id] : [];
  if (!held) v.kept = { ...v.kept, corrected_invoice_refs: [{ invoice_number: inv.invoice_number, issue_date: inv.issue_date,
    ksef_number: inv.ksef_number ?? undefined }] };
  v.lines = v.lines.flatMap((line) => [{ ...line, key: ++lineSerial, before: true, locked: true },
    { ...line, key: ++lineSerial, before: false }]);
  v.corrected = inv;
  return v;
}

// What the user should know before saving a draft read from a file: the program's warnings and an invoice of the same number.
export function ImportWarnings({ warnings, duplicate, number }) {
  if (!warnings.length && !duplicate) return null;
  return html`<div class="notice-line import-warnings" id="import-warnings" role="alert">
    ${duplicate ? html`<p>W programie jest już faktura o numerze ${number}.</p>` : null}
    ${warnings.map((text) => html`<p>${text}</p>`)}
  </div>`;
}

function blankInvoice(defaultAccount) {
  const today = todayIso();
  return { invoice_type: 'VAT', invoice_number: '', template_id: '', issue_date: today, sale_date: today,
    term_days: '14', due_date: addDays(today, 14), buyer: 'register', contractor_id: '', contractor_nip: '',
    contractor_name: '', contractor_street: '', contractor_building_number: '', contractor_apartment_number: '',
    contractor_postal_code: '', contractor_city: '', contractor_country_code: 'PL', save_contractor: true, parties: [],
    currency_code: 'PLN', ...noRates, payment_method: 'transfer', bank_account_id: defaultAccount ? String(defaultAccount.id) : '',
    accounts: [],
    is_split_payment: false, is_paid: false, payment_date: '', price_mode: 'net', original_invoice_ids: [],
    correction_reason: '', correction_type: '1', advance_invoice_ids: [], lines: [emptyLine()], adjustments: [], order_lines: [], notes: '',
    keep_number: false, kept: {} };
}

// A stored line keeps its gross amount, not the gross unit price it was typed with.
const storedGrossPrice = (l) => (l.quantity ? l.gross_amount / l.quantity / (1 - (l.discount_percent ?? 0) / 100) : 0);

// The editor's values from a stored invoice or a payload.
function fromPayload(p, base, companyAccounts = []) {
  const v = { ...base };
  for (const key of ['invoice_type', 'invoice_number', 'issue_date', 'sale_date', 'due_date', 'currency_code', 'payment_method',
    'notes', 'correction_reason', 'correction_type', 'payment_date']) if (p[key] !== null && p[key] !== undefined) v[key] = enumText(p[key]);
  v.is_split_payment = Boolean(p.is_split_payment);
  v.is_paid = Boolean(p.is_paid);
  // A stored invoice without a due date shows none, not the blank form's.
  if (p.issue_date && !p.due_date) v.due_date = '';
  v.term_days = v.due_date ? String(daysBetween(v.issue_date, v.due_date) ?? '') : '';
  if (p.contractor_id) { v.buyer = 'register'; v.contractor_id = String(p.contractor_id); }
  const c = p.contractor_snapshot ?? p;
  const pick = (key) => c[key] ?? c[`contractor_${key}`] ?? p[`contractor_${key}`] ?? '';
  if (!p.contractor_id && (pick('name') || pick('nip'))) {
    v.buyer = 'typed';
    for (const key of ['nip', 'name', 'street', 'building_number', 'apartment_number', 'postal_code', 'city'])
      v[`contractor_${key}`] = pick(key);
    v.contractor_country_code = pick('country_code') || 'PL';
    v.save_contractor = false;
  }
  Object.assign(v, ratesOf(p));
  // A stored invoice keeps a copy of its account; the company's account is found again by its number.
  v.accounts = accountEntries(p, companyAccounts);
  v.bank_account_id = v.accounts.length ? String(v.accounts[0].bank_account_id) : p.bank_account_id ? String(p.bank_account_id) : '';
  v.parties = (p.additional_subjects ?? []).map((s) => ({ key: ++lineSerial, name: s.name ?? '', nip: s.nip ?? '', rola: String(s.rola ?? 2),
    stored: s }));
  v.kept = keptOfSource(p);
  // Lines priced from the gross show gross prices, when the source has them to show.
  const grossMode = (p.line_items ?? []).some((l) => l.calc_mode === 'w_stu')
    && (p.line_items ?? []).every((l) => l.unit_gross_price !== undefined || l.gross_amount !== undefined);
  v.price_mode = grossMode ? 'gross' : 'net';
  v.lines = (p.line_items ?? []).map((l) => ({ ...emptyLine(), name: l.name ?? '', unit: l.unit ?? '', quantity: formatPlain(l.quantity),
    price: grossMode ? (l.unit_gross_price !== null && l.unit_gross_price !== undefined ? formatPrice(l.unit_gross_price)
      : formatNumber(storedGrossPrice(l))) : formatPrice(l.unit_net_price ?? 0),
    discount: l.discount_percent ? formatPlain(l.discount_percent) : '', vat_rate: l.vat_rate ?? '23',
    exemption_type: l.vat_exemption_reason_type ?? '', exemption_reason: l.vat_exemption_reason ?? '', gtu: l.gtu_code ?? '',
    before: Boolean(l.is_before_correction),
    kept: { ...keptOf(l), ...(!grossMode && l.calc_mode === 'w_stu' ? { calc_mode: 'w_stu' } : {}) } }));
  if (!v.lines.length) v.lines = [emptyLine()];
  v.original_invoice_ids = (p.original_invoice_ids ?? p.correction_links?.map((l) => l.original_invoice_id) ?? []).filter(Boolean);
  v.advance_invoice_ids = (p.advance_invoice_ids ?? p.advance_links?.map((l) => l.advance_invoice_id) ?? []).filter(Boolean);
  v.adjustments = typedAdjustments(p.payment_adjustments);
  v.order_lines = typedOrder(p.order);
  return v;
}

// A draft's payload: its number stays, and what the editor does not show goes back as it came.
function fromDraft(p, base, companyAccounts) {
  const v = fromPayload(p, base, companyAccounts);
  if (!v.bank_account_id) v.bank_account_id = base.bank_account_id;
  v.keep_number = Boolean(p.invoice_number);
  return v;
}

// The form with what a template's invoice holds: its kind, buyer,
// currency (its rates fetched anew), payment with its term, paid state,
// notes, accounts, further parties, lines and the terms the form does not
// show; what the template leaves out stays as it was.
function withTemplate(old, t, templateId, companyAccounts) {
  const from = fromPayload(t, old, companyAccounts);
  const next = { ...old, template_id: templateId, invoice_type: from.invoice_type, currency_code: from.currency_code, ...noRates,
    payment_method: from.payment_method, is_split_payment: from.is_split_payment, is_paid: from.is_paid,
    payment_date: from.payment_date, kept: keptWithTemplate(old.kept, t) };
  if (t.contractor_id) Object.assign(next, { buyer: 'register', contractor_id: String(t.contractor_id) });
  if (t.due_date) Object.assign(next, { due_date: t.due_date, term_days: from.term_days });
  if (t.notes) next.notes = t.notes;
  if (from.accounts.length) Object.assign(next, { accounts: from.accounts, bank_account_id: from.bank_account_id });
  if (t.additional_subjects?.length) next.parties = from.parties;
  if (t.line_items?.length) Object.assign(next, { lines: from.lines, price_mode: from.price_mode });
  return next;
}

// The bounds of an invoice's line: a correction takes back (a quantity below
// zero), and a line keeps some price.
const invoiceLineBounds = { quantity: (q) => q !== 0, discount: (d) => d >= 0 && d < 100, discountText: 'Od 0 do 99 %.' };

// What each cell of the lines lacks, under its input: { n: { cell: text } }
// for the lines that lack something (a line of the corrected invoice as it
// was is not edited). `bounds` are the line's limits of quantity and discount.
export function checkLineCells(lines, bounds) {
  const cells = {};
  lines.forEach((line, i) => {
    if (line.locked) return;
    const problems = {};
    if (!line.name.trim()) problems.name = 'Podaj nazwę.';
    const quantity = parseDecimal(line.quantity);
    if (!Number.isFinite(quantity) || quantity === null || !bounds.quantity(quantity)) problems.quantity = 'Podaj ilość.';
    const price = parseDecimal(line.price);
    if (!Number.isFinite(price) || price === null) problems.price = 'Podaj cenę, np. 99,90.';
    const discount = parseDecimal(line.discount);
    if (line.discount !== '' && !(Number.isFinite(discount) && bounds.discount(discount))) problems.discount = bounds.discountText;
    if (exempt(line.vat_rate) && !line.exemption_reason.trim()) problems.exemption_reason = 'Podaj podstawę zwolnienia z VAT.';
    if (Object.keys(problems).length) cells[i + 1] = problems;
  });
  return cells;
}

// Checks what can be checked here, so the user sees it beside the field at
// once; `dates` holds what is wrong with each date field's text (a text
// that is no date leaves the field's value null).
function check(v, needsAccount, dates) {
  const fields = {};
  const badDate = (key) => dates[key] || 'Wpisz datę jako DD.MM.RRRR.';
  if (!v.issue_date) fields.issue_date = v.issue_date === null ? badDate('issue_date') : 'Podaj datę wystawienia.';
  for (const key of ['sale_date', 'due_date', 'payment_date']) if (v[key] === null) fields[key] = badDate(key);
  if (v.term_days !== '' && !(Number.isInteger(parseDecimal(v.term_days)) && parseDecimal(v.term_days) >= 0))
    fields.term_days = 'Liczba dni, np. 14.';
  if (v.buyer === 'register' && !v.contractor_id) fields.contractor_id = 'Wybierz nabywcę z listy lub wpisz jego dane.';
  if (v.buyer === 'typed') {
    if (!v.contractor_name.trim()) fields.contractor_name = 'Podaj nazwę nabywcy.';
    const nip = normalizeNip(v.contractor_nip);
    if (v.contractor_country_code === 'PL' && nip && !isValidNip(nip)) fields.contractor_nip = 'NIP ma 10 cyfr i poprawną cyfrę kontrolną.';
  }
  if (needsAccount && !v.bank_account_id) fields.bank_account_id = 'Przelew wymaga rachunku bankowego — wybierz konto.';
  if (correctingKinds.includes(v.invoice_type) && !v.original_invoice_ids.length && !v.kept.corrected_invoice_refs?.length)
    fields.original_invoice_ids = 'Wybierz fakturę korygowaną.';
  if (correctingKinds.includes(v.invoice_type) && !v.correction_reason.trim()) fields.correction_reason = 'Podaj przyczynę korekty.';
  if (v.invoice_type === 'SETTLEMENT' && !v.advance_invoice_ids.length) fields.advance_invoice_ids = 'Wybierz rozliczane faktury zaliczkowe.';
  v.parties.forEach((p, i) => { if (!p.name.trim()) fields[`party-${i}`] = 'Podaj nazwę podmiotu.'; });
  const cells = checkLineCells(v.lines, invoiceLineBounds);
  if (!v.lines.length) fields.lines = 'Dodaj co najmniej jedną pozycję.';
  return { fields, lines: {}, cells, adjustments: checkAdjustments(v.adjustments),
    order: orderedKinds.includes(v.invoice_type) ? checkOrder(v.order_lines) : {} };
}

function toPayload(v, { stored }) {
  const p = {
    ...v.kept,
    direction: 'issued', invoice_type: v.invoice_type, issue_date: v.issue_date, sale_date: v.sale_date || undefined,
    due_date: v.due_date || undefined, currency_code: v.currency_code, payment_method: v.payment_method,
    is_split_payment: v.is_split_payment, is_paid: v.is_paid, notes: v.notes.trim() || undefined,
    line_items: v.lines.map((line) => {
      const item = { ...line.kept, name: line.name.trim(), unit: line.unit.trim() || undefined, quantity: parseDecimal(line.quantity),
        vat_rate: line.vat_rate };
      if (v.price_mode === 'gross') {
        item.unit_net_price = 0;
        item.unit_gross_price = parseDecimal(line.price);
        item.calc_mode = 'w_stu';
      } else {
        item.unit_net_price = parseDecimal(line.price);
      }
      const discount = parseDecimal(line.discount);
      if (discount) item.discount_percent = discount;
      if (line.gtu) item.gtu_code = line.gtu;
      if (exempt(line.vat_rate)) {
        item.vat_exemption_reason = line.exemption_reason.trim();
        item.vat_exemption_reason_type = line.exemption_type || 'statute';
      }
      if (correctingKinds.includes(v.invoice_type)) item.is_before_correction = line.before;
      return item;
    }),
    additional_subjects: furtherPartiesPayload(v.parties),
    payment_adjustments: adjustmentPayload(v.adjustments),
  };
  if (v.is_paid) p.payment_date = v.payment_date || v.issue_date;
  if (orderedKinds.includes(v.invoice_type)) p.order = orderPayload(v.order_lines);
  p.bank_accounts = accountsPayload(v.bank_account_id, v.accounts);
  Object.assign(p, ratesPayload(v));
  if (v.buyer === 'register') {
    p.contractor_id = Number(v.contractor_id);
    for (const key of Object.keys(p)) if (key.startsWith('contractor_') && key !== 'contractor_id') delete p[key];
  } else {
    for (const key of ['name', 'street', 'building_number', 'apartment_number', 'postal_code', 'city'])
      if (v[`contractor_${key}`].trim()) p[`contractor_${key}`] = v[`contractor_${key}`].trim();
    const nip = normalizeNip(v.contractor_nip);
    if (nip) { p.contractor_nip = nip; p.contractor_tax_id_type = 'NIP'; p.contractor_tax_id_value = nip; }
    p.contractor_country_code = v.contractor_country_code || 'PL';
    p.save_contractor = v.save_contractor;
  }
  if (correctingKinds.includes(v.invoice_type)) {
    p.original_invoice_ids = v.original_invoice_ids.map(Number);
    p.correction_reason = v.correction_reason.trim();
    p.correction_type = v.correction_type;
  } else if (v.invoice_type === 'SETTLEMENT') {
    p.advance_invoice_ids = v.advance_invoice_ids.map(Number);
  }
  if (stored || (v.keep_number && v.invoice_number.trim())) p.invoice_number = v.invoice_number.trim();
  if (v.template_id && !stored) p.derived_from_template_id = Number(v.template_id);
  return p;
}

const fieldOfKey = { issue_date: 'issue_date', sale_date: 'sale_date', due_date: 'due_date', line_items: 'lines',
  contractor_name: 'contractor_name', contractor_nip: 'contractor_nip', invoice_number: 'invoice_number' };

// A product's price as a line of this invoice takes it: in the product's
// currency when that is the invoice's, a PLN price on an invoice in another
// currency at the invoice's rate (price / rate, rounded to the grosz as
// prices are); otherwise as the product has it, and the line says so.
// `from`: { net, gross, currency } of the product. { price, note }.
export function productPrice(from, { price_mode: mode, currency_code: currency, exchange }) {
  const unit = mode === 'gross' ? from.gross : from.net;
  if (from.currency === currency) return { price: unit, note: null };
  if (from.currency === 'PLN' && exchange?.rate > 0) {
    return { price: round2(unit / exchange.rate),
      note: `przeliczono z ${formatMoney(unit, 'PLN')} po kursie ${formatNumber(exchange.rate, 4)}` };
  }
  return { price: unit, note: `cena produktu w ${from.currency}` };
}

// The unit, quantity, price and discount cells of a line; the price is shown grouped once left.
// `priceNote` stands under the price (the product's price in another currency than the invoice's).
// `marks` gives each refused cell its LineInput marks (cellMarks).
export function LineCells({ line, n, priceLabel, set, priceNote = null, marks = () => ({}) }) {
  const cell = (name, label, numeric, more = {}, note = null) => html`<td><${LineInput} name=${name} label=${label} line=${n}
    value=${line[name]} numeric=${numeric} onValue=${(t) => set({ [name]: t })} ...${marks(name)} ...${more} />
    ${note ? html`<div class="sub price-currency">${note}</div>` : null}</td>`;
  return html`${cell('unit', 'Jednostka', false)}${cell('quantity', 'Ilość', true)}
    ${cell('price', priceLabel, true, { onBlur: (e) => {
      const x = parseDecimal(e.currentTarget.value);
      if (Number.isFinite(x) && x !== null) set({ price: formatPrice(x) });
    } }, priceNote)}${cell('discount', 'Rabat', true)}`;
}

// The candidates before a buyer is chosen: whose invoices they are is not known yet.
const noBuyerYet = 'no-buyer';

function CandidatePicker({ id, rows, chosen, onValue, empty, noBuyer }) {
  if (rows === noBuyerYet) return html`<p class="quiet" id=${id}>${noBuyer}</p>`;
  if (!rows) return html`<p class="quiet">Wczytywanie…</p>`;
  if (!rows.length) return html`<p class="quiet">${empty}</p>`;
  const toggle = (rowId) => onValue(chosen.includes(rowId) ? chosen.filter((x) => x !== rowId) : [...chosen, rowId]);
  return html`<div class="pick-list" id=${id}>${rows.map((row) => html`<label class="check">
    <input type="checkbox" checked=${chosen.includes(row.id)} onChange=${() => toggle(row.id)} />
    ${row.invoice_number} z ${formatDate(row.issue_date)} — ${formatMoney(row.gross_total, row.currency_code)}
    ${row.ksef_number ? html`<span class="sub"> KSeF ${row.ksef_number}</span>` : null}</label>`)}</div>`;
}

// The product that fills a line. The arrow keys (and typed letters) only
// move through the list: the line takes the product shown on Enter, on
// leaving the picker (Tab, or a click elsewhere), or on a choice from the
// opened list (a click, or Enter there); Escape drops what was shown. So the
// keyboard reaches the second product without the first one overwriting the
// line on the way.
const browsingKeys = ['ArrowDown', 'ArrowUp', 'PageDown', 'PageUp', 'Home', 'End'];
function ProductPicker({ n, products, onPick }) {
  // Whether the value shown was reached by browsing, not yet chosen.
  const browsing = useRef(false);
  const apply = (select) => {
    browsing.current = false;
    const chosen = select.value;
    select.value = '';
    if (chosen) onPick(chosen);
  };
  const key = (e) => {
    const select = e.currentTarget;
    if (e.key === 'Enter') {
      e.preventDefault();
      apply(select);
    } else if (e.key === 'Escape' && browsing.current) {
      e.preventDefault();
      browsing.current = false;
      select.value = '';
    } else if (e.key === ' ' || e.key === 'F4' || (e.altKey && browsingKeys.includes(e.key))) {
      // These open the list, whose own choice counts.
      browsing.current = false;
    } else if (browsingKeys.includes(e.key) || (e.key.length === 1 && !e.ctrlKey && !e.metaKey)) {
      browsing.current = true;
    }
  };
  const leave = (e) => {
    if (browsing.current) apply(e.currentTarget);
    else e.currentTarget.value = '';
  };
  return html`<select name="product" aria-label=${`Produkt, pozycja ${n}`}
    title="Wypełnij pozycję produktem z listy: wybierz go strzałkami i naciśnij Enter albo kliknij"
    onKeyDown=${key} onMouseDown=${() => { browsing.current = false; }} onBlur=${leave}
    onChange=${(e) => { if (!browsing.current) apply(e.currentTarget); }}>
    <option value="">${products.length ? 'z listy…' : '—'}</option>${products.map((p) => html`<option value=${p.id}>${p.name}</option>`)}
  </select>`;
}

// The marks of one cell of line n from the refusal's cells (placeError):
// the text under the input, or the line's own row that says why.
export const cellMarks = (cells, n, rowId) => (name) => {
  const problem = cells?.[n]?.[name];
  if (problem === undefined) return {};
  return problem === null ? { invalidBy: rowId } : { error: problem };
};

// The same marks on a select of line n: the program's refusal of a line's VAT
// rate or GTU code is said by the line's row.
export const selectMarks = (marks) => (name) => {
  const by = marks(name).invalidBy;
  return by ? { 'aria-invalid': 'true', 'aria-describedby': by } : {};
};

// The form's errors once the cells of line n in `patch` are typed again:
// what was said of them goes.
export const withoutSaid = (n, patch) => (e) => {
  const said = e.cells?.[n];
  if (!said || !Object.keys(patch).some((key) => key in said)) return e;
  const left = Object.fromEntries(Object.entries(said).filter(([key]) => !(key in patch)));
  return { ...e, cells: { ...e.cells, [n]: left } };
};

// A line removed takes what was said of it along, and the lines after it
// keep theirs under their new numbers.
export const withoutLine = (n) => (e) => {
  const renumbered = (byLine) => byLine && Object.fromEntries(Object.entries(byLine)
    .filter(([k]) => Number(k) !== n).map(([k, said]) => [Number(k) > n ? Number(k) - 1 : Number(k), said]));
  return { ...e, cells: renumbered(e.cells), lines: renumbered(e.lines) };
};

// The keys of a line's fields in the program's refusals, by the editor's cell.
export const lineCellOfKey = { name: 'name', unit: 'unit', quantity: 'quantity', unit_net_price: 'price',
  unit_gross_price: 'price', discount_percent: 'discount', vat_exemption_reason: 'exemption_reason', vat_rate: 'vat_rate',
  gtu_code: 'gtu' };

function Lines({ form, products, amounts, preview }) {
  const { values: v, setValues, errors, setErrors } = form;
  // A cell typed again drops what was said of it.
  const setLine = (index, patch) => {
    setValues((old) => ({ ...old, lines: old.lines.map((l, i) => (i === index ? { ...l, ...patch } : l)) }));
    setErrors(withoutSaid(index + 1, patch));
  };
  const pickProduct = (index, productId) => {
    const product = products.find((p) => String(p.id) === productId);
    if (!product) return setLine(index, { product_id: '', from_product: null });
    const from = { net: product.unit_net_price, currency: product.currency_code || 'PLN',
      gross: product.unit_gross_price ?? product.unit_net_price * (1 + (Number(product.vat_rate) || 0) / 100) };
    setLine(index, { product_id: productId, from_product: from, name: product.name, unit: product.unit ?? 'szt.',
      price: formatPrice(productPrice(from, v).price), vat_rate: product.vat_rate ?? '23', gtu: product.gtu_code ?? '',
      exemption_reason: product.vat_exemption_reason ?? '', exemption_type: product.vat_exemption_reason_type ?? '',
      kept: keptOf(product) });
  };
  // A price typed over the product's is the user's own, in the invoice's currency.
  const setCells = (index, line, patch) => setLine(index, 'price' in patch && patch.price !== line.price
    ? { ...patch, from_product: null } : patch);
  const correcting = correctingKinds.includes(v.invoice_type);
  const remove = (i) => {
    setValues((old) => ({ ...old, lines: old.lines.filter((_, k) => k !== i) }));
    setErrors(withoutLine(i + 1));
  };
  return html`<table class="lines" id="invoice-lines">
    <thead><tr>
      <th class="c-product">Produkt</th><th class="c-name">Nazwa *</th><th class="c-unit">Jedn.</th><th class="c-qty">Ilość *</th>
      <th class="c-price">${v.price_mode === 'gross' ? 'Cena brutto *' : 'Cena netto *'}</th><th class="c-disc">Rabat %</th>
      <th class="c-vat">VAT</th><th class="c-gtu">GTU</th><th class="c-sum right">Netto</th><th class="c-sum right">Brutto</th>
      <th><span class="visually-hidden">Usuń</span></th>
    </tr></thead>
    <tbody>${v.lines.map((line, i) => {
      const sum = amounts?.lines[i];
      const n = i + 1;
      const removeButton = html`<td><button type="button" class="icon" aria-label=${`Usuń pozycję ${n}`} title="Usuń pozycję"
        disabled=${v.lines.length === 1} onClick=${() => remove(i)}>×</button></td>`;
      const sums = html`<td class="right nowrap line-net">${sum ? formatNumber(sum.net) : ''}</td>
        <td class="right nowrap line-gross">${sum ? formatNumber(sum.gross) : ''}</td>`;
      // A document's line whose figures the program would compute otherwise from its price and quantity.
      const differs = sum?.computed ? html`<tr class="line-note"><td colspan="11">${`Pozycja ${n}: z pliku XML netto ${
        formatNumber(sum.net)}, VAT ${formatNumber(sum.vat)}; z ceny i ilości wychodzi netto ${formatNumber(sum.computed.net)
      }, VAT ${formatNumber(sum.computed.vat)}. Zostają kwoty z pliku, dopóki pozycje są takie jak w pliku.`}</td></tr>` : null;
      // A line of the corrected invoice as it was: shown, not edited.
      if (line.locked) return html`<tr class="line before" key=${line.key} data-line=${n}>
        <td></td><td class="stated"><span class="line-name">${line.name}</span><div class="sub">przed korektą</div></td>
        <td class="stated">${line.unit}</td><td class="stated right">${line.quantity}</td><td class="stated right">${line.price}</td>
        <td class="stated right">${line.discount}</td><td class="stated">${vatRateText(line.vat_rate)}</td>
        <td class="stated">${line.gtu.replace('GTU_', '')}</td>${sums}${removeButton}</tr>`;
      const after = v.lines[i - 1]?.locked && !line.before;
      const rowText = errors.lines[n] || preview.lines[n];
      const rowId = `invoice-line-${n}-error`;
      const marks = cellMarks(errors.lines[n] || !preview.lines[n] ? errors.cells : preview.cells, n, rowId);
      const selected = selectMarks(marks);
      return html`<tr class="line" key=${line.key} data-line=${n}>
        <td><${ProductPicker} n=${n} products=${products} onPick=${(productId) => pickProduct(i, productId)} /></td>
        <td><${LineInput} name="name" label="Nazwa" line=${n} value=${line.name} title=${line.name} onValue=${(t) => setLine(i, { name: t })}
          ...${marks('name')} />
          ${exempt(line.vat_rate) ? html`<div class="exemption">
            <select name="exemption_type" aria-label="Podstawa zwolnienia" value=${line.exemption_type}
              onChange=${(e) => setLine(i, { exemption_type: e.currentTarget.value })}>
              ${exemptionTypes.map(([k, t]) => html`<option value=${k} selected=${k === (line.exemption_type || 'statute')}>${t}</option>`)}</select>
            <${LineInput} name="exemption_reason" placeholder="Podstawa zwolnienia, np. art. 43 ust. 1 pkt 37" label="Podstawa zwolnienia z VAT"
              line=${n} value=${line.exemption_reason} onValue=${(t) => setLine(i, { exemption_reason: t })}
              ...${marks('exemption_reason')} /></div>` : null}
          ${after ? html`<div class="sub">po korekcie</div>` : correcting ? html`<label class="check small-check">
            <input type="checkbox" name="before" checked=${line.before}
            onChange=${(e) => setLine(i, { before: e.currentTarget.checked })} />przed korektą</label>` : null}
        </td>
        <${LineCells} line=${line} n=${n} priceLabel="Cena" set=${(patch) => setCells(i, line, patch)}
          priceNote=${line.from_product ? productPrice(line.from_product, v).note : null} marks=${marks} />
        <td><select name="vat_rate" aria-label=${`Stawka VAT, pozycja ${n}`} title=${vatRateText(line.vat_rate)} value=${line.vat_rate}
          onChange=${(e) => setLine(i, withRate(line, e.currentTarget.value))} ...${selected('vat_rate')}>
          ${vatRates.map((r) => html`<option value=${r} selected=${r === line.vat_rate} title=${vatRateText(r)}>${vatRateShort(r)}</option>`)}</select></td>
        <td><select name="gtu" aria-label=${`GTU, pozycja ${n}`} value=${line.gtu} onChange=${(e) => setLine(i, { gtu: e.currentTarget.value })}
          ...${selected('gtu')}>
          <option value="">—</option>${gtuCodes.map((g) => html`<option value=${g} selected=${g === line.gtu}>${g.replace('GTU_', '')}</option>`)}</select></td>
        ${sums}${removeButton}
      </tr>
      ${rowText ? html`<tr class="line-error"><td colspan="11" role="alert" id=${rowId}>${rowText}</td></tr>` : differs}`;
    })}</tbody>
  </table>`;
}

const noTotals = { net: 0, vat: 0, gross: 0, byRate: new Map() };

// The sums as the program answers them: a settlement's advances already
// deducted, and the amount to pay after the settlement items.
function Totals({ v, amounts, problem }) {
  const totals = amounts && !amounts.failure ? amounts : noTotals;
  const settled = v.adjustments.length > 0;
  const words = amountWords({ gross: totals.gross, due: settled ? totals.due ?? totals.gross : null, paid: v.is_paid,
    kind: v.invoice_type });
  const end = html`${words.label}: ${formatMoney(words.amount, v.currency_code)}`;
  return html`<div class="invoice-totals" id="invoice-totals">
    <table class="compact"><tbody>
      ${[...totals.byRate.entries()].map(([rate, row]) => html`<tr class="quiet"><td>${vatRateText(rate)}</td>
        <td class="right">${formatNumber(row.net)}</td><td class="right">${formatNumber(row.vat)}</td></tr>`)}
      <tr class="sum"><td>Razem</td><td class="right" data-total="net">netto ${formatMoney(totals.net, v.currency_code)}</td>
        <td class="right" data-total="vat">VAT ${formatMoney(totals.vat, v.currency_code)}</td></tr>
      <tr class="sum gross"><td colspan="3" class="right" data-total="gross">${settled ? `Brutto: ${formatMoney(totals.gross, v.currency_code)}` : end}</td></tr>
      ${settled ? html`<tr class="sum gross"><td colspan="3" class="right" data-total="due">${end}</td></tr>` : null}
    </tbody></table>
    ${totals.computed ? html`<p class="sub" id="invoice-totals-source">${`Z cen i ilości pozycji wychodzi netto ${
      formatMoney(totals.computed.net, v.currency_code)}, VAT ${formatMoney(totals.computed.vat, v.currency_code)}, brutto ${
      formatMoney(totals.computed.gross, v.currency_code)}. Zostają kwoty z pliku XML, dopóki pozycje są takie jak w pliku.`}</p>`
      : null}
    ${problem ? html`<p class="error" role="alert" id="invoice-totals-error">${problem}</p>` : null}
    <${VatInPln} amounts=${amounts && !amounts.failure ? amounts : null} rate=${v.vat_rate} />
  </div>`;
}

// A pro-forma is written in the same form; its own commands keep its number and kind.
function InvoiceForm({ data, stored, initial, proforma, imported }) {
  const home = proforma ? 'proformas' : 'invoices';
  const back = stored ? `${home}/${stored.id}` : home;
  const form = useForm(initial);
  const { values: v, set, setValues, errors } = form;
  // A new settlement gets its deduction lines when it is saved; an edited one keeps the lines it holds.
  // A new draft read from a document is computed beside it.
  const sourceXml = !stored && !proforma ? imported?.xml : undefined;
  const amounts = useLineAmounts(v.lines, v.price_mode, { invoiceType: v.invoice_type, currencyCode: v.currency_code,
    advanceInvoiceIds: v.invoice_type === 'SETTLEMENT' && !stored ? v.advance_invoice_ids : [], adjustments: v.adjustments,
    sourceXml, vatExchangeRate: v.currency_code !== 'PLN' ? v.vat_rate : null });
  // What the program refuses while the user types stands beside its line or field, the rest under the sums.
  const preview = amounts?.failure ? placeError(amounts.failure, ['advance_invoice_ids'], {}, lineCellOfKey)
    : { fields: {}, lines: {}, cells: {}, form: '' };
  const [saving, setSaving] = useState(false);
  const [candidates, setCandidates] = useState(null);
  const [lookup, setLookup] = useState('');
  const [rateNote, setRateNote] = useState('');
  const [reminderOff, setReminderOff] = useState(data.reminderDismissed);
  useUnsavedGuard(form.dirty && !saving);
  const correcting = correctingKinds.includes(v.invoice_type);
  const settlement = v.invoice_type === 'SETTLEMENT';
  const needsAccount = v.payment_method === 'transfer' && !v.is_paid;
  const contractor = data.contractors.find((c) => String(c.id) === v.contractor_id);

  // The invoices a correction or a settlement may refer to, for the chosen buyer.
  useEffect(() => {
    if (!correcting && !settlement) return;
    setCandidates(null);
    const nip = v.buyer === 'typed' ? normalizeNip(v.contractor_nip) || undefined : undefined;
    const contractorId = v.buyer === 'register' && v.contractor_id ? Number(v.contractor_id) : undefined;
    if (!nip && !contractorId) return setCandidates(noBuyerYet);
    const request = correcting
      ? invoke('get_correctable_invoices', { contractorId, contractorNip: nip, direction: 'issued' })
      : invoke('get_advance_invoices_for_settlement', { contractorId, contractorNip: nip, excludeSettlementId: stored?.id });
    // An answer that comes after the buyer or the type changed again is another buyer's: it is dropped.
    let current = true;
    request.then((rows) => current && setCandidates(rows.filter((r) => r.id !== stored?.id)),
      () => current && setCandidates([]));
    return () => { current = false; };
  }, [v.invoice_type, v.contractor_id, v.contractor_nip, v.buyer]);

  // What is wrong with the text of each date field that holds no date (DateInput's words).
  const dateProblems = useRef({});
  const dateSetter = (key, then = (iso) => set(key, iso)) => (iso, problem) => {
    dateProblems.current[key] = problem;
    then(iso);
  };
  // The issue date a sale date that follows it had; a text that is no date
  // (yet) changes no other field, nor what the sale date follows.
  const followedIssue = useRef(initial.issue_date);
  const setIssue = (iso) => setValues((old) => {
    const next = { ...old, issue_date: iso };
    if (!iso) return next;
    const days = parseDecimal(old.term_days);
    if (Number.isInteger(days)) next.due_date = addDays(iso, days);
    if (old.sale_date === followedIssue.current) next.sale_date = iso;
    followedIssue.current = iso;
    return next;
  });
  const setTerm = (text) => setValues((old) => {
    const days = parseDecimal(text);
    return { ...old, term_days: text, due_date: Number.isInteger(days) && old.issue_date ? addDays(old.issue_date, days) : old.due_date };
  });
  const setDue = (iso) => setValues((old) => ({ ...old, due_date: iso,
    term_days: iso && old.issue_date ? String(daysBetween(old.issue_date, iso)) : old.term_days }));
  // The number a new invoice of this kind would get if saved now: the program
  // skips the numbers other invoices hold before it answers.
  const [proposed, setProposed] = useState(proforma ? data.nextNumber : '');
  useEffect(() => {
    if (stored || proforma) return undefined;
    let current = true;
    invoke('get_next_invoice_number', { invoiceType: v.invoice_type })
      .then((next) => { if (current) setProposed(next); }, () => { if (current) setProposed(''); });
    return () => { current = false; };
  }, [v.invoice_type]);

  // A new invoice opens with the keyboard on the buyer, the first thing to fill
  // (a correction and a document read from a file bring theirs).
  useEffect(() => {
    if (stored || proforma || imported || initial.corrected) return;
    document.getElementById(initial.buyer === 'typed' ? 'contractor_nip' : 'contractor_id')?.focus();
  }, []);

  // A new line takes the keyboard at its first field, as the user goes on typing there.
  const [focusLine, setFocusLine] = useState(null);
  const addLine = () => {
    const line = emptyLine();
    setValues((o) => ({ ...o, lines: [...o.lines, line] }));
    setFocusLine(line.key);
  };
  useEffect(() => {
    if (focusLine === null) return;
    const at = v.lines.findIndex((l) => l.key === focusLine) + 1;
    document.querySelector(`#invoice-lines tr[data-line='${at}'] input[name=name]`)?.focus();
    setFocusLine(null);
  }, [focusLine]);
  const setCurrency = (code) => { setValues((old) => ({ ...old, currency_code: code, ...noRates })); setRateNote(''); };
  // A line filled from a product follows the invoice's currency, its rate and the price mode.
  useEffect(() => setValues((old) => {
    const lines = old.lines.map((line) => {
      if (!line.from_product) return line;
      const price = formatPrice(productPrice(line.from_product, old).price);
      return price === line.price ? line : { ...line, price };
    });
    return lines.some((line, i) => line !== old.lines[i]) ? { ...old, lines } : old;
  }), [v.currency_code, v.exchange?.rate, v.price_mode]);

  // NBP's rate for the invoice's day, as the document's rate, its VAT's rate or both (rates.js).
  const fetchRate = async (wanted = { exchange: true, vat: !imported }) => {
    setRateNote('Pobieranie kursu NBP…');
    try {
      const rate = await invoke('fetch_nbp_exchange_rate', { currencyCode: v.currency_code, date: rateDate(v) });
      setValues((old) => withFetched(old, rate, wanted, v));
      setRateNote('');
    } catch (error) {
      // Without the NBP rate a new invoice is still saved; its page fetches the rate later.
      setRateNote(`Nie udało się pobrać kursu NBP: ${rateFailureCause(error)} ${stored ? 'Spróbuj ponownie przyciskiem „Pobierz kurs NBP”.'
        : 'Faktura zapisze się bez kursu, a kurs pobierzesz później na jej stronie.'}`);
    }
  };
  useEffect(() => {
    const wanted = ratesWanted(v, { stored, imported: Boolean(imported) });
    if (wanted) fetchRate(wanted);
  }, [v.currency_code, rateDate(v), v.exchange === null, v.vat_rate === null]);

  const lookUpNip = async () => {
    const nip = normalizeNip(v.contractor_nip);
    if (!isValidNip(nip)) {
      form.setErrors({ ...errors, fields: { ...errors.fields, contractor_nip: 'NIP ma 10 cyfr i poprawną cyfrę kontrolną.' } });
      return;
    }
    setLookup('Szukanie…');
    try {
      const found = await invoke('search_company_by_nip', { nip });
      setValues((old) => ({ ...old, contractor_nip: found.nip, contractor_name: found.name, contractor_street: found.street,
        contractor_building_number: found.building_number, contractor_apartment_number: found.apartment_number,
        contractor_postal_code: found.postal_code, contractor_city: found.city }));
      setLookup('');
    } catch (error) {
      setLookup(errorText(error));
    }
  };

  const applyTemplate = async (templateId) => {
    set('template_id', templateId);
    if (!templateId) return;
    try {
      const t = await invoke('get_invoice_template_payload', { id: Number(templateId), issueDate: v.issue_date || todayIso() });
      setValues((old) => withTemplate(old, t, templateId, data.accounts));
    } catch (error) {
      notifyError(error);
    }
  };

  // Asks what the user wants when the number is taken or the due date is missing; null when they go back.
  const confirmed = async (payload) => {
    // A correction's payment follows the invoice it corrects: no reminder of a due date.
    if (!stored && !proforma && !correcting && !v.due_date && !v.is_paid && !reminderOff) {
      const answer = await askAboutDueDate();
      if (!answer) {
        document.getElementById('term_days')?.focus();
        return null;
      }
      if (answer.quiet) {
        setReminderOff(true);
        invoke('set_due_date_reminder_dismissed', { dismissed: true }).catch(() => {});
      }
    }
    if (proforma || !payload.invoice_number) return payload;
    const nip = v.buyer === 'register' ? contractor?.nip : normalizeNip(v.contractor_nip);
    const found = await invoke('check_invoice_duplicate', { invoiceNumber: payload.invoice_number, direction: 'issued',
      contractorNip: nip || null, contractorName: v.buyer === 'register' ? contractor?.name ?? null : v.contractor_name.trim() || null,
      excludeId: stored?.id ?? null, invoiceType: v.invoice_type });
    if (!found.duplicate) return payload;
    const answer = await askAboutDuplicate(payload.invoice_number, found);
    if (!answer) return null;
    if (answer.number) {
      set('invoice_number', answer.number);
      return { ...payload, invoice_number: answer.number };
    }
    return { ...payload, allow_duplicate: true };
  };

  const save = async (event) => {
    event.preventDefault();
    const problems = check(v, needsAccount, dateProblems.current);
    if (Object.keys(problems.fields).length || Object.keys(problems.cells).length || Object.keys(problems.adjustments).length
      || Object.keys(problems.order).length) {
      form.refuse({ ...problems, form: 'Popraw zaznaczone pola.' });
      return;
    }
    setSaving(true);
    try {
      const payload = await confirmed(toPayload(v, { stored }));
      if (!payload) {
        setSaving(false);
        return;
      }
      const saved = stored
        ? await invoke(proforma ? 'update_proforma' : 'update_invoice', { id: stored.id, payload })
        : await invoke(proforma ? 'create_proforma' : 'create_invoice', sourceXml ? { payload, sourceXml } : { payload });
      const number = saved.invoice.invoice_number;
      if (proforma) notify(`Zapisano pro-formę ${number}.`);
      else notify(stored ? `Zapisano zmiany faktury ${number}.` : `Zapisano szkic faktury ${number}.`);
      form.setDirty(false);
      focusNextActionOnArrival();
      await navigate(`${home}/${saved.invoice.id}`, { force: true });
    } catch (error) {
      const keys = ['issue_date', 'sale_date', 'due_date', 'contractor_id', 'contractor_name', 'contractor_nip', 'bank_account_id',
        'original_invoice_ids', 'advance_invoice_ids', 'currency_code', 'payment_method', 'invoice_number', 'lines'];
      form.fail(error, keys, fieldOfKey, lineCellOfKey);
      form.setErrors((e) => ({ ...e, form: e.form || 'Nie udało się zapisać faktury — zobacz zaznaczone pole.' }));
      setSaving(false);
    }
  };

  const f = errors.fields;
  const accountOptions = [['', data.accounts.length ? '— bez rachunku —' : 'brak kont: dodaj je w „Konta bankowe”'],
    ...data.accounts.map((a) => [String(a.id), `${a.account_name} — ${accountText(a)}${a.currency_code && a.currency_code !== 'PLN' ? ` (${a.currency_code})` : ''}${a.is_default ? ' (domyślne)' : ''}`])];
  const saveLabel = stored ? 'Zapisz zmiany' : proforma ? 'Zapisz pro-formę' : 'Zapisz szkic';
  const chosenAccount = data.accounts.find((a) => String(a.id) === v.bank_account_id);
  const accountCurrency = chosenAccount ? chosenAccount.currency_code || 'PLN' : null;
  return html`<form class="editor" id="invoice-form" onSubmit=${save} novalidate>
    <${EditorHead} title=${proforma ? (stored ? `Edycja pro-formy ${stored.invoice_number}` : 'Nowa pro-forma')
      : stored ? `Edycja faktury ${stored.invoice_number}` : initial.corrected ? `Korekta faktury ${initial.corrected.invoice_number}` : 'Nowa faktura'}
      saveId="invoice-save" saving=${saving} label=${saveLabel} back=${back} error=${errors.form} />
    ${imported ? html`<div class="import-note" id="import-note"><p class="quiet">Faktura z pliku ${imported.file}: sprawdź dane i zapisz szkic.</p>
      <${ImportWarnings} warnings=${imported.warnings} duplicate=${imported.duplicate} number=${initial.invoice_number} /></div>` : null}

    <fieldset><legend>Dokument</legend><div class="form-grid">
      ${proforma ? null : html`<${Field} id="invoice_type" label="Rodzaj">
        <${Select} id="invoice_type" value=${v.invoice_type} onValue=${(k) => set('invoice_type', k)} options=${invoiceKinds} /><//>`}
      <${Field} id="invoice_number" label="Numer" error=${f.invoice_number}
        hint=${stored ? null : v.keep_number ? 'Numer z dokumentu; wyczyść pole, żeby program nadał kolejny.'
          : `Nadany przy zapisie${proposed ? `, np. ${proposed}` : ''}.`}>
        <${TextInput} id="invoice_number" value=${stored || v.keep_number ? v.invoice_number : ''} disabled=${!(stored || v.keep_number) || proforma}
          placeholder=${stored ? '' : 'automatycznie'} onValue=${(t) => set('invoice_number', t)} /><//>
      ${!stored && data.templates.length ? html`<${Field} id="template_id" label="Z szablonu">
        <${Select} id="template_id" value=${v.template_id} onValue=${applyTemplate}
          options=${[['', '—'], ...data.templates.map((t) => [String(t.id), t.name])]} /><//>` : null}
      <${Field} id="issue_date" label="Data wystawienia" required error=${f.issue_date}>
        <${DateInput} id="issue_date" value=${v.issue_date} onValue=${dateSetter('issue_date', setIssue)} /><//>
      <${Field} id="sale_date" label=${secondDateLabel(v.invoice_type)} error=${f.sale_date}>
        <${DateInput} id="sale_date" value=${v.sale_date} onValue=${dateSetter('sale_date')} /><//>
    </div></fieldset>

    ${correcting ? html`<fieldset><legend>Korekta</legend><div class="form-grid">
      ${v.kept.corrected_invoice_refs?.length ? html`<${Field} id="corrected_invoice_refs" label="Korygowana faktura" wide>
        <p class="stated-value" id="corrected_invoice_refs">${v.kept.corrected_invoice_refs.map((r) => `${r.invoice_number} z ${formatDate(r.issue_date)}`).join(', ')}
          <span class="sub"> (wystawiona poza KSeF)</span></p><//>`
      : html`<${Field} id="original_invoice_ids" label="Korygowane faktury" required wide error=${f.original_invoice_ids}>
        <${CandidatePicker} id="original_invoice_ids" rows=${candidates} chosen=${v.original_invoice_ids}
          onValue=${(ids) => set('original_invoice_ids', ids)} empty="Ten nabywca nie ma faktur, które można skorygować."
          noBuyer="Najpierw wybierz nabywcę z listy albo wpisz jego NIP: pokażą się tu jego faktury, które można skorygować." /><//>`}
      <${Field} id="correction_reason" label="Przyczyna korekty" required error=${f.correction_reason}>
        <${TextInput} id="correction_reason" value=${v.correction_reason} onValue=${(t) => set('correction_reason', t)} /><//>
      <${Field} id="correction_type" label="Skutek korekty ujęty">
        <${Select} id="correction_type" value=${v.correction_type} onValue=${(t) => set('correction_type', t)} options=${correctionTypes} /><//>
    </div></fieldset>` : null}

    ${settlement ? html`<fieldset><legend>Rozliczane zaliczki</legend>
      <${Field} id="advance_invoice_ids" label="Faktury zaliczkowe (przyjęte przez KSeF)" required wide
        error=${f.advance_invoice_ids || preview.fields.advance_invoice_ids}
        hint="Wartości zaliczek zostaną odjęte jako pozycje „Rozliczenie zaliczki”.">
        <${CandidatePicker} id="advance_invoice_ids" rows=${candidates} chosen=${v.advance_invoice_ids}
          onValue=${(ids) => set('advance_invoice_ids', ids)} empty="Ten nabywca nie ma faktur zaliczkowych do rozliczenia."
          noBuyer="Najpierw wybierz nabywcę z listy albo wpisz jego NIP: pokażą się tu jego faktury zaliczkowe do rozliczenia." /><//>
    </fieldset>` : null}

    <fieldset><legend>Nabywca</legend>
      <div class="segmented" role="radiogroup" aria-label="Nabywca">
        <label><input type="radio" name="buyer" value="register" checked=${v.buyer === 'register'} onChange=${() => set('buyer', 'register')} /> z listy kontrahentów</label>
        <label><input type="radio" name="buyer" value="typed" checked=${v.buyer === 'typed'} onChange=${() => set('buyer', 'typed')} /> wpisz dane lub wyszukaj po NIP</label>
      </div>
      ${v.buyer === 'register' ? html`<div class="form-grid">
        <${Field} id="contractor_id" label="Kontrahent" required wide error=${f.contractor_id}>
          <${Select} id="contractor_id" value=${v.contractor_id} onValue=${(id) => set('contractor_id', id)}
            options=${[['', data.contractors.length ? '— wybierz —' : 'brak kontrahentów'], ...data.contractors.map((c) => [String(c.id), c.nip ? `${c.name} (NIP ${c.nip})` : c.name])]} /><//>
        ${contractor ? html`<p class="quiet party-line">${formatAddress(contractor)}</p>` : null}
      </div>` : html`<div class="form-grid">
        <${Field} id="contractor_nip" label="NIP" wide error=${f.contractor_nip} hint=${lookup}>
          <span class="with-button"><${TextInput} id="contractor_nip" value=${v.contractor_nip} onValue=${(t) => set('contractor_nip', t)} />
          <button type="button" id="nip-lookup" onClick=${lookUpNip}>Szukaj w rejestrze</button></span><//>
        <${Field} id="contractor_name" label="Nazwa" required wide error=${f.contractor_name}>
          <${TextInput} id="contractor_name" value=${v.contractor_name} onValue=${(t) => set('contractor_name', t)} /><//>
        <${Field} id="contractor_street" label="Ulica"><${TextInput} id="contractor_street" value=${v.contractor_street} onValue=${(t) => set('contractor_street', t)} /><//>
        <${Field} id="contractor_building_number" label="Nr budynku"><${TextInput} id="contractor_building_number" value=${v.contractor_building_number} onValue=${(t) => set('contractor_building_number', t)} /><//>
        <${Field} id="contractor_apartment_number" label="Nr lokalu"><${TextInput} id="contractor_apartment_number" value=${v.contractor_apartment_number} onValue=${(t) => set('contractor_apartment_number', t)} /><//>
        <${Field} id="contractor_postal_code" label="Kod pocztowy"><${TextInput} id="contractor_postal_code" value=${v.contractor_postal_code} onValue=${(t) => set('contractor_postal_code', t)} /><//>
        <${Field} id="contractor_city" label="Miasto"><${TextInput} id="contractor_city" value=${v.contractor_city} onValue=${(t) => set('contractor_city', t)} /><//>
        <${Checkbox} id="save_contractor" label="Zapisz nabywcę na liście kontrahentów" checked=${v.save_contractor} onValue=${(b) => set('save_contractor', b)} />
      </div>`}
      <div class="parties">
        ${v.parties.map((party, i) => html`<div class="party-row" key=${party.key}>
          <${Field} id=${`party-${i}-name`} label="Podmiot trzeci" error=${f[`party-${i}`]}>
            <${TextInput} id=${`party-${i}-name`} value=${party.name} onValue=${(t) => setValues((o) => ({ ...o, parties: o.parties.map((p, k) => (k === i ? { ...p, name: t } : p)) }))} /><//>
          <${Field} id=${`party-${i}-nip`} label="NIP">
            <${TextInput} id=${`party-${i}-nip`} value=${party.nip} onValue=${(t) => setValues((o) => ({ ...o, parties: o.parties.map((p, k) => (k === i ? { ...p, nip: t } : p)) }))} /><//>
          <${Field} id=${`party-${i}-role`} label="Rola">
            <${Select} id=${`party-${i}-role`} value=${party.rola} options=${partyRoles.map(([n, t]) => [String(n), t])}
              onValue=${(t) => setValues((o) => ({ ...o, parties: o.parties.map((p, k) => (k === i ? { ...p, rola: t } : p)) }))} /><//>
          <button type="button" class="icon" aria-label="Usuń podmiot" onClick=${() => setValues((o) => ({ ...o, parties: o.parties.filter((_, k) => k !== i) }))}>×</button>
        </div>`)}
        <button type="button" class="link" id="add-party" onClick=${() => setValues((o) => ({ ...o, parties: [...o.parties, { key: ++lineSerial, name: '', nip: '', rola: '2' }] }))}>+ Dodaj podmiot trzeci (odbiorca, płatnik…)</button>
      </div>
    </fieldset>

    <fieldset><legend>Płatność</legend><div class="form-grid">
      <${Field} id="payment_method" label="Sposób płatności" error=${f.payment_method}>
        <${Select} id="payment_method" value=${v.payment_method} onValue=${(m) => set('payment_method', m)} options=${paymentMethods} /><//>
      <${Field} id="term_days" label="Termin (dni)" error=${f.term_days}>
        <${NumberInput} id="term_days" fraction=${null} value=${v.term_days} onValue=${setTerm} /><//>
      <${Field} id="due_date" label="Termin płatności" error=${f.due_date}>
        <${DateInput} id="due_date" value=${v.due_date} onValue=${dateSetter('due_date', setDue)} /><//>
      <${Field} id="bank_account_id" label="Rachunek bankowy" required=${needsAccount} wide error=${f.bank_account_id}
        hint=${accountCurrency && accountCurrency !== v.currency_code
          ? `Rachunek jest prowadzony w ${accountCurrency}, a faktura jest w ${v.currency_code}.` : null}>
        <${Select} id="bank_account_id" value=${v.bank_account_id} onValue=${(id) => set('bank_account_id', id)} options=${accountOptions} /><//>
      <${Field} id="currency_code" label="Waluta" error=${f.currency_code}
        hint=${rateHint(v, rateNote)}>
        <span class="with-button"><${Select} id="currency_code" value=${v.currency_code} onValue=${setCurrency}
          options=${data.currencies.map((c) => [c, c])} />
          ${v.currency_code !== 'PLN' ? html`<button type="button" id="fetch-rate" onClick=${() => fetchRate()}>Pobierz kurs NBP</button>` : null}</span><//>
      <div class="checks">
        <${Checkbox} id="is_split_payment" label="Mechanizm podzielonej płatności (MPP)" checked=${v.is_split_payment} onValue=${(b) => set('is_split_payment', b)} />
        <${Checkbox} id="is_paid" label="Zapłacona" checked=${v.is_paid} onValue=${(b) => set('is_paid', b)} />
      </div>
      ${v.is_paid ? html`<${Field} id="payment_date" label="Data zapłaty" error=${f.payment_date}>
        <${DateInput} id="payment_date" value=${v.payment_date === null ? null : v.payment_date || v.issue_date}
          onValue=${dateSetter('payment_date')} /><//>` : null}
    </div></fieldset>

    ${orderedKinds.includes(v.invoice_type) ? html`<fieldset><legend>Zamówienie</legend>
      <${OrderSection} lines=${v.order_lines} onLines=${(lines) => set('order_lines', lines)} problems=${errors.order ?? {}}
        currency=${v.currency_code} />
    </fieldset>` : null}

    <fieldset><legend>Pozycje</legend>
      <div class="segmented" role="radiogroup" aria-label="Ceny">
        <label><input type="radio" name="price_mode" checked=${v.price_mode === 'net'} onChange=${() => set('price_mode', 'net')} /> ceny netto</label>
        <label><input type="radio" name="price_mode" checked=${v.price_mode === 'gross'} onChange=${() => set('price_mode', 'gross')} /> ceny brutto</label>
      </div>
      <${Lines} form=${form} products=${data.products} amounts=${amounts} preview=${preview} />
      ${f.lines ? html`<p class="error">${f.lines}</p>` : null}
      <div class="lines-foot">
        <button type="button" id="add-line" onClick=${addLine}>+ Dodaj pozycję</button>
        <${Totals} v=${v} amounts=${amounts} problem=${preview.form} />
      </div>
    </fieldset>

    <fieldset><legend>Rozliczenie</legend>
      <${Adjustments} items=${v.adjustments} onItems=${(items) => set('adjustments', items)} problems=${errors.adjustments ?? {}}
        currency=${v.currency_code} />
    </fieldset>

    <fieldset><legend>Uwagi</legend>
      <textarea id="notes" name="notes" aria-label="Uwagi" rows="2" value=${v.notes} onInput=${(e) => set('notes', e.currentTarget.value)}></textarea>
    </fieldset>
    <div class="actions bottom">
      <button type="submit" class="primary" disabled=${saving}>${saving ? 'Zapisywanie…' : saveLabel}</button>
      <button type="button" onClick=${() => navigate(back)}>Anuluj</button>
    </div>
  </form>`;
}

export function InvoiceEditor({ id, proforma = false }) {
  const [state, setState] = useState(null);
  useEffect(() => {
    const start = id || proforma ? null : takeEditorStart();
    (async () => {
      try {
        const [contractors, products, accounts, currencies, templates, nextNumber, details, reminderDismissed] = await Promise.all([
          invoke('list_contractors', { activeOnly: true }).catch(() => []),
          invoke('list_products', { activeOnly: true }).catch(() => []),
          invoke('list_bank_accounts').catch(() => []),
          allowedCurrencies(),
          invoke('list_invoice_templates').catch(() => []),
          id || !proforma ? null : invoke('get_next_proforma_number', {}).catch(() => ''),
          id ? invoke('get_invoice_details', { id }) : null,
          id || proforma ? true : invoke('get_due_date_reminder_dismissed').catch(() => true),
        ]);
        const codes = currencies;
        const data = { contractors, products, accounts, currencies: codes, templates, nextNumber, reminderDismissed };
        const defaultAccount = accounts.find((a) => a.is_default) ?? (accounts.length === 1 ? accounts[0] : null);
        let initial = blankInvoice(defaultAccount);
        let stored = null;
        let imported = null;
        if (details) {
          stored = details.invoice;
          const order = orderedKinds.includes(enumText(stored.invoice_type)) ? await invoke('get_invoice_order', { id }) : null;
          initial = fromPayload({ ...details.invoice, ...details, order }, initial, accounts);
          if (!codes.includes(initial.currency_code)) codes.push(initial.currency_code);
        } else if (start?.correct) {
          initial = fromCorrected(await invoke('get_invoice_details', { id: start.correct }), initial, accounts);
          if (!codes.includes(initial.currency_code)) codes.push(initial.currency_code);
        } else if (start) {
          initial = fromDraft(start.payload, initial, accounts);
          imported = start.imported;
          if (!codes.includes(initial.currency_code)) codes.push(initial.currency_code);
        }
        setState({ data, stored, initial, imported });
      } catch (error) {
        setState({ error: errorText(error) });
      }
    })();
  }, [id]);
  if (!state) return html`<p class="quiet">Wczytywanie…</p>`;
  if (state.error) return html`<h1>Faktura</h1><p class="error">${state.error}</p>`;
  if (proforma && state.stored && enumText(state.stored.proforma_status) !== 'pending') {
    return html`<h1>Pro-forma ${state.stored.invoice_number}</h1>
      <p>Tej pro-formy nie można już zmienić: jest zrealizowana albo anulowana.</p>
      <button type="button" onClick=${() => navigate(`proformas/${state.stored.id}`)}>Wróć do pro-formy</button>`;
  }
  if (state.stored && !editableStatuses.includes(enumText(state.stored.ksef_status))) {
    return html`<h1>Faktura ${state.stored.invoice_number}</h1>
      <p>Tej faktury nie można już zmienić: ${kindText(state.stored.invoice_type).toLowerCase()} jest zatwierdzona lub wysłana do KSeF.
      Zatwierdzoną fakturę cofniesz do szkicu na jej stronie.</p>
      <button type="button" onClick=${() => navigate(`invoices/${state.stored.id}`)}>Wróć do faktury</button>`;
  }
  return html`<${InvoiceForm} data=${state.data} stored=${state.stored} initial=${state.initial} proforma=${proforma}
    imported=${state.imported} />`;
}
