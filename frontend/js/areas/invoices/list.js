// The invoice lists, issued and received: `list_invoices` read with the
// filters it takes (search, status, period, unpaid), the first page before
// the rest, the other filters (kind, paid, overdue) applied here, then
// sorting and pages of the table; the filtered set's totals per currency;
// status badges with the send error on the row; and the actions of each row.
// A list opens on the last twelve months, so ten years of invoices are not
// read to show today's; the held rows follow the invoice events one row at
// a time.
import { html, useState, useEffect, useLayoutEffect, useMemo, useRef } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { navigate } from '../../lib/router.js';
import { addCompany } from '../../ui/register.js';
import { DataTable, sortRows, useTableState, Clip } from '../../ui/table.js';
import { Badge } from '../../ui/badge.js';
import { Select, DateRange } from '../../ui/fields.js';
import { formatMoney, formatDate, todayIso, isoDate, invoiceCount, monthNames } from '../../lib/format.js';
import { errorText, reasonParts } from '../../lib/errors.js';
import { statusTexts, statusTones, enumText, kindText, correctingKinds } from '../../lib/vocabulary.js';
import { ActionBar, isPaid, invoicePath } from './actions.js';
import { amountWords } from './due.js';
import { SendingLine } from './sending.js';
import { useSession, currentSession } from '../../lib/session.js';
import { useLoad } from '../../lib/load.js';

// A filter to start the issued list with (the dashboard's links).
let preset = null;
export function setListPreset(value) {
  preset = value;
}

const statusFilters = {
  '': ['Wszystkie statusy', {}],
  draft: ['Szkice', { ksefStatuses: ['draft'] }],
  queue: ['Gotowe do wysyłki', { ksefStatuses: ['ready_to_send', 'sending'] }],
  pending: ['Oczekujące na KSeF', { ksefStatuses: ['pending'] }],
  accepted: ['Przyjęte przez KSeF', { ksefStatuses: ['accepted', 'synced'] }],
  rejected: ['Odrzucone przez KSeF', { ksefStatuses: ['rejected'] }],
  outside: ['Poza KSeF', { onlyOutsideKsef: true }],
};

const kindFilters = {
  '': ['Wszystkie rodzaje', () => true],
  VAT: ['Faktury VAT', (k) => k === 'VAT'],
  corrections: ['Korekty', (k) => correctingKinds.includes(k)],
  ADVANCE: ['Zaliczkowe', (k) => k === 'ADVANCE'],
  SETTLEMENT: ['Rozliczeniowe', (k) => k === 'SETTLEMENT'],
  other: ['Inne (marża, RR, uproszczone)', (k) => ['MARGIN', 'RR', 'SIMPLIFIED'].includes(k)],
};

const paidFilters = { '': 'Zapłacone i niezapłacone', unpaid: 'Niezapłacone', overdue: 'Po terminie', paid: 'Zapłacone' };

// The months a list offers to pick, the latest first: "2026-12" → "grudzień 2026".
const pickableMonths = () => {
  const now = new Date();
  return Array.from({ length: 36 }, (_, i) => {
    const at = new Date(now.getFullYear(), now.getMonth() - i, 1);
    return [isoDate(at).slice(0, 7), `${monthNames[at.getMonth()]} ${at.getFullYear()}`];
  });
};

function periodRange(period, from, to, month) {
  const now = new Date();
  const y = now.getFullYear();
  const m = now.getMonth();
  switch (period) {
  case 'month': {
    const [year, number] = month.split('-').map(Number);
    return [isoDate(new Date(year, number - 1, 1)), isoDate(new Date(year, number, 0))];
  }
  case 'last-12-months': return [isoDate(new Date(y, m - 11, 1)), undefined];
  case 'this-month': return [isoDate(new Date(y, m, 1)), isoDate(new Date(y, m + 1, 0))];
  case 'last-month': return [isoDate(new Date(y, m - 1, 1)), isoDate(new Date(y, m, 0))];
  case 'this-quarter': { const q = Math.floor(m / 3) * 3; return [isoDate(new Date(y, q, 1)), isoDate(new Date(y, q + 3, 0))]; }
  case 'this-year': return [`${y}-01-01`, `${y}-12-31`];
  case 'custom': return [from || undefined, to || undefined];
  default: return [undefined, undefined];
  }
}
const defaultPeriod = 'last-12-months';
const periods = [['', 'Cały okres'], ['last-12-months', 'Ostatnie 12 miesięcy'], ['this-month', 'Ten miesiąc'],
  ['last-month', 'Poprzedni miesiąc'], ['month', 'Wybrany miesiąc'], ['this-quarter', 'Ten kwartał'], ['this-year', 'Ten rok'], ['custom', 'Wybrane daty']];

