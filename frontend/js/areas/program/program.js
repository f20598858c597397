// The "Program" page: what this program is and which version, a check for
// a newer one with its notes (installed from here when the update service
// offers it for this system, else a link to the download page), the
// `tolvka` command for the terminal, the recent log for a problem report,
// and the installation's random identifier. Also what the program tells at
// start: a damaged preferences file and the unread count on its icon.
import { html, useState, useEffect, useRef } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { registerArea } from '../../lib/router.js';
import { confirm } from '../../ui/dialog.js';
import { Failure } from '../../ui/failure.js';
import { Badge } from '../../ui/badge.js';
import { ProgressBar } from '../../ui/progress.js';
import { chooseSavePath, writeTextFile, fileName } from '../../ui/files.js';
import { notify, notifyError } from '../../ui/notices.js';
import { todayIso } from '../../lib/format.js';

function About({ version }) {
  return html`<section class="panel" id="about" aria-labelledby="about-title">
    <h2 id="about-title">O programie</h2>
    <p><b>Tolvka</b> <span id="app-version">${version ? `wersja ${version}` : ''}</span></p>
    <p class="quiet">Faktury VAT, korekty, zaliczki, pro-formy i faktury cykliczne; wysyłka do KSeF i pobieranie faktur
      z KSeF, PDF z kodami QR, płatności i kopie zapasowe. © tovo</p>
  </section>`;
}

// The update service's own texts are not the user's language: these sentences stand in front of them.
const checkFailed = 'Nie udało się sprawdzić, czy jest nowsza wersja. Sprawdź połączenie z internetem i spróbuj ponownie.';
// A build made without the vendor's update address or signing key cannot
// check at all: no connection would help, and the program's own text says
// what the build lacks.
const unchecked = (error) => error?.kind === 'UPDATE_NOT_INSTALLABLE';
const installFailed = 'Nie udało się zainstalować aktualizacji. Program działa dalej w obecnej wersji.';

function Updates() {
  const [state, setState] = useState(null); // { checking } | { update } | { none } | { error } | { installing }
  const check = async () => {
    setState({ checking: true });
    try {
      const update = await invoke('check_for_updates');
      setState(update ? { update } : { none: true });
    } catch (error) {
      setState({ error });
    }
  };
  const install = async (update) => {
    const yes = await confirm({ title: `Zainstalować wersję ${update.version}?`,
      text: 'Program pobierze aktualizację, sprawdzi jej podpis i zainstaluje ją, a potem uruchomi się ponownie. Niezapisane zmiany w formularzach przepadną.',
      confirmLabel: 'Zainstaluj i uruchom ponownie' });
    if (!yes) return;
    setState({ update, installing: true });
    try {
      await invoke('install_update');
      await invoke('restart_for_update');
    } catch (error) {
      setState({ update, error });
    }
  };
  const download = (url) => invoke('plugin:opener|open_url', { url }).catch(notifyError);
  const update = state?.update;
  return html`<section class="panel" id="updates" aria-labelledby="updates-title">
    <h2 id="updates-title">Aktualizacje</h2>
    <div class="actions"><button type="button" id="update-check" disabled=${state?.checking || state?.installing}
      onClick=${check}>${state?.checking ? 'Sprawdzanie…' : 'Sprawdź aktualizacje'}</button></div>
    <div id="update-outcome">
      ${state?.none ? html`<p class="ok-line">Masz najnowszą wersję programu.</p>` : null}
      ${update ? html`<div class="update-card">
        <p><${Badge} tone="info">nowa wersja<//> <b>Dostępna jest wersja ${update.version}.</b></p>
        ${update.body ? html`<p id="update-notes">${update.body}</p>` : null}
        ${update.download_url ? html`<p class="quiet">Tej wersji nie zainstalujesz z programu: pobierz instalator ze strony producenta.</p>
            <button type="button" class="primary" id="update-download" onClick=${() => download(update.download_url)}>Pobierz ze strony</button>`
          : html`<button type="button" class="primary" id="update-install" disabled=${state.installing}
            onClick=${() => install(update)}>${state.installing ? 'Instalowanie…' : 'Zainstaluj'}</button>`}
        ${state.installing ? html`<${ProgressBar} label="Pobieranie i instalowanie aktualizacji…" />` : null}
      </div>` : null}
      <${Failure} error=${state?.error} lead=${!update ? (unchecked(state?.error) ? undefined : checkFailed)
        : !state.error?.code || state.error.code === 'UNKNOWN' ? installFailed : undefined} />
    </div>
  </section>`;
}

