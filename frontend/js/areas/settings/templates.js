// Invoice templates of the active company: their list, and one template's
// form with its buyer, payment, bank accounts, further parties and lines.
// A new invoice starts from a template in the invoice editor.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { navigate } from '../../lib/router.js';
import { DataTable, sortRows, useTableState, Clip } from '../../ui/table.js';
import { Field, TextInput, NumberInput, Select, Checkbox } from '../../ui/fields.js';
import { useForm, useRecordSave, EditorHead } from '../../ui/form.js';
import { notify } from '../../ui/notices.js';
import { RowButtons, removeRow } from '../../ui/register.js';
import { useLoad, matches } from '../../lib/load.js';
import { parseDecimal, plural } from '../../lib/format.js';
import { enumText, kindText, paymentMethods, paymentText, templateKinds, partyRoles } from '../../lib/vocabulary.js';
import { LinesEditor, linesFromStored, linesPayload, checkLines } from '../recurring/lines.js';
import { lineCellOfKey } from '../invoices/editor.js';
import { registerData, withBuyerNames } from '../recurring/recurring.js';
import { currencyOptions } from '../products/products.js';
import { accountText } from '../bank-accounts/bank-accounts.js';
import { furtherPartiesPayload } from '../contractors/party.js';

const removeTemplate = (t, after) => removeRow({ title: 'Usunąć szablon?', text: `Szablon „${t.name}” zniknie z listy szablonów. `
  + 'Faktury z niego wystawione zostaną.', command: 'delete_invoice_template', id: t.id, doneText: `Usunięto szablon „${t.name}”.`,
after });

function TemplateList() {
  const { data, error, reload } = useLoad(() => withBuyerNames('list_invoice_templates'));
  const [query, setQuery] = useState('');
  const rows = (data ?? []).filter((t) => matches(query, t.name, t.contractor_name));
  const columns = [
    { key: 'name', title: 'Nazwa', render: (t) => html`<button type="button" class="link number"
      onClick=${() => navigate(`settings/templates/${t.id}`)}>${t.name}</button>` },
    { key: 'invoice_type', title: 'Rodzaj', value: (t) => kindText(t.invoice_type), render: (t) => kindText(t.invoice_type) },
    { key: 'contractor_name', title: 'Nabywca', render: (t) => html`<${Clip} text=${t.contractor_name} />` },
    { key: 'payment_method', title: 'Płatność', render: (t) => [paymentText(t.payment_method),
      t.payment_days !== null ? `${t.payment_days} dni` : ''].filter(Boolean).join(', ') },
    { key: 'lines', title: 'Pozycje', align: 'right', value: (t) => t.line_items.length, render: (t) => String(t.line_items.length) },
    { key: 'actions', title: 'Działania', sortable: false, render: (t) => html`<${RowButtons}
      edit=${() => navigate(`settings/templates/${t.id}`)} remove=${() => removeTemplate(t, reload)} />` },
  ];
  const table = useTableState({ key: 'name', dir: 'asc' }, [query]);
  return html`<div class="filters">
      <input type="search" id="template-search" class="search" placeholder="Szukaj: nazwa, nabywca" aria-label="Szukaj"
        value=${query} onInput=${(e) => setQuery(e.currentTarget.value)} />
      <button type="button" class="primary" id="new-template" onClick=${() => navigate('settings/templates/new')}>+ Nowy szablon</button>
    </div>
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${data === null && !error ? html`<p class="quiet">Wczytywanie…</p>` : html`
      <p class="totals">${rows.length} ${plural(rows.length, 'szablon', 'szablony', 'szablonów')}</p>
      <${DataTable} id="template-list" columns=${columns} rows=${sortRows(rows, columns, table.sort)} ...${table}
        onRowOpen=${(t) => navigate(`settings/templates/${t.id}`)}
        empty=${data?.length ? 'Żaden szablon nie pasuje do wyszukiwania.' : 'Nie ma jeszcze szablonów faktur.'} />`}`;
}

