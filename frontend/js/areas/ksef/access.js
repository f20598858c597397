// The active company's access to KSeF: its token (typed into a masked
// field, emptied once saved, then checked by signing in; marked refused
// while KSeF's refusal of it stands), the connection line with sign-in and
// sign-out (the program's session: this window's, or the background
// service's while the service does the company's KSeF work; signing out ends
// this window's), both read from the one state of the company's access, and its
// two certificates (authentication and offline) with their state, upload
// and removal.
import { html, useState, useEffect } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { confirm } from '../../ui/dialog.js';
import { Field, uniqueId } from '../../ui/fields.js';
import { Failure } from '../../ui/failure.js';
import { Badge } from '../../ui/badge.js';
import { notify } from '../../ui/notices.js';
import { formatDate, plural, utcMoment, daysBetween, todayIso, isoDate } from '../../lib/format.js';
import { placeError } from '../../lib/errors.js';
import { useUnsavedGuard } from '../../ui/form.js';
import { environmentOf } from '../../lib/session.js';
import { uploadCertificate } from './certificate.js';
import { BackgroundPrompt } from '../background/prompt.js';
import { refreshKsefBanner } from './banners.js';
import { useKsefAccess, currentAccess, refreshKsefAccess, accessRenewed, accessKind, refusalText, refusalWhat }
  from './access-state.js';
import { onSyncFinished } from './sync.js';

const certificateKinds = [
  ['authentication', 'Certyfikat uwierzytelniający', 'Loguje firmę do KSeF zamiast tokenu.'],
  ['offline', 'Certyfikat offline', 'Podpisuje kody QR faktur wystawionych bez połączenia z KSeF; zatwierdzanie faktur go wymaga.'],
];

const uploadedNames = { offline: 'certyfikat offline', authentication: 'certyfikat uwierzytelniający' };

// Signs in now; gives the failure, or null when KSeF let the company in.
async function signIn() {
  try {
    await invoke('ksef_authenticate');
    await accessRenewed();
    return null;
  } catch (error) {
    await refreshKsefAccess();
    return error;
  } finally {
    refreshKsefBanner();
  }
}

// A failed sign-in as the user reads it: a refusal the program recorded is
// named by its kind, with where to mend it; any other failure as it came.
function SignInFailure({ error, id, access }) {
  const refusal = accessKind(access) === 'refused' ? access.auth.credential_error : null;
  return html`<${Failure} error=${error} id=${id} service="KSeF" lead=${refusal ? refusalText(refusal) : undefined} />`;
}

