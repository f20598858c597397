// Recurring invoices: the schedules with their next date and state
// ("recurring"), a new schedule ("recurring/new") and one schedule's form
// ("recurring/42"). A schedule is paused, resumed, deleted after a
// question, and issues its invoice now when asked; so do all due ones.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { registerArea, navigate } from '../../lib/router.js';
import { DataTable, sortRows, useTableState, Clip } from '../../ui/table.js';
import { Field, TextInput, NumberInput, Select, Checkbox, DateInput } from '../../ui/fields.js';
import { useForm, useRecordSave, EditorHead } from '../../ui/form.js';
import { confirm } from '../../ui/dialog.js';
import { notify, notifyError } from '../../ui/notices.js';
import { Badge } from '../../ui/badge.js';
import { MenuButton } from '../../ui/menu.js';
import { NoCompany, ListHead, removeRow } from '../../ui/register.js';
import { useLoad, matches } from '../../lib/load.js';
import { useSession } from '../../lib/session.js';
import { formatDate, parseDecimal, plural } from '../../lib/format.js';
import { enumText, kindText, paymentMethods, templateKinds, recurringIntervals, recurringModes, recurringStatuses,
  weekdays } from '../../lib/vocabulary.js';
import { allowedCurrencies, currencyOptions } from '../products/products.js';
import { accountText } from '../bank-accounts/bank-accounts.js';
import { LinesEditor, linesFromStored, linesPayload, checkLines } from './lines.js';
import { lineCellOfKey } from '../invoices/editor.js';

function every(row) {
  const type = enumText(row.interval_type);
  if (type === 'custom') return `co ${row.interval_value ?? '?'} mies.`;
  return recurringIntervals.find(([k]) => k === type)?.[1] ?? type;
}

function StatusBadge({ status }) {
  const [text, tone] = recurringStatuses[enumText(status)] ?? [enumText(status), 'neutral'];
  return html`<${Badge} tone=${tone}>${text}<//>`;
}

// Says what a generation made: the invoice, or why it did not come.
function tellResult(result) {
  if (result.error) {
    notify(`${result.recurring_name}: ${result.error}`, { error: true });
    return;
  }
  notify(`Wystawiono fakturę ${result.invoice_number} z harmonogramu „${result.recurring_name}”.`
    + (result.warnings?.length ? ` ${result.warnings.join(' ')}` : ''), { error: Boolean(result.warnings?.length) });
}

// The question before an invoice is issued now; it names the invoice that
// already bills the term's period, when there is one.
async function generateQuestion(row) {
  const when = row.next_occurrence_date ? ` (${formatDate(row.next_occurrence_date)})` : '';
  const how = enumText(row.mode) === 'ready_to_send' ? '; trafi ona od razu do kolejki wysyłki do KSeF' : ' jako szkic';
  const billed = await invoke('get_recurring_period_invoice', { id: row.id });
  if (billed) return { title: 'Ten okres ma już fakturę', danger: true, confirmLabel: 'Wystaw mimo to',
    text: `Na okres najbliższego terminu${when} harmonogramu „${row.name}” jest już faktura ${billed.invoice_number} `
      + `z ${formatDate(billed.issue_date)} dla tego nabywcy z tymi samymi pozycjami. Wystawić mimo to kolejną${how}?` };
  return { title: 'Wystawić fakturę teraz?', confirmLabel: 'Wystaw fakturę',
    text: `Harmonogram „${row.name}” wystawi fakturę za najbliższy termin${when}${how}.` };
}

async function generate(row, after) {
  let question;
  try {
    question = await generateQuestion(row);
  } catch (error) {
    notifyError(error);
    return;
  }
  if (!(await confirm(question))) return;
  try {
    tellResult(await invoke('generate_recurring_invoice', { id: row.id }));
  } catch (error) {
    notifyError(error);
  }
  await after();
}

async function processDue(after) {
  if (!(await confirm({ title: 'Wystawić zaległe faktury?', text: 'Każdy aktywny harmonogram, którego termin już minął, '
    + 'wystawi fakturę za swój najstarszy termin.', confirmLabel: 'Wystaw zaległe' }))) return;
  try {
    const results = await invoke('process_due_recurring_invoices');
    if (!results.length) notify('Żaden harmonogram nie czeka na wystawienie faktury.');
    results.forEach(tellResult);
  } catch (error) {
    notifyError(error);
  }
  await after();
}

