// A company's own data: a new company (the first one becomes the company
// the window works in) and the data tab of an existing one, with the NIP
// look-up in the register and the accent colour of the window.
import { html } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { navigate } from '../../lib/router.js';
import { Field, TextInput } from '../../ui/fields.js';
import { useForm, useRecordSave, FormActions } from '../../ui/form.js';
import { notify } from '../../ui/notices.js';
import { refreshSession } from '../../lib/session.js';
import { normalizeNip } from '../../lib/format.js';
import { accentColors } from '../../lib/vocabulary.js';
import { PartyFields, partyValues, addressPayload, isPolish, nipProblem } from '../contractors/party.js';

const textKeys = ['company_name', 'nip', 'regon', 'krs', 'street', 'building_number', 'apartment_number', 'postal_code', 'city',
  'address_line1', 'address_line2', 'email', 'phone'];

function check(v) {
  const fields = {};
  if (!v.company_name.trim()) fields.company_name = 'Podaj nazwę firmy.';
  const nip = normalizeNip(v.nip) ? nipProblem(v.nip) : 'Podaj NIP firmy.';
  if (nip) fields.nip = nip;
  if (isPolish(v.country_code)) {
    for (const [key, text] of [['street', 'Podaj ulicę.'], ['building_number', 'Podaj numer budynku.'],
      ['postal_code', 'Podaj kod pocztowy.'], ['city', 'Podaj miejscowość.']]) if (!v[key].trim()) fields[key] = text;
  } else if (!v.address_line1.trim()) {
    fields.address_line1 = 'Podaj adres firmy.';
  }
  return fields;
}

function toPayload(v) {
  const p = { company_name: v.company_name.trim(), nip: normalizeNip(v.nip), accent_color: v.accent_color,
    ...addressPayload(v, { required: true }) };
  for (const key of ['regon', 'krs', 'apartment_number', 'email', 'phone']) if (v[key].trim()) p[key] = v[key].trim();
  return p;
}

function AccentPicker({ value, onValue }) {
  return html`<div class="swatches" role="radiogroup" aria-label="Kolor okna">
    ${accentColors.map(([key, label]) => html`<label class=${`swatch-choice ${key === value ? 'picked' : ''}`} title=${label}>
      <input type="radio" name="accent_color" value=${key} checked=${key === value} onChange=${() => onValue(key)} />
      <span class=${`dot accent-${key}`}></span> ${label}</label>`)}
  </div>`;
}

export function CompanyForm({ company, saved }) {
  const initial = { ...partyValues(company, textKeys), accent_color: company?.accent_color ?? 'blue' };
  const form = useForm(initial);
  const { values: v, set, errors } = form;
  const { saving, submit: save } = useRecordSave(form, { keys: [...textKeys, 'country_code'] });
  const submit = (event) => {
    event.preventDefault();
    const payload = toPayload(v);
    return save({ fields: check(v) }, () => (company ? invoke('update_company', { id: company.id, payload })
      : invoke('create_company', { payload })), async (stored) => {
      if (company) {
        await saved();
        notify(`Zapisano dane firmy „${stored.company_name}”.`);
        return;
      }
      notify(`Dodano firmę „${stored.company_name}”. Ustaw jej numerację faktur i logo w kolejnych zakładkach.`);
      await refreshSession();
      await navigate(`company/${stored.id}/numbering`, { force: true });
    });
  };
  return html`<form class="editor" id="company-form" onSubmit=${submit} novalidate>
    ${company ? null : html`<div class="editor-head"><h1>Nowa firma</h1>
      <div class="actions"><button type="button" onClick=${() => navigate('company')}>Anuluj</button></div></div>`}
    ${errors.form ? html`<p class="error form-error" role="alert">${errors.form}</p>` : null}
    <fieldset><legend>Dane firmy</legend>
      <${PartyFields} form=${form} prefix="company" nameKey="company_name" nameLabel="Nazwa firmy"
        required=${['nip', 'street', 'building_number', 'postal_code', 'city', 'address_line1']}
        extra=${html`<${Field} id="company-krs" label="KRS"><${TextInput} id="company-krs" value=${v.krs}
          onValue=${(t) => set('krs', t)} /><//>`} />
    </fieldset>
    <fieldset><legend>Kolor okna dla tej firmy</legend>
      <${AccentPicker} value=${v.accent_color} onValue=${(c) => set('accent_color', c)} />
    </fieldset>
    <${FormActions} id="company-save" saving=${saving} dirty=${form.dirty} label=${company ? 'Zapisz dane' : 'Dodaj firmę'}
      onReset=${company ? () => form.load(initial) : null} />
  </form>`;
}
