// Synchronisation with KSeF of the active company: how far each side has
// been fetched, a run now (forward), of older invoices (backward) or again
// from a chosen day, its progress from the progress events, its result and
// the documents the last run could not store.
import { html, useState, useEffect, useRef } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { DateInput, Field } from '../../ui/fields.js';
import { Failure, Details } from '../../ui/failure.js';
import { ProgressBar } from '../../ui/progress.js';
import { notify, notifyError } from '../../ui/notices.js';
import { dateFromIso, formatDate, formatStamp, plural, todayIso } from '../../lib/format.js';
import { errorText } from '../../lib/errors.js';
import { currentSession } from '../../lib/session.js';
import { refreshKsefBanner } from './banners.js';

// The first day KSeF takes invoices; the program reads nothing from before it.
const ksefStart = '2026-02-01';

const sides = { Subject1: 'wystawionych', Subject2: 'otrzymanych', Subject3: 'jednostki (Podmiot3)' };
const kinds = { Subject1: 'wystawione', Subject2: 'otrzymane', Subject3: 'jednostki (Podmiot3)' };
const invoices = (n) => `${n} ${plural(n, 'faktura', 'faktury', 'faktur')}`;

// The steps of an export before its invoices are stored; the wait counts on
// between the polls from the moment its event came (`received`, in ms).
const steps = {
  ordering_export: () => 'zamawiam paczkę w KSeF…',
  waiting_for_package: (secs) => `czekam na paczkę z KSeF (${secs} s)`,
  downloading_package: () => 'pobieram paczkę z KSeF…',
};

export function progressLabel(progress, now = Date.now()) {
  if (!progress) return 'Łączenie z KSeF…';
  const side = sides[progress.subject_type] ?? '';
  if (progress.kind === 'invoice_progress')
    return `Zapisywanie faktur ${side}: ${progress.processed} z ${progress.total}`;
  if (progress.kind === 'window_start') return `Pobieranie starszych faktur ${side}: okres ${progress.window_index}`;
  if (progress.kind === 'upo_catch_up') return `Praca w tle pobiera brakujące UPO: ${progress.processed + 1} z ${progress.total}`;
  if (progress.kind === 'step' && steps[progress.step]) {
    const since = progress.received ? Math.max(0, Math.floor((now - progress.received) / 1000)) : 0;
    return `Faktury ${kinds[progress.subject_type] ?? ''}: ${steps[progress.step](progress.waited_secs + since)}`;
  }
  return 'Synchronizacja…';
}

function resultText(result, direction) {
  const parts = [`${result.new_invoices} ${plural(result.new_invoices, 'nowa faktura', 'nowe faktury', 'nowych faktur')}`];
  if (result.updated_invoices) parts.push(`${result.updated_invoices} ${plural(result.updated_invoices, 'zaktualizowana', 'zaktualizowane', 'zaktualizowanych')}`);
  if (result.skipped_duplicates) parts.push(`${result.skipped_duplicates} ${plural(result.skipped_duplicates, 'pominięty duplikat', 'pominięte duplikaty', 'pominiętych duplikatów')}`);
  if (result.failed_invoices) parts.push(`${result.failed_invoices} nie do zapisania`);
  const floor = direction === 'backward' && result.ksef_floor_reached ? ' Pobrano już wszystko od początku KSeF (1.02.2026).' : '';
  return `Synchronizacja zakończona: ${parts.join(', ')}.${floor}`;
}

function FailureList({ failures }) {
  if (!failures?.length) return null;
  return html`<ul class="plain sync-failures">${failures.map((f) => html`<li>
    <span>${[f.invoice_number, f.counterparty_name, f.ksef_number].filter(Boolean).join(' · ')}${f.invoice_number || f.ksef_number ? ': ' : ''}${f.message}
      ${f.kind === 'needs_app_update' ? html` <span class="sub">(pobierze go nowsza wersja programu)</span>` : null}</span>
    <${Details} details=${f.details} /></li>`)}</ul>`;
}

// Who wants to know that a run of the page ended (the profiles, whose waiting invoices it may add to).
const finished = new Set();
export function onSyncFinished(fn) {
  finished.add(fn);
  return () => finished.delete(fn);
}

// The run the menu's "Synchronizuj KSeF" starts; the section takes it over while it is shown.
let runner = null;
export async function syncNow() {
  if (runner) return runner('forward');
  if (!currentSession().company) return undefined;
  try {
    notify(resultText(await invoke('ksef_sync_invoices'), 'forward'));
  } catch (error) {
    notifyError(error, { service: 'KSeF' });
  }
  return refreshKsefBanner();
}

