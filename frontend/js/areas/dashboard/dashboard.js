// The dashboard: this month's figures, labelled as this month's; what needs
// attention whatever its month (the send queue, rejected and pending
// invoices, synchronisation failures, an outage or rate limit of KSeF); and
// revenue, costs and VAT of the last twelve months.
import { html, useState, useEffect } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { registerArea, navigate } from '../../lib/router.js';
import { addCompany } from '../../ui/register.js';
import { formatMoney, monthNames, monthShort, invoiceCount, round2 } from '../../lib/format.js';
import { errorText } from '../../lib/errors.js';
import { coalesced } from '../../lib/load.js';
import { MonthChart } from './chart.js';
import { setListPreset, readAhead } from '../invoices/list.js';

const series = [
  { key: 'revenue', title: 'Przychody (brutto)' },
  { key: 'costs', title: 'Koszty (brutto)' },
  { key: 'vat', title: 'VAT do zapłaty' },
];

// One month's figures in PLN: gross issued, gross received, and the VAT of
// issued less received invoices (a foreign currency's VAT at its rate to PLN).
function monthFigures(summary) {
  const vat = (rows) => rows.reduce((sum, row) => {
    if (row.currency_code === 'PLN') return sum + row.vat_total;
    if (row.gross_pln === null || !row.gross_total) return sum;
    return sum + row.vat_total * row.gross_pln / row.gross_total;
  }, 0);
  return {
    revenue: summary.issued_gross_pln,
    costs: summary.received_gross_pln,
    vat: round2(vat(summary.issued_by_currency) - vat(summary.received_by_currency)),
  };
}

async function lastTwelveMonths() {
  const now = new Date();
  const months = [];
  for (let back = 11; back >= 0; --back) {
    const date = new Date(now.getFullYear(), now.getMonth() - back, 1);
    months.push({ year: date.getFullYear(), month: date.getMonth() + 1,
      label: `${monthShort[date.getMonth()]}${date.getMonth() === 0 || back === 11 ? ` ${date.getFullYear()}` : ''}` });
  }
  const summaries = await Promise.all(months.map((m) => invoke('get_monthly_amount_summary', { year: m.year, month: m.month })));
  return months.map((m, i) => ({ ...m, values: monthFigures(summaries[i]) }));
}

async function attention() {
  const count = (args) => invoke('list_invoices', args).then((rows) => rows.length, () => 0);
  const [queued, rejected, pending, failures, outage, rateLimit, blocker] = await Promise.all([
    count({ direction: 'issued', ksefStatuses: ['ready_to_send', 'sending'], showAllUnits: true }),
    count({ direction: 'issued', ksefStatuses: ['rejected'], showAllUnits: true }),
    count({ direction: 'issued', ksefStatuses: ['pending'], showAllUnits: true }),
    invoke('ksef_get_last_sync_failures').catch(() => null),
    invoke('ksef_get_outage_status').catch(() => false),
    invoke('ksef_rate_limit_remaining').catch(() => null),
    invoke('get_send_queue_blocker').catch(() => null),
  ]);
  const items = [];
  if (queued) items.push({ id: 'queue', tone: 'info', text: `W kolejce do wysłania do KSeF: ${invoiceCount(queued)}.`, status: 'queue' });
  if (rejected) items.push({ id: 'rejected', tone: 'bad', text: `Odrzucone przez KSeF: ${invoiceCount(rejected)} — popraw i wyślij ponownie.`, status: 'rejected' });
  if (pending) items.push({ id: 'pending', tone: 'warn', text: `Czekają na odpowiedź KSeF: ${invoiceCount(pending)}.`, status: 'pending' });
  if (blocker) items.push({ id: 'blocker', tone: 'bad', text: `Wysyłka z kolejki wstrzymana: ${blocker.reason}` });
  if (failures && failures.failures?.length)
    items.push({ id: 'sync', tone: 'bad', text: `Ostatnia synchronizacja z KSeF nie pobrała ${invoiceCount(failures.failures.length)}.` });
  if (outage) items.push({ id: 'outage', tone: 'bad', text: 'KSeF jest niedostępny — wysyłka ruszy, gdy usługa wróci.' });
  let blockEnds = null;
  if (rateLimit) {
    blockEnds = Date.now() + rateLimit * 1000;
    // The block ends at a time, which stays true however long the page is open.
    const end = new Date(Math.ceil(blockEnds / 60000) * 60000);
    const at = `${String(end.getHours()).padStart(2, '0')}:${String(end.getMinutes()).padStart(2, '0')}`;
    items.push({ id: 'rate', tone: 'warn', text: `KSeF ogranicza liczbę zapytań — kolejna próba około ${at}.` });
  }
  return { items, blockEnds };
}

// The tiles, the lines and the months of one reading: shown together, so a
// tile never disagrees with a line beside it.
function readDashboard() {
  return Promise.all([invoke('get_dashboard_stats'), attention(), lastTwelveMonths()])
    .then(([stats, { items, blockEnds }, months]) => ({ stats, items, blockEnds, months }));
}

