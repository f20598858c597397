// The back-end's failures as the user reads them. A command's failure comes
// with its kind and, where one input is at fault, the field (the argument's
// key path with dots, list positions from 1: "lines.2.quantity"). The page
// chooses its words by the kind: a failure of the network, of a service or
// of the database is told in the page's own sentence and the text as it came
// stays behind "Szczegóły"; every other kind speaks in the back-end's own
// (Polish) text, whose first line is its sentence and whose lines after it
// (KSeF's own words, after "Odpowiedź KSeF: ") go behind "Szczegóły". The
// text is never searched for meaning.

const minutes = (seconds) => Math.max(1, Math.ceil(Number(seconds) / 60));

// KSeF unreachable while an invoice waits in the queue: the queue goes out by itself once KSeF answers.
const queuePromise = 'Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów odpowie.';
const queued = (f) => f.service === 'KSeF' && f.queued;

// By HTTP status, for a service that answered with a refusal.
function httpWords(status, retryAfter, service, f = {}) {
  const name = service ?? 'Serwer';
  if (status >= 500 && queued(f)) return `KSeF jest chwilowo niedostępny. ${queuePromise}`;
  if (status === 429) {
    return retryAfter
      ? `${name} ograniczył liczbę zapytań, spróbuj ponownie za ok. ${minutes(retryAfter)} min.`
      : `${name} ograniczył liczbę zapytań, spróbuj ponownie za kilka minut.`;
  }
  if (status >= 500) return `${name} jest chwilowo niedostępny. Spróbuj ponownie za kilka minut.`;
  if (service === 'KSeF' && status === 401)
    return 'KSeF nie przyjął danych logowania firmy. Sprawdź token albo certyfikat na stronie KSeF.';
  if (service === 'KSeF' && status === 403)
    return 'KSeF odmówił dostępu: token albo certyfikat nie ma potrzebnych uprawnień.';
  if (service === 'KSeF' && status === 404) return 'KSeF nie zna tego dokumentu.';
  return `${name} odrzucił zapytanie programu.`;
}

// A mail server's failure by the setting it puts at fault: the sign-in
// refused by the server, a server with no password sign-in, or the line.
const mailWords = {
  password: 'Serwer poczty odrzucił logowanie: nie przyjął użytkownika albo hasła. Sprawdź je w ustawieniach poczty.',
  encryption: 'Serwer poczty nie pozwala zalogować się hasłem (nie zna logowania PLAIN ani LOGIN). Sprawdź port i szyfrowanie '
    + 'albo zapytaj dostawcę poczty, jak wysyłać przez jego serwer.',
  line: 'Nie udało się połączyć z serwerem poczty. Sprawdź adres serwera, port, szyfrowanie oraz użytkownika i hasło.',
};

// The page's sentence for a kind, or null where the back-end's text is the user's.
const kindWords = {
  NETWORK: (f) => (queued(f) ? `Brak połączenia z KSeF. ${queuePromise}`
    : `Brak połączenia z ${f.service ?? 'serwerem'}. Sprawdź połączenie z internetem i spróbuj ponownie.`),
  HTTP: (f) => httpWords(f.httpStatus, f.retryAfter, f.service, f),
  MAIL: (f) => mailWords[f.field] ?? mailWords.line,
  DATABASE: () => 'Nie udało się zapisać ani odczytać danych programu. Spróbuj ponownie.',
};

// A failure as the bridge gives it: { message, code, kind, field, httpStatus, retryAfter }.
const isFailure = (error) => error && typeof error === 'object' && typeof error.message === 'string';

// The list of the line an invoice field names ("lines.2.quantity" → 2), or null.
function lineOf(field) {
  const parts = String(field ?? '').split('.');
  return parts.length >= 2 && ['lines', 'line_items'].includes(parts[0]) && Number(parts[1]) > 0 ? Number(parts[1]) : null;
}

// Gives { text, field, line, details }: field is the key the failure names
// (its path), line the 1-based invoice line, details the text as it came
// where the words shown are the page's own; each may be absent. `service`
// names the peer of a network failure ("KSeF"); `queued` says that the
// failed KSeF call left an invoice waiting in the send queue.
export function readError(error, { service, queued: inQueue } = {}) {
  if (typeof error === 'string') return ownWords(error);
  if (!isFailure(error)) return { text: 'Nieoczekiwany błąd programu.' };
  // An argument the program could not read is the page's fault, never for the user's eyes.
  const words = error.argument ? () => 'Nieprawidłowa wartość.' : kindWords[error.kind];
  const out = words ? { text: words({ ...error, service, queued: inQueue }), details: error.message } : ownWords(error.message);
  if (error.field) {
    out.field = error.field;
    const line = lineOf(error.field);
    if (line) out.line = line;
  }
  return out;
}

// The text alone, for a notice.
export function errorText(error, options) {
  if (error instanceof Error) return 'Nieoczekiwany błąd programu.';
  return readError(error, options).text;
}

// The text as it came behind a failure told in other words, or ''.
export function errorDetails(error, options) {
  if (error instanceof Error) return error.message;
  return readError(error, options).details ?? '';
}

// Places a failure on a form: the field it names stands beside its input
// when the form has it (`known`; `aliases` maps a back-end key path to the
// form's key); gives { fields: {key: text}, lines: {n: text}, cells, form: text }
// where form holds what belongs to no field. A failure of an invoice line
// is the line's text; `cells` maps the key of the line's field it names
// ("quantity") to the form's cell, which is then marked: cells[n][cell] is
// null, the line's text saying why.
export function placeError(error, known = [], aliases = {}, cells = {}) {
  const read = readError(error);
  const out = { fields: {}, lines: {}, cells: {}, form: '' };
  if (read.line) {
    out.lines[read.line] = read.text;
    const cell = cells[read.field.split('.')[2]];
    if (cell) out.cells[read.line] = { [cell]: null };
    return out;
  }
  const field = read.field && (aliases[read.field] ?? read.field);
  if (field && (known.length === 0 || known.includes(field))) out.fields[field] = read.text;
  else out.form = read.text;
  return out;
}

// A reason the program stored with an invoice (why KSeF refused it, why it
// went back to a draft): its first line is said to the user, the lines after
// it (KSeF's own words) go behind "Szczegóły".
export function reasonParts(reason) {
  const text = String(reason ?? '');
  const end = text.indexOf('\n');
  return end < 0 ? { text, details: '' } : { text: text.slice(0, end), details: text.slice(end + 1) };
}

// The back-end's own text as a failure reads: its sentence, and what follows it behind "Szczegóły".
function ownWords(message) {
  const { text, details } = reasonParts(message);
  return details ? { text, details } : { text };
}
