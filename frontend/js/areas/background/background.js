// The "Praca w tle" page that the menu opens: the state of the background
// process with start and stop (following the program's view of it), how
// long it may work (only with the window, until logout, or always, with the
// start-at-login entry), the emergency switch that keeps all work in the
// window, and background work company by company (named with the NIP where
// two share a name): whether it runs for each as the background loop's own
// list says, the count of those rows, each company's invoices in the send
// queue and those being sent now, and its last synchronisation when it
// failed.
import { html, useState, useEffect } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { registerArea, navigate } from '../../lib/router.js';
import { useSession, companyLabels } from '../../lib/session.js';
import { Choices } from '../../ui/choices.js';
import { Checkbox } from '../../ui/fields.js';
import { Badge } from '../../ui/badge.js';
import { Failure } from '../../ui/failure.js';
import { notify, notifyError } from '../../ui/notices.js';
import { formatStamp, plural } from '../../lib/format.js';
import { refreshKsefAccess } from '../ksef/access-state.js';
import { coalesced } from '../../lib/load.js';

// What becomes of a running process when the window closes: one the window
// started follows the mode; one the start-at-login entry started ends with
// the window in mode "with_app"; any other keeps working.
function runningText(s, mode) {
  if (s.hosted) return 'Proces pracy w tle działa.';
  if (s.login_entry) {
    return mode === 'with_app' ? 'Proces pracy w tle działa, uruchomiony ze wpisu startowego; zatrzyma się po zamknięciu okna.'
      : 'Proces pracy w tle działa, uruchomiony ze wpisu startowego, niezależnie od okna.';
  }
  return 'Proces pracy w tle działa, uruchomiony niezależnie od okna; po zamknięciu okna pracuje dalej.';
}

// The program's view of its background process, in the background mode:
// [badge, text, tone, start enabled, stop enabled].
const hostTexts = {
  starting: (s) => (s.reason
    ? ['czeka', 'Program czeka, aż proces pracy w tle skończy rozpoczętą pracę. Zatrzymaj go, żeby przerwać ją od razu.',
      'info', false, true]
    : ['łączenie', 'Łączenie z procesem pracy w tle…', 'info', false, true]),
  running: (s, mode) => ['działa', runningText(s, mode), 'ok', false, true],
  disconnected: () => ['rozłączony', 'Utracono połączenie z procesem pracy w tle, program łączy się ponownie.', 'warn', false, true],
  stopping: () => ['zatrzymywanie', 'Proces pracy w tle się zatrzymuje…', 'info', false, false],
  stopped: () => ['zatrzymany', 'Proces pracy w tle jest zatrzymany. Pracę w tle wykonuje okno programu, dopóki jest otwarte.',
    'neutral', true, false],
  unavailable: () => ['niedostępny', 'Proces pracy w tle jest niedostępny. Pracę w tle wykonuje okno programu, dopóki jest otwarte.',
    'warn', true, false],
  disabled: () => ['tryb awaryjny', 'Proces pracy w tle jest wyłączony (tryb awaryjny). Pracę w tle wykonuje okno programu, '
    + 'dopóki jest otwarte.', 'warn', false, false],
};

let hostState = null;
const hostSubscribers = new Set();
export function showHostState(state) {
  if (!state || typeof state !== 'object' || !hostTexts[state.state]) return;
  hostState = state;
  for (const fn of hostSubscribers) fn(state);
}
// The stop of another environment's service, said once in the notices under
// the page: taken at the start (the stop may come before the page listens)
// and with each change of the process's state, which follows the telling.
export async function takeEnvironmentStop() {
  const text = await invoke('take_environment_stop_notice').catch(() => null);
  if (text) notify(text, { key: 'environment-stop' });
}
onEvent('daemon:host-state', (state) => {
  showHostState(state);
  takeEnvironmentStop();
});

export async function runDaemonCommand(command) {
  try {
    await invoke(command);
    notify(command === 'daemon_start' ? 'Uruchamianie pracy w tle…' : 'Zatrzymywanie pracy w tle…');
  } catch (error) {
    notifyError(error);
  }
}

