// The two rates of a foreign-currency invoice in the editor: the rate the
// document states (NBP's for the sale date, else the issue date, fetched by
// the window; or the one a draft or a stored invoice brought) and the rate
// its VAT is stated in złoty at. The NBP rate the window takes is both,
// unless the document states a rate of its own: then the window fetches
// NBP's for the VAT alone and the two stay apart. A stored invoice keeps
// the rates it has until the window fetches anew (another currency, or
// "Pobierz kurs NBP"); a document read from a file keeps what it states.
import { html } from '../../lib/html.js';
import { formatMoney, formatNumber, formatDate } from '../../lib/format.js';

// The day whose NBP table the rates come from.
export const rateDate = (v) => v.sale_date || v.issue_date;
const keyOf = (v) => `${v.currency_code}|${rateDate(v)}`;

// The editor's rates of a stored invoice or a payload; the keys name what the window fetched, none yet.
export const ratesOf = (p) => ({ exchange: p.exchange_rate_info ?? null, vat_rate: p.vat_exchange_rate ?? null,
  exchange_key: null, vat_key: null });
export const noRates = { exchange: null, vat_rate: null, exchange_key: null, vat_key: null };

// What the window fetches now, by itself: { exchange, vat }, or null. A rate
// the window fetched follows the currency and the day; one the document
// brought stays.
export function ratesWanted(v, { stored, imported }) {
  if (v.currency_code === 'PLN' || !rateDate(v)) return null;
  const key = keyOf(v);
  const exchange = !v.exchange || (v.exchange_key !== null && v.exchange_key !== key);
  const vat = !stored && !imported && (v.vat_rate === null || (v.vat_key !== null && v.vat_key !== key));
  return exchange || vat ? { exchange, vat: vat || (exchange && !imported) } : null;
}

// The values with the NBP rate fetched for what was wanted, for the
// currency and day of `asked`; an answer the form has moved on from is dropped.
export function withFetched(old, rate, wanted, asked) {
  const key = keyOf(asked);
  if (keyOf(old) !== key) return old;
  const next = { ...old };
  if (wanted.exchange) Object.assign(next, { exchange: rate, exchange_key: key });
  if (wanted.vat) Object.assign(next, { vat_rate: rate.rate, vat_key: key });
  return next;
}

export function ratesPayload(v) {
  if (v.currency_code === 'PLN') return {};
  const out = {};
  if (v.exchange) out.exchange_rate_info = v.exchange;
  if (v.vat_rate !== null) out.vat_exchange_rate = v.vat_rate;
  return out;
}

// What stands under the currency: the rate, its day and NBP table, and the VAT's rate when it is another.
export function rateHint(v, note) {
  if (v.currency_code === 'PLN') return null;
  if (!v.exchange) return note;
  const { rate, date, table_no: table } = v.exchange;
  const stated = table ? `Kurs NBP ${formatNumber(rate, 4)} z ${formatDate(date)} (tabela ${table})`
    : `Kurs ${formatNumber(rate, 4)} z ${formatDate(date)}`;
  return v.vat_rate !== null && v.vat_rate !== rate ? `${stated}; VAT w złotych po kursie NBP ${formatNumber(v.vat_rate, 4)}`
    : stated;
}

const fieldRates = { P_14_1W: '23%', P_14_2W: '8%', P_14_3W: '5%', P_14_4W: '4%' };

// The VAT in złoty as the document will state it, per rate and in all, with its rate.
export function VatInPln({ amounts, rate }) {
  if (!amounts?.vatInPln?.length || rate === null) return null;
  return html`<table class="compact vat-pln" id="invoice-vat-pln"><tbody>
    ${amounts.vatInPln.map((f) => html`<tr class="quiet" data-field=${f.field}><td>VAT w PLN, ${fieldRates[f.field]}</td>
      <td class="right">${formatMoney(f.amount, 'PLN')}</td></tr>`)}
    <tr class="sum"><td>VAT w PLN (kurs ${formatNumber(rate, 4)})</td>
      <td class="right" data-total="vat-pln">${formatMoney(amounts.vatTotalPln, 'PLN')}</td></tr>
  </tbody></table>`;
}