// Whatever changes a tile, a line or a month, in this program or in the
// background work whose events it relays: an invoice stored, changed, sent,
// returned to the drafts, deleted or brought by a synchronisation; the end of
// a background synchronisation (its failures); KSeF's outage that begins or
// ends, its block, the queue's pass, failure and blocker; interrupted sends
// settled; and data changed by another program.
const changeEvents = ['invoice:status-changed', 'invoice:updated', 'invoice:deleted', 'invoice:received-from-sync',
  'invoice:issued-synced', 'ksef:background-sync-done', 'ksef:background-sync-error', 'ksef:outage-detected',
  'ksef:outage-resolved', 'ksef:rate-limited', 'ksef:queue-processed', 'ksef:queue-processing-failed',
  'ksef:queue-returned-to-draft', 'ksef:queue-blocker-changed', 'ksef:sending-recovered', 'data:changed'];

function Dashboard({ session }) {
  const [data, setData] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!session.company) return undefined;
    // The list people open most is read while they look at the dashboard.
    readAhead('issued');
    let current = true;
    let first = true;
    let blockTimer = null;
    // One reading at a time, the events that came during it read once more after it.
    const read = coalesced(async () => {
      try {
        const next = await readDashboard();
        if (!current) return;
        setData(next);
        setError('');
        // No event tells that KSeF's block ended: the page reads again at its end.
        clearTimeout(blockTimer);
        if (next.blockEnds) blockTimer = setTimeout(read, Math.max(0, next.blockEnds - Date.now()) + 1000);
      } catch (e) {
        if (current && first) setError(errorText(e));
      } finally {
        first = false;
      }
    });
    read();
    const offs = changeEvents.map((name) => onEvent(name, read));
    return () => { current = false; clearTimeout(blockTimer); offs.forEach((off) => off()); };
  }, [session.company?.id]);

  if (session.loaded && !session.company) {
    return html`<h1>Pulpit</h1>
      <div class="empty-state"><p>Nie ma jeszcze żadnej firmy. Dodaj firmę, żeby wystawiać faktury.</p>
        <button type="button" class="primary" onClick=${addCompany}>Dodaj firmę</button></div>`;
  }
  const now = new Date();
  const month = `${monthNames[now.getMonth()]} ${now.getFullYear()}`;
  const open = (status) => { setListPreset({ status }); navigate('invoices'); };
  return html`<h1>Pulpit</h1>
    ${error ? html`<p class="error">${error}</p>` : null}
    ${data ? html`
      <section class="cards" aria-label="Ten miesiąc">
        <h2>Ten miesiąc: ${month}</h2>
        <div class="card-row" id="month-stats">
          <div class="card"><span class="figure">${data.stats.issued_this_month}</span>wystawione w tym miesiącu</div>
          <div class="card"><span class="figure">${data.stats.received_this_month}</span>otrzymane w tym miesiącu</div>
          <div class="card"><span class="figure">${data.stats.drafts}</span>szkice z tego miesiąca</div>
          <div class="card"><span class="figure">${data.stats.ready_to_send}</span>gotowe do wysyłki z tego miesiąca</div>
        </div>
      </section>
      <section aria-label="Wymaga uwagi">
        <h2>Wymaga uwagi</h2>
        ${data.items.length === 0 ? html`<p class="quiet" id="attention-none">Nic nie wymaga uwagi.</p>` : html`<ul class="attention" id="attention">
          ${data.items.map((item) => html`<li class=${item.tone} data-item=${item.id}>
            <span>${item.text}</span>
            ${item.status ? html`<button type="button" class="link" onClick=${() => open(item.status)}>Pokaż</button>` : null}
          </li>`)}
        </ul>`}
      </section>
      <section aria-label="Ostatnie 12 miesięcy">
        <h2>Ostatnie 12 miesięcy</h2>
        <p class="quiet" id="chart-scope">Faktury przyjęte przez KSeF lub z niego pobrane oraz otrzymane faktury spoza KSeF, w złotych według kursów NBP.</p>
        ${data.months.some((m) => series.some((s) => m.values[s.key]))
          ? html`<${MonthChart} months=${data.months} series=${series} />`
          : html`<p class="empty" id="chart-empty">W ostatnich 12 miesiącach nie ma jeszcze faktur przyjętych przez KSeF, pobranych z niego ani otrzymanych spoza KSeF.</p>`}
        <table class="data compact month-table">
          <thead><tr><th>Miesiąc</th>${series.map((s) => html`<th class="right">${s.title}</th>`)}</tr></thead>
          <tbody>${data.months.slice().reverse().slice(0, 3).map((m) => html`<tr>
            <td>${monthNames[m.month - 1]} ${m.year}</td>
            ${series.map((s) => html`<td class="right">${formatMoney(m.values[s.key], 'PLN')}</td>`)}</tr>`)}
          </tbody>
        </table>
      </section>` : error ? null : html`<p class="quiet">Wczytywanie…</p>`}`;
}

registerArea({ id: 'dashboard', title: 'Pulpit', order: 10, view: Dashboard });