function Command() {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState(null);
  const load = () => invoke('cli_get_status').then(setStatus, setError);
  useEffect(() => { load(); }, []);
  const run = async (command, done) => {
    try {
      setStatus(await invoke(command));
      setError(null);
      notify(done);
    } catch (failure) {
      setError(failure);
    }
  };
  const remove = async () => {
    if (!(await confirm({ title: 'Usunąć polecenie tolvka?', text: 'Skrypty i zadania, które go używają, przestaną działać.',
      confirmLabel: 'Usuń polecenie', danger: true }))) return;
    run('cli_uninstall', 'Usunięto polecenie tolvka.');
  };
  return html`<section class="panel" id="cli" aria-labelledby="cli-title">
    <h2 id="cli-title">Polecenie tolvka w terminalu</h2>
    <p class="quiet">Te same faktury i KSeF z wiersza poleceń, w skryptach i dla asystentów AI.</p>
    <p id="cli-status">${status === null ? 'Sprawdzanie…' : status.installed_path
      ? html`<${Badge} tone="ok">zainstalowane<//> ${status.installed_path}${status.version ? `, wersja ${status.version}` : ''}`
      : status.external_path ? html`<${Badge} tone="neutral">inne<//> W systemie jest inne polecenie: ${status.external_path}.`
      : html`<${Badge} tone="neutral">niezainstalowane<//>`}</p>
    ${status && !status.bundled_path ? html`<p class="quiet">Ta instalacja programu nie zawiera polecenia tolvka.</p>` : null}
    <div class="actions">
      ${status?.bundled_path && (!status.installed_path || status.update_available) ? html`<button type="button" id="cli-install"
        onClick=${() => run('cli_install', 'Zainstalowano polecenie tolvka.')}>${status.update_available ? 'Zaktualizuj' : 'Zainstaluj'}</button>` : null}
      ${status?.installed_path ? html`<button type="button" id="cli-uninstall" onClick=${remove}>Usuń</button>` : null}
    </div>
    <${Failure} error=${error} />
  </section>`;
}

// The recent log of the window and of the background service, which records
// sending and synchronising, shown from its newest line.
function Feedback() {
  const [log, setLog] = useState(null);
  const [error, setError] = useState(null);
  const [shown, setShown] = useState(0);
  const box = useRef(null);
  const show = () => invoke('get_log_tail', { lines: 100 }).then((text) => {
    setLog(text);
    setError(null);
    setShown((n) => n + 1);
  }, setError);
  useEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [shown]);
  const save = async () => {
    const path = await chooseSavePath(`tolvka-dziennik-${todayIso()}.txt`);
    if (!path) return;
    try {
      await writeTextFile(path, log);
      notify(`Zapisano dziennik w pliku ${fileName(path)}.`);
    } catch (failure) {
      notifyError(failure);
    }
  };
  const copy = () => {
    const box = document.getElementById('log-tail');
    box.select();
    notify(document.execCommand('copy') ? 'Skopiowano dziennik do schowka.' : 'Zaznaczono dziennik: skopiuj go skrótem Ctrl+C.');
  };
  return html`<section class="panel" id="feedback" aria-labelledby="feedback-title">
    <h2 id="feedback-title">Zgłoś problem</h2>
    <p class="quiet">Do zgłoszenia dołącz ostatnie wpisy dziennika programu i pracy w tle (wpisy pracy w tle zaczynają się od
      „[praca w tle]”): pomogą znaleźć przyczynę. Przejrzyj je przed wysłaniem.</p>
    <div class="actions">
      <button type="button" id="log-show" onClick=${show}>${log === null ? 'Pokaż ostatnie wpisy dziennika' : 'Odśwież'}</button>
      ${log !== null ? html`<button type="button" id="log-copy" onClick=${copy}>Kopiuj</button>
        <button type="button" id="log-save" onClick=${save}>Zapisz do pliku…</button>` : null}
    </div>
    ${log !== null ? html`<textarea id="log-tail" class="log" ref=${box} readonly rows="14" aria-label="Ostatnie wpisy dziennika"
      value=${log || '(dziennik jest pusty)'}></textarea>` : null}
    <${Failure} error=${error} />
  </section>`;
}

function Privacy() {
  const reset = async () => {
    if (!(await confirm({ title: 'Nadać instalacji nowy identyfikator?',
      text: 'Program zapomni dotychczasowy losowy identyfikator i od teraz będzie wysyłać nowy.', confirmLabel: 'Nadaj nowy' }))) return;
    try {
      await invoke('reset_usage_tag');
      notify('Instalacja ma nowy identyfikator.');
    } catch (error) {
      notifyError(error);
    }
  };
  return html`<section class="panel" id="privacy" aria-labelledby="privacy-title">
    <h2 id="privacy-title">Prywatność</h2>
    <p class="quiet">Przy sprawdzaniu aktualizacji program wysyła losowy identyfikator instalacji i to, czy ją właśnie
      zainstalowano, zaktualizowano czy tylko uruchomiono. Nie wysyła danych firm ani faktur.</p>
    <div class="actions"><button type="button" id="usage-reset" onClick=${reset}>Nadaj nowy identyfikator</button></div>
  </section>`;
}

let version = null;
function Program() {
  const [shown, setShown] = useState(version);
  useEffect(() => {
    if (!version) invoke('plugin:app|version').then((v) => { version = v; setShown(v); }, () => {});
  }, []);
  return html`<div class="program-page">
    <h1>Program</h1>
    <${About} version=${shown} />
    <${Updates} />
    <${Command} />
    <${Feedback} />
    <${Privacy} />
  </div>`;
}

registerArea({ id: 'shell', title: 'Program', order: 105, view: Program });

// The unread received invoices on the program's icon.
let badgeTimer = null;
function refreshBadge() {
  clearTimeout(badgeTimer);
  badgeTimer = setTimeout(async () => {
    const count = await invoke('get_unread_count').catch(() => null);
    if (typeof count === 'number') invoke('set_dock_badge', { count }).catch(() => {});
  }, 300);
}
onEvent('*', (_payload, name) => {
  if (name.startsWith('invoice:') || name === 'data:changed' || name === 'company:switched') refreshBadge();
});

// What the program has to say as it starts.
export async function startupNotices() {
  const notices = await invoke('take_corrupt_preferences_notices').catch(() => []);
  for (const text of notices ?? []) notify(text, { error: true });
  refreshBadge();
}
