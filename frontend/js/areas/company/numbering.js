// A company's numbering: the pattern of its invoice numbers and the next
// number, an own series for corrections, and the names under which its
// documents are saved, each with an example that follows what is typed; a
// typed next number that invoices hold already is refused, with the first
// free one named, as the program's own numbering reads it.
import { html, useEffect, useRef, useState } from '../../lib/html.js';
import { invoke, onEvent } from '../../bridge.js';
import { Field, TextInput, NumberInput, Checkbox } from '../../ui/fields.js';
import { useForm, useRecordSave, FormActions } from '../../ui/form.js';
import { notify } from '../../ui/notices.js';
import { parseDecimal } from '../../lib/format.js';

const wholeNumber = (text) => {
  const x = parseDecimal(text);
  return Number.isInteger(x) && x >= 1 ? x : null;
};

const sequenceKeys = ['next_invoice_sequence', 'next_correction_sequence'];

// The sequence fields show the sequence the next save would take until the
// user types one of their own; only a typed one is saved.
function fromCompany(c) {
  return { invoice_number_pattern: c.invoice_number_pattern, next_invoice_sequence: '',
    corrections: Boolean(c.correction_number_pattern), correction_number_pattern: c.correction_number_pattern ?? 'FK/{YYYY}/{MM}/{NNN}',
    next_correction_sequence: '1', download_filename_pattern: c.download_filename_pattern };
}

function check(v, typed) {
  const fields = {};
  if (!v.invoice_number_pattern.trim()) fields.invoice_number_pattern = 'Podaj wzorzec numeru.';
  if (typed.next_invoice_sequence && !wholeNumber(v.next_invoice_sequence)) fields.next_invoice_sequence = 'Liczba od 1 wzwyż.';
  if (v.corrections) {
    if (!v.correction_number_pattern.trim()) fields.correction_number_pattern = 'Podaj wzorzec numeru.';
    else if (v.correction_number_pattern === v.invoice_number_pattern)
      fields.correction_number_pattern = 'Korekty potrzebują innego wzorca niż faktury.';
    if (!wholeNumber(v.next_correction_sequence)) fields.next_correction_sequence = 'Liczba od 1 wzwyż.';
  }
  if (!v.download_filename_pattern.trim()) fields.download_filename_pattern = 'Podaj wzorzec nazwy pliku.';
  return fields;
}

// Only what changed, for the save and for its preview alike: a new pattern
// or a typed sequence number restarts the period of the series.
function toPayload(v, initial, typed) {
  const p = {};
  const changed = (key) => v[key] !== initial[key];
  if (changed('invoice_number_pattern')) p.invoice_number_pattern = v.invoice_number_pattern;
  if (typed.next_invoice_sequence) p.next_invoice_sequence = wholeNumber(v.next_invoice_sequence);
  if (v.corrections) {
    if (changed('correction_number_pattern') || !initial.corrections) p.correction_number_pattern = v.correction_number_pattern;
    if (typed.next_correction_sequence || !initial.corrections) p.next_correction_sequence = wholeNumber(v.next_correction_sequence);
  } else if (initial.corrections) {
    p.disable_correction_numbering = true;
  }
  if (changed('download_filename_pattern')) p.download_filename_pattern = v.download_filename_pattern;
  return p;
}

// What the save of the change would give, asked of the program a moment
// after the typing stops; the latest answer only. `ready` is false while a
// field holds what cannot be asked about.
function usePreview(company, payload, ready) {
  const [preview, setPreview] = useState(null);
  const [asked, setAsked] = useState(0);
  const key = JSON.stringify(payload);
  useEffect(() => onEvent('data:changed', () => setAsked((n) => n + 1)), []);
  useEffect(() => {
    if (!ready) return undefined;
    let current = true;
    const timer = setTimeout(() => {
      invoke('preview_company_numbering', { id: company.id, payload })
        .then((answer) => { if (current) setPreview({ key, company, ...answer }); }, () => {});
    }, preview ? 150 : 0);
    return () => { current = false; clearTimeout(timer); };
  }, [company, key, ready, asked]);
  return preview;
}

function Example({ id, text }) {
  return html`<div class="example" id=${id}>Przykład: <b>${text}</b></div>`;
}

