// What an invoice's source (a stored invoice, a draft, the invoice a
// template makes) holds that the editor does not show, kept beside the
// form's values and sent back with the saved invoice as it came: the
// further terms, the description each bank account had and the accounts
// after the first.
const keptKeys = ['period_start', 'period_end', 'contractor_short_name', 'contractor_tax_id_type', 'contractor_tax_id_value',
  'contractor_is_jst', 'contractor_is_gv', 'contractor_address_line1', 'contractor_address_line2',
  'payment_description', 'use_iban', 'is_cash_accounting', 'is_self_billing', 'is_reverse_charge', 'issue_place',
  'margin_procedure_type', 'correction_period', 'corrected_invoice_refs', 'derived_from_invoice_id'];

// The terms a template states among them: a template applied replaces them.
const templateKeys = ['payment_description', 'use_iban', 'is_cash_accounting', 'is_self_billing', 'is_reverse_charge',
  'issue_place', 'margin_procedure_type'];

const given = (x) => x !== null && x !== undefined;

export const keptOfSource = (p) => Object.fromEntries(keptKeys.filter((k) => given(p[k])).map((k) => [k, p[k]]));

// What was kept, with a template's terms in place of those it states.
export function keptWithTemplate(kept, template) {
  const out = Object.fromEntries(Object.entries(kept).filter(([k]) => !templateKeys.includes(k)));
  return { ...out, ...Object.fromEntries(templateKeys.filter((k) => given(template[k])).map((k) => [k, template[k]])) };
}

// The source's bank accounts as entries of the payload: a company account
// by its id (a stored invoice's copy of it found again by its number), with
// the description the source gave it. An account the company no longer has
// is left out, as the account field shows none.
export function accountEntries(p, companyAccounts = []) {
  return (p.bank_accounts ?? []).map((a) => {
    const id = a.bank_account_id ?? companyAccounts.find((c) => a.account_number && c.account_number === a.account_number)?.id;
    return id ? { bank_account_id: Number(id), ...(given(a.opis_rachunku) ? { opis_rachunku: a.opis_rachunku } : {}) } : null;
  }).filter(Boolean);
}

// The accounts the invoice gives: the chosen one first (with its
// description when it is the source's first), then the source's others.
export function accountsPayload(chosen, entries) {
  if (!chosen) return [];
  const id = Number(chosen);
  const first = entries[0]?.bank_account_id === id ? entries[0] : { bank_account_id: id };
  return [first, ...entries.slice(1).filter((e) => e.bank_account_id !== id)];
}
