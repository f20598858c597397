// What a company's invoices carry besides their data: an extra text, the
// payment QR code on the PDF and the default basis of a VAT exemption; and
// the company's KSeF context: the internal unit it signs in as and the
// unit its received invoices are narrowed to.
import { html } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { Field, TextInput, Select, Checkbox } from '../../ui/fields.js';
import { useForm, useSectionSave, FormActions } from '../../ui/form.js';
import { exemptionTypes } from '../../lib/vocabulary.js';

const extraTextLimit = 500;

export function InvoiceSettingsForm({ company, saved }) {
  // A stored switch the program cannot read comes as {unreadable: text}: the
  // box shows unticked with that text under it, and either choice saved mends it.
  const qrUnreadable = company.payment_qr_on_pdf?.unreadable;
  const initial = { invoice_extra_text: company.invoice_extra_text ?? '',
    payment_qr_on_pdf: qrUnreadable ? null : Boolean(company.payment_qr_on_pdf),
    reason_type: company.last_vat_exemption_reason_type ?? 'statute', reason: company.last_vat_exemption_reason ?? '' };
  const form = useForm(initial);
  const { values: v, set, errors } = form;
  const f = errors.fields;
  const companyId = company.id;
  const { saving, submit } = useSectionSave(form, initial, 'Zapisano ustawienia firmy.', saved, [
    { keys: ['invoice_extra_text'], run: (x) => invoke('update_invoice_extra_text', { companyId, text: x.invoice_extra_text }) },
    { keys: ['payment_qr_on_pdf'], run: (x) => invoke('update_payment_qr_on_pdf', { companyId, enabled: x.payment_qr_on_pdf }) },
    { keys: ['reason_type', 'reason'], run: (x) => invoke('save_vat_exemption_defaults', { companyId, reasonType: x.reason_type,
      reason: x.reason.trim() }) },
  ]);
  const length = [...v.invoice_extra_text].length;
  const problems = {};
  if (length > extraTextLimit) problems.invoice_extra_text = `Najwyżej ${extraTextLimit} znaków.`;
  if ((v.reason !== initial.reason || v.reason_type !== initial.reason_type) && !v.reason.trim())
    problems.reason = initial.reason ? 'Domyślnej podstawy nie można usunąć — możesz wpisać inną.' : 'Podaj przepis, np. art. 43 ust. 1 pkt 37.';
  return html`<form class="editor" id="invoice-settings-form" onSubmit=${(e) => submit(e, problems)} novalidate>
    ${errors.form ? html`<p class="error form-error" role="alert">${errors.form}</p>` : null}
    <fieldset><legend>Na fakturach PDF</legend>
      <${Field} id="invoice_extra_text" label="Dodatkowy tekst pod fakturą" error=${f.invoice_extra_text || problems.invoice_extra_text}
        hint=${`${length} z ${extraTextLimit} znaków, np. dane kontaktowe albo informacja o odwrotnym obciążeniu`}>
        <textarea id="invoice_extra_text" rows="3" value=${v.invoice_extra_text}
          onInput=${(e) => set('invoice_extra_text', e.currentTarget.value)}></textarea><//>
      <${Checkbox} id="payment_qr_on_pdf" label="Kod QR do zapłaty na fakturach wystawionych i pro-formach"
        checked=${v.payment_qr_on_pdf} onValue=${(b) => set('payment_qr_on_pdf', b)} />
      ${qrUnreadable && v.payment_qr_on_pdf === null
        ? html`<p class="error" id="payment_qr_on_pdf-error" role="alert">${qrUnreadable}</p>` : null}
    </fieldset>
    <fieldset><legend>Domyślna podstawa zwolnienia z VAT</legend>
      <p class="quiet">Podpowiadana w pozycjach ze stawką „zw.”.</p>
      <div class="form-grid">
        <${Field} id="reason_type" label="Rodzaj podstawy">
          <${Select} id="reason_type" value=${v.reason_type} onValue=${(t) => set('reason_type', t)} options=${exemptionTypes} /><//>
        <${Field} id="reason" label="Przepis" wide error=${f.reason || (form.dirty ? problems.reason : '')}>
          <${TextInput} id="reason" value=${v.reason} onValue=${(t) => set('reason', t)} /><//>
      </div>
    </fieldset>
    <${FormActions} id="invoice-settings-save" saving=${saving} dirty=${form.dirty} onReset=${() => form.load(initial)} />
  </form>`;
}

const idwewPattern = /^[1-9]\d{9}-\d{5}$/;

export function KsefContextForm({ company, saved }) {
  const initial = { auth_context_idwew: company.auth_context_idwew ?? '', podmiot3_filter: company.podmiot3_filter ?? '' };
  const form = useForm(initial);
  const { values: v, set, errors } = form;
  const f = errors.fields;
  const companyId = company.id;
  const { saving, submit } = useSectionSave(form, initial, 'Zapisano ustawienia firmy.', saved, [
    { keys: ['auth_context_idwew'], run: (x) => invoke('update_auth_context_idwew', { companyId, idwew: x.auth_context_idwew.trim() }) },
    { keys: ['podmiot3_filter'], run: (x) => invoke('update_podmiot3_filter', { companyId, idwew: x.podmiot3_filter.trim() }) },
  ]);
  const problems = {};
  for (const key of ['auth_context_idwew', 'podmiot3_filter']) {
    const text = v[key].trim();
    if (text && !idwewPattern.test(text)) problems[key] = 'Identyfikator ma postać NIP-XXXXX, np. 1234567890-00001.';
  }
  const nip = v.auth_context_idwew.trim().slice(0, 10);
  if (!problems.auth_context_idwew && v.auth_context_idwew.trim() && nip !== company.nip)
    problems.auth_context_idwew = `Identyfikator musi zaczynać się od NIP firmy (${company.nip}).`;
  return html`<form class="editor" id="ksef-context-form" onSubmit=${(e) => submit(e, problems)} novalidate>
    ${errors.form ? html`<p class="error form-error" role="alert">${errors.form}</p>` : null}
    <fieldset><legend>Jednostka wewnętrzna (IDWew)</legend>
      <p class="quiet">Dla jednostek podrzędnych (np. szkoła gminy, oddział): zostaw puste, jeśli firma loguje się do KSeF swoim NIP-em.</p>
      <div class="form-grid">
        <${Field} id="auth_context_idwew" label="Logowanie do KSeF jako jednostka"
          error=${f.auth_context_idwew || (form.dirty ? problems.auth_context_idwew : '')} hint="np. 1234567890-00001; zmiana kończy bieżącą sesję KSeF">
          <${TextInput} id="auth_context_idwew" value=${v.auth_context_idwew} onValue=${(t) => set('auth_context_idwew', t)} /><//>
        <${Field} id="podmiot3_filter" label="Faktury otrzymane tylko dla jednostki"
          error=${f.podmiot3_filter || (form.dirty ? problems.podmiot3_filter : '')}
          hint="pokazuje tylko faktury, na których ta jednostka jest odbiorcą">
          <${TextInput} id="podmiot3_filter" value=${v.podmiot3_filter} onValue=${(t) => set('podmiot3_filter', t)} /><//>
      </div>
    </fieldset>
    <${FormActions} id="ksef-context-save" saving=${saving} dirty=${form.dirty} onReset=${() => form.load(initial)} />
  </form>`;
}
