// The back-end's failures as the user reads them: a Polish text, and where
// the failure names one, the field (and the line of an invoice) it belongs
// to. Argument errors of the dispatcher ("invalid args `payload` for command
// …: missing field `street`") never reach the page as they are: they become
// a text beside the field they name.

// Words of the back-end's texts that name a field by its record key.
const fieldWords = [
  [/unit_net_price/g, 'cena netto'],
  [/unit_gross_price/g, 'cena brutto'],
  [/calc_mode/g, 'tryb ceny'],
  [/vat_rate/g, 'stawka VAT'],
  [/gtu_code/g, 'kod GTU'],
  [/discount_percent/g, 'rabat'],
];

function plainText(text) {
  let out = String(text);
  for (const [pattern, word] of fieldWords) out = out.replace(pattern, word);
  // Whatever still looks like an identifier in backquotes is not for the user.
  return out.replace(/`[a-z_]+`/g, '').replace(/\s{2,}/g, ' ').trim();
}

const argumentError = /^invalid args `([^`]+)` for command `[^`]+`: ([\s\S]*)$/;

// Failures of KSeF and of the network in the words of the client below
// ("KSeF network error: Could not resolve host: …"): the sentence the user
// reads in their place; the text as it came stays for "Szczegóły".
const minutes = (seconds) => Math.max(1, Math.ceil(Number(seconds) / 60));
const technicalCauses = [
  [/KSeF rate limited \(429\), retry after (\d+)s/,
    (m) => `KSeF ograniczył liczbę zapytań, spróbuj ponownie za ok. ${minutes(m[1])} min.`],
  [/KSeF network error:/, () => 'Brak połączenia z KSeF. Sprawdź połączenie z internetem i spróbuj ponownie.'],
  [/KSeF HTTP error 5\d\d/, () => 'KSeF jest chwilowo niedostępny. Spróbuj ponownie za kilka minut.'],
  [/KSeF HTTP error 401/, () => 'KSeF nie przyjął danych logowania firmy. Sprawdź token albo certyfikat na stronie KSeF.'],
  [/KSeF HTTP error 403/, () => 'KSeF odmówił dostępu: token albo certyfikat nie ma potrzebnych uprawnień.'],
  [/KSeF HTTP error 404/, () => 'KSeF nie zna tego dokumentu.'],
  [/KSeF HTTP error \d+/, () => 'KSeF odrzucił zapytanie programu.'],
  [/KSeF API error \d+: ([^\n]*)/, (m) => `KSeF zgłosił błąd${/[ąćęłńóśźż]/i.test(m[1]) ? `: ${m[1].replace(/\.?$/, '.')}` : '.'}`],
  [/KSeF response parse error:/, () => 'KSeF przysłał odpowiedź, której program nie umie odczytać.'],
  [/KSeF crypto error:/, () => 'Nie udało się zaszyfrować danych dla KSeF.'],
  [/ for url \(/, () => 'Nie udało się połączyć z serwerem. Sprawdź połączenie z internetem i spróbuj ponownie.'],
  // The mail client's own (English) reasons.
  [/No compatible authentication mechanism was found/, () => 'Serwer poczty nie pozwala zalogować się hasłem (nie zna logowania '
    + 'PLAIN ani LOGIN). Sprawdź port i szyfrowanie albo zapytaj dostawcę poczty, jak wysyłać przez jego serwer.'],
  [/Blad polaczenia SMTP: /, () => 'Nie udało się połączyć z serwerem poczty. Sprawdź adres serwera, port, szyfrowanie '
    + 'oraz użytkownika i hasło.'],
];

function technical(text) {
  for (const [pattern, sentence] of technicalCauses) {
    const match = pattern.exec(text);
    if (!match) continue;
    // The context in front stays when it is the program's own (Polish) text; a library's English goes.
    const parts = text.slice(0, match.index).split(': ');
    while (parts.length && /^[\x20-\x7e]*$/.test(parts[parts.length - 1])) parts.pop();
    const prefix = parts.join(': ').replace(/[\s:;,(—-]+$/, '');
    const plain = sentence(match);
    const joined = /^.[a-ząćęłńóśźż]/.test(plain) ? `${plain[0].toLowerCase()}${plain.slice(1)}` : plain;
    return { text: prefix ? `${prefix}: ${joined}` : plain, details: text };
  }
  return null;
}

// Gives { text, field, line, details }: field is the record key (or argument
// key) the failure names, line the 1-based invoice line, details the
// technical text behind a text told in other words; each may be absent.
export function readError(error) {
  if (error && typeof error === 'object' && typeof error.message === 'string') return readError(error.message);
  if (typeof error !== 'string') return { text: 'Nieoczekiwany błąd programu.' };
  const argument = argumentError.exec(error);
  if (argument) {
    const [, key, cause] = argument;
    const missing = /missing field `([^`]+)`|missing required key (\S+)/.exec(cause);
    if (missing) return { text: 'To pole jest wymagane.', field: missing[1] ?? missing[2] };
    const duplicate = /duplicate field `([^`]+)`/.exec(cause);
    if (duplicate) return { text: 'Nieprawidłowa wartość.', field: duplicate[1] };
    return { text: 'Nieprawidłowa wartość.', field: key };
  }
  const line = /^pozycja (\d+): ([\s\S]*)$/.exec(error);
  if (line) return { text: plainText(line[2]), line: Number(line[1]) };
  return technical(error) ?? { text: plainText(error) };
}

// The text alone, for a notice.
export function errorText(error) {
  if (error instanceof Error) return 'Nieoczekiwany błąd programu.';
  return readError(error).text;
}

// The technical text behind a failure told in other words, or ''.
export function errorDetails(error) {
  if (error instanceof Error) return error.message;
  return readError(error).details ?? '';
}

// Places a failure on a form: `patterns` are [regex, field] pairs that tie
// the back-end's own texts to fields; gives { fields: {key: text}, lines:
// {n: text}, form: text } where form holds what belongs to no field.
export function placeError(error, patterns = [], known = []) {
  const read = readError(error);
  const out = { fields: {}, lines: {}, form: '' };
  if (read.line) {
    out.lines[read.line] = read.text;
    return out;
  }
  let field = read.field;
  if (!field) for (const [pattern, key] of patterns) if (pattern.test(read.text)) { field = key; break; }
  if (field && (known.length === 0 || known.includes(field))) out.fields[field] = read.text;
  else out.form = read.text;
  return out;
}
