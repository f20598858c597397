// Pro-formas: their list with the state of each ("proformas"), a new one
// and its editor ("proformas/new", "proformas/42/edit") in the invoice's
// form, and one pro-forma ("proformas/42"). When the payment comes the
// pro-forma becomes a VAT or an advance invoice; it may also be cancelled
// or deleted, each after a question.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { registerArea, navigate } from '../../lib/router.js';
import { DataTable, sortRows, useTableState, Clip } from '../../ui/table.js';
import { Field, Select, Checkbox, DateInput } from '../../ui/fields.js';
import { openDialog, confirm } from '../../ui/dialog.js';
import { notify, notifyError } from '../../ui/notices.js';
import { Badge } from '../../ui/badge.js';
import { MenuButton } from '../../ui/menu.js';
import { NoCompany, ListHead } from '../../ui/register.js';
import { useLoad, matches } from '../../lib/load.js';
import { useSession } from '../../lib/session.js';
import { readError } from '../../lib/errors.js';
import { formatDate, formatMoney, todayIso, plural } from '../../lib/format.js';
import { enumText, proformaStatuses } from '../../lib/vocabulary.js';
import { InvoiceEditor } from '../invoices/editor.js';
import { InvoiceDetail } from '../invoices/detail.js';

const statusOf = (row) => enumText(row.proforma_status);

function StatusBadge({ row }) {
  const [text, tone] = proformaStatuses[statusOf(row)] ?? [statusOf(row), 'neutral'];
  return html`<${Badge} tone=${tone}>${text}<//>`;
}

const targets = [['vat', 'Faktura VAT'], ['advance', 'Faktura zaliczkowa']];