const modes = [
  ['with_app', 'Tylko gdy okno programu jest otwarte', 'Faktury pobierają się i wysyłają, dopóki Tolvka jest otwarta.'],
  ['until_logout', 'Do wylogowania z systemu', 'Po zamknięciu okna Tolvka dalej pobiera i wysyła faktury, aż się wylogujesz.'],
  ['always', 'Zawsze, także po zalogowaniu', 'Tolvka uruchamia pracę w tle przy każdym logowaniu do systemu, nawet bez otwierania okna.'],
];

function HostSection({ status, rows }) {
  const [state, setState] = useState(hostState ?? status?.host ?? null);
  useEffect(() => {
    hostSubscribers.add(setState);
    // A change that came between the first drawing and now.
    if (hostState) setState(hostState);
    else if (status?.host) showHostState(status.host);
    return () => hostSubscribers.delete(setState);
  }, [status]);
  const [badge, text, tone, startEnabled, stopEnabled] = state ? hostTexts[state.state](state, status?.background?.mode)
    : ['sprawdzanie', 'Sprawdzanie…', 'neutral', false, false];
  return html`<section class="panel" id="background-host" aria-labelledby="background-host-title">
    <h2 id="background-host-title">Proces pracy w tle</h2>
    <p class="host-line"><${Badge} tone=${tone}>${badge}<//>
      <span id="host-state" data-state=${state?.state}>${text}</span></p>
    ${state?.state === 'running' ? html`<p class="quiet" id="host-details">Wersja ${state.version}, działa od ${formatStamp(state.started_at)}.
      ${rows?.length ? ` Firmy z pracą w tle: ${rows.filter((r) => r.served).length} z ${rows.length}.` : ''}</p>` : null}
    ${state?.reason ? html`<p class="quiet" id="host-reason">Powód: ${state.reason}</p>` : null}
    ${status?.daemon_error ? html`<p class="quiet">Proces nie potwierdził swojego stanu: ${status.daemon_error}</p>` : null}
    <div class="actions">
      <button type="button" id="daemon-start" disabled=${!startEnabled || Boolean(status?.disabled_reason)}
        onClick=${() => runDaemonCommand('daemon_start')}>Uruchom</button>
      <button type="button" id="daemon-stop" disabled=${!stopEnabled} onClick=${() => runDaemonCommand('daemon_stop')}>Zatrzymaj</button>
    </div>
  </section>`;
}

function loginEntry(background) {
  if (background.mode !== 'always') return null;
  const entry = background.login_start;
  if (!entry) return null;
  if (!entry.installed) return html`<p class="notice-line" id="login-entry">Wpis startowy nie jest zapisany; program doda go przy następnym uruchomieniu.</p>`;
  if (!entry.path_matches) return html`<p class="notice-line" id="login-entry">Wpis startowy (${entry.location}) uruchamia
    inny program niż ten: ${entry.cli_path ?? 'nieznany'}; program poprawi go przy następnym uruchomieniu.</p>`;
  return html`<p class="quiet" id="login-entry"><${Badge} tone="ok">wpis startowy<//> Zapisany w ${entry.location}.</p>`;
}

function ModeSection({ status, reload }) {
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState(null);
  const [background, setBackground] = useState(status?.background ?? null);
  useEffect(() => setBackground(status?.background ?? null), [status]);
  const choose = async (mode) => {
    setSaving(true);
    setError(null);
    try {
      setBackground(await invoke('set_background_mode', { mode }));
      notify(`Praca w tle: ${modes.find(([m]) => m === mode)[1].toLowerCase()}.`);
    } catch (failure) {
      setError(failure);
    }
    setSaving(false);
    reload();
  };
  const [emergency, setEmergency] = useState(null);
  const toggleEmergency = async (disabled) => {
    try {
      await invoke('set_daemon_disabled', { disabled });
      setEmergency(disabled);
      notify(disabled ? 'Tryb awaryjny włączony: od następnego uruchomienia całą pracę w tle wykona okno programu.'
        : 'Tryb awaryjny wyłączony.');
    } catch (failure) {
      setError(failure);
    }
    reload();
  };
  return html`<section class="panel" id="background-mode" aria-labelledby="background-mode-title">
    <h2 id="background-mode-title">Jak długo pracować w tle</h2>
    ${background ? html`<${Choices} name="background-mode" label="Tryb pracy w tle" value=${background.mode} options=${modes}
      disabled=${saving} onValue=${choose} />
      ${loginEntry(background)}
      ${background.login_start_notice ? html`<p class="notice-line" id="login-notice">${background.login_start_notice}</p>` : null}`
      : html`<p class="quiet">Sprawdzanie…</p>`}
    <${Checkbox} id="daemon-disabled" label="Tryb awaryjny: bez osobnego procesu, całą pracę w tle wykonuje okno programu"
      checked=${emergency ?? status?.daemon_disabled ?? false} onValue=${toggleEmergency} />
    ${status?.disabled_reason && !status?.daemon_disabled ? html`<p class="quiet">Proces pracy w tle jest wyłączony: ${status.disabled_reason}.</p>` : null}
    <${Failure} error=${error} id="background-mode-error" />
    ${error?.kind === 'CLI_NOT_INSTALLED' ? html`<p>Polecenie tolvka instalujesz na stronie Program.
      <button type="button" class="link" id="to-command" onClick=${() => navigate('shell')}>Przejdź do strony Program</button></p>` : null}
  </section>`;
}

