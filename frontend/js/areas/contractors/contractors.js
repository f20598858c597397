// The contractors: the list with its search ("contractors"), a new
// contractor ("contractors/new", filled from the register by NIP) and one
// contractor's form ("contractors/42"); deleting asks first. A second
// contractor with the same NIP or name is pointed out before it is saved.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { registerArea, navigate } from '../../lib/router.js';
import { DataTable, sortRows, useTableState, Clip } from '../../ui/table.js';
import { Field, TextInput, Select, Checkbox } from '../../ui/fields.js';
import { useForm, useRecordSave, EditorHead } from '../../ui/form.js';
import { notify } from '../../ui/notices.js';
import { useLoad, matches } from '../../lib/load.js';
import { useSession } from '../../lib/session.js';
import { normalizeNip, plural } from '../../lib/format.js';
import { taxIdTypes, emailLanguages } from '../../lib/vocabulary.js';
import { PartyFields, partyValues, addressPayload, nipProblem, isPolish } from './party.js';
import { NoCompany, ListHead, RowButtons, removeRow } from '../../ui/register.js';

const textKeys = ['name', 'short_name', 'nip', 'tax_id_value', 'regon', 'street', 'building_number', 'apartment_number',
  'postal_code', 'city', 'address_line1', 'address_line2', 'email', 'phone', 'notes'];

const place = (c) => [c.postal_code, c.city].filter(Boolean).join(' ') || c.address_line1 || '';
const identifier = (c) => (c.tax_id_type === 'NIP' || !c.tax_id_type ? c.nip : c.tax_id_value) || '';

const removeContractor = (row, after) => removeRow({ title: 'Usunąć kontrahenta?', text: `Kontrahent „${row.name}” zniknie z listy `
  + 'kontrahentów. Wystawione faktury zachowają jego dane.', command: 'delete_contractor', id: row.id,
doneText: `Usunięto kontrahenta „${row.name}”.`, after });

function ContractorList() {
  const { data, error, reload } = useLoad(() => invoke('list_contractors', { activeOnly: true }));
  const [query, setQuery] = useState('');
  const rows = (data ?? []).filter((c) => matches(query, c.name, c.short_name, c.nip, c.tax_id_value, place(c), c.email));
  const columns = [
    { key: 'name', title: 'Nazwa', render: (c) => html`<button type="button" class="link number"
        onClick=${() => navigate(`contractors/${c.id}`)}>${c.name}</button>
      ${c.short_name ? html`<div class="sub">${c.short_name}</div>` : null}` },
    { key: 'nip', title: 'NIP / identyfikator', value: identifier, render: identifier, className: 'nowrap' },
    { key: 'city', title: 'Adres', value: place, render: (c) => html`<${Clip} text=${place(c)} />` },
    { key: 'email', title: 'E-mail', render: (c) => html`<${Clip} text=${c.email ?? ''} />` },
    { key: 'phone', title: 'Telefon', className: 'nowrap' },
    { key: 'actions', title: 'Działania', sortable: false, render: (c) => html`<${RowButtons}
      edit=${() => navigate(`contractors/${c.id}`)} remove=${() => removeContractor(c, reload)} />` },
  ];
  const table = useTableState({ key: 'name', dir: 'asc' }, [query]);
  return html`<${ListHead} title="Kontrahenci" newLabel="+ Nowy kontrahent" newId="new-contractor"
      onNew=${() => navigate('contractors/new')} search=${query} onSearch=${setQuery} searchId="contractor-search"
      placeholder="Szukaj: nazwa, NIP, miejscowość, e-mail" />
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${data === null && !error ? html`<p class="quiet">Wczytywanie…</p>` : html`
      <p class="totals">${rows.length} ${plural(rows.length, 'kontrahent', 'kontrahenci', 'kontrahentów')}</p>
      <${DataTable} id="contractor-list" columns=${columns} rows=${sortRows(rows, columns, table.sort)} ...${table}
        onRowOpen=${(c) => navigate(`contractors/${c.id}`)}
        empty=${data?.length ? 'Żaden kontrahent nie pasuje do wyszukiwania.' : 'Nie dodano jeszcze żadnego kontrahenta.'} />`}`;
}

function fromContractor(c) {
  return { ...partyValues(c, textKeys), tax_id_type: c?.tax_id_type || 'NIP', email_language: c?.email_language || 'pl',
    is_jst: Boolean(c?.is_jst), is_gv: Boolean(c?.is_gv) };
}

function toPayload(v) {
  const p = { name: v.name.trim(), tax_id_type: v.tax_id_type, email_language: v.email_language, is_jst: v.is_jst, is_gv: v.is_gv,
    ...addressPayload(v) };
  for (const key of ['short_name', 'regon', 'email', 'phone', 'notes']) if (v[key].trim()) p[key] = v[key].trim();
  if (v.tax_id_type === 'NIP') {
    if (normalizeNip(v.nip)) p.nip = normalizeNip(v.nip);
  } else if (v.tax_id_value.trim()) {
    p.tax_id_value = v.tax_id_value.trim();
  }
  return p;
}

function check(v) {
  const fields = {};
  if (!v.name.trim()) fields.name = 'Podaj nazwę kontrahenta.';
  if (v.tax_id_type === 'NIP' && nipProblem(v.nip)) fields.nip = nipProblem(v.nip);
  if (v.tax_id_type !== 'NIP' && !['NONE'].includes(v.tax_id_type) && !v.tax_id_value.trim())
    fields.tax_id_value = 'Podaj identyfikator.';
  if (v.email.trim() && !v.email.includes('@')) fields.email = 'Adres e-mail musi zawierać „@”.';
  if (!isPolish(v.country_code) && !v.address_line1.trim() && v.address_line2.trim())
    fields.address_line1 = 'Wpisz adres od linii 1.';
  return fields;
}

