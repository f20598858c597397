// Polish formatting and reading of what the user types: amounts with a
// decimal comma and digits grouped by a narrow no-break space, dates as
// DD.MM.RRRR, tax and account numbers normalised to what is stored.

export const GROUP = '\u202f';

// Rounding to the grosz with halves away from zero on the value as written
// in decimal, as the invoices are computed: 1.005 gives 1.01 and 7 × 0.145
// gives 1.02, although their doubles lie just below the half. The value is
// read at 15 significant digits, which drops the binary noise of a typed
// price and of the product of two typed numbers.
export function round2(value) {
  const x = Number(value) || 0;
  if (!Number.isFinite(x) || Math.abs(x) >= 1e13) return Math.sign(x) * Math.round(Math.abs(x) * 100) / 100;
  const [mantissa, exponent] = Math.abs(x).toExponential(14).split('e');
  const digits = mantissa.replace('.', '');
  // The value × 100 keeps 15 - dropped of its digits before the point.
  const dropped = 12 - Number(exponent);
  if (dropped > 15) return Math.sign(x) * 0;
  const grosze = Number(digits.slice(0, 15 - dropped) || '0') + (digits[15 - dropped] >= '5' ? 1 : 0);
  return Math.sign(x) * grosze / 100;
}

function groupDigits(digits) {
  let out = '';
  for (let i = 0; i < digits.length; ++i) {
    if (i > 0 && (digits.length - i) % 3 === 0) out += GROUP;
    out += digits[i];
  }
  return out;
}

// 1234.5 → "1 234,50" (fraction digits 2 unless given).
export function formatNumber(value, fraction = 2) {
  const x = Number(value);
  if (!Number.isFinite(x)) return '';
  const rounded = fraction === 2 ? round2(x) : x;
  const [whole, part] = Math.abs(rounded).toFixed(fraction).split('.');
  const sign = rounded < 0 && Number(Math.abs(rounded).toFixed(fraction)) !== 0 ? '-' : '';
  return sign + groupDigits(whole) + (part ? ',' + part : '');
}

// A unit price as stored: as many decimals as it has, at least two and at
// most the eight an FA(3) unit price holds, grouped.
export function formatPrice(value) {
  const x = Number(value);
  if (!Number.isFinite(x)) return '';
  const decimals = (Math.abs(x).toFixed(8).split('.')[1] ?? '').replace(/0+$/, '').length;
  return formatNumber(x, Math.max(2, decimals));
}

export function formatMoney(value, currency) {
  const text = formatNumber(value, 2);
  return currency ? `${text} ${currency}` : text;
}

// A quantity or rate as typed back into a field: no grouping, comma, no trailing zeros.
export function formatPlain(value) {
  if (value === null || value === undefined || value === '') return '';
  const x = Number(value);
  if (!Number.isFinite(x)) return '';
  return String(Math.round(x * 1e6) / 1e6).replace('.', ',');
}

// Reads "1 234,56", "1234.56" or "-3,5"; '' gives null, anything else NaN.
export function parseDecimal(text) {
  const cleaned = String(text ?? '').replace(/[\s\u00a0\u202f\u2009]/g, '');
  if (cleaned === '') return null;
  const normal = cleaned.replace(',', '.');
  if (!/^[-+]?(\d+\.?\d*|\.\d+)$/.test(normal)) return NaN;
  return Number(normal);
}

const pad = (n) => String(n).padStart(2, '0');

export function isoDate(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function todayIso() {
  return isoDate(new Date());
}

export function dateFromIso(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(iso ?? '');
  if (!m) return null;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return date.getMonth() === Number(m[2]) - 1 ? date : null;
}

export function addDays(iso, days) {
  const date = dateFromIso(iso);
  if (!date) return '';
  date.setDate(date.getDate() + Number(days));
  return isoDate(date);
}

export function daysBetween(fromIso, toIso) {
  const a = dateFromIso(fromIso);
  const b = dateFromIso(toIso);
  if (!a || !b) return null;
  return Math.round((b - a) / 86400000);
}

// "2027-01-15" → "15.01.2027"
export function formatDate(iso) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso ?? '');
  return m ? `${m[3]}.${m[2]}.${m[1]}` : (iso ?? '');
}

// A moment stored in UTC ("2026-12-19 05:00:00", "2026-12-19T05:00:00Z") as a Date, or null.
export function utcMoment(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?/.exec(text ?? '');
  return m ? new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] ?? 0))) : null;
}

// A moment stored in UTC in local time: "19.12.2026, 06:00".
export function formatStamp(text) {
  const at = utcMoment(text);
  if (!at) return text ?? '';
  return `${pad(at.getDate())}.${pad(at.getMonth() + 1)}.${at.getFullYear()}, ${pad(at.getHours())}:${pad(at.getMinutes())}`;
}

