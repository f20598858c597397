// The issued invoices: the list ("invoices"), a new invoice
// ("invoices/new"), one invoice ("invoices/42") and its editor
// ("invoices/42/edit"); drafts and editor requests from the console program
// arrive here too.
import { html } from '../../lib/html.js';
import { onEvent } from '../../bridge.js';
import { registerArea, navigate } from '../../lib/router.js';
import { InvoiceList } from './list.js';
import { InvoiceEditor, openDraft } from './editor.js';
import { InvoiceDetail } from './detail.js';

function Invoices({ route }) {
  const [first, second] = route.parts;
  if (first === 'new') return html`<${InvoiceEditor} />`;
  if (first && second === 'edit') return html`<${InvoiceEditor} id=${Number(first)} />`;
  if (first) return html`<${InvoiceDetail} id=${Number(first)} />`;
  return html`<div class="page-head"><h1>Faktury</h1>
      <button type="button" class="primary" id="new-invoice" onClick=${() => navigate('invoices/new')}>+ Nowa faktura</button></div>
    <${InvoiceList} direction="issued" />`;
}

registerArea({ id: 'invoices', title: 'Faktury', order: 20, view: Invoices });

onEvent('invoice:open-draft', (payload) => { if (payload) openDraft(payload); });
onEvent('invoice:open-editor', (payload) => {
  const id = typeof payload === 'object' && payload ? payload.invoice_id : payload;
  if (id) navigate(`invoices/${id}/edit`);
});
