// The invoice lists, issued and received: one read of `list_invoices` with
// the filters it takes (search, status, period, unpaid), the rest (kind,
// paid, overdue) applied here, then sorting and pages of the table; the
// filtered set's totals per currency; status badges with the send error on
// the row; and the actions of each row.
import { html, useState, useEffect, useLayoutEffect, useMemo, useRef } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { navigate } from '../../lib/router.js';
import { DataTable, sortRows, useTableState, Clip } from '../../ui/table.js';
import { Badge } from '../../ui/badge.js';
import { Select, DateInput } from '../../ui/fields.js';
import { formatMoney, formatDate, todayIso, isoDate, invoiceCount, monthNames } from '../../lib/format.js';
import { errorText } from '../../lib/errors.js';
import { statusTexts, statusTones, enumText, kindText, correctingKinds } from '../../lib/vocabulary.js';
import { ActionBar, isPaid, invoicePath } from './actions.js';
import { useSession, currentSession } from '../../lib/session.js';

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
  case 'this-month': return [isoDate(new Date(y, m, 1)), isoDate(new Date(y, m + 1, 0))];
  case 'last-month': return [isoDate(new Date(y, m - 1, 1)), isoDate(new Date(y, m, 0))];
  case 'this-quarter': { const q = Math.floor(m / 3) * 3; return [isoDate(new Date(y, q, 1)), isoDate(new Date(y, q + 3, 0))]; }
  case 'this-year': return [`${y}-01-01`, `${y}-12-31`];
  case 'custom': return [from || undefined, to || undefined];
  default: return [undefined, undefined];
  }
}
const periods = [['', 'Cały okres'], ['this-month', 'Ten miesiąc'], ['last-month', 'Poprzedni miesiąc'],
  ['month', 'Wybrany miesiąc'], ['this-quarter', 'Ten kwartał'], ['this-year', 'Ten rok'], ['custom', 'Wybrane daty']];

const overdue = (row) => !isPaid(row) && row.due_date && row.due_date < todayIso();

export function PaidBadge({ row }) {
  if (isPaid(row)) return html`<${Badge} tone="ok">zapłacona<//>`;
  if (overdue(row)) return html`<${Badge} tone="bad">po terminie<//>`;
  return html`<${Badge} tone="neutral">niezapłacona<//>`;
}

