// The fields a party has, for a contractor and a company alike: the NIP
// with the look-up in the register of companies, the name, REGON, and the
// Polish address or, for an address abroad, two free lines.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { Field, TextInput } from '../../ui/fields.js';
import { normalizeNip, isValidNip } from '../../lib/format.js';
import { errorText } from '../../lib/errors.js';

export const isPolish = (code) => ['', 'PL'].includes(String(code ?? '').trim().toUpperCase());

export const nipProblem = (text) => {
  const nip = normalizeNip(text);
  if (!nip) return '';
  return isValidNip(nip) ? '' : 'NIP ma 10 cyfr i poprawną cyfrę kontrolną.';
};

// The form's values for a stored party (contractor or company): texts, never null.
export function partyValues(row, keys) {
  const out = {};
  for (const key of keys) out[key] = row?.[key] ?? '';
  out.country_code = row?.country_code || 'PL';
  return out;
}

// The address part of a payload: the structured fields for Poland, the lines otherwise.
export function addressPayload(v, { required = false } = {}) {
  const text = (key) => v[key].trim();
  const p = { country_code: v.country_code.trim().toUpperCase() || 'PL' };
  if (isPolish(p.country_code)) {
    for (const key of ['street', 'building_number', 'apartment_number', 'postal_code', 'city'])
      if (text(key) || required) p[key] = text(key);
  } else {
    for (const key of ['address_line1', 'address_line2']) if (text(key)) p[key] = text(key);
    // A company's address keeps its structured keys, empty, abroad as well.
    if (required) for (const key of ['street', 'building_number', 'postal_code', 'city']) p[key] = text(key);
  }
  return p;
}

// The further parties (Podmiot3) of a form as a payload: the name, NIP and
// role the form shows over what each party stored (its address, its other
// tax number, its contractor), which goes back as it came. A NIP typed anew
// drops the stored tax number that belonged to the old one.
export function furtherPartiesPayload(parties) {
  return parties.map((party) => {
    const { id: _id, invoice_id: _invoice, template_id: _template, sort_order: _order, ...kept } = party.stored ?? {};
    const nip = normalizeNip(party.nip);
    if (nip !== normalizeNip(kept.nip ?? '')) delete kept.tax_id_value;
    return { ...kept, name: party.name.trim(), rola: Number(party.rola), nip: nip || null,
      tax_id_type: nip ? 'NIP' : (kept.tax_id_type && kept.tax_id_type !== 'NIP' ? kept.tax_id_type : 'NONE') };
  });
}

export function PartyFields({ form, prefix, nameKey, nameLabel, extra = null, withNip = true, required = [] }) {
  const { values: v, set, errors, setErrors, setValues } = form;
  const f = errors.fields;
  const [lookup, setLookup] = useState('');
  const id = (key) => `${prefix}-${key}`;
  const field = (key, label, props = {}) => html`<${Field} id=${id(key)} label=${label} error=${f[key]}
      required=${props.required || required.includes(key)}
      wide=${props.wide}>
    <${TextInput} id=${id(key)} value=${v[key]} onValue=${(t) => set(key, t)} ...${props.input ?? {}} /><//>`;
  const lookUp = async () => {
    const problem = nipProblem(v.nip) || (normalizeNip(v.nip) ? '' : 'Wpisz NIP, żeby wyszukać firmę.');
    if (problem) {
      setErrors((e) => ({ ...e, fields: { ...e.fields, nip: problem } }));
      return;
    }
    setLookup('Szukanie w rejestrze…');
    try {
      const found = await invoke('search_company_by_nip', { nip: normalizeNip(v.nip) });
      setValues((old) => ({ ...old, nip: found.nip, [nameKey]: found.name, regon: found.regon, street: found.street,
        building_number: found.building_number, apartment_number: found.apartment_number, postal_code: found.postal_code,
        city: found.city, country_code: 'PL', address_line1: '', address_line2: '' }));
      setErrors((e) => ({ ...e, fields: {}, form: '' }));
      setLookup('Uzupełniono dane z rejestru firm.');
    } catch (error) {
      setLookup('');
      setErrors((e) => ({ ...e, fields: { ...e.fields, nip: errorText(error) } }));
    }
  };
  const polish = isPolish(v.country_code);
  return html`<div class="form-grid">
    ${withNip ? html`<${Field} id=${id('nip')} label="NIP" error=${f.nip} hint=${lookup} required=${required.includes('nip')} wide>
      <span class="with-button"><${TextInput} id=${id('nip')} value=${v.nip} onValue=${(t) => set('nip', t)}
          onBlur=${() => { const p = nipProblem(v.nip); if (p) setErrors((e) => ({ ...e, fields: { ...e.fields, nip: p } })); }} />
        <button type="button" id=${id('lookup')} onClick=${lookUp}>Szukaj w rejestrze</button></span><//>` : null}
    ${field(nameKey, nameLabel, { required: true, wide: true })}
    ${extra}
    ${field('regon', 'REGON')}
    <${Field} id=${id('country_code')} label="Kraj (kod)" error=${f.country_code} hint="PL, DE, CZ…">
      <${TextInput} id=${id('country_code')} value=${v.country_code} maxlength="2" className="code"
        onValue=${(t) => set('country_code', t.toUpperCase())} /><//>
    ${polish ? html`
      ${field('street', 'Ulica')}
      ${field('building_number', 'Nr budynku')}
      ${field('apartment_number', 'Nr lokalu')}
      ${field('postal_code', 'Kod pocztowy')}
      ${field('city', 'Miejscowość')}` : html`
      ${field('address_line1', 'Adres, linia 1', { wide: true })}
      ${field('address_line2', 'Adres, linia 2', { wide: true })}`}
    ${field('email', 'E-mail', { input: { type: 'email' } })}
    ${field('phone', 'Telefon')}
  </div>`;
}