async function simple(command, row, text, after) {
  try {
    await invoke(command, { id: row.id });
    notify(text);
  } catch (error) {
    notifyError(error);
  }
  await after();
}

function rowMenu(row, reload) {
  const status = enumText(row.status);
  const items = [];
  if (status === 'active') items.push({ id: 'pause', label: 'Wstrzymaj',
    run: () => simple('pause_recurring_invoice', row, `Wstrzymano harmonogram „${row.name}”.`, reload) });
  if (status === 'paused') items.push({ id: 'resume', label: 'Wznów',
    run: () => simple('resume_recurring_invoice', row, `Wznowiono harmonogram „${row.name}”.`, reload) });
  items.push({ id: 'delete', label: 'Usuń', danger: true, run: () => removeRow({ title: 'Usunąć harmonogram?',
    text: `Harmonogram „${row.name}” przestanie wystawiać faktury i zniknie z listy. Wystawione już faktury zostaną.`,
    command: 'delete_recurring_invoice', id: row.id, doneText: `Usunięto harmonogram „${row.name}”.`, after: reload }) });
  return items;
}

// The rows a list command gives, each with the name of its buyer (deleted contractors too).
export async function withBuyerNames(command) {
  const [rows, contractors] = await Promise.all([invoke(command), invoke('list_contractors', { activeOnly: false })]);
  const names = new Map(contractors.map((c) => [c.id, c.name]));
  return rows.map((row) => ({ ...row, contractor_name: names.get(row.contractor_id) ?? '' }));
}

function RecurringList() {
  const { data, error, reload } = useLoad(() => withBuyerNames('list_recurring_invoices'));
  const [query, setQuery] = useState('');
  const rows = (data ?? []).filter((r) => matches(query, r.name, r.contractor_name));
  const columns = [
    { key: 'name', title: 'Nazwa', render: (r) => html`<button type="button" class="link number"
      onClick=${() => navigate(`recurring/${r.id}`)}>${r.name}</button>
      ${enumText(r.invoice_type) !== 'VAT' ? html`<div class="sub">${kindText(r.invoice_type)}</div>` : null}` },
    { key: 'contractor_name', title: 'Nabywca', render: (r) => html`<${Clip} text=${r.contractor_name} />` },
    { key: 'interval_type', title: 'Jak często', value: every, render: every },
    { key: 'next_occurrence_date', title: 'Następna faktura', className: 'nowrap', render: (r) => formatDate(r.next_occurrence_date) },
    { key: 'occurrences_generated', title: 'Wystawiono', align: 'right',
      render: (r) => `${r.occurrences_generated}${r.max_occurrences !== null ? ` z ${r.max_occurrences}` : ''}` },
    { key: 'status', title: 'Stan', value: (r) => enumText(r.status), render: (r) => html`<${StatusBadge} status=${r.status} />
      ${enumText(r.mode) === 'ready_to_send' ? html`<div class="sub">od razu do wysyłki</div>` : null}` },
    { key: 'actions', title: 'Działania', sortable: false, render: (r) => html`<span class="row-actions">
      <button type="button" class="small" data-action="edit" onClick=${() => navigate(`recurring/${r.id}`)}>Edytuj</button>
      ${enumText(r.status) === 'active' ? html`<button type="button" class="small" data-action="generate"
        onClick=${() => generate(r, reload)}>Wystaw teraz</button>` : null}
      <${MenuButton} className="small" items=${rowMenu(r, reload)} /></span>` },
  ];
  const table = useTableState({ key: 'next_occurrence_date', dir: 'asc' }, [query]);
  return html`<${ListHead} title="Faktury cykliczne" newLabel="+ Nowy harmonogram" newId="new-recurring"
      onNew=${() => navigate('recurring/new')} search=${query} onSearch=${setQuery} searchId="recurring-search"
      placeholder="Szukaj: nazwa, nabywca">
      <button type="button" id="process-due" onClick=${() => processDue(reload)}>Wystaw zaległe</button>
    <//>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${data === null && !error ? html`<p class="quiet">Wczytywanie…</p>` : html`
      <p class="totals">${rows.length} ${plural(rows.length, 'harmonogram', 'harmonogramy', 'harmonogramów')}</p>
      <${DataTable} id="recurring-list" columns=${columns} rows=${sortRows(rows, columns, table.sort)} ...${table}
        onRowOpen=${(r) => navigate(`recurring/${r.id}`)}
        empty=${data?.length ? 'Żaden harmonogram nie pasuje do wyszukiwania.'
          : 'Nie ma jeszcze faktur cyklicznych. Utwórz harmonogram tutaj albo z menu „Więcej” wystawionej faktury.'} />`}`;
}

