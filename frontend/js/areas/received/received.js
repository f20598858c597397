// Received invoices: the list ("received") with its filters, paid state and
// white-list state, one invoice ("received/42"), each invoice's PDF, an
// invoice read from an XML file, and for the ones the user ticks: marked
// read or unread, paid or unpaid, checked on the white list, or paid
// through a bank payment file.
import { html, useState, useRef } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { registerArea } from '../../lib/router.js';
import { InvoiceList } from '../invoices/list.js';
import { InvoiceDetail } from '../invoices/detail.js';
import { importInvoiceXml } from '../invoices/xml-import.js';
import { Badge } from '../../ui/badge.js';
import { Select, Checkbox } from '../../ui/fields.js';
import { notify, notifyError } from '../../ui/notices.js';
import { invoiceCount } from '../../lib/format.js';
import { useLoad } from '../../lib/load.js';
import { useSession } from '../../lib/session.js';
import { checkInvoicesWhitelist, whitelistStates } from '../bank-accounts/whitelist.js';
import { makePaymentFile } from './payment-file.js';

const formats = [['elixir', 'Elixir-0 (przelewy krajowe)'], ['elixir-mpp', 'Elixir-0 z podzieloną płatnością'], ['sepa', 'SEPA (XML)']];

// The marks the ticked invoices can get: [id, what they become, command, its flag].
const marks = [
  ['read', 'przeczytane', 'mark_invoices_read', { isRead: true }],
  ['unread', 'nieprzeczytane', 'mark_invoices_read', { isRead: false }],
  ['paid', 'zapłacone', 'mark_invoices_paid', { isPaid: true }],
  ['unpaid', 'niezapłacone', 'mark_invoices_paid', { isPaid: false }],
];

// The white-list column sorted from what needs a look to what needs none.
const listOrder = ['not_listed', 'failed', 'unchecked', 'not_applicable', 'listed', null];
const stateTitles = { not_listed: 'Rachunek sprzedawcy nie figuruje na białej liście VAT',
  unchecked: 'Rachunku sprzedawcy jeszcze nie sprawdzono na białej liście VAT' };

async function mark(ids, [, became, command, flag]) {
  try {
    const changed = await invoke(command, { ids, ...flag });
    notify(changed ? `Oznaczono jako ${became}: ${invoiceCount(changed)}.`
      : `Zaznaczone faktury są już ${became}.`);
  } catch (error) {
    notifyError(error);
  }
}

function Received() {
  const session = useSession();
  const [selected, setSelected] = useState([]);
  const [format, setFormat] = useState('elixir');
  const [alertsOnly, setAlertsOnly] = useState(false);
  const [busy, setBusy] = useState(false);
  const reloadList = useRef(null);
  // The white list answers only in the production environment.
  const { data: availability } = useLoad(() => invoke('get_whitelist_availability'), [session.environment]);
  const whitelist = availability === 'available';
  const toggle = (id) => setSelected((ids) => (ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]));
  const selection = { column: { key: 'select', title: html`<span class="visually-hidden">Zaznacz</span>`, sortable: false, render: (row) => html`<input type="checkbox"
    aria-label=${`Zaznacz fakturę ${row.invoice_number}`} checked=${selected.includes(row.id)} onChange=${() => toggle(row.id)} />` } };
  // A state only where an account was checked, in the words of the invoice's page; "—" without an account.
  const whitelistColumn = { key: 'whitelist', title: 'Biała lista', value: (row) => listOrder.indexOf(whitelist ? row.whitelist_state ?? null : null),
    render: (row) => {
      const [text, tone] = (whitelist && whitelistStates[row.whitelist_state]) || [];
      return text ? html`<${Badge} tone=${tone} title=${stateTitles[row.whitelist_state] ?? ''}>${text}<//>` : html`<span class="quiet">—</span>`;
    } };
  const run = async (work) => {
    setBusy(true);
    try {
      if (await work()) setSelected([]);
    } finally {
      setBusy(false);
    }
  };
  return html`<div class="page-head"><h1>Faktury otrzymane</h1>
      <div class="actions"><button type="button" id="import-xml" onClick=${importInvoiceXml}>Importuj z pliku XML…</button></div></div>
    <${InvoiceList} direction="received" selection=${selection} columns=${[whitelistColumn]} reloadRef=${reloadList}
      extraArgs=${alertsOnly && whitelist ? { onlyWhitelistAlerts: true } : {}}
      extraFilters=${whitelist ? html`<${Checkbox} id="received-alerts" label="Tylko spoza białej listy" checked=${alertsOnly} onValue=${setAlertsOnly} />` : null} />
    ${session.company ? html`<div class="bulk-bar" id="received-bulk">
      <span class="bulk-count">${selected.length ? `Zaznaczone: ${selected.length}` : 'Zaznacz faktury, żeby je oznaczyć albo przygotować plik przelewów.'}</span>
      <span class="bulk-group" id="received-marks">Oznacz jako:
        ${marks.map((m) => html`<button type="button" class="small" data-mark=${m[0]} disabled=${!selected.length || busy}
          onClick=${() => run(async () => { await mark(selected, m); return false; })}>${m[1]}</button>`)}</span>
      ${whitelist ? html`<button type="button" class="small" id="whitelist-check-selected" disabled=${!selected.length || busy}
        onClick=${() => run(async () => { if (await checkInvoicesWhitelist(selected)) reloadList.current?.(); return false; })}>Sprawdź na białej liście</button>` : null}
      <span class="bulk-group" id="payment-file">
        <${Select} id="payment-format" aria-label="Format pliku" value=${format} onValue=${setFormat} options=${formats} />
        <button type="button" class="primary" id="make-payment-file" disabled=${!selected.length || busy}
          onClick=${() => run(() => makePaymentFile({ ids: selected, format, whitelist }))}>Plik przelewów…</button>
        ${selected.length ? html`<button type="button" onClick=${() => setSelected([])}>Wyczyść zaznaczenie</button>` : null}</span>
    </div>` : null}`;
}

function ReceivedPage({ route }) {
  const [id] = route.parts;
  return id ? html`<${InvoiceDetail} id=${Number(id)} />` : html`<${Received} />`;
}

registerArea({ id: 'received', title: 'Faktury otrzymane', order: 25, view: ReceivedPage });
