// The active company's access to KSeF: its token (typed into a masked
// field, emptied once saved, then checked by signing in), the signed-in
// session with sign-in and sign-out, and its two certificates
// (authentication and offline) with their state, upload and removal.
import { html, useState, useEffect } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { confirm } from '../../ui/dialog.js';
import { Field, uniqueId } from '../../ui/fields.js';
import { Failure } from '../../ui/failure.js';
import { Badge } from '../../ui/badge.js';
import { notify } from '../../ui/notices.js';
import { formatDate, plural } from '../../lib/format.js';
import { placeError } from '../../lib/errors.js';
import { useUnsavedGuard } from '../../ui/form.js';
import { environmentOf } from '../../lib/session.js';
import { uploadCertificate } from './certificate.js';
import { BackgroundPrompt } from '../background/prompt.js';
import { refreshKsefBanner } from './banners.js';

const certificateKinds = [
  ['authentication', 'Certyfikat uwierzytelniający', 'Loguje firmę do KSeF zamiast tokenu.'],
  ['offline', 'Certyfikat offline', 'Podpisuje kody QR faktur wystawionych bez połączenia z KSeF; zatwierdzanie faktur go wymaga.'],
];

const uploadedNames = { offline: 'certyfikat offline', authentication: 'certyfikat uwierzytelniający' };

// Signs in now; gives the failure, or null when KSeF let the company in.
async function signIn() {
  try {
    await invoke('ksef_authenticate');
    return null;
  } catch (error) {
    return error;
  } finally {
    refreshKsefBanner();
  }
}

function TokenForm({ onSignedIn }) {
  const [state, setState] = useState(null);
  const [token, setToken] = useState('');
  const [fieldError, setFieldError] = useState('');
  const [outcome, setOutcome] = useState(null);
  const [busy, setBusy] = useState(false);
  const id = useState(() => uniqueId('ksef-token'))[0];
  useUnsavedGuard(token !== '');
  const load = () => invoke('ksef_get_token_status').then(setState, (error) => setOutcome({ error }));
  useEffect(() => { load(); }, []);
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
      await load();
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
  return html`<form class="ksef-token" id="token-form" onSubmit=${save}>
    <h3>Token KSeF</h3>
    <p id="token-status">${state === null ? 'Sprawdzanie…' : state.has_token
      ? html`<${Badge} tone="ok">zapisany<//> Firma ma token KSeF dla środowiska ${environmentOf[state.environment] ?? state.environment}.`
      : html`<${Badge} tone="neutral">brak<//> Firma nie ma jeszcze tokenu KSeF dla środowiska ${environmentOf[state.environment] ?? state.environment}.`}</p>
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
      <${Failure} error=${outcome.error} service="KSeF" /></div>` : null}
  </form>`;
}

function Session({ refresh, onSignedIn }) {
  const [auth, setAuth] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const load = () => invoke('ksef_check_auth').then(setAuth, setError);
  useEffect(() => { load(); }, [refresh]);
  const signInNow = async () => {
    setBusy(true);
    setError(null);
    const failure = await signIn();
    setError(failure);
    await load();
    setBusy(false);
    if (!failure) {
      notify('Zalogowano firmę do KSeF.');
      onSignedIn();
    }
  };
  const signOut = async () => {
    setBusy(true);
    try {
      await invoke('ksef_logout');
      notify('Wylogowano z KSeF. Następne połączenie zaloguje firmę od nowa.');
    } catch (failure) {
      setError(failure);
    }
    await load();
    setBusy(false);
  };
  return html`<div class="ksef-session" id="ksef-session">
    <h3>Połączenie z KSeF</h3>
    <p id="session-status">${auth === null ? 'Sprawdzanie…' : auth.authenticated
      ? html`<${Badge} tone="ok">zalogowano<//> Program ma aktywną sesję KSeF.`
      : html`<${Badge} tone="neutral">nie zalogowano<//> Program zaloguje firmę przy pierwszym połączeniu z KSeF.`}</p>
    <${Failure} error=${error} id="session-error" service="KSeF" />
    <div class="actions">
      <button type="button" id="sign-in" disabled=${busy} onClick=${signInNow}>${busy ? 'Łączenie…' : 'Zaloguj do KSeF'}</button>
      <button type="button" id="sign-out" disabled=${busy || !auth?.authenticated} onClick=${signOut}>Wyloguj</button>
    </div>
  </div>`;
}

function expiry(status) {
  if (!status.has_certificate) {
    return status.valid_to ? html`<${Badge} tone="bad">niepełny<//> Zapis certyfikatu jest niepełny — wgraj go ponownie.`
      : html`<${Badge} tone="neutral">brak<//> Nie wgrano.`;
  }
  const days = status.days_until_expiry;
  const until = formatDate(status.valid_to);
  if (days !== null && days < 0) return html`<${Badge} tone="bad">wygasł<//> Ważność skończyła się ${until}.`;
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
  const onSignedIn = () => setSignedIn((n) => n + 1);
  return html`<section class="panel" id="ksef-access" aria-labelledby="ksef-access-title">
    <h2 id="ksef-access-title">Dostęp firmy do KSeF</h2>
    <p class="quiet">Firma loguje się do KSeF tokenem albo certyfikatem uwierzytelniającym.</p>
    <div class="columns">
      <${TokenForm} onSignedIn=${onSignedIn} />
      <${Session} refresh=${signedIn} onSignedIn=${onSignedIn} />
    </div>
    <${BackgroundPrompt} asked=${signedIn} />
    <${Certificates} />
  </section>`;
}