let partySerial = 0;
const useIbanOptions = [['', 'według konta'], ['false', 'numer rachunku (NRB)'], ['true', 'numer IBAN']];

function fromTemplate(t) {
  const str = (x) => (x === null || x === undefined ? '' : String(x));
  return { name: t?.name ?? '', invoice_type: enumText(t?.invoice_type) ?? 'VAT', contractor_id: str(t?.contractor_id),
    currency_code: t?.currency_code ?? 'PLN', payment_method: t?.payment_method ?? 'transfer', payment_days: str(t?.payment_days),
    payment_description: t?.payment_description ?? '', use_iban: str(t?.use_iban), is_split_payment: Boolean(t?.is_split_payment),
    is_paid: Boolean(t?.is_paid), is_cash_accounting: Boolean(t?.is_cash_accounting), is_self_billing: Boolean(t?.is_self_billing),
    is_reverse_charge: Boolean(t?.is_reverse_charge), margin_procedure_type: t?.margin_procedure_type ?? '',
    issue_place: t?.issue_place ?? '', notes: t?.notes ?? '',
    accounts: (t?.bank_accounts ?? []).filter((a) => a.bank_account_id).map((a) => String(a.bank_account_id)),
    // The account descriptions a stored template gives its accounts stay with them.
    descriptions: Object.fromEntries((t?.bank_accounts ?? []).map((a) => [String(a.bank_account_id), a.opis_rachunku ?? null])),
    parties: (t?.additional_subjects ?? []).map((s) => ({ key: ++partySerial, name: s.name ?? '', nip: s.nip ?? '', rola: String(s.rola),
      stored: s })),
    lines: linesFromStored(t?.line_items) };
}

function check(v) {
  const fields = {};
  if (!v.name.trim()) fields.name = 'Podaj nazwę szablonu.';
  const days = parseDecimal(v.payment_days);
  if (v.payment_days !== '' && !(Number.isInteger(days) && days >= 0)) fields.payment_days = 'Liczba dni, np. 14.';
  if (v.payment_method === 'other' && !v.payment_description.trim() && !v.accounts.length)
    fields.payment_description = 'Opisz inną metodę płatności albo wybierz ją z kont.';
  v.parties.forEach((p, i) => { if (!p.name.trim()) fields[`party-${i}`] = 'Podaj nazwę podmiotu.'; });
  return { fields, cells: checkLines(v.lines) };
}

// The whole template; what is empty goes as null, so an edit clears it where it can.
function toPayload(v) {
  const days = parseDecimal(v.payment_days);
  return { name: v.name.trim(), invoice_type: v.invoice_type, contractor_id: v.contractor_id ? Number(v.contractor_id) : null,
    currency_code: v.currency_code, payment_method: v.payment_method, payment_days: v.payment_days === '' ? null : days,
    payment_description: v.payment_description.trim() || null, use_iban: v.use_iban === '' ? null : v.use_iban === 'true',
    is_split_payment: v.is_split_payment, is_paid: v.is_paid, is_cash_accounting: v.is_cash_accounting,
    is_self_billing: v.is_self_billing, is_reverse_charge: v.is_reverse_charge,
    margin_procedure_type: v.invoice_type === 'MARGIN' ? v.margin_procedure_type.trim() || null : null,
    issue_place: v.issue_place.trim() || null, notes: v.notes.trim() || null,
    bank_accounts: v.accounts.map((id) => ({ bank_account_id: Number(id), opis_rachunku: v.descriptions[id] ?? null })),
    additional_subjects: furtherPartiesPayload(v.parties), line_items: linesPayload(v.lines) };
}