// Whether background work runs for the company, as the background loop's
// own list has it, and when it does not, why: [text, tone, works]; for a
// company whose switch is on. A company whose credentials KSeF refused stays
// in the work (the loop asks KSeF again), with the refusal said beside it.
function workState(row) {
  const refusal = row.credential_error ? refusalNames[row.credential_error.kind] ?? 'KSeF odrzucił dane logowania' : null;
  if (row.served && refusal) return [`pracuje, ale ${refusal}: popraw to na stronie KSeF`, 'bad', true];
  if (row.served) return ['pracuje', 'ok', true];
  if (refusal) return [`nie pracuje: ${refusal}`, 'bad', false];
  if (!row.has_credentials) return ['nie pracuje: brak tokenu i certyfikatu KSeF', 'warn', false];
  return ['nie pracuje', 'warn', false];
}
const refusalNames = { token_rejected: 'KSeF odrzucił token', certificate_rejected: 'KSeF odrzucił certyfikat',
  no_permission: 'KSeF odrzucił token lub certyfikat bez uprawnień', blocked: 'KSeF zablokował logowanie' };

// The company's last synchronisation when it failed after the last one that
// succeeded (as the back-end judges it): the service that serves tells its own outcomes, the window's
// list those of the window's own work; each carries a failure its database
// could not take. A refusal of the credentials is told beside them instead.
function lastFailure(row, status) {
  if (row.credential_error) return null;
  const outcome = status?.daemon?.companies?.find((company) => company.id === row.company_id) ?? row;
  if (!outcome.last_sync_failure_stands) return null;
  return { at: outcome.last_failed_sync_at, reason: outcome.last_sync_failure ?? 'przyczyna nieznana' };
}