const endings = [['none', 'bez końca'], ['date', 'do dnia'], ['count', 'określona liczba faktur']];

function fromSchedule(s) {
  const str = (x) => (x === null || x === undefined ? '' : String(x));
  return { name: s?.name ?? '', contractor_id: str(s?.contractor_id), interval_type: enumText(s?.interval_type) ?? 'monthly',
    interval_value: str(s?.interval_value ?? 2), day_of_month: str(s?.day_of_month ?? 1), day_of_week: str(s?.day_of_week ?? 0),
    prefer_business_day: s ? Boolean(s.prefer_business_day) : true,
    ending: s?.end_date ? 'date' : s?.max_occurrences !== null && s?.max_occurrences !== undefined ? 'count' : 'none',
    end_date: s?.end_date ?? '', max_occurrences: str(s?.max_occurrences ?? 12), mode: enumText(s?.mode) ?? 'draft',
    invoice_type: enumText(s?.invoice_type) ?? 'VAT', currency_code: s?.currency_code ?? 'PLN', payment_method: s?.payment_method ?? 'transfer',
    bank_account_id: str(s?.bank_account_id), payment_days: str(s?.payment_days ?? (s ? '' : 14)),
    payment_description: s?.payment_description ?? '', is_split_payment: Boolean(s?.is_split_payment), notes: s?.notes ?? '',
    issue_place: s?.issue_place ?? '', lines: linesFromStored(s?.line_items) };
}

const whole = (text, min) => {
  const x = parseDecimal(text);
  return Number.isInteger(x) && x >= min ? x : null;
};

function check(v) {
  const fields = {};
  if (!v.name.trim()) fields.name = 'Podaj nazwę harmonogramu.';
  if (!v.contractor_id) fields.contractor_id = 'Wybierz nabywcę.';
  if (v.interval_type === 'custom' && whole(v.interval_value, 1) === null) fields.interval_value = 'Liczba miesięcy, np. 2.';
  if (v.interval_type !== 'weekly' && !(whole(v.day_of_month, 1) && whole(v.day_of_month, 1) <= 31)) fields.day_of_month = 'Dzień od 1 do 31.';
  if (v.ending === 'date' && !v.end_date) fields.end_date = v.end_date === null ? 'Wpisz datę jako DD.MM.RRRR.' : 'Podaj datę.';
  if (v.ending === 'count' && whole(v.max_occurrences, 1) === null) fields.max_occurrences = 'Liczba faktur, np. 12.';
  if (v.payment_days !== '' && whole(v.payment_days, 0) === null) fields.payment_days = 'Liczba dni, np. 14.';
  if (v.payment_method === 'transfer' && !v.bank_account_id) fields.bank_account_id = 'Przelew wymaga rachunku — wybierz konto.';
  return { fields, cells: checkLines(v.lines) };
}

// The whole schedule: what is left empty is sent as null, so an edit clears it.
function toPayload(v) {
  const weekly = v.interval_type === 'weekly';
  return {
    name: v.name.trim(), contractor_id: Number(v.contractor_id), interval_type: v.interval_type,
    interval_value: v.interval_type === 'custom' ? whole(v.interval_value, 1) : 1,
    day_of_month: weekly ? 1 : whole(v.day_of_month, 1), day_of_week: weekly ? Number(v.day_of_week) : null,
    prefer_business_day: v.prefer_business_day, end_date: v.ending === 'date' ? v.end_date : null,
    max_occurrences: v.ending === 'count' ? whole(v.max_occurrences, 1) : null, mode: v.mode, invoice_type: v.invoice_type,
    currency_code: v.currency_code, payment_method: v.payment_method || null,
    bank_account_id: v.bank_account_id ? Number(v.bank_account_id) : null,
    payment_days: v.payment_days === '' ? null : whole(v.payment_days, 0),
    payment_description: v.payment_description.trim() || null, is_split_payment: v.is_split_payment,
    notes: v.notes.trim() || null, issue_place: v.issue_place.trim() || null, line_items: linesPayload(v.lines),
  };
}

