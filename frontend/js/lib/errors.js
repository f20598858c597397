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

// Gives { text, field, line }: field is the record key (or argument key) the
// failure names, line the 1-based invoice line; both may be absent.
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
  return { text: plainText(error) };
}

// The text alone, for a notice.
export function errorText(error) {
  if (error instanceof Error) return 'Nieoczekiwany błąd programu.';
  return readError(error).text;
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
  else out.form = field ? `${read.text}` : read.text;
  return out;
}
