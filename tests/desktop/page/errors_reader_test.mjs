// The page's words for the back-end's failures (frontend/js/lib/errors.js),
// read without the window: a table of every kind and HTTP status the page
// words itself, with the exact sentence the user reads and where the text
// as it came goes. A changed sentence, a kind told in the wrong words or a
// failure whose original text is lost turns a row red.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { errorDetails, errorText, placeError, readError, reasonParts } from '../../../frontend/js/lib/errors.js';

const promise = 'Faktura czeka w kolejce i wyśle się sama, gdy KSeF znów odpowie.';
const failure = (kind, more = {}) => ({ message: `tekst z programu (${kind})`, code: 'UNKNOWN', kind, ...more });

// [case, error, options, the words shown, whether the text as it came stays behind "Szczegóły"]
const cases = [
  ['a plain text', 'Tekst podany wprost', {}, 'Tekst podany wprost', false],
  ['something that is no failure', { code: 1 }, {}, 'Nieoczekiwany błąd programu.', false],
  ['an argument the program could not read', failure('INVALID', { argument: true }), {}, 'Nieprawidłowa wartość.',
    true],
  ['a refusal in the back-end\'s words', failure('INVALID'), {}, 'tekst z programu (INVALID)', false],
  ['a kind of no words of the page', failure('NOT_FOUND'), {}, 'tekst z programu (NOT_FOUND)', false],
  ['no connection', failure('NETWORK'), {},
    'Brak połączenia z serwerem. Sprawdź połączenie z internetem i spróbuj ponownie.', true],
  ['no connection to a named service', failure('NETWORK'), { service: 'NBP' },
    'Brak połączenia z NBP. Sprawdź połączenie z internetem i spróbuj ponownie.', true],
  ['no connection to KSeF with an invoice queued', failure('NETWORK'), { service: 'KSeF', queued: true },
    `Brak połączenia z KSeF. ${promise}`, true],
  ['KSeF down with an invoice queued', failure('HTTP', { httpStatus: 503 }), { service: 'KSeF', queued: true },
    `KSeF jest chwilowo niedostępny. ${promise}`, true],
  ['a server error', failure('HTTP', { httpStatus: 500 }), {},
    'Serwer jest chwilowo niedostępny. Spróbuj ponownie za kilka minut.', true],
  ['a named service down', failure('HTTP', { httpStatus: 502 }), { service: 'KSeF' },
    'KSeF jest chwilowo niedostępny. Spróbuj ponownie za kilka minut.', true],
  ['too many queries, with the wait', failure('HTTP', { httpStatus: 429, retryAfter: 61 }), { service: 'KSeF' },
    'KSeF ograniczył liczbę zapytań, spróbuj ponownie za ok. 2 min.', true],
  ['too many queries, a wait under a minute', failure('HTTP', { httpStatus: 429, retryAfter: 5 }), {},
    'Serwer ograniczył liczbę zapytań, spróbuj ponownie za ok. 1 min.', true],
  ['too many queries, no wait given', failure('HTTP', { httpStatus: 429 }), { service: 'NBP' },
    'NBP ograniczył liczbę zapytań, spróbuj ponownie za kilka minut.', true],
  ['KSeF refuses the credentials', failure('HTTP', { httpStatus: 401 }), { service: 'KSeF' },
    'KSeF nie przyjął danych logowania firmy. Sprawdź token albo certyfikat na stronie KSeF.', true],
  ['KSeF refuses access', failure('HTTP', { httpStatus: 403 }), { service: 'KSeF' },
    'KSeF odmówił dostępu: token albo certyfikat nie ma potrzebnych uprawnień.', true],
  ['KSeF does not know the document', failure('HTTP', { httpStatus: 404 }), { service: 'KSeF' },
    'KSeF nie zna tego dokumentu.', true],
  ['another service refuses the credentials', failure('HTTP', { httpStatus: 401 }), { service: 'NBP' },
    'NBP odrzucił zapytanie programu.', true],
  ['a refusal of no named service', failure('HTTP', { httpStatus: 400 }), {}, 'Serwer odrzucił zapytanie programu.',
    true],
  ['KSeF refuses, in the back-end\'s sentence that names its code', failure('KSEF'), {}, 'tekst z programu (KSEF)',
    false],
  ['the mail server refuses password log-in', failure('MAIL', { field: 'encryption' }), {},
    'Serwer poczty nie pozwala zalogować się hasłem (nie zna logowania PLAIN ani LOGIN). Sprawdź port i szyfrowanie '
      + 'albo zapytaj dostawcę poczty, jak wysyłać przez jego serwer.', true],
  ['the mail server refuses the user or the password', failure('MAIL', { field: 'password' }), {},
    'Serwer poczty odrzucił logowanie: nie przyjął użytkownika albo hasła. Sprawdź je w ustawieniach poczty.', true],
  ['the mail server cannot be reached', failure('MAIL'), {},
    'Nie udało się połączyć z serwerem poczty. Sprawdź adres serwera, port, szyfrowanie oraz użytkownika i hasło.',
    true],
  ['the database', failure('DATABASE'), {}, 'Nie udało się zapisać ani odczytać danych programu. Spróbuj ponownie.',
    true],
];

