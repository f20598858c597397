// The products: ready-made invoice lines. The list with its search
// ("products"), a new product ("products/new") and one product's form
// ("products/42"), with the gross price as the net one is typed and a price
// typed finer than the grosz said rounded as it is stored; deleting asks
// first.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { registerArea, navigate } from '../../lib/router.js';
import { DataTable, sortRows, useTableState } from '../../ui/table.js';
import { Field, TextInput, NumberInput, Select } from '../../ui/fields.js';
import { useForm, useRecordSave, EditorHead } from '../../ui/form.js';
import { notify } from '../../ui/notices.js';
import { NoCompany, ListHead, RowButtons, removeRow } from '../../ui/register.js';
import { useLoad, matches } from '../../lib/load.js';
import { useSession, exemptionDefaults } from '../../lib/session.js';
import { formatMoney, formatNumber, formatPlain, formatPrice, parseDecimal, plural, round2 } from '../../lib/format.js';
import { vatRates, vatRateText, vatRateValue, exemptionTypes, gtuCodes } from '../../lib/vocabulary.js';

// The currencies the user allows, PLN always among them.
export async function allowedCurrencies() {
  const text = await invoke('get_allowed_currencies').catch(() => 'PLN');
  const codes = String(text).split(/[,;\s]+/).filter(Boolean);
  return codes.includes('PLN') ? codes : ['PLN', ...codes];
}

// The options of a currency field: the allowed ones, and the record's own even when no longer allowed.
export const currencyOptions = (currencies, current) => [...new Set([...currencies, current])].map((c) => [c, c]);

const removeProduct = (row, after) => removeRow({ title: 'Usunąć produkt?', text: `Produkt „${row.name}” zniknie z listy produktów. `
  + 'Faktury, na których występuje, nie zmienią się.', command: 'delete_product', id: row.id,
doneText: `Usunięto produkt „${row.name}”.`, after });

function ProductList() {
  const { data, error, reload } = useLoad(() => invoke('list_products', { activeOnly: true }));
  const [query, setQuery] = useState('');
  const rows = (data ?? []).filter((p) => matches(query, p.name, p.pkwiu, p.cn_code, p.description));
  const columns = [
    { key: 'name', title: 'Nazwa', render: (p) => html`<button type="button" class="link number"
      onClick=${() => navigate(`products/${p.id}`)}>${p.name}</button>
      ${p.description ? html`<div class="sub clip">${p.description}</div>` : null}` },
    { key: 'unit', title: 'Jedn.' },
    { key: 'unit_net_price', title: 'Cena netto', align: 'right', className: 'nowrap amount',
      render: (p) => formatMoney(p.unit_net_price, p.currency_code) },
    { key: 'vat_rate', title: 'VAT', render: (p) => vatRateText(p.vat_rate) },
    { key: 'gross', title: 'Cena brutto', align: 'right', className: 'nowrap amount', value: (p) => grossOf(p.unit_net_price, p.vat_rate),
      render: (p) => formatMoney(grossOf(p.unit_net_price, p.vat_rate), p.currency_code) },
    { key: 'pkwiu', title: 'PKWiU' },
    { key: 'gtu_code', title: 'GTU', render: (p) => (p.gtu_code ?? '').replace('GTU_', '') },
    { key: 'actions', title: 'Działania', sortable: false, render: (p) => html`<${RowButtons}
      edit=${() => navigate(`products/${p.id}`)} remove=${() => removeProduct(p, reload)} />` },
  ];
  const table = useTableState({ key: 'name', dir: 'asc' }, [query]);
  return html`<${ListHead} title="Produkty i usługi" newLabel="+ Nowy produkt" newId="new-product"
      onNew=${() => navigate('products/new')} search=${query} onSearch=${setQuery} searchId="product-search"
      placeholder="Szukaj: nazwa, PKWiU, CN, opis" />
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${data === null && !error ? html`<p class="quiet">Wczytywanie…</p>` : html`
      <p class="totals">${rows.length} ${plural(rows.length, 'produkt', 'produkty', 'produktów')}</p>
      <${DataTable} id="product-list" columns=${columns} rows=${sortRows(rows, columns, table.sort)} ...${table}
        onRowOpen=${(p) => navigate(`products/${p.id}`)}
        empty=${data?.length ? 'Żaden produkt nie pasuje do wyszukiwania.' : 'Nie dodano jeszcze żadnego produktu.'} />`}`;
}