function Parties({ form }) {
  const { values: v, setValues, errors } = form;
  const update = (i, patch) => setValues((o) => ({ ...o, parties: o.parties.map((p, k) => (k === i ? { ...p, ...patch } : p)) }));
  return html`<div class="parties" id="template-parties">
    ${v.parties.map((party, i) => html`<div class="party-row" key=${party.key}>
      <${Field} id=${`tparty-${i}-name`} label="Podmiot trzeci" error=${errors.fields[`party-${i}`]}>
        <${TextInput} id=${`tparty-${i}-name`} value=${party.name} onValue=${(t) => update(i, { name: t })} /><//>
      <${Field} id=${`tparty-${i}-nip`} label="NIP"><${TextInput} id=${`tparty-${i}-nip`} value=${party.nip}
        onValue=${(t) => update(i, { nip: t })} /><//>
      <${Field} id=${`tparty-${i}-role`} label="Rola"><${Select} id=${`tparty-${i}-role`} value=${party.rola}
        options=${partyRoles.map(([n, t]) => [String(n), t])} onValue=${(t) => update(i, { rola: t })} /><//>
      <button type="button" class="icon" aria-label="Usuń podmiot"
        onClick=${() => setValues((o) => ({ ...o, parties: o.parties.filter((_, k) => k !== i) }))}>×</button>
    </div>`)}
    ${errors.fields.parties ? html`<p class="error">${errors.fields.parties}</p>` : null}
    <button type="button" class="link" id="template-add-party" onClick=${() => setValues((o) => ({ ...o,
      parties: [...o.parties, { key: ++partySerial, name: '', nip: '', rola: '2', stored: null }] }))}>+ Dodaj podmiot trzeci (odbiorca, płatnik…)</button>
  </div>`;
}