// A typed date read: { iso } ('' for an empty text), or { problem }, the
// words for its field: a text in no date's form, or a day or month that
// does not exist in a date of that form ("31.02.2026", "15.13.2026").
export function readDate(text) {
  const t = String(text ?? '').trim();
  if (t === '') return { iso: '' };
  let y;
  let m;
  let d;
  let match = /^(\d{1,2})[.\-/ ](\d{1,2})[.\-/ ](\d{4})$/.exec(t);
  if (match) [, d, m, y] = match;
  else if ((match = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(t))) [, y, m, d] = match;
  else if ((match = /^(\d{2})(\d{2})(\d{4})$/.exec(t))) [, d, m, y] = match;
  else return { problem: 'Wpisz datę jako DD.MM.RRRR.' };
  const [year, month, day] = [Number(y), Number(m), Number(d)];
  if (month < 1 || month > 12) return { problem: `Nie ma miesiąca ${pad(month)}: miesiące mają numery od 01 do 12.` };
  const days = daysInMonth(year, month);
  if (day < 1 || day > days) {
    return { problem: `Nie ma dnia ${pad(day)}.${pad(month)}.${y}: ${monthNames[month - 1]} ${y} ma ${days} dni.` };
  }
  return { iso: `${y}-${pad(m)}-${pad(d)}` };
}

// The days of a month, January being 1.
export const daysInMonth = (year, month) => (month === 2
  ? (year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0) ? 29 : 28)
  : [4, 6, 9, 11].includes(month) ? 30 : 31);

// Reads "15.01.2027", "15.1.2027", "15-01-2027", "2027-01-15"; '' gives '', a bad date null.
export function parseDate(text) {
  const read = readDate(text);
  return read.problem ? null : read.iso;
}

// What is wrong with a range of two ISO dates, or '' (either may be empty: no bound).
export const rangeProblem = (from, to) => (from && to && from > to
  ? 'Data „do” jest wcześniejsza niż data „od”.' : '');

export const monthNames = ['styczeń', 'luty', 'marzec', 'kwiecień', 'maj', 'czerwiec', 'lipiec', 'sierpień',
  'wrzesień', 'październik', 'listopad', 'grudzień'];
export const monthShort = ['sty', 'lut', 'mar', 'kwi', 'maj', 'cze', 'lip', 'sie', 'wrz', 'paź', 'lis', 'gru'];

// A Polish tax number as stored: the digits only ("PL 526-025-02-74" → "5260250274").
export function normalizeNip(text) {
  return String(text ?? '').replace(/\D/g, '');
}

export function isValidNip(digits) {
  if (!/^\d{10}$/.test(digits)) return false;
  const weights = [6, 5, 7, 2, 3, 4, 5, 6, 7];
  const sum = weights.reduce((acc, w, i) => acc + w * Number(digits[i]), 0);
  return sum % 11 === Number(digits[9]);
}

// An account number as stored: no spaces or hyphens, letters of an IBAN upper-cased.
export function normalizeAccount(text) {
  return String(text ?? '').replace(/[\s\-\u00a0\u202f]/g, '').toUpperCase();
}

// "61109010140000071219812874" → "61 1090 1014 0000 0712 1981 2874"
export function formatAccount(number) {
  const n = normalizeAccount(number);
  if (/^\d{26}$/.test(n)) return `${n.slice(0, 2)} ${n.slice(2).replace(/(\d{4})(?=\d)/g, '$1 ')}`;
  return n.replace(/(.{4})(?=.)/g, '$1 ');
}

// A party's street, building and apartment: "Prosta 1/2"; `prefix` names
// keys such as "contractor_street".
export function streetLine(party, prefix = '') {
  const key = (name) => party[`${prefix}${name}`];
  return [key('street'), key('building_number')].filter(Boolean).join(' ') + (key('apartment_number') ? `/${key('apartment_number')}` : '');
}

// "Prosta 1/2, 00-001 Warszawa", leaving out what the party lacks.
export function formatAddress(party, prefix = '') {
  const city = [party[`${prefix}postal_code`], party[`${prefix}city`]].filter(Boolean).join(' ');
  return [streetLine(party, prefix), city].filter(Boolean).join(', ');
}

// Polish plural: plural(5, 'faktura', 'faktury', 'faktur') → 'faktur'.
export function plural(count, one, few, many) {
  const n = Math.abs(count);
  if (n === 1) return one;
  const tens = n % 100;
  const units = n % 10;
  if (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) return few;
  return many;
}

// 5 → "5 faktur".
export const invoiceCount = (count) => `${count} ${plural(count, 'faktura', 'faktury', 'faktur')}`;
