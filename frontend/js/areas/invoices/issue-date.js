// The issue date of an invoice not yet sent (a draft, an invoice entered by
// hand, one KSeF rejected) changed on its own, without the editor; an
// invoice in a foreign currency then takes the NBP rate for the new date.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { openDialog } from '../../ui/dialog.js';
import { notify } from '../../ui/notices.js';
import { Field, DateInput } from '../../ui/fields.js';
import { errorText } from '../../lib/errors.js';
import { formatDate, formatNumber } from '../../lib/format.js';
import { secondDateLabel } from '../../lib/vocabulary.js';

function IssueDateForm({ row, close }) {
  const [date, setDate] = useState(row.issue_date);
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const foreign = row.currency_code && row.currency_code !== 'PLN';
  const save = async (event) => {
    event.preventDefault();
    if (!date) return setError(date === null ? 'Wpisz datę jako DD.MM.RRRR.' : 'Podaj datę wystawienia.');
    setSaving(true);
    try {
      await invoke('update_invoice_issue_date', { id: row.id, issueDate: date });
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
      return;
    }
    let text = `Faktura ${row.invoice_number} ma datę wystawienia ${formatDate(date)}.`;
    if (foreign) {
      try {
        const rate = await invoke('update_invoice_nbp_rate', { id: row.id, currencyCode: row.currency_code, date });
        text += ` Kurs NBP ${formatNumber(rate.rate, 4)} z ${formatDate(rate.date)}.`;
      } catch (failure) {
        text += ` Nie pobrano kursu NBP: ${errorText(failure)}`;
      }
    }
    notify(text);
    close(true);
  };
  return html`<form class="issue-date-form" id="issue-date-form" onSubmit=${save} novalidate>
    <h2>Data wystawienia faktury ${row.invoice_number}</h2>
    <${Field} id="new-issue-date" label="Nowa data wystawienia" required error=${error}
      hint=${`${secondDateLabel(row.invoice_type)} i termin płatności zostają bez zmian.${foreign ? ' Kurs NBP zostanie pobrany dla nowej daty.' : ''}`}>
      <${DateInput} id="new-issue-date" value=${date} onValue=${(iso) => { setDate(iso); setError(''); }} /><//>
    <div class="actions">
      <button type="submit" class="primary" disabled=${saving}>${saving ? 'Zapisywanie…' : 'Zmień datę'}</button>
      <button type="button" onClick=${() => close(false)}>Anuluj</button>
    </div>
  </form>`;
}

export function changeIssueDate(row) {
  return openDialog((close) => html`<${IssueDateForm} row=${row} close=${close} />`).then(Boolean);
}