function TokenForm({ onSignedIn }) {
  const access = useKsefAccess();
  const [token, setToken] = useState('');
  const [fieldError, setFieldError] = useState('');
  const [outcome, setOutcome] = useState(null);
  const [busy, setBusy] = useState(false);
  const id = useState(() => uniqueId('ksef-token'))[0];
  useUnsavedGuard(token !== '');
  const state = access.token;
  const kind = accessKind(access);
  const refused = kind === 'refused' && access.auth.credential_error.kind === 'token_rejected' && state?.has_token;
  const save = async (event) => {
    event.preventDefault();
    if (!token.trim()) {
      setFieldError('Wpisz token KSeF.');
      return;
    }
    setBusy(true);
    setOutcome(null);
    try {
      await invoke('ksef_save_token', { token });
      setToken('');
      setFieldError('');
      await refreshKsefAccess();
      const failure = await signIn();
      setOutcome(failure ? { error: failure, saved: true } : { text: 'Zapisano token. KSeF go przyjął: firma jest zalogowana.' });
      if (!failure) onSignedIn();
    } catch (error) {
      const placed = placeError(error, ['token']);
      setFieldError(placed.fields.token ?? '');
      if (placed.form) setOutcome({ error });
    } finally {
      setBusy(false);
    }
  };
  const environment = environmentOf[state?.environment] ?? state?.environment;
  return html`<form class="ksef-token" id="token-form" onSubmit=${save}>
    <h3>Token KSeF</h3>
    <p id="token-status">${kind === 'unknown' ? '' : kind === 'checking' || !state ? 'Sprawdzanie…' : refused
      ? html`<${Badge} tone="bad">odrzucony<//> KSeF odrzucił ten token jako nieprawidłowy albo unieważniony. Wpisz poniżej
        nowy token, wygenerowany w Aplikacji Podatnika KSeF.`
      : state.has_token
      ? html`<${Badge} tone="ok">zapisany<//> Firma ma token KSeF dla środowiska ${environment}.`
      : html`<${Badge} tone="neutral">brak<//> Firma nie ma jeszcze tokenu KSeF dla środowiska ${environment}.`}</p>
    <${Failure} error=${access.error} id="token-state-error" />
    <p class="quiet">Token wygenerujesz w aplikacji KSeF Ministerstwa Finansów (Tokeny → Generuj token) z uprawnieniami do wystawiania i przeglądania faktur.</p>
    <${Field} id=${id} label=${state?.has_token ? 'Nowy token KSeF' : 'Token KSeF'} required error=${fieldError}>
      <input id=${id} name="token" type="password" autocomplete="off" spellcheck="false" value=${token}
        onInput=${(e) => { setToken(e.currentTarget.value); setFieldError(''); }} />
    <//>
    <div class="actions">
      <button type="submit" class="primary" disabled=${busy}>${busy ? 'Zapisywanie i sprawdzanie…' : 'Zapisz i sprawdź token'}</button>
    </div>
    ${outcome?.text ? html`<p class="ok-line" id="token-outcome">${outcome.text}</p>` : null}
    ${outcome?.error ? html`<div id="token-outcome">${outcome.saved ? html`<p>Token zapisano, ale logowanie do KSeF się nie powiodło:</p>` : null}
      <${SignInFailure} error=${outcome.error} access=${access} /></div>` : null}
  </form>`;
}

// The connection line: [badge, tone, text] for each state of the access.
const connectionLines = {
  checking: () => [null, null, 'Sprawdzanie…'],
  unknown: () => [null, null, 'Nie udało się sprawdzić, czy program jest zalogowany do KSeF.'],
  refused: (access) => ['odrzucono', 'bad', refusalWhat(access.auth.credential_error)],
  expired: () => ['wygasła', 'bad', 'Sesja KSeF wygasła, a ponowne logowanie się nie udało. Zaloguj firmę ponownie albo '
    + 'sprawdź jej token lub certyfikat.'],
  signed_in: (access) => ['zalogowano', 'ok', access.auth.own_session ? 'Program ma aktywną sesję KSeF.'
    : 'Program ma aktywną sesję KSeF w procesie pracy w tle.'],
  signed_out: () => ['nie zalogowano', 'neutral', 'Program zaloguje firmę przy pierwszym połączeniu z KSeF.'],
};

function Session({ onSignedIn }) {
  const access = useKsefAccess();
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const signInNow = async () => {
    setBusy(true);
    setError(null);
    const failure = await signIn();
    setError(failure);
    setBusy(false);
    if (!failure) {
      notify('Zalogowano firmę do KSeF.');
      onSignedIn();
    }
  };
  // Signs out this window; a session of the background service stays its own, and the notice says so.
  const signOut = async () => {
    setBusy(true);
    let done = false;
    try {
      await invoke('ksef_logout');
      done = true;
    } catch (failure) {
      setError(failure);
    }
    await accessRenewed();
    if (done) notify(currentAccess().auth?.service_session
      ? 'Wylogowano okno programu z KSeF. Proces pracy w tle ma nadal własną sesję KSeF tej firmy.'
      : 'Wylogowano z KSeF. Następne połączenie zaloguje firmę od nowa.');
    setBusy(false);
  };
  const kind = accessKind(access);
  const [badge, tone, text] = connectionLines[kind](access);
  return html`<div class="ksef-session" id="ksef-session">
    <h3>Połączenie z KSeF</h3>
    <p id="session-status" data-state=${kind}>${badge ? html`<${Badge} tone=${tone}>${badge}<//> ` : null}${text}</p>
    <${SignInFailure} error=${error} id="session-error" access=${access} />
    <div class="actions">
      <button type="button" id="sign-in" disabled=${busy} onClick=${signInNow}>${busy ? 'Łączenie…' : 'Zaloguj do KSeF'}</button>
      <button type="button" id="sign-out" disabled=${busy || !access.auth?.own_session} onClick=${signOut}>Wyloguj</button>
    </div>
  </div>`;
}

function expiry(status) {
  if (!status.has_certificate) {
    return status.valid_to ? html`<${Badge} tone="bad">niepełny<//> Zapis certyfikatu jest niepełny — wgraj go ponownie.`
      : html`<${Badge} tone="neutral">brak<//> Nie wgrano.`;
  }
  // Days counted as the calendar counts them, from today to the local day the validity ends on, and run
  // out from the moment it ends: a certificate valid to tomorrow morning has one day left this evening.
  const end = utcMoment(status.valid_to);
  const days = end ? daysBetween(todayIso(), isoDate(end)) : status.days_until_expiry;
  const until = formatDate(end ? isoDate(end) : status.valid_to);
  if (end ? end <= new Date() : days !== null && days < 0) {
    return html`<${Badge} tone="bad">wygasł<//> Ważność skończyła się ${until}.`;
  }
  const tone = days !== null && days <= 30 ? 'warn' : 'ok';
  const left = days === null ? '' : days === 0 ? ' (wygasa dziś)' : ` (jeszcze ${days} ${plural(days, 'dzień', 'dni', 'dni')})`;
  return html`<${Badge} tone=${tone}>ważny<//> Do ${until}${left}.`;
}

