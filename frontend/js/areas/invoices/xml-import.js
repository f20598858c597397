// An FA(3) invoice document opened from a file: the program reads it into
// an invoice and says what the user should check. An invoice the active
// company issued opens in the editor to be saved as a draft, with the
// document beside it: while its lines stay as the document has them, the
// amounts are the document's (where they agree with its lines), else the
// program's own. One it received is shown with what it holds and saved as
// it is: the program reads the document again and keeps the amounts it
// states where they agree with its lines.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { navigate } from '../../lib/router.js';
import { openDialog } from '../../ui/dialog.js';
import { notify, notifyError } from '../../ui/notices.js';
import { chooseFile, readTextFile, fileName } from '../../ui/files.js';
import { errorText } from '../../lib/errors.js';
import { formatDate, formatMoney, formatPlain, formatPrice, formatAddress } from '../../lib/format.js';
import { kindText, vatRateText } from '../../lib/vocabulary.js';
import { openDraft, ImportWarnings } from './editor.js';

const grossMode = (payload) => payload.line_items.some((l) => l.unit_gross_price !== null && l.unit_gross_price !== undefined);

function ReceivedImport({ result, xml, file, close }) {
  const p = result.payload;
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const totals = { net: result.totals.net_total, vat: result.totals.vat_total, gross: result.totals.gross_total };
  const currency = p.currency_code ?? 'PLN';
  const save = async () => {
    setSaving(true);
    setError('');
    try {
      const saved = await invoke('save_invoice_xml', { xmlContent: xml });
      notify(`Zapisano fakturę otrzymaną ${saved.invoice.invoice_number} z pliku ${file}.`);
      close(saved.invoice.id);
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
    }
  };
  const address = formatAddress(p, 'contractor_');
  return html`<div class="xml-import" id="xml-import">
    <h2>Faktura otrzymana z pliku ${file}</h2>
    <dl class="import-facts">
      <dt>Faktura</dt><dd>${kindText(p.invoice_type ?? 'VAT')} ${p.invoice_number ?? ''} z ${formatDate(p.issue_date)}</dd>
      <dt>Sprzedawca</dt><dd>${p.contractor_name ?? '—'}${p.contractor_nip ? `, NIP ${p.contractor_nip}` : ''}
        ${address ? html`<div class="sub">${address}</div>` : null}</dd>
      ${p.due_date ? html`<dt>Termin płatności</dt><dd>${formatDate(p.due_date)}</dd>` : null}
      <dt>Do zapłaty</dt><dd>${formatMoney(totals.gross, currency)} <span class="sub">(netto ${formatMoney(totals.net, currency)},
        VAT ${formatMoney(totals.vat, currency)})</span></dd>
    </dl>
    <table class="data compact"><thead><tr><th>Pozycja</th><th class="right">Ilość</th><th class="right">${grossMode(p) ? 'Cena brutto' : 'Cena netto'}</th><th>VAT</th></tr></thead>
      <tbody>${p.line_items.map((l) => html`<tr><td>${l.name}</td><td class="right">${formatPlain(l.quantity)} ${l.unit ?? ''}</td>
        <td class="right nowrap">${formatPrice(l.unit_gross_price ?? l.unit_net_price)}</td><td>${vatRateText(l.vat_rate)}</td></tr>`)}</tbody>
    </table>
    <${ImportWarnings} warnings=${result.warnings} duplicate=${result.duplicate_exists} number=${p.invoice_number} />
    ${error ? html`<p class="error form-error" role="alert" id="xml-import-error">${error}</p>` : null}
    <div class="actions">
      <button type="button" class="primary" id="xml-import-save" disabled=${saving} onClick=${save}>
        ${saving ? 'Zapisywanie…' : 'Zapisz fakturę otrzymaną'}</button>
      <button type="button" onClick=${() => close(null)}>Anuluj</button>
    </div>
  </div>`;
}

// Asks for the file, reads it and leads on to the editor or the review of a received invoice.
export async function importInvoiceXml() {
  const path = await chooseFile();
  if (!path) return;
  let result;
  let xml;
  try {
    xml = await readTextFile(path);
    result = await invoke('parse_invoice_xml', { xmlContent: xml });
  } catch (error) {
    notifyError(error);
    return;
  }
  const file = fileName(path);
  if (result.payload.direction === 'issued') {
    openDraft(result.payload, { file, warnings: result.warnings, duplicate: result.duplicate_exists, xml });
    return;
  }
  const saved = await openDialog((close) => html`<${ReceivedImport} result=${result} xml=${xml} file=${file} close=${close} />`);
  if (saved) await navigate(`received/${saved}`);
}
