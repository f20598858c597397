// What the editor asks before it saves: whether to save an invoice whose
// number another invoice already has (with the next free number offered),
// and whether a new invoice is to go without a due date. The words for the
// other invoice of a number serve the invoice's page too.
import { html, useState } from '../../lib/html.js';
import { openDialog } from '../../ui/dialog.js';
import { formatDate } from '../../lib/format.js';
import { statusTexts, enumText } from '../../lib/vocabulary.js';

// Another invoice of the same number: "faktura z 15.01.2027 dla Beta", and " (szkic)".
export const otherInvoice = (other) => `faktura z ${formatDate(other.issue_date)}${other.contractor_name ? ` dla ${other.contractor_name}` : ''}`;
export const otherStatus = (other) => ` (${(statusTexts[enumText(other.ksef_status)] ?? '').toLowerCase()})`;
export const oneNumberRule = 'Do KSeF można wysłać tylko jedną fakturę o tym numerze w roku.';

// Resolves { number } to save with the offered number (when it is another
// one), { anyway: true } to keep the number, or null to go back to the form.
export function askAboutDuplicate(number, { duplicate, suggested_next: suggested }) {
  return openDialog((close) => html`<div class="confirm" id="duplicate-question">
    <h2>Faktura o numerze ${number} już istnieje</h2>
    <p>Ten numer ma ${otherInvoice(duplicate)}${otherStatus(duplicate)}. ${oneNumberRule}</p>
    <div class="actions">
      ${suggested && suggested !== number ? html`<button type="button" class="primary" data-choice="suggested" onClick=${() => close({ number: suggested })}>
        Zapisz z numerem ${suggested}</button>` : null}
      <button type="button" data-choice="anyway" onClick=${() => close({ anyway: true })}>Zapisz z numerem ${number}</button>
      <button type="button" data-confirm="no" autofocus onClick=${() => close(null)}>Wróć do formularza</button>
    </div>
  </div>`).then((choice) => choice ?? null);
}

function DueDateQuestion({ close }) {
  const [quiet, setQuiet] = useState(false);
  return html`<div class="confirm" id="due-date-question">
    <h2>Zapisać fakturę bez terminu płatności?</h2>
    <p>Nabywca nie dowie się z faktury, do kiedy ma zapłacić, a program nie pokaże jej jako zaległej.</p>
    <label class="check"><input type="checkbox" id="due-date-quiet" checked=${quiet} onChange=${(e) => setQuiet(e.currentTarget.checked)} />
      Nie przypominaj więcej</label>
    <div class="actions">
      <button type="button" class="primary" data-confirm="no" autofocus onClick=${() => close(null)}>Ustaw termin</button>
      <button type="button" data-confirm="yes" onClick=${() => close({ quiet })}>Zapisz bez terminu</button>
    </div>
  </div>`;
}

// Resolves { quiet } to save without a due date (quiet: remind no more), or null to set one.
export function askAboutDueDate() {
  return openDialog((close) => html`<${DueDateQuestion} close=${close} />`).then((choice) => choice ?? null);
}