const grossOf = (net, rate) => round2(Number(net) * (1 + vatRateValue(rate)));

const textKeys = ['name', 'unit', 'pkwiu', 'cn_code', 'description', 'notes', 'vat_exemption_reason'];

function fromProduct(p) {
  const v = {};
  for (const key of textKeys) v[key] = p?.[key] ?? '';
  if (!p) v.unit = 'szt.';
  v.unit_net_price = p ? formatNumber(p.unit_net_price) : '';
  v.quantity = formatPlain(p?.quantity);
  v.discount_percent = formatPlain(p?.discount_percent);
  v.deposit_per_unit = p?.deposit_per_unit ? formatNumber(p.deposit_per_unit) : '';
  v.vat_rate = p?.vat_rate ?? '23';
  v.vat_exemption_reason_type = p?.vat_exemption_reason_type ?? 'statute';
  v.gtu_code = p?.gtu_code ?? '';
  v.currency_code = p?.currency_code ?? 'PLN';
  return v;
}

const numbers = { unit_net_price: 'Cena netto, np. 99,90.', quantity: 'Ilość, np. 1 lub 2,5.', discount_percent: 'Rabat od 0 do 100.',
  deposit_per_unit: 'Kaucja, np. 0,50.' };

function check(v) {
  const fields = {};
  if (!v.name.trim()) fields.name = 'Podaj nazwę produktu.';
  if (v.unit_net_price.trim() === '') fields.unit_net_price = 'Podaj cenę netto.';
  for (const [key, text] of Object.entries(numbers)) {
    const x = parseDecimal(v[key]);
    if (v[key].trim() !== '' && !Number.isFinite(x)) fields[key] = text;
  }
  const discount = parseDecimal(v.discount_percent);
  if (Number.isFinite(discount) && (discount < 0 || discount > 100)) fields.discount_percent = numbers.discount_percent;
  if (v.vat_rate === 'zw' && !v.vat_exemption_reason.trim()) fields.vat_exemption_reason = 'Podaj podstawę zwolnienia z VAT.';
  return fields;
}

function toPayload(v) {
  const p = { name: v.name.trim(), unit_net_price: parseDecimal(v.unit_net_price), vat_rate: v.vat_rate, currency_code: v.currency_code };
  for (const key of ['unit', 'pkwiu', 'cn_code', 'description', 'notes']) if (v[key].trim()) p[key] = v[key].trim();
  for (const key of ['quantity', 'discount_percent', 'deposit_per_unit']) if (v[key].trim() !== '') p[key] = parseDecimal(v[key]);
  if (v.gtu_code) p.gtu_code = v.gtu_code;
  if (v.vat_rate === 'zw') {
    p.vat_exemption_reason_type = v.vat_exemption_reason_type;
    p.vat_exemption_reason = v.vat_exemption_reason.trim();
  }
  return p;
}

