// A bank payment file for the ticked received invoices. Where the VAT white
// list answers (the production environment), the sellers' accounts are
// checked first; the invoices whose account the list does not confirm are
// shown, and the user decides for each whether it is left out, paid anyway,
// or paid in a split payment. Then the program tells which invoices the file
// cannot pay (no seller's account, already paid, another currency…), and the
// user goes on with the rest or stops; only then is the file saved where the
// user chose.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { openDialog } from '../../ui/dialog.js';
import { notify, notifyError } from '../../ui/notices.js';
import { Badge } from '../../ui/badge.js';
import { chooseSavePath, fileActions } from '../../ui/files.js';
import { formatAccount, formatMoney, plural, invoiceCount } from '../../lib/format.js';
import { whitelistStates } from '../bank-accounts/whitelist.js';

function UnlistedQuestion({ check, format, close }) {
  const [choices, setChoices] = useState(() => Object.fromEntries(check.flagged.map((f) => [f.invoice_id, 'skip'])));
  const options = (f) => [['skip', 'pomiń'], ['pay_anyway', 'zapłać mimo to'],
    ...(f.mpp_possible && format === 'elixir' ? [['split_payment', 'zapłać w podzielonej płatności']] : [])];
  const done = () => close({
    skip: check.flagged.filter((f) => choices[f.invoice_id] === 'skip').map((f) => f.invoice_id),
    decisions: check.flagged.filter((f) => choices[f.invoice_id] !== 'skip')
      .map((f) => ({ invoice_id: f.invoice_id, decision: choices[f.invoice_id] })),
  });
  return html`<div class="confirm wide-dialog" id="unlisted-question">
    <h2>Rachunki bez potwierdzenia na białej liście VAT</h2>
    <p>Biała lista nie potwierdza rachunków tych faktur. Zdecyduj, co zrobić z każdą z nich.</p>
    ${check.rate_limited ? html`<p class="notice-line">Dzienny limit zapytań do MF jest wyczerpany — części rachunków nie sprawdzono.</p>` : null}
    <table class="data compact"><thead><tr><th>Faktura</th><th class="right">Kwota</th><th>Rachunek</th><th>Zapłata</th></tr></thead>
      <tbody>${check.flagged.map((f) => {
        const [text, tone] = whitelistStates[f.account.state] ?? [f.account.state, 'neutral'];
        return html`<tr data-id=${f.invoice_id}>
          <td>${f.invoice_number}<div class="sub">${f.seller_name}</div></td>
          <td class="right nowrap">${formatMoney(f.amount, 'PLN')}</td>
          <td><span class="nowrap account-number">${formatAccount(f.account.nrb)}</span>
            <div><${Badge} tone=${tone}>${text}<//></div>
            ${f.account.error ? html`<div class="row-error">${f.account.error}</div>` : null}</td>
          <td><select aria-label=${`Zapłata faktury ${f.invoice_number}`} name="decision" value=${choices[f.invoice_id]}
            onChange=${(e) => setChoices({ ...choices, [f.invoice_id]: e.currentTarget.value })}>
            ${options(f).map(([v, t]) => html`<option value=${v} selected=${v === choices[f.invoice_id]}>${t}</option>`)}</select></td>
        </tr>`;
      })}</tbody></table>
    <div class="actions">
      <button type="button" class="primary" data-confirm="yes" onClick=${done}>Przygotuj plik przelewów</button>
      <button type="button" data-confirm="no" autofocus onClick=${() => close(null)}>Anuluj</button>
    </div>
  </div>`;
}

// The invoices the file cannot pay, with the program's reason for each; resolves true to go on with the rest.
function UnpayableQuestion({ skipped, count, close }) {
  return html`<div class="confirm wide-dialog" id="unpayable-question">
    <h2>Nie wszystkie faktury trafią do pliku przelewów</h2>
    <p>Tych faktur nie można zapłacić tym plikiem:</p>
    <ul class="unpayable">${skipped.map((s) => html`<li data-id=${s.invoice_id}><b>${s.invoice_number}</b> — ${s.reason}</li>`)}</ul>
    <p>Plik obejmie pozostałe: ${count} ${plural(count, 'przelew', 'przelewy', 'przelewów')}.</p>
    <div class="actions">
      <button type="button" class="primary" data-confirm="yes" onClick=${() => close(true)}>Przygotuj plik bez nich…</button>
      <button type="button" data-confirm="no" onClick=${() => close(false)}>Anuluj</button>
    </div>
  </div>`;
}

const skippedText = (skipped) => skipped.map((s) => `${s.invoice_number} (${s.reason})`).join(', ');

// Resolves true when a file was written.
export async function makePaymentFile({ ids, format, whitelist }) {
  try {
    let invoiceIds = ids;
    let decisions = [];
    if (whitelist) {
      const check = await invoke('preflight_payment_whitelist', { invoiceIds: ids });
      if (check.flagged.length) {
        const answer = await openDialog((close) => html`<${UnlistedQuestion} check=${check} format=${format} close=${close} />`);
        if (!answer) return false;
        invoiceIds = ids.filter((id) => !answer.skip.includes(id));
        decisions = answer.decisions;
        if (!invoiceIds.length) {
          notify('Nie przygotowano pliku: wszystkie zaznaczone faktury zostały pominięte.');
          return false;
        }
      }
    }
    // What the file would hold, before the user picks where it goes.
    const planned = await invoke('export_payment_file', { invoiceIds, format, decisions });
    const unpayable = planned.skipped ?? [];
    if (!planned.transfers_count) {
      notify(`Nie przygotowano pliku: żadnej z zaznaczonych faktur nie można nim zapłacić — ${skippedText(unpayable)}.`, { error: true });
      return false;
    }
    if (unpayable.length) {
      if (!(await openDialog((close) => html`<${UnpayableQuestion} skipped=${unpayable} count=${planned.transfers_count}
        close=${close} />`))) return false;
      invoiceIds = invoiceIds.filter((id) => !unpayable.some((s) => s.invoice_id === id));
    }
    const path = await chooseSavePath(await invoke('default_payment_file_name', { format }));
    if (!path) return false;
    const summary = await invoke('export_payment_file', { invoiceIds, format, destPath: path, decisions });
    const skipped = summary.skipped ?? [];
    const anyway = summary.paid_despite_not_listed ?? [];
    let text = `Plik przelewów: ${summary.transfers_count} ${plural(summary.transfers_count, 'przelew', 'przelewy', 'przelewów')}`;
    if (skipped.length) text += `; pominięto ${skippedText(skipped)}`;
    if (anyway.length) text += `; mimo braku na białej liście: ${invoiceCount(anyway.length)}`;
    notify(`${text}.`, { error: summary.transfers_count === 0, actions: summary.transfers_count ? fileActions(path) : [] });
    return summary.transfers_count > 0;
  } catch (error) {
    notifyError(error);
    return false;
  }
}
