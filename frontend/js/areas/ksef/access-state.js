// The active company's access to KSeF as one state, which the KSeF page's
// token and connection lines and the notice under the header all read, so
// they never say two things at once: the token stored, the session the
// program holds (this window's, or the background service's when the service
// does the company's KSeF work), the refusal of the company's credentials that the program
// recorded (kept in the database for every program until the credentials
// change), and a session that ran out while renewing it failed (told by the
// event of that failure, until a sign-in, a sign-out or a switch, or until
// the user closes its notice).
import { invoke, onEvent } from '../../bridge.js';
import { useShared } from '../../lib/html.js';
import { coalesced } from '../../lib/load.js';
import { currentSession } from '../../lib/session.js';

// What the page says of a refusal, by the kind the program recorded it as:
// what KSeF refused, and where the user mends it.
export const refusals = {
  token_rejected: ['KSeF odrzucił zapisany token jako nieprawidłowy albo unieważniony.',
    'Wygeneruj nowy token w Aplikacji Podatnika KSeF i wpisz go w polu „Nowy token KSeF” na stronie KSeF.'],
  certificate_rejected: ['KSeF odrzucił certyfikat uwierzytelniający firmy jako nieważny, odwołany albo zawieszony.',
    'Wgraj nowy certyfikat uwierzytelniający w części „Certyfikaty KSeF” na stronie KSeF.'],
  no_permission: ['KSeF nie przyjął tokenu ani certyfikatu firmy: nie mają uprawnień do jej faktur.',
    'Nadaj uprawnienia w Aplikacji Podatnika KSeF albo wpisz na stronie KSeF token, który je ma.'],
  blocked: ['KSeF zablokował logowanie firmy.',
    'Sprawdź w Aplikacji Podatnika KSeF, czy token albo certyfikat nie został unieważniony, i wpisz nowy na stronie KSeF.'],
};

// The refusal and its mend; an unknown kind speaks in the record's own text.
export function refusalText(refusal) {
  const words = refusals[refusal?.kind];
  return words ? words.join(' ') : String(refusal?.message ?? '');
}

// What KSeF refused, without the mend (where the mend stands beside it).
export function refusalWhat(refusal) {
  return refusals[refusal?.kind]?.[0] ?? String(refusal?.message ?? '');
}

// `owner`: the environment and the company the state is of.
let state = { loaded: false, token: null, auth: null, expired: false, error: null, owner: null };
const subscribers = new Set();
let serial = 0;

function currentOwner() {
  const { company, environment } = currentSession();
  return company ? `${environment}/${company.id}` : null;
}

function publish(next) {
  state = next;
  for (const fn of subscribers) fn(state);
}

// Reads the state again; an answer older than a later read is dropped.
export async function refreshKsefAccess() {
  const mine = ++serial;
  const owner = currentOwner();
  if (owner === null) {
    publish({ loaded: true, token: null, auth: null, expired: false, error: null, owner });
    return;
  }
  try {
    const [token, auth] = await Promise.all([invoke('ksef_get_token_status'), invoke('ksef_check_auth')]);
    if (mine !== serial) return;
    // The expiry told of belongs to the company it was told for.
    publish({ loaded: true, token, auth, expired: state.owner === owner && state.expired, error: null, owner });
  } catch (error) {
    // What could not be read is not shown as it was before.
    if (mine === serial) publish({ loaded: true, token: null, auth: null, error, expired: state.owner === owner && state.expired, owner });
  }
}

// After a sign-in or a sign-out: no expiry stands any more, whatever came before.
export function accessRenewed() {
  publish({ ...state, expired: false });
  return refreshKsefAccess();
}

export function dismissExpiry() {
  publish({ ...state, expired: false });
}

export const useKsefAccess = () => useShared(subscribers, () => state);
export const currentAccess = () => state;

// The one state the lines and the notice show: 'checking', 'unknown' (the
// state could not be read), 'refused' (with the refusal), 'expired',
// 'signed_in' or 'signed_out'.
export function accessKind(s) {
  if (!s.loaded || s.owner !== currentOwner()) return 'checking';
  if (!s.auth) return s.error ? 'unknown' : 'checking';
  if (s.auth?.credential_error) return 'refused';
  if (s.expired) return 'expired';
  return s.auth?.authenticated ? 'signed_in' : 'signed_out';
}

onEvent('ksef:auth-expired', () => {
  publish({ ...state, expired: true, owner: currentOwner() });
  refreshKsefAccess();
});
// The banner reads it again whenever the company or the environment changes;
// these events may change it meanwhile: a refusal recorded, a certificate
// changed, the background service come or gone, and the KSeF work that
// signs in (a synchronisation, the queue's sending) ended, in this window or
// in the service. One reading at a time, those of a burst folded into one.
const readAgain = coalesced(refreshKsefAccess);
for (const name of ['ksef:credential-error', 'ksef:certificate-changed', 'daemon:host-state',
  'ksef:background-sync-done', 'ksef:background-sync-error', 'ksef:queue-processed', 'ksef:queue-processing-failed',
  'invoice:status-changed', 'ksef:sending-recovered']) onEvent(name, readAgain);