function CompaniesSection({ session, status, rows, error, load, setError }) {
  const labels = companyLabels(session.companies, { nip: 'alike' });
  const name = (id) => labels.get(id)?.label ?? `firma ${id}`;
  const toggle = async (row, enabled) => {
    try {
      await invoke('set_company_background_enabled', { companyId: row.company_id, enabled });
      notify(`Praca w tle dla firmy ${name(row.company_id)}: ${enabled ? 'włączona' : 'wyłączona'}.`);
    } catch (failure) {
      setError(failure);
    }
    load();
  };
  const retry = async (row) => {
    try {
      await invoke('retry_company_background_work', { companyId: row.company_id });
      // The refusal it lifted was the company's access as the KSeF page and the banner show it.
      refreshKsefAccess();
      notify(`Praca w tle dla firmy ${name(row.company_id)} spróbuje ponownie przy następnym przebiegu.`);
    } catch (failure) {
      setError(failure);
    }
    load();
  };
  return html`<section class="panel" id="background-companies" aria-labelledby="background-companies-title">
    <h2 id="background-companies-title">Firmy</h2>
    <p class="quiet">W tle program pobiera faktury z KSeF i wysyła kolejkę firm, które mają token albo certyfikat.</p>
    ${rows === null ? html`<p class="quiet">Wczytywanie…</p>` : rows.length === 0 ? html`<p class="empty">Nie ma jeszcze żadnej firmy.</p>`
      : html`<table class="data compact" id="background-states">
        <thead><tr><th>Firma</th><th>Praca w tle</th><th>Dostęp do KSeF</th><th class="right">W kolejce</th></tr></thead>
        <tbody>${rows.map((row) => {
          const [text, tone, works] = workState(row);
          const failure = lastFailure(row, status);
          return html`<tr data-company=${row.company_id}>
          <td>${name(row.company_id)}</td>
          <td><${Checkbox} id=${`background-${row.company_id}`} label=${row.background_enabled ? 'włączona' : 'wyłączona'}
            checked=${row.background_enabled} onValue=${(enabled) => toggle(row, enabled)} />
            ${row.background_enabled ? html`<div><${Badge} tone=${tone}><span class="work-state" data-works=${String(works)}>${text}</span><//></div>` : null}
            ${failure ? html`<p class="last-failure">Ostatnia synchronizacja (${formatStamp(failure.at)}) nie powiodła się: ${failure.reason}</p>` : null}</td>
          <td>${row.credential_error ? html`<${Badge} tone="bad">odrzucony<//> ${row.credential_error.message}
              <div><button type="button" class="small" data-retry=${row.company_id} onClick=${() => retry(row)}>Spróbuj ponownie</button>${' '}
              <button type="button" class="link" onClick=${() => navigate('ksef')}>sprawdź dostęp</button></div>`
            : row.has_credentials ? html`<${Badge} tone="ok">token lub certyfikat<//>`
            : html`<${Badge} tone="neutral">brak<//> <button type="button" class="link" onClick=${() => navigate('ksef')}>zapisz token</button>`}</td>
          <td class="right">${row.ready_to_send_count} ${plural(row.ready_to_send_count, 'faktura', 'faktury', 'faktur')}
            ${row.sending_count > 0 ? html`<div class="quiet sending-count">wysyłane teraz: ${row.sending_count}</div>` : null}</td>
        </tr>`;
        })}</tbody></table>`}
    <${Failure} error=${error} />
  </section>`;
}

// The companies' states, read once for the whole page: the count beside the
// process and the table are the same rows.
function useCompanyStates() {
  const [rows, setRows] = useState(null);
  const [error, setError] = useState(null);
  const load = () => invoke('list_background_states').then((read) => { setRows(read); setError(null); }, setError);
  useEffect(() => {
    load();
    // Whatever changes a row: a refusal, a synchronisation's end, the queue's
    // pass, failure and return to the drafts, a send's outcome, interrupted
    // sends settled, another program's change and the service come or gone.
    // One reading at a time, those of a burst folded into one.
    const again = coalesced(load);
    const offs = ['ksef:credential-error', 'ksef:background-sync-done', 'ksef:background-sync-error',
      'ksef:queue-processed', 'ksef:queue-processing-failed', 'ksef:queue-returned-to-draft', 'ksef:sending-recovered',
      'invoice:status-changed', 'data:changed', 'daemon:host-state'].map((name) => onEvent(name, again));
    return () => offs.forEach((off) => off());
  }, []);
  return { rows, error, load, setError };
}

function Background() {
  const session = useSession();
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const companies = useCompanyStates();
  const load = () => invoke('daemon_status').then(setStatus, setError);
  useEffect(() => {
    load();
    // The service's outcomes change with its runs as the window's own do, and with the service come or gone.
    const offs = ['ksef:background-sync-done', 'ksef:background-sync-error', 'daemon:host-state']
      .map((name) => onEvent(name, load));
    return () => offs.forEach((off) => off());
  }, []);
  return html`<div class="background-page">
    <h1>Praca w tle</h1>
    <p class="quiet">W tle Tolvka pobiera nowe faktury z KSeF, wysyła faktury z kolejki, wystawia faktury cykliczne
      i sprawdza rachunki na białej liście VAT.</p>
    <${Failure} error=${error} />
    <${HostSection} status=${status} rows=${companies.rows} />
    <${ModeSection} status=${status} reload=${load} />
    <${CompaniesSection} session=${session} status=${status} ...${companies} />
  </div>`;
}

registerArea({ id: 'background', title: 'Praca w tle', order: 85, view: Background });