function Certificates() {
  const [statuses, setStatuses] = useState({});
  const [error, setError] = useState(null);
  const load = async () => {
    try {
      const entries = await Promise.all(certificateKinds.map(([type]) => invoke('ksef_get_certificate_status', { certificateType: type })));
      setStatuses(Object.fromEntries(entries.map((status, i) => [certificateKinds[i][0], status])));
      setError(null);
    } catch (failure) {
      setError(failure);
    }
  };
  useEffect(() => {
    load();
    return onEvent('ksef:certificate-changed', load);
  }, []);
  // The row only suggests the kind: the notice names the one the dialog uploaded.
  const upload = async (type) => {
    const uploaded = await uploadCertificate({ type });
    if (uploaded) notify(`Wgrano ${uploadedNames[uploaded.certificate_type] ?? 'certyfikat'}.`);
    await load();
  };
  const remove = async (type, title) => {
    const yes = await confirm({ title: `Usunąć ${title.toLowerCase()}?`,
      text: type === 'offline' ? 'Bez certyfikatu offline nie zatwierdzisz faktur do wysyłki, dopóki nie wgrasz nowego.'
        : 'Bez certyfikatu uwierzytelniającego firma loguje się do KSeF tylko tokenem.',
      confirmLabel: 'Usuń certyfikat', danger: true });
    if (!yes) return;
    try {
      await invoke('ksef_delete_certificate', { certificateType: type });
      notify(`Usunięto ${title.toLowerCase()}.`);
    } catch (failure) {
      setError(failure);
    }
    await load();
  };
  return html`<div class="certificates" id="certificates">
    <h3>Certyfikaty KSeF</h3>
    <table class="data compact">
      <thead><tr><th>Certyfikat</th><th>Stan</th><th>Numer seryjny</th><th><span class="visually-hidden">Działania</span></th></tr></thead>
      <tbody>${certificateKinds.map(([type, title, purpose]) => {
        const status = statuses[type];
        return html`<tr data-certificate=${type}>
          <td><b>${title}</b><div class="sub">${purpose}</div></td>
          <td class="certificate-state">${status ? expiry(status) : 'Sprawdzanie…'}</td>
          <td class="sub serial">${status?.serial_number ?? ''}</td>
          <td class="right nowrap">
            <button type="button" class="small" data-upload=${type} onClick=${() => upload(type)}>
              ${status?.has_certificate ? 'Wymień…' : 'Wgraj…'}</button>
            ${status?.has_certificate || status?.serial_number ? html` <button type="button" class="small" data-remove=${type}
              onClick=${() => remove(type, title)}>Usuń</button>` : null}
          </td></tr>`;
      })}</tbody>
    </table>
    <${Failure} error=${error} id="certificate-error" service="KSeF" />
  </div>`;
}

export function AccessSection() {
  const [signedIn, setSignedIn] = useState(0);
  // A synchronisation of this page may have signed the program in, here or in the background service.
  useEffect(() => {
    refreshKsefAccess();
    return onSyncFinished(refreshKsefAccess);
  }, []);
  const onSignedIn = () => setSignedIn((n) => n + 1);
  return html`<section class="panel" id="ksef-access" aria-labelledby="ksef-access-title">
    <h2 id="ksef-access-title">Dostęp firmy do KSeF</h2>
    <p class="quiet">Firma loguje się do KSeF tokenem albo certyfikatem uwierzytelniającym.</p>
    <div class="columns">
      <${TokenForm} onSignedIn=${onSignedIn} />
      <${Session} onSignedIn=${onSignedIn} />
    </div>
    <${BackgroundPrompt} asked=${signedIn} />
    <${Certificates} />
  </section>`;
}