export function StatusCell({ row }) {
  const status = enumText(row.ksef_status);
  return html`<${Badge} tone=${statusTones[status] ?? 'neutral'}>${statusTexts[status] ?? status}<//>
    ${row.has_number_clash ? html`<${Badge} tone="warn" title="Ten numer ma też inna faktura z tego roku">numer powtórzony<//>` : null}
    ${row.ksef_send_error ? html`<div class="row-error">${row.ksef_send_error}</div>` : null}`;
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

// The last rows read for each company and set of filters, so a list opened
// again shows at once while it is read afresh; any change of an invoice
// drops them.
const lastRows = new Map();
const rowsKey = (args) => JSON.stringify([currentSession().company?.id ?? null, currentSession().environment, args]);
onEvent('*', (_payload, name) => { if (name.startsWith('invoice:')) lastRows.clear(); });

// The issued list as it opens, read ahead while the user is elsewhere.
export function readAhead(direction = 'issued') {
  const args = { direction };
  const key = rowsKey(args);
  if (!currentSession().company || lastRows.has(key)) return;
  invoke('list_invoices', args).then((rows) => lastRows.set(key, rows), () => {});
}

// Reads the list for the filters; reloads when an invoice changes elsewhere.
function useInvoiceRows(args) {
  const key = rowsKey(args);
  const [state, setState] = useState(() => ({ rows: lastRows.get(key) ?? null, error: '' }));
  const serial = useRef(0);
  const load = async () => {
    const mine = ++serial.current;
    try {
      const rows = await invoke('list_invoices', args);
      lastRows.set(key, rows);
      if (mine === serial.current) setState({ rows, error: '' });
    } catch (error) {
      if (mine === serial.current) setState({ rows: [], error: errorText(error) });
    }
  };
  // Asked for as soon as the list is in the page, not after it was first painted.
  useLayoutEffect(() => {
    if (lastRows.has(key)) setState({ rows: lastRows.get(key), error: '' });
    load();
  }, [key]);
  useEffect(() => onEvent('*', (_payload, name) => { if (name.startsWith('invoice:')) load(); }), [key]);
  return { ...state, reload: load };
}

export function InvoiceList(props) {
  const session = useSession();
  if (session.loaded && !session.company) {
    return html`<div class="empty-state"><p>Nie ma jeszcze żadnej firmy. Dodaj firmę, żeby wystawiać i pobierać faktury.</p>
      <button type="button" class="primary" onClick=${() => navigate('company')}>Dodaj firmę</button></div>`;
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
  const [period, setPeriod] = useState('');
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const [month, setMonth] = useState(() => pickableMonths()[1][0]);
  const [paid, setPaid] = useState('');
  const [kind, setKind] = useState('');
  useEffect(() => {
    const timer = setTimeout(() => setSearch(typed.trim()), 250);
    return () => clearTimeout(timer);
  }, [typed]);
  const [dateFrom, dateTo] = periodRange(period, from, to, month);
  const args = { direction, ...statusFilters[status][1], ...extraArgs };
  if (search) args.freeText = search;
  if (dateFrom) args.dateFrom = dateFrom;
  if (dateTo) args.dateTo = dateTo;
  if (paid === 'unpaid' || paid === 'overdue') args.onlyUnpaid = true;
  const { rows, error, reload } = useInvoiceRows(args);
  if (reloadRef) reloadRef.current = reload;
  const argsKey = JSON.stringify(args);
  const filtered = useMemo(() => (rows ?? []).filter((row) => kindFilters[kind][1](enumText(row.invoice_type))
    && (paid !== 'paid' || isPaid(row)) && (paid !== 'overdue' || overdue(row))), [rows, kind, paid]);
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
    { key: 'ksef_status', title: 'Status', value: (row) => statusTexts[enumText(row.ksef_status)], render: (row) => html`<${StatusCell} row=${row} />` },
    { key: 'paid', title: 'Zapłata', value: (row) => (isPaid(row) ? 2 : overdue(row) ? 0 : 1), render: (row) => html`<${PaidBadge} row=${row} />` },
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
      ${period === 'custom' ? html`<span class="range"><${DateInput} id=${`${prefix}-from`} aria-label="Od" value=${from} onValue=${(v) => setFrom(v ?? '')} />
        – <${DateInput} id=${`${prefix}-to`} aria-label="Do" value=${to} onValue=${(v) => setTo(v ?? '')} /></span>` : null}
      <${Select} id=${`${prefix}-paid`} aria-label="Zapłata" value=${paid} onValue=${setPaid} options=${Object.entries(paidFilters)} />
      <${Select} id=${`${prefix}-kind`} aria-label="Rodzaj" value=${kind} onValue=${setKind}
        options=${Object.entries(kindFilters).map(([k, [t]]) => [k, t])} />
      ${extraFilters}
    </div>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${rows === null ? html`<p class="quiet">Wczytywanie…</p>` : html`
      <div class="totals" id=${`${prefix}-totals`}>
        <span>${invoiceCount(filtered.length)}</span>
        ${totals.map(([currency, sum]) => html`<span class="total">netto <b>${formatMoney(sum.net, currency)}</b>,
          brutto <b>${formatMoney(sum.gross, currency)}</b></span>`)}
      </div>
      <${DataTable} id=${`${prefix}-list`} columns=${columns} rows=${sorted} ...${table}
        rowClass=${(row) => (row.is_read === false && direction === 'received' ? 'unread' : '')}
        onRowOpen=${(row) => navigate(invoicePath(row))}
        empty=${rows.length === 0 && !search && !status && !period && !paid && !kind
          ? (direction === 'issued' ? 'Nie wystawiono jeszcze żadnej faktury.' : 'Nie ma jeszcze faktur otrzymanych. Pobierzesz je z KSeF.')
          : 'Żadna faktura nie pasuje do filtrów.'} />`}
  </div>`;
}