function TemplateForm({ stored, data }) {
  const form = useForm(fromTemplate(stored));
  const { values: v, set, setValues, errors } = form;
  const { saving, submit } = useRecordSave(form, { keys: [...Object.keys(form.values), 'parties'], cells: lineCellOfKey,
    failed: (error) => {
      // The program keeps one template per name, deleted ones included.
      if (error?.kind !== 'DUPLICATE' || error.field !== 'name') return false;
      form.setErrors({ fields: { name: 'Ta nazwa jest już zajęta przez inny szablon (także usunięty) — wybierz inną.' }, lines: {}, form: '' });
      return true;
    } });
  const f = errors.fields;
  const toggleAccount = (id) => setValues((o) => ({ ...o, accounts: o.accounts.includes(id) ? o.accounts.filter((x) => x !== id)
    : [...o.accounts, id] }));
  const save = (event) => {
    event.preventDefault();
    const payload = toPayload(v);
    return submit(check(v), () => (stored ? invoke('update_invoice_template', { id: stored.id, payload })
      : invoke('create_invoice_template', { payload })), async (saved) => {
      notify(`Zapisano szablon „${saved.name}”.`);
      await navigate('settings/templates', { force: true });
    });
  };
  const flag = (key, label) => html`<${Checkbox} id=${`template-${key}`} label=${label} checked=${v[key]} onValue=${(b) => set(key, b)} />`;
  return html`<form class="editor" id="template-form" onSubmit=${save} novalidate>
    <${EditorHead} title=${stored ? `Szablon ${stored.name}` : 'Nowy szablon faktury'} saveId="template-save"
      saving=${saving} back="settings/templates" error=${errors.form} label="Zapisz szablon" small=${true} />
    <fieldset><legend>Szablon</legend><div class="form-grid">
      <${Field} id="template-name" label="Nazwa" required wide error=${f.name}>
        <${TextInput} id="template-name" value=${v.name} onValue=${(t) => set('name', t)} placeholder="np. Abonament miesięczny" /><//>
      <${Field} id="template-invoice_type" label="Rodzaj faktury" error=${f.invoice_type}>
        <${Select} id="template-invoice_type" value=${v.invoice_type} onValue=${(t) => set('invoice_type', t)} options=${templateKinds} /><//>
      ${v.invoice_type === 'MARGIN' ? html`<${Field} id="template-margin_procedure_type" label="Procedura marży">
        <${TextInput} id="template-margin_procedure_type" value=${v.margin_procedure_type}
          onValue=${(t) => set('margin_procedure_type', t)} /><//>` : null}
      <${Field} id="template-contractor_id" label="Nabywca" wide>
        <${Select} id="template-contractor_id" value=${v.contractor_id} onValue=${(t) => set('contractor_id', t)}
          options=${[['', '— wybierany przy fakturze —'], ...data.contractors.map((c) => [String(c.id), c.nip ? `${c.name} (NIP ${c.nip})` : c.name])]} /><//>
      <${Field} id="template-issue_place" label="Miejsce wystawienia">
        <${TextInput} id="template-issue_place" value=${v.issue_place} onValue=${(t) => set('issue_place', t)} /><//>
    </div></fieldset>
    <fieldset><legend>Płatność</legend><div class="form-grid">
      <${Field} id="template-payment_method" label="Sposób płatności">
        <${Select} id="template-payment_method" value=${v.payment_method} onValue=${(t) => set('payment_method', t)} options=${paymentMethods} /><//>
      <${Field} id="template-payment_days" label="Termin płatności (dni)" error=${f.payment_days} hint="puste: bez terminu">
        <${NumberInput} id="template-payment_days" fraction=${null} value=${v.payment_days} onValue=${(t) => set('payment_days', t)} /><//>
      <${Field} id="template-currency_code" label="Waluta">
        <${Select} id="template-currency_code" value=${v.currency_code} onValue=${(t) => set('currency_code', t)}
          options=${currencyOptions(data.currencies, v.currency_code)} /><//>
      <${Field} id="template-use_iban" label="Numer rachunku na fakturze">
        <${Select} id="template-use_iban" value=${v.use_iban} onValue=${(t) => set('use_iban', t)} options=${useIbanOptions} /><//>
      <${Field} id="template-payment_description" label="Opis płatności" wide error=${f.payment_description}>
        <${TextInput} id="template-payment_description" value=${v.payment_description} onValue=${(t) => set('payment_description', t)} /><//>
      <${Field} id="template-accounts" label="Rachunki na fakturze" wide>
        ${data.accounts.length ? html`<div class="pick-list" id="template-accounts">${data.accounts.map((a) => html`<label class="check">
          <input type="checkbox" checked=${v.accounts.includes(String(a.id))} onChange=${() => toggleAccount(String(a.id))} />
          ${a.account_name} — ${accountText(a)} (${a.currency_code})</label>`)}</div>`
        : html`<p class="quiet">Brak kont: dodaj je w „Konta bankowe”.</p>`}<//>
      <div class="checks inline">
        ${flag('is_split_payment', 'Mechanizm podzielonej płatności (MPP)')}
        ${flag('is_paid', 'Faktura od razu zapłacona')}
        ${flag('is_cash_accounting', 'Metoda kasowa')}
        ${flag('is_self_billing', 'Samofakturowanie')}
        ${flag('is_reverse_charge', 'Odwrotne obciążenie')}
      </div>
    </div></fieldset>
    <fieldset><legend>Podmioty trzecie</legend><${Parties} form=${form} /></fieldset>
    <fieldset><legend>Pozycje</legend>
      <${LinesEditor} id="template-lines" form=${form} products=${data.products} currency=${v.currency_code} />
      ${f.lines ? html`<p class="error">${f.lines}</p>` : null}
    </fieldset>
    <fieldset><legend>Uwagi na fakturze</legend>
      <textarea id="template-notes" aria-label="Uwagi" rows="2" value=${v.notes} onInput=${(e) => set('notes', e.currentTarget.value)}></textarea>
    </fieldset>
  </form>`;
}

function TemplatePage({ id }) {
  const { data, error } = useLoad(async () => ({ ...(await registerData()),
    stored: id ? await invoke('get_invoice_template', { id }) : null }), [id]);
  if (error) return html`<p class="error">${error}</p>
    <button type="button" onClick=${() => navigate('settings/templates')}>Wróć do listy szablonów</button>`;
  if (!data) return html`<p class="quiet">Wczytywanie…</p>`;
  return html`<${TemplateForm} stored=${data.stored} data=${data} />`;
}

export function Templates({ parts }) {
  const [first] = parts;
  if (first === 'new') return html`<${TemplatePage} />`;
  if (first) return html`<${TemplatePage} id=${Number(first)} />`;
  return html`<${TemplateList} />`;
}