export function SyncSection() {
  const [state, setState] = useState(null);
  const [last, setLast] = useState(null);
  const [running, setRunning] = useState(null); // 'forward', 'backward' or 'background'
  const [progress, setProgress] = useState(null);
  const [outcome, setOutcome] = useState(null);
  const [, setTick] = useState(0);
  const [from, setFrom] = useState('');
  const [fromError, setFromError] = useState('');
  const mine = useRef(null);
  // A background run of this company, whose progress events the bar shows too (they name no company).
  const background = useRef(false);
  const load = () => Promise.all([
    invoke('ksef_get_sync_state').then(setState, (error) => setOutcome({ error })),
    invoke('ksef_get_last_sync_failures').then(setLast, () => setLast(null)),
  ]);
  const run = async (direction) => {
    if (mine.current) return;
    mine.current = direction;
    setRunning(direction);
    setProgress(null);
    setOutcome(null);
    try {
      const result = await invoke(direction === 'backward' ? 'ksef_sync_older_invoices' : 'ksef_sync_invoices');
      setOutcome({ result, direction });
    } catch (error) {
      setOutcome({ error });
    } finally {
      mine.current = null;
      setRunning(null);
      setProgress(null);
      refreshKsefBanner();
      load();
      for (const fn of finished) fn();
    }
  };
  const again = async () => {
    if (!from) {
      setFromError('Wybierz dzień, od którego pobrać faktury ponownie.');
      return;
    }
    if (from < ksefStart) return setFromError('KSeF działa od 1.02.2026: wybierz ten dzień albo późniejszy.');
    if (from > todayIso()) return setFromError('Wybierz dzień nie późniejszy niż dziś.');
    try {
      await invoke('rewind_ksef_sync', { targetDate: dateFromIso(from).toISOString() });
    } catch (error) {
      setFromError(errorText(error));
      return;
    }
    setFromError('');
    await run('forward');
  };
  useEffect(() => {
    load();
    runner = run;
    const offs = [
      onEvent('ksef:sync-progress', (payload) => {
        if (mine.current || background.current) setProgress({ ...payload, received: Date.now() });
      }),
      onEvent('ksef:background-sync-started', (payload) => {
        if (payload?.company_id !== currentSession().company?.id || mine.current) return;
        background.current = true;
        setRunning('background');
      }),
      ...['ksef:background-sync-done', 'ksef:background-sync-error'].map((name) => onEvent(name, (payload) => {
        if (payload?.company_id !== currentSession().company?.id || mine.current) return;
        background.current = false;
        setRunning(null);
        setProgress(null);
        if (name.endsWith('error') && payload.message) setOutcome({ error: payload.message, background: true });
        load();
      })),
    ];
    return () => { runner = null; offs.forEach((off) => off()); };
  }, []);
  // While KSeF packs the invoices the seconds of the wait count on.
  const waiting = progress?.kind === 'step' && progress.step === 'waiting_for_package';
  useEffect(() => {
    if (!waiting) return undefined;
    const timer = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [waiting]);
  const side = (oldest, newest) => (oldest || newest
    ? html`od <b>${formatDate(oldest) || '—'}</b> do <b>${formatDate(newest) || '—'}</b>`
    : html`<span class="quiet">jeszcze nie pobierano</span>`);
  return html`<section class="panel" id="ksef-sync" aria-labelledby="ksef-sync-title">
    <h2 id="ksef-sync-title">Synchronizacja z KSeF</h2>
    <p class="quiet">Program pobiera z KSeF faktury wystawione przez firmę i faktury otrzymane od sprzedawców.</p>
    <table class="data compact sync-state" id="sync-state"><tbody>
      <tr><th>Faktury wystawione</th><td>${state ? side(state.issued_oldest_date, state.issued_hwm_date) : '…'}</td></tr>
      <tr><th>Faktury otrzymane</th><td>${state ? side(state.received_oldest_date, state.received_hwm_date) : '…'}</td></tr>
    </tbody></table>
    <div class="actions">
      <button type="button" class="primary" id="sync-now" disabled=${Boolean(running)} onClick=${() => run('forward')}>Synchronizuj teraz</button>
      <button type="button" id="sync-older" disabled=${Boolean(running)} onClick=${() => run('backward')}>Pobierz starsze faktury</button>
    </div>
    ${running ? html`<${ProgressBar} id="sync-progress"
      value=${progress?.kind === 'invoice_progress' && progress.total ? progress.processed / progress.total : null}
      label=${running === 'background' && !progress ? 'Trwa synchronizacja w tle…' : progressLabel(progress)} />` : null}
    <div id="sync-outcome">
      ${outcome?.result ? html`<p class="ok-line">${resultText(outcome.result, outcome.direction)}</p>
        <${FailureList} failures=${outcome.result.failures} />` : null}
      ${outcome?.error ? html`${outcome.background ? html`<p>Synchronizacja w tle się nie powiodła:</p>` : null}<${Failure} error=${outcome.error} service="KSeF" />` : null}
    </div>
    ${!outcome && last?.failures?.length ? html`<div class="last-failures" id="last-sync-failures">
      <p>Ostatnia synchronizacja (${formatStamp(last.synced_at)}) nie zapisała: ${invoices(last.failures.length)}.</p>
      <${FailureList} failures=${last.failures} /></div>` : null}
    <details class="again">
      <summary>Pobierz ponownie od wybranego dnia</summary>
      <p class="quiet">Przydaje się, gdy faktura wystawiona w innym programie nie trafiła tutaj. Faktury już zapisane nie powtórzą się.</p>
      <div class="inline-form">
        <${Field} id="sync-from" label="Od dnia" error=${fromError}>
          <${DateInput} id="sync-from" value=${from} onValue=${(v) => { setFrom(v ?? ''); setFromError(''); }} />
        <//>
        <button type="button" id="sync-again" disabled=${Boolean(running)} onClick=${again}>Pobierz ponownie</button>
      </div>
    </details>
  </section>`;
}