const duplicateText = (match) => (match.match_type === 'nip'
  ? `Kontrahent „${match.contractor.name}” ma już ten NIP.` : `Kontrahent o tej nazwie już istnieje.`);

function ContractorForm({ stored }) {
  const form = useForm(fromContractor(stored));
  const { values: v, set, errors } = form;
  const [duplicate, setDuplicate] = useState(null);
  const { saving, submit } = useRecordSave(form, { keys: [...textKeys, 'country_code', 'tax_id_type'] });
  const f = errors.fields;
  const save = (event, allowDuplicate = false) => {
    event?.preventDefault();
    const payload = toPayload(v);
    return submit({ fields: check(v) }, async () => {
      if (!stored && !allowDuplicate) {
        const match = await invoke('check_contractor_duplicate', { nip: payload.nip ?? null, name: payload.name });
        if (match) {
          setDuplicate(match);
          form.setErrors({ fields: { [match.match_type === 'nip' ? 'nip' : 'name']: duplicateText(match) }, lines: {}, form: '' });
          return null;
        }
      }
      return stored ? invoke('update_contractor', { id: stored.id, payload })
        : invoke('create_contractor', { payload: { ...payload, allow_duplicate: allowDuplicate } });
    }, async (saved) => {
      notify(stored ? `Zapisano zmiany kontrahenta „${saved.name}”.` : `Dodano kontrahenta „${saved.name}”.`);
      await navigate('contractors', { force: true });
    });
  };
  return html`<form class="editor" id="contractor-form" onSubmit=${save} novalidate>
    <${EditorHead} title=${stored ? `Kontrahent ${stored.name}` : 'Nowy kontrahent'} saveId="contractor-save"
      saving=${saving} back="contractors" error=${errors.form} />
    ${duplicate ? html`<div class="notice-line" id="contractor-duplicate">${duplicateText(duplicate)}
      <button type="button" class="small" onClick=${() => navigate(`contractors/${duplicate.contractor.id}`)}>Otwórz istniejącego</button>
      <button type="button" class="small" id="contractor-save-anyway" onClick=${() => save(null, true)}>Dodaj mimo to</button></div>` : null}
    <fieldset><legend>Dane</legend>
      <div class="form-grid">
        <${Field} id="contractor-tax_id_type" label="Rodzaj identyfikatora">
          <${Select} id="contractor-tax_id_type" value=${v.tax_id_type} onValue=${(t) => set('tax_id_type', t)} options=${taxIdTypes} /><//>
        ${v.tax_id_type !== 'NIP' && v.tax_id_type !== 'NONE' ? html`<${Field} id="contractor-tax_id_value" label="Identyfikator"
            required error=${f.tax_id_value}>
          <${TextInput} id="contractor-tax_id_value" value=${v.tax_id_value} onValue=${(t) => set('tax_id_value', t)} /><//>` : null}
        <${Field} id="contractor-short_name" label="Nazwa skrócona">
          <${TextInput} id="contractor-short_name" value=${v.short_name} onValue=${(t) => set('short_name', t)} /><//>
      </div>
      <${PartyFields} form=${form} prefix="contractor" nameKey="name" nameLabel="Nazwa" withNip=${v.tax_id_type === 'NIP'} />
    </fieldset>
    <fieldset><legend>Faktury i e-maile</legend><div class="form-grid">
      <${Field} id="contractor-email_language" label="Język e-maili i faktur PDF">
        <${Select} id="contractor-email_language" value=${v.email_language} onValue=${(t) => set('email_language', t)}
          options=${emailLanguages} /><//>
      <div class="checks">
        <${Checkbox} id="contractor-is_jst" label="Jednostka podrzędna JST" checked=${v.is_jst} onValue=${(b) => set('is_jst', b)} />
        <${Checkbox} id="contractor-is_gv" label="Członek grupy VAT" checked=${v.is_gv} onValue=${(b) => set('is_gv', b)} />
      </div>
      <${Field} id="contractor-notes" label="Notatki" wide>
        <textarea id="contractor-notes" rows="2" value=${v.notes} onInput=${(e) => set('notes', e.currentTarget.value)}></textarea><//>
    </div></fieldset>
  </form>`;
}

function ContractorPage({ id }) {
  const { data, error } = useLoad(() => (id ? invoke('get_contractor', { id }) : Promise.resolve(null)), [id]);
  if (error) return html`<h1>Kontrahent</h1><p class="error">${error}</p>
    <button type="button" onClick=${() => navigate('contractors')}>Wróć do listy</button>`;
  if (id && !data) return html`<p class="quiet">Wczytywanie…</p>`;
  return html`<${ContractorForm} stored=${data} />`;
}

function Contractors({ route }) {
  const session = useSession();
  if (session.loaded && !session.company) return html`<h1>Kontrahenci</h1><${NoCompany} what="kontrahentów" />`;
  const [first] = route.parts;
  if (first === 'new') return html`<${ContractorPage} />`;
  if (first) return html`<${ContractorPage} id=${Number(first)} />`;
  return html`<${ContractorList} />`;
}

registerArea({ id: 'contractors', title: 'Kontrahenci', order: 35, view: Contractors });