export function NumberingForm({ company, saved }) {
  const [initial, setInitial] = useState(() => fromCompany(company));
  const form = useForm(initial);
  const [typed, setTypedState] = useState({});
  // Read when an answer lands: a key typed since the last render counts already.
  const typedNow = useRef({});
  const setTyped = (next) => {
    typedNow.current = typeof next === 'function' ? next(typedNow.current) : next;
    setTypedState(typedNow.current);
  };
  // Whether the form holds the program's sequence numbers for the company as loaded.
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    const next = fromCompany(company);
    setInitial(next);
    setTyped({});
    setLoaded(false);
    form.load(next);
  }, [company]);
  const { values: v, set, errors } = form;
  const { saving, submit: save } = useRecordSave(form);
  const f = errors.fields;
  const live = check(v, typed);
  const payload = toPayload(v, initial, typed);
  const preview = usePreview(company, payload, !live.next_invoice_sequence && !live.next_correction_sequence);
  const current = preview?.company === company && preview.key === JSON.stringify(payload) ? preview : null;
  // The fields not typed follow the answer; the first answer is the form as loaded.
  useEffect(() => {
    if (preview?.company !== company) return;
    const shown = { next_invoice_sequence: preview.invoice.sequence, next_correction_sequence: preview.correction?.sequence };
    const follow = (values) => {
      const next = { ...values };
      for (const key of sequenceKeys) if (!typedNow.current[key] && shown[key]) next[key] = String(shown[key]);
      return next;
    };
    if (!loaded && preview.key === JSON.stringify({})) {
      const next = follow(initial);
      setInitial(next);
      setLoaded(true);
      if (!form.dirty) form.load(next);
    } else {
      form.refresh(follow);
    }
  }, [preview]);
  const setSequence = (key) => (t) => { set(key, t); setTyped((d) => ({ ...d, [key]: true })); };
  // A typed sequence number that other invoices hold already: the program
  // would number on from the first free one, so the number is refused with that one named.
  const taken = (key, part, answer) => {
    const wanted = typed[key] ? wholeNumber(v[key]) : null;
    const given = answer?.[part]?.sequence;
    return wanted && given && given !== wanted ? `Numer ${wanted} jest już zajęty. Pierwszy wolny to ${given}: wpisz ${given} lub więcej.`
      : '';
  };
  // What the program refuses of the change, by its answer for it.
  const refusals = (answer) => ({ invoice_number_pattern: answer?.invoice.error ?? '',
    correction_number_pattern: answer?.correction?.error ?? '',
    next_invoice_sequence: taken('next_invoice_sequence', 'invoice', answer),
    next_correction_sequence: v.corrections ? taken('next_correction_sequence', 'correction', answer) : '' });
  const refused = refusals(current);
  const invoiceExample = current?.invoice.number ?? '';
  const correctionExample = current?.correction?.number ?? '';
  const submit = async (event) => {
    event.preventDefault();
    const problems = { ...live };
    // A change typed a moment ago, not yet answered, is asked about now: the save keeps to the answer.
    const answer = current ?? (Object.keys(live).length ? null
      : await invoke('preview_company_numbering', { id: company.id, payload }).catch(() => null));
    for (const [key, text] of Object.entries(refusals(answer))) if (text && !problems[key]) problems[key] = text;
    return save({ fields: problems }, async () => {
      if (!Object.keys(payload).length) {
        form.setDirty(false);
        return null;
      }
      return invoke('update_company', { id: company.id, payload });
    }, async () => {
      // Told once the page shows what was stored: keys typed after the
      // notice are not undone by the reload.
      await saved();
      notify('Zapisano numerację.');
    });
  };
  const shown = (key) => f[key] || (form.dirty ? live[key] : '') || refused[key] || '';
  return html`<form class="editor" id="numbering-form" onSubmit=${submit} novalidate>
    ${errors.form ? html`<p class="error form-error" role="alert">${errors.form}</p>` : null}
    <fieldset><legend>Numery faktur</legend>
      <p class="quiet">We wzorcu wpisz stały tekst i znaczniki: {YYYY} rok, {YY} rok dwucyfrowo, {MM} miesiąc, {DD} dzień,
        a numer kolejny jako {N} (1, 2…), {NN} (01, 02…) lub {NNN} (001, 002…). Z miesiącem we wzorcu numery liczą się od 1 co miesiąc,
        z samym rokiem — co rok.</p>
      <div class="form-grid">
        <${Field} id="invoice_number_pattern" label="Wzorzec numeru faktury" required wide error=${shown('invoice_number_pattern')}>
          <${TextInput} id="invoice_number_pattern" value=${v.invoice_number_pattern} onValue=${(t) => set('invoice_number_pattern', t)} /><//>
        <${Field} id="next_invoice_sequence" label="Następny numer kolejny" required error=${shown('next_invoice_sequence')}>
          <${NumberInput} id="next_invoice_sequence" fraction=${null} value=${v.next_invoice_sequence}
            onValue=${setSequence('next_invoice_sequence')} /><//>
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
            onValue=${setSequence('next_correction_sequence')} /><//>
      </div>
      ${live.correction_number_pattern || !correctionExample ? null
        : html`<${Example} id="correction-number-example" text=${correctionExample} />`}`
      : html`<p class="quiet">Korekty dostają numery z tej samej serii co faktury.</p>`}
    </fieldset>
    <fieldset><legend>Nazwy zapisywanych plików</legend>
      <p class="quiet">Znaczniki: {NUMER}, {KONTRAHENT}, {DATA}, {YYYY}, {MM}, {DD}, {KSEF}, {KIERUNEK} (wystawiona lub otrzymana).</p>
      <div class="form-grid">
        <${Field} id="download_filename_pattern" label="Wzorzec nazwy pliku" required wide error=${shown('download_filename_pattern')}>
          <${TextInput} id="download_filename_pattern" value=${v.download_filename_pattern}
            onValue=${(t) => set('download_filename_pattern', t)} /><//>
      </div>
      ${v.download_filename_pattern.trim() && invoiceExample && current.file_name
        ? html`<${Example} id="file-name-example" text=${current.file_name} />` : null}
    </fieldset>
    <${FormActions} id="numbering-save" saving=${saving} dirty=${form.dirty}
      onReset=${() => { setTyped({}); form.load(initial); }} />
  </form>`;
}
