// The VAT white list for the accounts a received invoice asks to be paid
// to: each account's state as the journal of past checks gives it, a check
// of one account on demand, and a check of the invoices the user ticked.
// The white list is the Ministry of Finance's register of VAT payers, not a
// part of KSeF; the program asks it only while it works in the production
// environment.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { Badge } from '../../ui/badge.js';
import { notify, notifyError } from '../../ui/notices.js';
import { useLoad } from '../../lib/load.js';
import { errorText } from '../../lib/errors.js';
import { formatAccount, formatDate, plural } from '../../lib/format.js';

export const whitelistStates = {
  unchecked: ['nie sprawdzono', 'neutral'],
  listed: ['na białej liście', 'ok'],
  not_listed: ['poza białą listą', 'bad'],
  not_applicable: ['sprzedawca nie jest czynnym podatnikiem VAT', 'neutral'],
  failed: ['sprawdzenie nieudane', 'warn'],
};

function StateBadge({ account }) {
  const [text, tone] = whitelistStates[account.state] ?? [account.state, 'neutral'];
  return html`<${Badge} tone=${tone}>${text}<//>`;
}

function AccountRow({ invoiceId, account: initial }) {
  const [account, setAccount] = useState(initial);
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const check = async () => {
    setBusy(true);
    setNote('');
    try {
      const answer = await invoke('check_invoice_account_whitelist', { invoiceId, nrb: account.nrb });
      setAccount(answer.account);
      setNote(answer.error ?? '');
    } catch (error) {
      setNote(errorText(error));
    }
    setBusy(false);
  };
  return html`<tr data-nrb=${account.nrb}>
    <td class="nowrap account-number">${formatAccount(account.nrb)}</td>
    <td><${StateBadge} account=${account} />
      ${account.state === 'failed' && account.error ? html`<div class="row-error">${account.error}</div>` : null}
      ${note ? html`<div class="row-error" role="alert">${note}</div>` : null}</td>
    <td class="quiet">${account.check_date ? `sprawdzono ${formatDate(account.check_date)}` : ''}
      ${account.request_id ? html`<div class="sub">potwierdzenie MF: ${account.request_id}</div>` : null}</td>
    <td><button type="button" class="small" data-action="whitelist-check" disabled=${busy} onClick=${check}>
      ${busy ? 'Sprawdzanie…' : 'Sprawdź teraz'}</button></td>
  </tr>`;
}

// The accounts of one received invoice.
export function WhitelistPanel({ invoiceId }) {
  const { data, error } = useLoad(() => invoke('get_invoice_whitelist', { invoiceId }), [invoiceId]);
  let body;
  if (error) body = html`<p class="error">${error}</p>`;
  else if (!data) body = html`<p class="quiet">Wczytywanie…</p>`;
  else if (data.availability !== 'available') {
    body = html`<p class="quiet">Rachunki sprawdzisz na białej liście VAT, czyli w wykazie podatników VAT Ministerstwa
      Finansów, gdy program pracuje w środowisku produkcyjnym (przełączasz je na stronie KSeF).</p>`;
  } else if (!data.accounts.length) {
    body = html`<p class="quiet">Faktura nie ma rachunku sprzedawcy, który można sprawdzić (potrzebny jest poprawny NIP i numer rachunku).</p>`;
  } else {
    body = html`<table class="data compact" id="whitelist-accounts"><thead><tr><th>Rachunek</th><th>Stan</th><th>Ostatnie sprawdzenie</th><th><span class="visually-hidden">Działania</span></th></tr></thead>
      <tbody>${data.accounts.map((a) => html`<${AccountRow} key=${a.nrb} invoiceId=${invoiceId} account=${a} />`)}</tbody></table>`;
  }
  return html`<section class="whitelist" id="whitelist"><h2>Biała lista VAT</h2>${body}</section>`;
}

// Checks the ticked received invoices and says what was found.
export async function checkInvoicesWhitelist(invoiceIds) {
  try {
    const s = await invoke('check_invoices_whitelist', { invoiceIds });
    const checked = s.listed + s.not_listed + s.failed + s.not_applicable;
    const parts = [`na liście ${s.listed}`, `poza listą ${s.not_listed}`];
    if (s.not_applicable) parts.push(`sprzedawca poza rejestrem VAT ${s.not_applicable}`);
    if (s.failed) parts.push(`nie udało się sprawdzić ${s.failed}`);
    let text = `Biała lista VAT: ${checked} ${plural(checked, 'rachunek', 'rachunki', 'rachunków')} — ${parts.join(', ')}.`;
    if (s.skipped_invoices) text += ` Bez rachunku do sprawdzenia: ${s.skipped_invoices} ${plural(s.skipped_invoices, 'faktura', 'faktury', 'faktur')}.`;
    if (s.rate_limited) text += ' Dzienny limit zapytań do MF wyczerpany — resztę sprawdzisz jutro.';
    notify(text, { error: s.not_listed > 0 || s.failed > 0 });
    return true;
  } catch (error) {
    notifyError(error);
    return false;
  }
}