function ScheduleForm({ stored, data }) {
  const form = useForm(fromSchedule(stored));
  const { values: v, set, setValues, errors } = form;
  const { saving, submit } = useRecordSave(form, { cells: lineCellOfKey });
  const f = errors.fields;
  const save = (event) => {
    event.preventDefault();
    const payload = toPayload(v);
    return submit(check(v), () => (stored ? invoke('update_recurring_invoice', { id: stored.id, payload })
      : invoke('create_recurring_invoice', { payload })), async (saved) => {
      notify(`Zapisano harmonogram „${saved.name}”.${saved.next_occurrence_date
        ? ` Następna faktura: ${formatDate(saved.next_occurrence_date)}.` : ' Nie wystawi już żadnej faktury.'}`);
      await navigate('recurring', { force: true });
    });
  };
  const weekly = v.interval_type === 'weekly';
  const accounts = data.accounts.filter((a) => a.currency_code === v.currency_code || String(a.id) === v.bank_account_id);
  return html`<form class="editor" id="recurring-form" onSubmit=${save} novalidate>
    <${EditorHead} title=${stored ? `Harmonogram ${stored.name}` : 'Nowa faktura cykliczna'} saveId="recurring-save" saving=${saving}
      back="recurring" error=${errors.form} sub=${stored ? html`<div class="status-line"><${StatusBadge} status=${stored.status} />
        ${stored.next_occurrence_date ? ` następna faktura ${formatDate(stored.next_occurrence_date)},` : ''}
        wystawiono ${stored.occurrences_generated}</div>` : null} />
    <fieldset><legend>Harmonogram</legend><div class="form-grid">
      <${Field} id="recurring-name" label="Nazwa" required wide error=${f.name}>
        <${TextInput} id="recurring-name" value=${v.name} onValue=${(t) => set('name', t)} placeholder="np. Abonament serwisowy" /><//>
      <${Field} id="recurring-contractor_id" label="Nabywca" required wide error=${f.contractor_id}>
        <${Select} id="recurring-contractor_id" value=${v.contractor_id} onValue=${(t) => set('contractor_id', t)}
          options=${[['', data.contractors.length ? '— wybierz —' : 'brak kontrahentów: dodaj ich w „Kontrahenci”'],
            ...data.contractors.map((c) => [String(c.id), c.nip ? `${c.name} (NIP ${c.nip})` : c.name])]} /><//>
      <${Field} id="recurring-interval_type" label="Jak często">
        <${Select} id="recurring-interval_type" value=${v.interval_type} onValue=${(t) => set('interval_type', t)}
          options=${recurringIntervals} /><//>
      ${v.interval_type === 'custom' ? html`<${Field} id="recurring-interval_value" label="Co ile miesięcy" required error=${f.interval_value}>
        <${NumberInput} id="recurring-interval_value" fraction=${null} value=${v.interval_value} onValue=${(t) => set('interval_value', t)} /><//>` : null}
      ${weekly ? html`<${Field} id="recurring-day_of_week" label="Dzień tygodnia">
          <${Select} id="recurring-day_of_week" value=${v.day_of_week} onValue=${(t) => set('day_of_week', t)}
            options=${weekdays.map(([n, t]) => [String(n), t])} /><//>`
        : html`<${Field} id="recurring-day_of_month" label="Dzień miesiąca" required error=${f.day_of_month}
            hint="31: ostatni dzień krótszych miesięcy">
          <${NumberInput} id="recurring-day_of_month" fraction=${null} value=${v.day_of_month} onValue=${(t) => set('day_of_month', t)} /><//>`}
      <${Field} id="recurring-ending" label="Koniec" error=${f.ending}>
        <${Select} id="recurring-ending" value=${v.ending} onValue=${(t) => set('ending', t)} options=${endings} /><//>
      ${v.ending === 'date' ? html`<${Field} id="recurring-end_date" label="Ostatnia faktura najpóźniej" required error=${f.end_date}>
        <${DateInput} id="recurring-end_date" value=${v.end_date} onValue=${(iso) => set('end_date', iso)} /><//>` : null}
      ${v.ending === 'count' ? html`<${Field} id="recurring-max_occurrences" label="Liczba faktur" required error=${f.max_occurrences}>
        <${NumberInput} id="recurring-max_occurrences" fraction=${null} value=${v.max_occurrences} onValue=${(t) => set('max_occurrences', t)} /><//>` : null}
      <${Field} id="recurring-mode" label="Nowe faktury">
        <${Select} id="recurring-mode" value=${v.mode} onValue=${(t) => set('mode', t)} options=${recurringModes} /><//>
      <div class="checks">
        <${Checkbox} id="recurring-prefer_business_day" label=${weekly ? 'Przesuwaj święta na dzień roboczy' : 'Przesuwaj na dzień roboczy'}
          checked=${v.prefer_business_day} onValue=${(b) => set('prefer_business_day', b)} />
      </div>
    </div></fieldset>
    <fieldset><legend>Faktura</legend><div class="form-grid">
      <${Field} id="recurring-invoice_type" label="Rodzaj" error=${f.invoice_type}>
        <${Select} id="recurring-invoice_type" value=${v.invoice_type} onValue=${(t) => set('invoice_type', t)} options=${templateKinds} /><//>
      <${Field} id="recurring-currency_code" label="Waluta">
        <${Select} id="recurring-currency_code" value=${v.currency_code} onValue=${(t) => set('currency_code', t)}
          options=${currencyOptions(data.currencies, v.currency_code)} /><//>
      <${Field} id="recurring-payment_method" label="Sposób płatności" error=${f.payment_method}>
        <${Select} id="recurring-payment_method" value=${v.payment_method} onValue=${(t) => set('payment_method', t)} options=${paymentMethods} /><//>
      <${Field} id="recurring-payment_days" label="Termin płatności (dni)" error=${f.payment_days} hint="puste: bez terminu">
        <${NumberInput} id="recurring-payment_days" fraction=${null} value=${v.payment_days} onValue=${(t) => set('payment_days', t)} /><//>
      <${Field} id="recurring-bank_account_id" label="Rachunek" wide required=${v.payment_method === 'transfer'} error=${f.bank_account_id}>
        <${Select} id="recurring-bank_account_id" value=${v.bank_account_id} onValue=${(t) => set('bank_account_id', t)}
          options=${[['', '— bez rachunku —'], ...accounts.map((a) => [String(a.id),
            `${a.account_name} — ${accountText(a)}`])]} /><//>
      <${Field} id="recurring-payment_description" label="Opis płatności" wide>
        <${TextInput} id="recurring-payment_description" value=${v.payment_description} onValue=${(t) => set('payment_description', t)} /><//>
      <${Field} id="recurring-issue_place" label="Miejsce wystawienia">
        <${TextInput} id="recurring-issue_place" value=${v.issue_place} onValue=${(t) => set('issue_place', t)} /><//>
      <div class="checks">
        <${Checkbox} id="recurring-is_split_payment" label="Mechanizm podzielonej płatności (MPP)" checked=${v.is_split_payment}
          onValue=${(b) => set('is_split_payment', b)} />
      </div>
    </div></fieldset>
    <fieldset><legend>Pozycje</legend>
      <${LinesEditor} id="recurring-lines" form=${form} products=${data.products} currency=${v.currency_code} />
      ${f.lines ? html`<p class="error">${f.lines}</p>` : null}
    </fieldset>
    <fieldset><legend>Uwagi na fakturze</legend>
      <textarea id="recurring-notes" aria-label="Uwagi" rows="2" value=${v.notes} onInput=${(e) => set('notes', e.currentTarget.value)}></textarea>
    </fieldset>
  </form>`;
}

export async function registerData() {
  const [contractors, products, accounts, currencies] = await Promise.all([invoke('list_contractors', { activeOnly: true }),
    invoke('list_products', { activeOnly: true }), invoke('list_bank_accounts'), allowedCurrencies()]);
  return { contractors, products, accounts, currencies };
}

function SchedulePage({ id }) {
  const { data, error } = useLoad(async () => ({ ...(await registerData()),
    stored: id ? await invoke('get_recurring_invoice', { id }) : null }), [id]);
  if (error) return html`<h1>Faktura cykliczna</h1><p class="error">${error}</p>
    <button type="button" onClick=${() => navigate('recurring')}>Wróć do listy</button>`;
  if (!data) return html`<p class="quiet">Wczytywanie…</p>`;
  return html`<${ScheduleForm} stored=${data.stored} data=${data} />`;
}

function Recurring({ route }) {
  const session = useSession();
  if (session.loaded && !session.company) return html`<h1>Faktury cykliczne</h1><${NoCompany} what="faktury cykliczne" />`;
  const [first] = route.parts;
  if (first === 'new') return html`<${SchedulePage} />`;
  if (first) return html`<${SchedulePage} id=${Number(first)} />`;
  return html`<${RecurringList} />`;
}

registerArea({ id: 'recurring', title: 'Faktury cykliczne', order: 22, view: Recurring });