// What the invoice ends with, in the words of its PDF: the amount to pay as the program stored it.
const endsWith = (row) => amountWords({ gross: row.gross_total, due: row.amount_due ?? null, paid: isPaid(row),
  kind: row.invoice_type }).kind;
// Nothing is owed on it: paid, or an advance invoice, which states the payment it got.
const settledUp = (row) => ['paid', 'advance'].includes(endsWith(row));
const overdue = (row) => endsWith(row) === 'due' && row.due_date && row.due_date < todayIso();

// A correction that lowers the amount owes the buyer a refund, settlement
// items may leave an overpayment, and a correction may leave nothing to pay:
// none of them is an unpaid invoice.
export function PaidBadge({ row }) {
  const kind = endsWith(row);
  if (kind === 'paid') return html`<${Badge} tone="ok">zapłacona<//>`;
  if (kind === 'advance') return html`<${Badge} tone="ok" title="Faktura zaliczkowa stwierdza otrzymanie zaliczki">zaliczka otrzymana<//>`;
  if (kind === 'settled') return html`<${Badge} tone="ok" title="Nic do zapłaty">rozliczona<//>`;
  if (kind === 'refund') return html`<${Badge} tone="info" title="Korekta zmniejsza kwotę: należność do zwrotu nabywcy">do zwrotu<//>`;
  if (kind === 'overpayment') return html`<${Badge} tone="info" title="Nadpłata do rozliczenia">nadpłata<//>`;
  if (overdue(row)) return html`<${Badge} tone="bad">po terminie<//>`;
  return html`<${Badge} tone="neutral">niezapłacona<//>`;
}

