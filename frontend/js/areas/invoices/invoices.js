// The issued invoices: the list ("invoices"), a new invoice
// ("invoices/new"), one invoice ("invoices/42") and its editor
// ("invoices/42/edit"); an invoice read from an XML file; drafts and
// editor requests from the console program arrive here too, and so does
// the word that a saved invoice lacks its NBP rate.
import { html } from '../../lib/html.js';
import { onEvent } from '../../bridge.js';
import { notify } from '../../ui/notices.js';
import { errorDetails } from '../../lib/errors.js';
import { registerArea, navigate } from '../../lib/router.js';
import { InvoiceList } from './list.js';
import { InvoiceEditor, openDraft, rateFailureCause } from './editor.js';
import { InvoiceDetail } from './detail.js';
import { importInvoiceXml } from './xml-import.js';

function Invoices({ route }) {
  const [first, second] = route.parts;
  if (first === 'new') return html`<${InvoiceEditor} />`;
  if (first && second === 'edit') return html`<${InvoiceEditor} id=${Number(first)} />`;
  if (first) return html`<${InvoiceDetail} id=${Number(first)} />`;
  return html`<div class="page-head"><h1>Faktury</h1>
      <div class="actions">
        <button type="button" id="import-xml" onClick=${importInvoiceXml}>Importuj z pliku XML…</button>
        <button type="button" class="primary" id="new-invoice" onClick=${() => navigate('invoices/new')}>+ Nowa faktura</button>
      </div></div>
    <${InvoiceList} direction="issued" />`;
}

registerArea({ id: 'invoices', title: 'Faktury', order: 20, view: Invoices });

onEvent('invoice:open-draft', (payload) => { if (payload) openDraft(payload); });
onEvent('invoice:open-editor', (payload) => {
  const id = typeof payload === 'object' && payload ? payload.invoice_id : payload;
  if (id) navigate(`invoices/${id}/edit`);
});
// The reason in the page's words by its kind; the text as it came behind "Szczegóły".
onEvent('invoice:nbp-rate-missing', (payload) => {
  if (!payload) return;
  const failure = { message: payload.error, kind: payload.kind };
  notify(`Faktura ${payload.invoice_number ?? ''} w ${payload.currency_code} nie ma kursu NBP: ${rateFailureCause(failure)} Pobierzesz go na stronie faktury.`,
    { error: true, details: errorDetails(failure, { service: 'NBP' }) });
});