function ConvertForm({ row, close }) {
  const [target, setTarget] = useState('vat');
  const [paid, setPaid] = useState(true);
  const [date, setDate] = useState(todayIso());
  const [problem, setProblem] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (event) => {
    event.preventDefault();
    if (paid && !date) return setProblem('Wpisz datę jako DD.MM.RRRR.');
    setBusy(true);
    try {
      const invoice = await invoke('convert_proforma_to_invoice', { id: row.id,
        request: { target_type: target, payment_date: paid ? date : null } });
      close(invoice);
    } catch (error) {
      setProblem(readError(error).text);
      setBusy(false);
    }
  };
  return html`<form id="convert-form" onSubmit=${submit}>
    <h2>Otrzymano wpłatę za pro-formę ${row.invoice_number}</h2>
    <p class="quiet">Z pro-formy powstanie szkic faktury z nowym numerem; pro-forma będzie zrealizowana.</p>
    <div class="form-grid">
      <${Field} id="convert-target" label="Wystaw">
        <${Select} id="convert-target" value=${target} onValue=${setTarget} options=${targets} /><//>
      <div class="checks"><${Checkbox} id="convert-paid" label="Oznacz fakturę jako zapłaconą" checked=${paid} onValue=${setPaid} /></div>
      ${paid ? html`<${Field} id="convert-date" label="Data wpłaty" required error=${problem && !date ? problem : ''}>
        <${DateInput} id="convert-date" value=${date} onValue=${setDate} /><//>` : null}
    </div>
    ${problem && date ? html`<p class="error form-error" role="alert">${problem}</p>` : null}
    <div class="actions">
      <button type="submit" class="primary" disabled=${busy}>${busy ? 'Wystawianie…' : 'Wystaw fakturę'}</button>
      <button type="button" onClick=${() => close(null)}>Anuluj</button>
    </div>
  </form>`;
}

async function convert(row) {
  const made = await openDialog((close) => html`<${ConvertForm} row=${row} close=${close} />`);
  if (!made) return;
  notify(`Z pro-formy ${row.invoice_number} powstał szkic faktury ${made.invoice.invoice_number}.`);
  await navigate(`invoices/${made.invoice.id}`, { force: true });
}

async function run(work, after) {
  try {
    await work();
  } catch (error) {
    notifyError(error);
  }
  await after?.();
}

// The actions of a pro-forma by its state: [{ id, label, run, danger }].
function actions(row, after, { opened = false } = {}) {
  const pending = statusOf(row) === 'pending';
  const items = [];
  if (!opened) items.push({ id: 'open', label: 'Otwórz', run: () => navigate(`proformas/${row.id}`) });
  if (pending) {
    items.push({ id: 'edit', label: 'Edytuj', run: () => navigate(`proformas/${row.id}/edit`) });
    items.push({ id: 'convert', label: 'Otrzymano wpłatę…', primary: true, run: () => run(() => convert(row)) });
  }
  if (row.realized_as_invoice_id) items.push({ id: 'invoice', label: 'Otwórz fakturę', run: () => navigate(`invoices/${row.realized_as_invoice_id}`) });
  items.push({ id: 'pdf', label: 'PDF', run: () => run(() => invoke('preview_invoice_pdf', { id: row.id, language: 'pl' })) });
  if (pending) items.push({ id: 'cancel', label: 'Anuluj pro-formę', danger: true, run: async () => {
    if (!(await confirm({ title: 'Anulować pro-formę?', text: `Pro-forma ${row.invoice_number} zostanie anulowana; nie da się jej już `
      + 'przekształcić w fakturę.', confirmLabel: 'Anuluj pro-formę', cancelLabel: 'Nie anuluj', danger: true }))) return;
    await run(async () => {
      await invoke('cancel_proforma', { id: row.id });
      notify(`Anulowano pro-formę ${row.invoice_number}.`);
    }, after);
  } });
  items.push({ id: 'delete', label: 'Usuń', danger: true, run: async () => {
    if (!(await confirm({ title: 'Usunąć pro-formę?', text: `Pro-forma ${row.invoice_number} zostanie usunięta na stałe.`,
      confirmLabel: 'Usuń', danger: true }))) return;
    await run(async () => {
      await invoke('delete_invoice', { id: row.id });
      notify(`Usunięto pro-formę ${row.invoice_number}.`);
      if (opened) await navigate('proformas', { force: true });
    }, opened ? null : after);
  } });
  return items;
}

function ActionBar({ row, after, opened }) {
  const all = actions(row, after, { opened });
  const shown = all.filter((a) => a.primary || a.id === 'open' || (opened && a.id === 'edit'));
  return html`<span class="row-actions">
    ${shown.map((a) => html`<button type="button" class=${a.primary ? 'primary small' : 'small'} data-action=${a.id}
      onClick=${a.run}>${a.label}</button>`)}
    <${MenuButton} className="small" items=${all.filter((a) => !shown.includes(a))} />
  </span>`;
}

const statusFilters = [['', 'Wszystkie'], ['pending', 'Oczekujące na wpłatę'], ['realized', 'Zrealizowane'], ['cancelled', 'Anulowane']];

function ProformaList() {
  const { data, error, reload } = useLoad(() => invoke('list_proformas'));
  const [query, setQuery] = useState('');
  const [status, setStatus] = useState('');
  const rows = (data ?? []).filter((r) => (!status || statusOf(r) === status) && matches(query, r.invoice_number, r.contractor_name));
  const columns = [
    { key: 'invoice_number', title: 'Numer', render: (r) => html`<button type="button" class="link number"
      onClick=${() => navigate(`proformas/${r.id}`)}>${r.invoice_number}</button>` },
    { key: 'contractor_name', title: 'Nabywca', render: (r) => html`<${Clip} text=${r.contractor_name ?? ''} />` },
    { key: 'issue_date', title: 'Wystawiona', className: 'nowrap', render: (r) => formatDate(r.issue_date) },
    { key: 'gross_total', title: 'Brutto', align: 'right', className: 'nowrap amount', render: (r) => formatMoney(r.gross_total, r.currency_code) },
    { key: 'proforma_status', title: 'Stan', value: statusOf, render: (r) => html`<${StatusBadge} row=${r} />` },
    { key: 'actions', title: 'Działania', sortable: false, render: (r) => html`<${ActionBar} row=${r} after=${reload} />` },
  ];
  const table = useTableState({ key: 'issue_date', dir: 'desc' }, [query, status]);
  const waiting = (data ?? []).filter((r) => statusOf(r) === 'pending');
  return html`<${ListHead} title="Pro-formy" newLabel="+ Nowa pro-forma" newId="new-proforma" onNew=${() => navigate('proformas/new')}
      search=${query} onSearch=${setQuery} searchId="proforma-search" placeholder="Szukaj: numer, nabywca">
      <${Select} id="proforma-status" aria-label="Stan" value=${status} onValue=${setStatus} options=${statusFilters} />
    <//>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${data === null && !error ? html`<p class="quiet">Wczytywanie…</p>` : html`
      <p class="totals">${rows.length} ${plural(rows.length, 'pro-forma', 'pro-formy', 'pro-form')}${waiting.length
        ? `; czeka na wpłatę: ${waiting.length}` : ''}</p>
      <${DataTable} id="proforma-list" columns=${columns} rows=${sortRows(rows, columns, table.sort)} ...${table}
        onRowOpen=${(r) => navigate(`proformas/${r.id}`)}
        empty=${data?.length ? 'Żadna pro-forma nie pasuje do filtrów.' : 'Nie wystawiono jeszcze żadnej pro-formy.'} />`}`;
}

function ProformaHead({ details, reload }) {
  const inv = details.invoice;
  const { data } = useLoad(() => invoke('get_proforma_with_realized_invoice', { id: inv.id }), [inv.id, inv.proforma_status]);
  const realized = data?.realized_invoice?.invoice;
  return html`<div class="editor-head">
    <div>
      <button type="button" class="link back" onClick=${() => navigate('proformas')}>‹ Pro-formy</button>
      <h1>Pro-forma ${inv.invoice_number}</h1>
      <div class="status-line"><${StatusBadge} row=${inv} />
        ${realized ? html` zrealizowana jako <button type="button" class="link" id="realized-invoice"
          onClick=${() => navigate(`invoices/${realized.id}`)}>${realized.invoice_number}</button>` : null}</div>
    </div>
    <${ActionBar} row=${inv} after=${reload} opened=${true} />
  </div>`;
}

function Proformas({ route }) {
  const session = useSession();
  if (session.loaded && !session.company) return html`<h1>Pro-formy</h1><${NoCompany} what="pro-formy" />`;
  const [first, second] = route.parts;
  if (first === 'new') return html`<${InvoiceEditor} proforma=${true} />`;
  if (first && second === 'edit') return html`<${InvoiceEditor} id=${Number(first)} proforma=${true} />`;
  if (first) return html`<${InvoiceDetail} id=${Number(first)} head=${(details, reload) => html`<${ProformaHead} details=${details} reload=${reload} />`} />`;
  return html`<${ProformaList} />`;
}

registerArea({ id: 'proformas', title: 'Pro-formy', order: 21, view: Proformas });