function ProductForm({ stored, currencies }) {
  const form = useForm(fromProduct(stored));
  const { values: v, set, errors } = form;
  const { saving, submit } = useRecordSave(form);
  const f = errors.fields;
  const net = parseDecimal(v.unit_net_price);
  // The price the program stores: to the grosz, rounded as it rounds.
  const kept = Number.isFinite(net) && net !== null ? round2(net) : null;
  const gross = kept === null ? '' : formatMoney(grossOf(kept, v.vat_rate), v.currency_code);
  const setRate = (rate) => {
    const start = rate === 'zw' && !v.vat_exemption_reason.trim() ? exemptionDefaults() : {};
    form.setValues((old) => ({ ...old, vat_rate: rate, ...(start.exemption_reason
      ? { vat_exemption_reason_type: start.exemption_type, vat_exemption_reason: start.exemption_reason } : {}) }));
  };
  const save = (event) => {
    event.preventDefault();
    return submit({ fields: check(v) }, () => (stored ? invoke('update_product', { id: stored.id, payload: toPayload(v) })
      : invoke('create_product', { payload: toPayload(v) })), async (saved) => {
      notify(stored ? `Zapisano zmiany produktu „${saved.name}”.` : `Dodano produkt „${saved.name}”.`);
      await navigate('products', { force: true });
    });
  };
  const text = (key, label, props = {}) => html`<${Field} id=${`product-${key}`} label=${label} error=${f[key]}
      required=${props.required} wide=${props.wide}>
    <${TextInput} id=${`product-${key}`} value=${v[key]} onValue=${(t) => set(key, t)} /><//>`;
  const number = (key, label, props = {}) => html`<${Field} id=${`product-${key}`} label=${label} error=${f[key]}
      required=${props.required} hint=${props.hint}>
    <${NumberInput} id=${`product-${key}`} fraction=${props.fraction === undefined ? 2 : props.fraction} format=${props.format}
      value=${v[key]} onValue=${(t) => set(key, t)} /><//>`;
  return html`<form class="editor" id="product-form" onSubmit=${save} novalidate>
    <${EditorHead} title=${stored ? `Produkt ${stored.name}` : 'Nowy produkt'} saveId="product-save"
      saving=${saving} back="products" error=${errors.form} />
    <fieldset><legend>Produkt</legend><div class="form-grid">
      ${text('name', 'Nazwa', { required: true, wide: true })}
      ${text('unit', 'Jednostka')}
      ${number('quantity', 'Ilość domyślna', { fraction: null })}
      ${text('pkwiu', 'PKWiU')}
      ${text('cn_code', 'Kod CN')}
      <${Field} id="product-gtu_code" label="GTU">
        <${Select} id="product-gtu_code" value=${v.gtu_code} onValue=${(t) => set('gtu_code', t)}
          options=${[['', '—'], ...gtuCodes.map((g) => [g, g.replace('_', ' ')])]} /><//>
      ${text('description', 'Opis', { wide: true })}
    </div></fieldset>
    <fieldset><legend>Cena</legend><div class="form-grid">
      ${number('unit_net_price', 'Cena netto', { required: true, format: formatPrice,
        hint: kept === null ? null : kept !== net ? `Cena zaokrąglona do ${formatNumber(kept)}, brutto ${gross}` : `Brutto ${gross}` })}
      <${Field} id="product-vat_rate" label="Stawka VAT" required error=${f.vat_rate}>
        <${Select} id="product-vat_rate" value=${v.vat_rate} onValue=${setRate}
          options=${vatRates.map((r) => [r, vatRateText(r)])} /><//>
      ${v.vat_rate === 'zw' ? html`<${Field} id="product-vat_exemption_reason_type" label="Podstawa zwolnienia">
          <${Select} id="product-vat_exemption_reason_type" value=${v.vat_exemption_reason_type}
            onValue=${(t) => set('vat_exemption_reason_type', t)} options=${exemptionTypes} /><//>
        ${text('vat_exemption_reason', 'Przepis, np. art. 43 ust. 1 pkt 37', { required: true, wide: true })}` : null}
      <${Field} id="product-currency_code" label="Waluta">
        <${Select} id="product-currency_code" value=${v.currency_code} onValue=${(t) => set('currency_code', t)}
          options=${currencyOptions(currencies, v.currency_code)} /><//>
      ${number('discount_percent', 'Rabat %', { fraction: null })}
      ${number('deposit_per_unit', 'Kaucja za sztukę')}
    </div></fieldset>
    <fieldset><legend>Notatki</legend>
      <textarea id="product-notes" aria-label="Notatki" rows="2" value=${v.notes}
        onInput=${(e) => set('notes', e.currentTarget.value)}></textarea>
    </fieldset>
  </form>`;
}

function ProductPage({ id }) {
  const { data, error } = useLoad(async () => ({ product: id ? await invoke('get_product', { id }) : null,
    currencies: await allowedCurrencies() }), [id]);
  if (error) return html`<h1>Produkt</h1><p class="error">${error}</p>
    <button type="button" onClick=${() => navigate('products')}>Wróć do listy</button>`;
  if (!data) return html`<p class="quiet">Wczytywanie…</p>`;
  return html`<${ProductForm} stored=${data.product} currencies=${data.currencies} />`;
}

function Products({ route }) {
  const session = useSession();
  if (session.loaded && !session.company) return html`<h1>Produkty i usługi</h1><${NoCompany} what="listę produktów" />`;
  const [first] = route.parts;
  if (first === 'new') return html`<${ProductPage} />`;
  if (first) return html`<${ProductPage} id=${Number(first)} />`;
  return html`<${ProductList} />`;
}

registerArea({ id: 'products', title: 'Produkty', order: 37, view: Products });
