// The companies: their list, with the switch to another and the removal
// of one that is not active ("company"), a new company filled from the
// register by NIP ("company/new"), and one company's settings in tabs
// ("company/42/data", numbering, logos, what its invoices print, KSeF).
import { html } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { registerArea, navigate } from '../../lib/router.js';
import { DataTable, sortRows, useTableState } from '../../ui/table.js';
import { confirm } from '../../ui/dialog.js';
import { notify, notifyError } from '../../ui/notices.js';
import { Badge } from '../../ui/badge.js';
import { MenuButton } from '../../ui/menu.js';
import { Tabs } from '../../ui/tabs.js';
import { ListHead } from '../../ui/register.js';
import { useLoad } from '../../lib/load.js';
import { useSession, refreshSession, companyAddress, companyLabels } from '../../lib/session.js';
import { CompanyForm } from './form.js';
import { NumberingForm } from './numbering.js';
import { Logos } from './logos.js';
import { InvoiceSettingsForm, KsefContextForm } from './invoice-settings.js';

export async function switchTo(company) {
  try {
    await invoke('switch_company', { companyId: company.id });
    await refreshSession();
    notify(`Pracujesz teraz w firmie „${company.company_name}”.`);
  } catch (error) {
    notifyError(error);
  }
}

async function removeCompany(company, reload) {
  if (!(await confirm({ title: 'Usunąć firmę?', text: `Firma „${company.company_name}” zniknie z listy firm. `
    + 'Jej faktury i pozostałe dane zostaną w bazie programu.', confirmLabel: 'Usuń firmę', danger: true }))) return;
  try {
    await invoke('delete_company', { id: company.id });
    notify(`Usunięto firmę „${company.company_name}”.`);
    await refreshSession();
    await reload();
  } catch (error) {
    notifyError(error);
  }
}

function CompanyList() {
  const session = useSession();
  const { data, error, reload } = useLoad(() => invoke('list_companies'), [session.company?.id]);
  const activeId = session.company?.id;
  const address = companyAddress;
  // Two companies that would read the same get what tells them apart under the name.
  const labels = companyLabels(data ?? []);
  const columns = [
    { key: 'company_name', title: 'Nazwa', render: (c) => html`<button type="button" class="link number"
      onClick=${() => navigate(`company/${c.id}`)}>${c.company_name}</button>
      ${c.id === activeId ? html` <${Badge} tone="info">aktywna<//>` : null}
      ${labels.get(c.id)?.note ? html`<div class="sub">${labels.get(c.id).note}</div>` : null}` },
    { key: 'nip', title: 'NIP', className: 'nowrap' },
    { key: 'city', title: 'Adres', value: address, render: address },
    { key: 'invoice_number_pattern', title: 'Numeracja faktur', className: 'nowrap' },
    { key: 'actions', title: 'Działania', sortable: false, render: (c) => html`<span class="row-actions">
      ${c.id === activeId ? null : html`<button type="button" class="small" data-action="switch" onClick=${() => switchTo(c)}>Przełącz na tę firmę</button>`}
      <button type="button" class="small" data-action="edit" onClick=${() => navigate(`company/${c.id}`)}>Ustawienia</button>
      ${c.id === activeId ? null : html`<${MenuButton} className="small" items=${[{ id: 'delete', label: 'Usuń firmę', danger: true,
        run: () => removeCompany(c, reload) }]} />`}</span>` },
  ];
  const table = useTableState({ key: 'company_name', dir: 'asc' }, []);
  return html`<${ListHead} title="Firmy" newLabel="+ Nowa firma" newId="new-company" onNew=${() => navigate('company/new')} />
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${data === null && !error ? html`<p class="quiet">Wczytywanie…</p>` : html`
      <${DataTable} id="company-list" columns=${columns} rows=${sortRows(data ?? [], columns, table.sort)} ...${table}
        onRowOpen=${(c) => navigate(`company/${c.id}`)}
        empty="Nie dodano jeszcze żadnej firmy. Dodaj swoją firmę, żeby wystawiać faktury." />
      ${data?.length > 1 ? html`<p class="quiet">Firmę, w której pracujesz, zmienisz też na górze okna.</p>` : null}`}`;
}

const tabs = [['data', 'Dane firmy'], ['numbering', 'Numeracja'], ['logo', 'Logo'], ['invoice', 'Na fakturze'], ['ksef', 'KSeF']];

function CompanySettings({ id, tab }) {
  const session = useSession();
  const { data, error, reload } = useLoad(async () => {
    const company = (await invoke('list_companies')).find((c) => c.id === id);
    if (!company) throw 'Ta firma nie istnieje albo została usunięta.';
    return company;
  }, [id]);
  if (error) return html`<h1>Firma</h1><p class="error">${error}</p>
    <button type="button" onClick=${() => navigate('company')}>Wróć do listy firm</button>`;
  if (!data) return html`<p class="quiet">Wczytywanie…</p>`;
  const current = tabs.some(([t]) => t === tab) ? tab : 'data';
  const saved = async () => {
    await reload();
    await refreshSession();
  };
  const props = { company: data, saved };
  const active = session.company?.id === data.id;
  return html`<div class="settings-page">
    <button type="button" class="link back" onClick=${() => navigate('company')}>‹ Firmy</button>
    <div class="page-head"><h1>${data.company_name}</h1>
      ${active ? html`<${Badge} tone="info">aktywna<//>`
        : html`<button type="button" id="switch-company" onClick=${() => switchTo(data)}>Przełącz na tę firmę</button>`}</div>
    <${Tabs} id="company-tabs" tabs=${tabs} current=${current} base=${`company/${id}`} />
    ${current === 'data' ? html`<${CompanyForm} ...${props} />` : null}
    ${current === 'numbering' ? html`<${NumberingForm} ...${props} active=${active} />` : null}
    ${current === 'logo' ? html`<${Logos} ...${props} />` : null}
    ${current === 'invoice' ? html`<${InvoiceSettingsForm} ...${props} />` : null}
    ${current === 'ksef' ? html`<${KsefContextForm} ...${props} />` : null}
  </div>`;
}

function Company({ route }) {
  const [first, tab] = route.parts;
  if (first === 'new') return html`<${CompanyForm} />`;
  if (first) return html`<${CompanySettings} id=${Number(first)} tab=${tab} />`;
  return html`<${CompanyList} />`;
}

registerArea({ id: 'company', title: 'Firma', order: 65, view: Company });
