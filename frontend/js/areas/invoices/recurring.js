// A recurring schedule made from an existing invoice: its name, how often,
// on which day, until when, and whether the generated invoices stay drafts;
// the form says the date of the first invoice, in the period after the
// invoice's own.
import { html, useState, useEffect } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { openDialog } from '../../ui/dialog.js';
import { notify } from '../../ui/notices.js';
import { Field, TextInput, Select, Checkbox, DateInput, NumberInput, uniqueId } from '../../ui/fields.js';
import { placeError } from '../../lib/errors.js';
import { parseDecimal, formatDate } from '../../lib/format.js';
import { recurringIntervals } from '../../lib/vocabulary.js';

// Every so many months is set on the schedule's own page.
const intervals = recurringIntervals.filter(([k]) => k !== 'custom');
const modes = [['draft', 'jako szkic do sprawdzenia'], ['ready_to_send', 'od razu gotowa do wysyłki']];

function check(v) {
  const fields = {};
  if (!v.name.trim()) fields.name = 'Wpisz nazwę.';
  const day = parseDecimal(v.day_of_month);
  if (v.interval_type !== 'weekly' && !(Number.isInteger(day) && day >= 1 && day <= 31)) fields.day_of_month = 'Dzień od 1 do 31.';
  const days = parseDecimal(v.payment_days);
  if (v.payment_days !== '' && !(Number.isInteger(days) && days >= 0)) fields.payment_days = 'Liczba dni, np. 14.';
  if (v.end_date === null) fields.end_date = 'Wpisz datę jako DD.MM.RRRR.';
  return fields;
}

function paramsOf(v) {
  const params = { name: v.name.trim(), interval_type: v.interval_type, interval_value: 1, mode: v.mode,
    prefer_business_day: v.prefer_business_day };
  const days = parseDecimal(v.payment_days);
  if (v.interval_type !== 'weekly') params.day_of_month = parseDecimal(v.day_of_month);
  if (days !== null) params.payment_days = days;
  if (v.end_date) params.end_date = v.end_date;
  return params;
}

// The date of the schedule's first invoice as the program will set it (the
// period after the invoice's own, not before today); undefined while the
// form's recurrence does not read, null when the schedule makes none.
function useFirstDate(row, v) {
  const [first, setFirst] = useState(undefined);
  useEffect(() => {
    // The name and the payment term play no part in the date.
    if (Object.keys(check({ ...v, name: 'x', payment_days: '' })).length) {
      setFirst(undefined);
      return undefined;
    }
    let current = true;
    const timer = setTimeout(() => invoke('preview_recurring_from_invoice', { invoiceId: row.id, params: paramsOf({ ...v, name: 'x' }) })
      .then((answer) => { if (current) setFirst(answer.next_occurrence_date); }, () => { if (current) setFirst(undefined); }), 120);
    return () => { current = false; clearTimeout(timer); };
  }, [v.interval_type, v.day_of_month, v.end_date, v.prefer_business_day]);
  return first;
}

function RecurringForm({ row, close }) {
  const id = useState(() => uniqueId('recurring'))[0];
  const [v, setV] = useState({ name: `${row.contractor_name ?? 'Faktura'} — cyklicznie`, interval_type: 'monthly',
    day_of_month: String(Number(String(row.issue_date).slice(8, 10)) || 1), mode: 'draft', payment_days: '14',
    end_date: '', prefer_business_day: true });
  const [errors, setErrors] = useState({ fields: {}, form: '' });
  const first = useFirstDate(row, v);
  const set = (key) => (value) => setV({ ...v, [key]: value });
  const save = async (event) => {
    event.preventDefault();
    const fields = check(v);
    if (Object.keys(fields).length) return setErrors({ fields, form: '' });
    const params = paramsOf(v);
    try {
      const made = await invoke('create_recurring_from_invoice', { invoiceId: row.id, params });
      notify(`Utworzono fakturę cykliczną „${params.name}”.${made.next_occurrence_date
        ? ` Pierwsza faktura: ${formatDate(made.next_occurrence_date)}.` : ''}`);
      close(true);
    } catch (error) {
      setErrors(placeError(error, ['name', 'day_of_month', 'payment_days', 'end_date']));
    }
  };
  return html`<form class="recurring-form" onSubmit=${save}>
    <h2>Faktura cykliczna z faktury ${row.invoice_number}</h2>
    <div class="form-grid">
      <${Field} id=${`${id}-name`} label="Nazwa" required error=${errors.fields.name} wide>
        <${TextInput} id=${`${id}-name`} value=${v.name} onValue=${set('name')} /><//>
      <${Field} id=${`${id}-interval`} label="Jak często">
        <${Select} id=${`${id}-interval`} value=${v.interval_type} onValue=${set('interval_type')} options=${intervals} /><//>
      ${v.interval_type !== 'weekly' ? html`<${Field} id=${`${id}-day`} label="Dzień miesiąca" error=${errors.fields.day_of_month}>
        <${NumberInput} id=${`${id}-day`} fraction=${null} value=${v.day_of_month} onValue=${set('day_of_month')} /><//>` : null}
      <${Field} id=${`${id}-days`} label="Termin płatności (dni)" error=${errors.fields.payment_days}>
        <${NumberInput} id=${`${id}-days`} fraction=${null} value=${v.payment_days} onValue=${set('payment_days')} /><//>
      <${Field} id=${`${id}-end`} label="Do dnia (puste: bez końca)" error=${errors.fields.end_date}>
        <${DateInput} id=${`${id}-end`} value=${v.end_date} onValue=${set('end_date')} /><//>
      <${Field} id=${`${id}-mode`} label="Nowe faktury">
        <${Select} id=${`${id}-mode`} value=${v.mode} onValue=${set('mode')} options=${modes} /><//>
      <${Checkbox} id=${`${id}-business`} label="Przesuń na dzień roboczy" checked=${v.prefer_business_day}
        onValue=${set('prefer_business_day')} />
    </div>
    <p class="quiet first-date" id=${`${id}-first`}>${first === null ? 'Z tymi ustawieniami harmonogram nie wystawi żadnej faktury.'
      : first ? `Pierwsza faktura: ${formatDate(first)} — za okres po fakturze ${row.invoice_number}.` : ''}</p>
    ${errors.form ? html`<p class="error form-error" role="alert">${errors.form}</p>` : null}
    <div class="actions">
      <button type="submit" class="primary">Utwórz harmonogram</button>
      <button type="button" onClick=${() => close(false)}>Anuluj</button>
    </div>
  </form>`;
}

export function recurringFromInvoice(row) {
  return openDialog((close) => html`<${RecurringForm} row=${row} close=${close} />`);
}