// `withReason` false leaves the stored reason to a place of its own.
export function StatusCell({ row, withReason = true }) {
  const status = enumText(row.ksef_status);
  return html`<${Badge} tone=${statusTones[status] ?? 'neutral'}>${statusTexts[status] ?? status}<//>
    ${row.has_number_clash ? html`<${Badge} tone="warn" title="Ten numer ma też inna faktura z tego roku">numer powtórzony<//>` : null}
    ${row.ksef_send_error && withReason ? html`<div class="row-error">${reasonParts(row.ksef_send_error).text}</div>` : null}`;
}

function totalsByCurrency(rows) {
  const sums = new Map();
  for (const row of rows) {
    const sum = sums.get(row.currency_code) ?? { net: 0, gross: 0 };
    sum.net += row.net_total;
    sum.gross += row.gross_total;
    sums.set(row.currency_code, sum);
  }
  return [...sums.entries()].sort(([a], [b]) => (a === 'PLN' ? -1 : b === 'PLN' ? 1 : a.localeCompare(b)));
}

// The arguments of `list_invoices` for the list's filters.
function listArgs({ direction, status = '', search = '', period = defaultPeriod, from = '', to = '', month = '',
  paid = '', extraArgs = {} }) {
  const [dateFrom, dateTo] = periodRange(period, from, to, month);
  const args = { direction, ...statusFilters[status][1], ...extraArgs };
  if (search) args.freeText = search;
  if (dateFrom) args.dateFrom = dateFrom;
  if (dateTo) args.dateTo = dateTo;
  if (paid === 'unpaid' || paid === 'overdue') args.onlyUnpaid = true;
  return args;
}

// The last rows read for a few sets of filters of a company, so a list
// opened again shows at once while it is read afresh.
const lastRows = new Map();
const heldLists = 4;
const rowsKey = (args) => JSON.stringify([currentSession().company?.id ?? null, currentSession().environment, args]);
function remember(key, rows) {
  lastRows.delete(key);
  lastRows.set(key, rows);
  for (const other of [...lastRows.keys()]) if (lastRows.size > heldLists) lastRows.delete(other);
}
// The largest page the table shows: read first, before the whole list.
const firstPage = 100;
// The whole list comes in chunks of this many rows, one after another, so
// that no single answer is large.
const chunkRows = 2000;

// Every row for the filters, chunk after chunk in the list's own order (an
// invoice added meanwhile may push a row into two chunks; it is kept once).
// Null when `stale()` says a newer read has begun.
async function readChunks(args, stale = () => false) {
  const rows = [];
  const seen = new Set();
  for (let offset = 0; ; offset += chunkRows) {
    const chunk = await invoke('list_invoices', { ...args, limit: chunkRows, offset });
    if (stale()) return null;
    for (const row of chunk) {
      if (seen.has(row.id)) continue;
      seen.add(row.id);
      rows.push(row);
    }
    if (chunk.length < chunkRows) return rows;
  }
}

// Events that change no stored invoice.
const quietEvents = new Set(['invoice:open-draft', 'invoice:open-editor', 'invoice:nbp-rate-missing']);
// The invoice an event is about, where it names exactly one.
const namedInvoice = {
  'invoice:updated': (payload) => payload,
  'invoice:status-changed': (payload) => payload?.invoice_id,
  'invoice:deleted': (payload) => payload,
};
const changedInvoice = (payload, name) => {
  const id = namedInvoice[name]?.(payload);
  return Number.isInteger(id) ? id : null;
};
// The events after which the lists may hold other rows: an invoice's own
// events, and the change of data that another program (a console command,
// background work) announces without naming what it changed.
const changesInvoices = (name) => (name.startsWith('invoice:') && !quietEvents.has(name)) || name === 'data:changed';
// The whole lists being read ahead, by key, while they come: a list opened
// meanwhile takes that read instead of asking for the same rows again.
const ahead = new Map();
// Counts the changes that dropped the held rows: a read begun before one is stale.
let generation = 0;
// A change the rows held away from the screen cannot follow one by one drops them.
onEvent('*', (payload, name) => {
  if (!changesInvoices(name)) return;
  lastRows.clear();
  ahead.clear();
  ++generation;
});

// The rows with the invoice `id` put in its place as `fresh` has it: replaced,
// dropped when it no longer matches, or added when it now does.
function patched(rows, id, fresh) {
  const at = rows.findIndex((row) => row.id === id);
  if (at < 0) return fresh.length ? [fresh[0], ...rows] : rows;
  const out = [...rows];
  if (fresh.length) out[at] = fresh[0];
  else out.splice(at, 1);
  return out;
}

// The issued list as it opens, read ahead while the user is elsewhere.
export function readAhead(direction = 'issued') {
  const args = listArgs({ direction });
  const key = rowsKey(args);
  if (!currentSession().company || lastRows.has(key) || ahead.has(key)) return;
  const begun = generation;
  const read = readChunks(args, () => begun !== generation);
  ahead.set(key, read);
  const done = () => { if (ahead.get(key) === read) ahead.delete(key); };
  read.then((rows) => { done(); if (rows) remember(key, rows); }, done);
}

// Resolves a moment after the page has drawn what it holds now.
const settledAfterPaint = (ms) => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, ms)));
// How long a list is shown before the rest of it is read: a list passed
// through on the way to another costs its first page only.
const restAfter = 100;

// Reads the list for the filters, its first page before the rest, which is
// asked for a moment after the first page is drawn (a reply of thousands of
// rows would hold the drawing back) or taken from the read ahead that is
// coming; a list left stops reading. An
// invoice event that names one invoice has only that row read again, any
// other, or any event while the chunks are still coming, has the list read
// again.
// `paused`: the filters do not hold (a period typed wrong); nothing is read and no row shown.
function useInvoiceRows(args, paused = false) {
  const key = paused ? 'paused' : rowsKey(args);
  const [state, setState] = useState(() => ({ rows: lastRows.get(key) ?? null, complete: lastRows.has(key), error: '' }));
  const serial = useRef(0);
  const reading = useRef(false);
  const load = async () => {
    const mine = ++serial.current;
    reading.current = true;
    try {
      if (!lastRows.has(key)) {
        const first = await invoke('list_invoices', { ...args, limit: firstPage });
        if (mine !== serial.current) return;
        setState({ rows: first, complete: first.length < firstPage, error: '' });
        if (first.length < firstPage) {
          reading.current = false;
          return remember(key, first);
        }
        await settledAfterPaint(restAfter);
        if (mine !== serial.current) return;
      }
      const coming = ahead.get(key);
      let rows = coming ? await coming.catch(() => null) : null;
      if (mine !== serial.current) return;
      if (rows === null) rows = await readChunks(args, () => mine !== serial.current);
      if (rows === null) return;
      reading.current = false;
      remember(key, rows);
      setState({ rows, complete: true, error: '' });
    } catch (error) {
      if (mine !== serial.current) return;
      reading.current = false;
      setState({ rows: [], complete: true, error: errorText(error) });
    }
  };
  const refresh = async (id) => {
    const mine = serial.current;
    try {
      const fresh = await invoke('list_invoices', { ...args, invoiceIds: [id] });
      // A whole read begun meanwhile has the change already.
      if (mine !== serial.current) return;
      setState((now) => {
        const rows = patched(now.rows ?? [], id, fresh);
        if (now.complete) remember(key, rows);
        return { ...now, rows };
      });
    } catch (_) {
      load();
    }
  };
  // Asked for as soon as the list is in the page, not after it was first painted.
  useLayoutEffect(() => {
    if (paused) {
      ++serial.current;
      setState({ rows: [], complete: true, error: '' });
      return;
    }
    if (lastRows.has(key)) setState({ rows: lastRows.get(key), complete: true, error: '' });
    load();
  }, [key]);
  // A list left stops asking for its rows: the next list's first page does not wait behind them.
  useEffect(() => () => { ++serial.current; }, []);
  useEffect(() => onEvent('*', (payload, name) => {
    if (paused || !changesInvoices(name)) return;
    const id = changedInvoice(payload, name);
    // A row changed between two chunks may have moved past where the next one starts.
    if (id === null || reading.current) load();
    else refresh(id);
  }), [key]);
  return { ...state, reload: load };
}

export function InvoiceList(props) {
  const session = useSession();
  if (session.loaded && !session.company) {
    return html`<div class="empty-state"><p>Nie ma jeszcze żadnej firmy. Dodaj firmę, żeby wystawiać i pobierać faktury.</p>
      <button type="button" class="primary" onClick=${addCompany}>Dodaj firmę</button></div>`;
  }
  return html`<${CompanyInvoiceList} ...${props} />`;
}

// `reloadRef.current` reads the list again, for actions of the page around it.
function CompanyInvoiceList({ direction, columns: extraColumns = [], reloadRef, selection, extraArgs = {}, extraFilters = null }) {
  const start = direction === 'issued' && preset ? preset : {};
  preset = null;
  const [search, setSearch] = useState('');
  const [typed, setTyped] = useState('');
  const [status, setStatus] = useState(start.status ?? '');
  // The dashboard's counts of a status cover every period, and so does the list they open.
  const [period, setPeriod] = useState(start.status ? '' : defaultPeriod);
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  // What is wrong with the dates typed for the period: the list waits for them.
  const [rangeProblem, setRangeProblem] = useState('');
  const [month, setMonth] = useState(() => pickableMonths()[1][0]);
  const [paid, setPaid] = useState('');
  const [kind, setKind] = useState('');
  useEffect(() => {
    const timer = setTimeout(() => setSearch(typed.trim()), 250);
    return () => clearTimeout(timer);
  }, [typed]);
  const args = listArgs({ direction, status, search, period, from, to, month, paid, extraArgs });
  const rangeHolds = period !== 'custom' || !rangeProblem;
  const { rows, complete, error, reload } = useInvoiceRows(args, !rangeHolds);
  const unfiltered = rows !== null && complete && rows.length === 0 && !search && !status && period === defaultPeriod && !paid && !kind;
  // An empty first view says "none yet" only when no older invoice lies outside it.
  const { data: older } = useLoad(() => (unfiltered ? invoke('list_invoices', { direction, limit: 1 }) : Promise.resolve(null)),
    [unfiltered, direction]);
  if (reloadRef) reloadRef.current = reload;
  const argsKey = JSON.stringify(args);
  const filtered = useMemo(() => (rows ?? []).filter((row) => kindFilters[kind][1](enumText(row.invoice_type))
    && (paid !== 'paid' || settledUp(row)) && (paid !== 'unpaid' || !settledUp(row)) && (paid !== 'overdue' || overdue(row))),
  [rows, kind, paid]);
  const columns = [
    ...(selection ? [selection.column] : []),
    { key: 'invoice_number', title: 'Numer', render: (row) => html`<button type="button" class="link number"
        onClick=${() => navigate(invoicePath(row))}>${row.invoice_number || '(bez numeru)'}</button>
        ${enumText(row.invoice_type) !== 'VAT' ? html`<div class="sub">${kindText(row.invoice_type)}</div>` : null}` },
    { key: 'contractor_name', title: direction === 'issued' ? 'Nabywca' : 'Sprzedawca',
      render: (row) => html`<${Clip} text=${row.contractor_name ?? ''} />` },
    { key: 'issue_date', title: 'Wystawiona', render: (row) => formatDate(row.issue_date), className: 'nowrap' },
    { key: 'due_date', title: 'Termin', render: (row) => html`<span class=${overdue(row) ? 'overdue' : ''}>${formatDate(row.due_date)}</span>`,
      className: 'nowrap' },
    { key: 'net_total', title: 'Netto', align: 'right', className: 'nowrap amount', render: (row) => formatMoney(row.net_total, row.currency_code) },
    { key: 'gross_total', title: 'Brutto', align: 'right', className: 'nowrap amount', render: (row) => formatMoney(row.gross_total, row.currency_code) },
    { key: 'ksef_status', title: 'Status', value: (row) => statusTexts[enumText(row.ksef_status)],
      render: (row) => html`<${StatusCell} row=${row} /><${SendingLine} invoiceId=${row.id} />` },
    { key: 'paid', title: 'Zapłata', value: (row) => (settledUp(row) ? 2 : overdue(row) ? 0 : 1), render: (row) => html`<${PaidBadge} row=${row} />` },
    ...extraColumns,
    { key: 'actions', title: 'Działania', sortable: false, render: (row) => html`<${ActionBar} row=${row} reload=${reload} />` },
  ];
  const table = useTableState({ key: 'issue_date', dir: 'desc' }, [argsKey, kind, paid]);
  const sorted = useMemo(() => sortRows(filtered, columns, table.sort), [filtered, table.sort]);
  const totals = totalsByCurrency(filtered);
  const prefix = direction === 'issued' ? 'invoice' : 'received';
  return html`<div class="list-page">
    <div class="filters" id=${`${prefix}-filters`}>
      <input type="search" id=${`${prefix}-search`} class="search" placeholder="Szukaj: numer, kontrahent, NIP, pozycja"
        aria-label="Szukaj" value=${typed} onInput=${(e) => setTyped(e.currentTarget.value)} />
      ${direction === 'issued' ? html`<${Select} id=${`${prefix}-status`} aria-label="Status" value=${status} onValue=${setStatus}
        options=${Object.entries(statusFilters).map(([k, [t]]) => [k, t])} />` : null}
      <${Select} id=${`${prefix}-period`} aria-label="Okres" value=${period} onValue=${setPeriod} options=${periods} />
      ${period === 'month' ? html`<${Select} id=${`${prefix}-month`} aria-label="Miesiąc" value=${month} onValue=${setMonth}
        options=${pickableMonths()} />` : null}
      ${period === 'custom' ? html`<${DateRange} id=${`${prefix}-range`} from=${from} to=${to}
        onRange=${(f, t, problem) => { setFrom(f); setTo(t); setRangeProblem(problem); }} />` : null}
      <${Select} id=${`${prefix}-paid`} aria-label="Zapłata" value=${paid} onValue=${setPaid} options=${Object.entries(paidFilters)} />
      <${Select} id=${`${prefix}-kind`} aria-label="Rodzaj" value=${kind} onValue=${setKind}
        options=${Object.entries(kindFilters).map(([k, [t]]) => [k, t])} />
      ${extraFilters}
    </div>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${rows === null ? html`<p class="quiet">Wczytywanie…</p>` : html`
      <div class="totals" id=${`${prefix}-totals`}>
        ${complete ? html`<span>${invoiceCount(filtered.length)}</span>
          ${totals.map(([currency, sum]) => html`<span class="total">netto <b>${formatMoney(sum.net, currency)}</b>,
            brutto <b>${formatMoney(sum.gross, currency)}</b></span>`)}` : html`<span class="quiet">Wczytywanie…</span>`}
      </div>
      <${DataTable} id=${`${prefix}-list`} columns=${columns} rows=${sorted} ...${table}
        rowClass=${(row) => (row.is_read === false && direction === 'received' ? 'unread' : '')}
        onRowOpen=${(row) => navigate(invoicePath(row))}
        empty=${unfiltered && older?.length === 0
          ? (direction === 'issued' ? 'Nie wystawiono jeszcze żadnej faktury.' : 'Nie ma jeszcze faktur otrzymanych. Pobierzesz je z KSeF.')
          : rangeHolds ? 'Żadna faktura nie pasuje do filtrów.' : 'Popraw daty okresu powyżej.'} />`}
  </div>`;
}
