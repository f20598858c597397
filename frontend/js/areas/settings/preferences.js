// The program's preferences, the same for every company of the KSeF
// environment: the currencies the forms offer, by which date an invoice
// counts into a month, the NBP rate fetched by itself, the longest payment
// term of a template and the reminder of a missing due date; and automatic
// synchronisation with its interval.
import { html } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { Field, TextInput, NumberInput, Select, Checkbox } from '../../ui/fields.js';
import { useForm, useSectionSave, FormActions } from '../../ui/form.js';
import { useLoad } from '../../lib/load.js';
import { parseDecimal } from '../../lib/format.js';

const intervals = [['0', 'raz przy starcie pracy w tle'], ['15', 'co 15 minut'], ['30', 'co 30 minut'], ['60', 'co godzinę'],
  ['240', 'co 4 godziny']];

async function readPreferences() {
  const [sync, currencies, month, rate, days, reminderDismissed] = await Promise.all([invoke('get_sync_preferences'),
    invoke('get_allowed_currencies'), invoke('get_invoice_month_date'), invoke('get_auto_exchange_rate'),
    invoke('get_max_template_payment_days'), invoke('get_due_date_reminder_dismissed')]);
  return { auto_sync: sync.auto_sync, sync_interval_minutes: String(sync.sync_interval_minutes),
    currencies: String(currencies).split(',').join(', '), month_date: month, auto_exchange_rate: rate,
    max_template_payment_days: String(days), due_date_reminder: !reminderDismissed };
}

const steps = [
  { keys: ['auto_sync', 'sync_interval_minutes'], field: 'sync_interval_minutes',
    run: (v) => invoke('set_sync_preferences', { autoSync: v.auto_sync, syncIntervalMinutes: Number(v.sync_interval_minutes) }) },
  { keys: ['currencies'], field: 'currencies', run: (v) => invoke('set_allowed_currencies', { currencies: v.currencies }) },
  { keys: ['month_date'], field: 'month_date', run: (v) => invoke('set_invoice_month_date', { mode: v.month_date }) },
  { keys: ['auto_exchange_rate'], field: 'auto_exchange_rate', run: (v) => invoke('set_auto_exchange_rate', { enabled: v.auto_exchange_rate }) },
  { keys: ['max_template_payment_days'], field: 'max_template_payment_days',
    run: (v) => invoke('set_max_template_payment_days', { days: parseDecimal(v.max_template_payment_days) }) },
  { keys: ['due_date_reminder'], run: (v) => invoke('set_due_date_reminder_dismissed', { dismissed: !v.due_date_reminder }) },
];

function PreferencesForm({ section, initial, reload }) {
  const form = useForm(initial);
  const { values: v, set, errors } = form;
  const { saving, submit } = useSectionSave(form, initial, 'Zapisano ustawienia.', reload, steps);
  const f = errors.fields;
  // Only the fields the section shows are checked: a complaint about a field of the other tab would stand nowhere.
  const problems = {};
  const days = parseDecimal(v.max_template_payment_days);
  if (section !== 'sync' && !(Number.isInteger(days) && days >= 1)) problems.max_template_payment_days = 'Liczba dni od 1 wzwyż.';
  if (section !== 'sync' && !v.currencies.trim()) problems.currencies = 'Podaj co najmniej jedną walutę, np. PLN.';
  const options = intervals.some(([n]) => n === v.sync_interval_minutes) ? intervals
    : [...intervals, [v.sync_interval_minutes, `co ${v.sync_interval_minutes} minut`]];
  return html`<form class="editor" id="preferences-form" onSubmit=${(e) => submit(e, problems)} novalidate>
    <p class="quiet">Te ustawienia dotyczą wszystkich firm w bieżącym środowisku KSeF.</p>
    ${section === 'sync' ? html`<fieldset><legend>Synchronizacja z KSeF</legend><div class="form-grid">
      <div class="checks"><${Checkbox} id="auto_sync" label="Pobieraj i wysyłaj faktury samodzielnie, w tle"
        checked=${v.auto_sync} onValue=${(b) => set('auto_sync', b)} /></div>
      <${Field} id="sync_interval_minutes" label="Jak często" error=${f.sync_interval_minutes}>
        <${Select} id="sync_interval_minutes" value=${v.sync_interval_minutes} disabled=${!v.auto_sync}
          onValue=${(t) => set('sync_interval_minutes', t)} options=${options} /><//>
    </div></fieldset>` : html`<fieldset><legend>Faktury</legend><div class="form-grid">
      <${Field} id="currencies" label="Waluty w formularzach" wide error=${f.currencies} hint="kody trzyliterowe po przecinku, np. PLN, EUR, USD">
        <${TextInput} id="currencies" value=${v.currencies} onValue=${(t) => set('currencies', t)} /><//>
      <${Field} id="month_date" label="Miesiąc faktury liczony według" error=${f.month_date}>
        <${Select} id="month_date" value=${v.month_date} onValue=${(t) => set('month_date', t)}
          options=${[['issue', 'daty wystawienia'], ['sale', 'daty sprzedaży']]} /><//>
      <${Field} id="max_template_payment_days" label="Najdłuższy termin płatności w szablonie (dni)" error=${f.max_template_payment_days}>
        <${NumberInput} id="max_template_payment_days" fraction=${null} value=${v.max_template_payment_days}
          onValue=${(t) => set('max_template_payment_days', t)} /><//>
      <div class="checks"><${Checkbox} id="auto_exchange_rate" label="Pobieraj kurs NBP samodzielnie dla faktur w walucie obcej"
        checked=${v.auto_exchange_rate} onValue=${(b) => set('auto_exchange_rate', b)} />
        <${Checkbox} id="due_date_reminder" label="Pytaj przed zapisem nowej faktury bez terminu płatności"
        checked=${v.due_date_reminder} onValue=${(b) => set('due_date_reminder', b)} /></div>
    </div></fieldset>`}
    <${FormActions} id="preferences-save" saving=${saving} dirty=${form.dirty} onReset=${() => form.load(initial)} />
  </form>`;
}

// One section of them: "invoices" or "sync".
export function Preferences({ section }) {
  const { data, error, reload } = useLoad(readPreferences);
  if (error) return html`<p class="error">${error}</p>`;
  if (!data) return html`<p class="quiet">Wczytywanie…</p>`;
  return html`<${PreferencesForm} key=${JSON.stringify(data)} section=${section} initial=${data} reload=${reload} />`;
}
