// Received invoices: the list with its filters, paid state and white-list
// state, each invoice's PDF, and a bank payment file made from the ones
// the user ticks.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { registerArea } from '../../lib/router.js';
import { InvoiceList } from '../invoices/list.js';
import { Badge } from '../../ui/badge.js';
import { Select, Checkbox } from '../../ui/fields.js';
import { notify } from '../../ui/notices.js';
import { chooseSavePath } from '../../ui/files.js';
import { errorText } from '../../lib/errors.js';
import { plural } from '../../lib/format.js';
import { useSession } from '../../lib/session.js';
import { checkInvoicesWhitelist } from '../bank-accounts/whitelist.js';

const formats = [['elixir', 'Elixir-0 (przelewy krajowe)'], ['elixir-mpp', 'Elixir-0 z podzieloną płatnością'], ['sepa', 'SEPA (XML)']];

function Received() {
  const session = useSession();
  const [selected, setSelected] = useState([]);
  const [format, setFormat] = useState('elixir');
  const [alertsOnly, setAlertsOnly] = useState(false);
  const production = session.environment === 'production';
  const toggle = (id) => setSelected((ids) => (ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]));
  const selection = { column: { key: 'select', title: '', sortable: false, render: (row) => html`<input type="checkbox"
    aria-label=${`Zaznacz fakturę ${row.invoice_number}`} checked=${selected.includes(row.id)} onChange=${() => toggle(row.id)} />` } };
  const whitelist = { key: 'whitelist', title: 'Biała lista', value: (row) => (row.has_whitelist_alert ? 0 : 1),
    render: (row) => (row.has_whitelist_alert ? html`<${Badge} tone="bad" title="Rachunek sprzedawcy nie figuruje na białej liście VAT">poza białą listą<//>`
      : html`<span class="quiet">${production ? 'bez uwag' : '—'}</span>`) };
  const makeFile = async () => {
    try {
      const name = await invoke('default_payment_file_name', { format });
      const path = await chooseSavePath(name);
      if (!path) return;
      const summary = await invoke('export_payment_file', { invoiceIds: selected, format, destPath: path });
      const skipped = summary.skipped ?? [];
      notify(`Plik przelewów: ${summary.transfers_count} ${plural(summary.transfers_count, 'przelew', 'przelewy', 'przelewów')}`
        + (skipped.length ? `; pominięto ${skipped.map((s) => `${s.invoice_number} (${s.reason})`).join(', ')}.` : '.'),
      { error: summary.transfers_count === 0 });
      if (summary.transfers_count) setSelected([]);
    } catch (error) {
      notify(errorText(error), { error: true });
    }
  };
  return html`<div class="page-head"><h1>Faktury otrzymane</h1></div>
    <${InvoiceList} direction="received" selection=${selection} columns=${[whitelist]}
      toolbar=${production ? ({ reload }) => html`<button type="button" id="whitelist-check-selected" disabled=${!selected.length}
        onClick=${async () => { if (await checkInvoicesWhitelist(selected)) reload(); }}>Sprawdź zaznaczone na białej liście</button>` : null}
      extraArgs=${alertsOnly && production ? { onlyWhitelistAlerts: true } : {}}
      extraFilters=${production ? html`<${Checkbox} id="received-alerts" label="Tylko spoza białej listy" checked=${alertsOnly} onValue=${setAlertsOnly} />` : null} />
    ${session.company ? html`<div class="bulk-bar" id="payment-file">
      <span>${selected.length ? `Zaznaczone: ${selected.length}` : 'Zaznacz faktury, żeby przygotować plik przelewów.'}</span>
      <${Select} id="payment-format" aria-label="Format pliku" value=${format} onValue=${setFormat} options=${formats} />
      <button type="button" class="primary" disabled=${!selected.length} onClick=${makeFile}>Plik przelewów…</button>
      ${selected.length ? html`<button type="button" onClick=${() => setSelected([])}>Wyczyść zaznaczenie</button>` : null}
    </div>` : null}`;
}

registerArea({ id: 'received', title: 'Faktury otrzymane', order: 25, view: Received });