test('each failure is told in its words, and the text as it came stays behind the details', () => {
  for (const [name, error, options, words, keepsDetails] of cases) {
    assert.equal(errorText(error, options), words, name);
    assert.equal(errorDetails(error, options), keepsDetails ? error.message : '', name);
  }
});

// The back-end's own text: its first line is its sentence, the lines after
// it (KSeF's own words) go behind "Szczegóły"; a text the page words itself
// keeps the whole text there.
test('the back-end\'s own sentence first, the words of a service behind the details', () => {
  const refusal = 'KSeF odrzucił zapytanie programu (kod 21405).\nOdpowiedź KSeF: Błąd walidacji.';
  const rows = [
    ['a refusal of KSeF', failure('KSEF', { message: refusal }), {},
      { text: 'KSeF odrzucił zapytanie programu (kod 21405).', details: 'Odpowiedź KSeF: Błąd walidacji.' }],
    ['a text given alone, as an event carries it', `Synchronizacja: ${refusal}`, {},
      { text: 'Synchronizacja: KSeF odrzucił zapytanie programu (kod 21405).',
        details: 'Odpowiedź KSeF: Błąd walidacji.' }],
    ['one line of a kind of no words of the page', failure('UNKNOWN', { message: 'Zdanie.' }), {}, { text: 'Zdanie.' }],
    ['a failure the page words itself', failure('HTTP', { httpStatus: 503, message: refusal }), { service: 'KSeF' },
      { text: 'KSeF jest chwilowo niedostępny. Spróbuj ponownie za kilka minut.', details: refusal }],
  ];
  for (const [name, error, options, read] of rows) assert.deepEqual(readError(error, options), read, name);
});

test('an exception of the page itself is no text for the user', () => {
  const thrown = new TypeError('x is undefined');
  assert.equal(errorText(thrown), 'Nieoczekiwany błąd programu.');
  assert.equal(errorDetails(thrown), 'x is undefined');
});

test('a failure stands beside the field or the line it names', () => {
  const refused = (field) => failure('INVALID', { message: 'Ilość musi być większa od zera', field });
  assert.deepEqual(readError(refused('lines.2.quantity')),
    { text: 'Ilość musi być większa od zera', field: 'lines.2.quantity', line: 2 });
  assert.deepEqual(readError(refused('line_items.1.vat_rate')).line, 1);
  assert.equal(readError(refused('lines.0.quantity')).line, undefined);
  // On a form: the line (with the cell it names marked, where the form has that cell), the field the form
  // knows (under its own key), or the form itself.
  const line = { 3: 'Ilość musi być większa od zera' };
  assert.deepEqual(placeError(refused('lines.3.unit_price')), { fields: {}, lines: line, cells: {}, form: '' });
  assert.deepEqual(placeError(refused('lines.3.unit_price'), [], {}, { unit_price: 'price' }),
    { fields: {}, lines: line, cells: { 3: { price: null } }, form: '' });
  assert.deepEqual(placeError(refused('lines.3.unit_price'), [], {}, { quantity: 'quantity' }),
    { fields: {}, lines: line, cells: {}, form: '' });
  assert.deepEqual(placeError(refused('buyer.nip'), ['nip'], { 'buyer.nip': 'nip' }),
    { fields: { nip: 'Ilość musi być większa od zera' }, lines: {}, cells: {}, form: '' });
  assert.deepEqual(placeError(refused('issue_date'), ['nip']),
    { fields: {}, lines: {}, cells: {}, form: 'Ilość musi być większa od zera' });
  assert.deepEqual(placeError(refused(undefined)), { fields: {}, lines: {}, cells: {}, form: 'Ilość musi być większa od zera' });
});

test('a stored reason says its first line, and KSeF\'s words after it go behind the details', () => {
  assert.deepEqual(reasonParts('KSeF odrzucił fakturę.\nOdpowiedź KSeF: Błąd [a; b]\ndalej'),
    { text: 'KSeF odrzucił fakturę.', details: 'Odpowiedź KSeF: Błąd [a; b]\ndalej' });
  assert.deepEqual(reasonParts('Numer ma już inna faktura.'), { text: 'Numer ma już inna faktura.', details: '' });
  assert.deepEqual(reasonParts(null), { text: '', details: '' });
});
