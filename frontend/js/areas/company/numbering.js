// A company's numbering: the pattern of its invoice numbers and the next
// number, an own series for corrections, and the names under which its
// documents are saved, each with an example that follows what is typed.
import { html, useEffect, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { Field, TextInput, NumberInput, Checkbox } from '../../ui/fields.js';
import { useForm, useRecordSave, FormActions } from '../../ui/form.js';
import { notify } from '../../ui/notices.js';
import { parseDecimal, todayIso } from '../../lib/format.js';

const sequenceTokens = ['{NNN}', '{NN}', '{N}'];
const dateTokens = ['{YYYY}', '{YY}', '{MM}', '{DD}'];

// How many sequence symbols the pattern holds, read the way the numbering reads it.
function sequenceCount(pattern) {
  let count = 0;
  for (let at = 0; at < pattern.length;) {
    const token = [...dateTokens, ...sequenceTokens].find((t) => pattern.startsWith(t, at));
    if (token && sequenceTokens.includes(token)) ++count;
    at += token ? token.length : 1;
  }
  return count;
}

export function patternProblem(pattern) {
  if (!pattern.trim()) return 'Podaj wzorzec numeru.';
  return sequenceCount(pattern) === 1 ? '' : 'Wzorzec musi mieć dokładnie jeden numer kolejny: {N}, {NN} lub {NNN}.';
}

// The number the pattern gives for the sequence number on the day (ISO date).
export function exampleNumber(pattern, sequence, day = todayIso()) {
  const [y, m, d] = day.split('-');
  const n = String(sequence);
  return pattern.replaceAll('{YYYY}', y).replaceAll('{YY}', y.slice(2)).replaceAll('{MM}', m).replaceAll('{DD}', d)
    .replaceAll('{NNN}', n.padStart(3, '0')).replaceAll('{NN}', n.padStart(2, '0')).replaceAll('{N}', n);
}

// The sequence number inside a number the pattern gives on the day (ISO
// date); null when the number is not one of the pattern's.
export function sequenceOf(pattern, number, day = todayIso()) {
  const [y, m] = day.split('-');
  const written = { '{YYYY}': y, '{YY}': y.slice(2), '{MM}': m, '{DD}': '\\d{2}' };
  let source = '^';
  for (let at = 0; at < pattern.length;) {
    const token = [...dateTokens, ...sequenceTokens].find((t) => pattern.startsWith(t, at));
    if (!token) source += pattern[at].replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&');
    else source += sequenceTokens.includes(token) ? '(\\d+)' : written[token];
    at += token ? token.length : 1;
  }
  const found = new RegExp(`${source}$`).exec(number);
  return found ? Number(found[1]) : null;
}

// The name a document gets from the download pattern, as the program makes it.
export function exampleFileName(pattern, { number, contractor, date, ksef, issued = true }) {
  const [y, m, d] = date.split('-');
  let name = pattern.replaceAll('{NUMER}', number.replaceAll('/', '-')).replaceAll('{KONTRAHENT}', contractor)
    .replaceAll('{DATA}', date).replaceAll('{YYYY}', y).replaceAll('{MM}', m).replaceAll('{DD}', d)
    .replaceAll('{KSEF}', ksef).replaceAll('{KIERUNEK}', issued ? 'wystawiona' : 'otrzymana');
  name = name.replace(/["*/:<>?\\|]/g, '-').replace(/-{2,}/g, '-').replace(/^-+|-+$/g, '').trim();
  return `${name || number.replaceAll('/', '-')}.pdf`;
}

const wholeNumber = (text) => {
  const x = parseDecimal(text);
  return Number.isInteger(x) && x >= 1 ? x : null;
};

// The next sequence numbers are the ones the next saves would take (`next`
// holds the numbers the program proposes): past the numbers already given,
// and from 1 in a new month or year, whatever the stored counter says.
function fromCompany(c, next = {}) {
  const sequence = (stored, pattern, number) => String((number && sequenceOf(pattern, number)) || stored);
  return { invoice_number_pattern: c.invoice_number_pattern,
    next_invoice_sequence: sequence(c.next_invoice_sequence, c.invoice_number_pattern, next.invoice),
    corrections: Boolean(c.correction_number_pattern), correction_number_pattern: c.correction_number_pattern ?? 'FK/{YYYY}/{MM}/{NNN}',
    next_correction_sequence: c.correction_number_pattern
      ? sequence(c.next_correction_sequence ?? 1, c.correction_number_pattern, next.correction) : '1',
    download_filename_pattern: c.download_filename_pattern };
}

// What the active company's next invoice and correction would be numbered.
function useProposedNumbers(company, active) {
  const [next, setNext] = useState({});
  useEffect(() => {
    if (!active) return undefined;
    let current = true;
    Promise.all([invoke('get_next_invoice_number', { invoiceType: 'VAT' }),
      company.correction_number_pattern ? invoke('get_next_invoice_number', { invoiceType: 'VAT_CORRECTING' }) : null])
      .then(([invoice, correction]) => { if (current) setNext({ invoice, correction }); }, () => {});
    return () => { current = false; };
  }, [company, active]);
  return next;
}

function check(v) {
  const fields = {};
  const invoice = patternProblem(v.invoice_number_pattern);
  if (invoice) fields.invoice_number_pattern = invoice;
  if (!wholeNumber(v.next_invoice_sequence)) fields.next_invoice_sequence = 'Liczba od 1 wzwyż.';
  if (v.corrections) {
    const correction = patternProblem(v.correction_number_pattern);
    if (correction) fields.correction_number_pattern = correction;
    else if (v.correction_number_pattern === v.invoice_number_pattern)
      fields.correction_number_pattern = 'Korekty potrzebują innego wzorca niż faktury.';
    if (!wholeNumber(v.next_correction_sequence)) fields.next_correction_sequence = 'Liczba od 1 wzwyż.';
  }
  if (!v.download_filename_pattern.trim()) fields.download_filename_pattern = 'Podaj wzorzec nazwy pliku.';
  return fields;
}

// Only what changed: a new sequence number restarts the period of the series.
function toPayload(v, initial) {
  const p = {};
  const changed = (key) => v[key] !== initial[key];
  if (changed('invoice_number_pattern')) p.invoice_number_pattern = v.invoice_number_pattern;
  if (changed('next_invoice_sequence')) p.next_invoice_sequence = wholeNumber(v.next_invoice_sequence);
  if (v.corrections) {
    if (changed('correction_number_pattern') || !initial.corrections) p.correction_number_pattern = v.correction_number_pattern;
    if (changed('next_correction_sequence') || !initial.corrections) p.next_correction_sequence = wholeNumber(v.next_correction_sequence);
  } else if (initial.corrections) {
    p.disable_correction_numbering = true;
  }
  if (changed('download_filename_pattern')) p.download_filename_pattern = v.download_filename_pattern;
  return p;
}

function Example({ id, text }) {
  return html`<div class="example" id=${id}>Przykład: <b>${text}</b></div>`;
}

export function NumberingForm({ company, saved, active }) {
  const next = useProposedNumbers(company, active);
  const initial = fromCompany(company, next);
  const form = useForm(initial);
  useEffect(() => { if (!form.dirty) form.load(initial); }, [next]);
  const { values: v, set, errors } = form;
  const { saving, submit: save } = useRecordSave(form);
  const f = errors.fields;
  const live = check(v);
  const invoiceExample = live.invoice_number_pattern || live.next_invoice_sequence ? ''
    : exampleNumber(v.invoice_number_pattern, wholeNumber(v.next_invoice_sequence));
  const submit = (event) => {
    event.preventDefault();
    const payload = toPayload(v, initial);
    return save({ fields: live }, async () => {
      if (!Object.keys(payload).length) {
        form.setDirty(false);
        return null;
      }
      return invoke('update_company', { id: company.id, payload });
    }, async () => {
      notify('Zapisano numerację.');
      await saved();
    });
  };
  const shown = (key) => f[key] || (form.dirty ? live[key] : '');
  return html`<form class="editor" id="numbering-form" onSubmit=${submit} novalidate>
    ${errors.form ? html`<p class="error form-error" role="alert">${errors.form}</p>` : null}
    <fieldset><legend>Numery faktur</legend>
      <p class="quiet">W wzorcu wpisz stały tekst i znaczniki: {YYYY} rok, {YY} rok dwucyfrowo, {MM} miesiąc, {DD} dzień,
        a numer kolejny jako {N} (1, 2…), {NN} (01, 02…) lub {NNN} (001, 002…). Z miesiącem we wzorcu numery liczą się od 1 co miesiąc,
        z samym rokiem — co rok.</p>
      <div class="form-grid">
        <${Field} id="invoice_number_pattern" label="Wzorzec numeru faktury" required wide error=${shown('invoice_number_pattern')}>
          <${TextInput} id="invoice_number_pattern" value=${v.invoice_number_pattern} onValue=${(t) => set('invoice_number_pattern', t)} /><//>
        <${Field} id="next_invoice_sequence" label="Następny numer kolejny" required error=${shown('next_invoice_sequence')}>
          <${NumberInput} id="next_invoice_sequence" fraction=${null} value=${v.next_invoice_sequence}
            onValue=${(t) => set('next_invoice_sequence', t)} /><//>
      </div>
      ${invoiceExample ? html`<${Example} id="invoice-number-example" text=${invoiceExample} />` : null}
    </fieldset>
    <fieldset><legend>Numery korekt</legend>
      <${Checkbox} id="corrections" label="Osobna numeracja faktur korygujących" checked=${v.corrections}
        onValue=${(b) => set('corrections', b)} />
      ${v.corrections ? html`<div class="form-grid">
        <${Field} id="correction_number_pattern" label="Wzorzec numeru korekty" required wide error=${shown('correction_number_pattern')}>
          <${TextInput} id="correction_number_pattern" value=${v.correction_number_pattern}
            onValue=${(t) => set('correction_number_pattern', t)} /><//>
        <${Field} id="next_correction_sequence" label="Następny numer kolejny" required error=${shown('next_correction_sequence')}>
          <${NumberInput} id="next_correction_sequence" fraction=${null} value=${v.next_correction_sequence}
            onValue=${(t) => set('next_correction_sequence', t)} /><//>
      </div>
      ${live.correction_number_pattern || live.next_correction_sequence ? null : html`<${Example} id="correction-number-example"
        text=${exampleNumber(v.correction_number_pattern, wholeNumber(v.next_correction_sequence))} />`}`
      : html`<p class="quiet">Korekty dostają numery z tej samej serii co faktury.</p>`}
    </fieldset>
    <fieldset><legend>Nazwy zapisywanych plików</legend>
      <p class="quiet">Znaczniki: {NUMER}, {KONTRAHENT}, {DATA}, {YYYY}, {MM}, {DD}, {KSEF}, {KIERUNEK} (wystawiona lub otrzymana).</p>
      <div class="form-grid">
        <${Field} id="download_filename_pattern" label="Wzorzec nazwy pliku" required wide error=${shown('download_filename_pattern')}>
          <${TextInput} id="download_filename_pattern" value=${v.download_filename_pattern}
            onValue=${(t) => set('download_filename_pattern', t)} /><//>
      </div>
      ${v.download_filename_pattern.trim() ? html`<${Example} id="file-name-example" text=${exampleFileName(v.download_filename_pattern,
        { number: invoiceExample || 'FV/1/2026', contractor: 'Kontrahent', date: todayIso(), ksef: '' })} />` : null}
    </fieldset>
    <${FormActions} id="numbering-save" saving=${saving} dirty=${form.dirty} onReset=${() => form.load(initial)} />
  </form>`;
}
