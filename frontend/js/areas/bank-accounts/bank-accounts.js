// The company's bank accounts and other ways of being paid: the list with
// account numbers grouped in fours and the default of each currency
// ("bank-accounts"), a new entry ("bank-accounts/new") and one entry's
// form ("bank-accounts/42"); deleting asks first.
import { html, useState } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { registerArea, navigate } from '../../lib/router.js';
import { DataTable, sortRows, useTableState } from '../../ui/table.js';
import { Field, TextInput, Select, Checkbox } from '../../ui/fields.js';
import { useForm, useRecordSave, EditorHead } from '../../ui/form.js';
import { notify, notifyError } from '../../ui/notices.js';
import { Badge } from '../../ui/badge.js';
import { MenuButton } from '../../ui/menu.js';
import { NoCompany, ListHead, removeRow } from '../../ui/register.js';
import { useLoad, matches } from '../../lib/load.js';
import { useSession } from '../../lib/session.js';
import { formatAccount, normalizeAccount, plural } from '../../lib/format.js';
import { allowedCurrencies, currencyOptions } from '../products/products.js';

// What a typed account number is stored as: 26 digits (an IBAN of Poland loses its "PL").
export function accountDigits(text) {
  const n = normalizeAccount(text);
  return /^PL\d{26}$/.test(n) ? n.slice(2) : n;
}

// How an entry reads where it is picked: the grouped number, or another method's identifier.
export const accountText = (a) => (a.kind === 'other' ? a.identifier ?? '' : formatAccount(a.account_number || a.iban));

async function act(work, after) {
  try {
    await work();
    await after();
  } catch (error) {
    notifyError(error);
  }
}

function rowMenu(a, reload) {
  const items = [];
  if (a.is_default) {
    items.push({ id: 'unset-default', label: `Nie używaj jako domyślnego (${a.currency_code})`,
      run: () => act(() => invoke('unset_default_bank_account', { id: a.id }), reload) });
  } else {
    items.push({ id: 'set-default', label: `Ustaw jako domyślne dla ${a.currency_code}`,
      run: () => act(async () => {
        await invoke('set_default_bank_account', { id: a.id });
        notify(`„${a.account_name}” jest teraz domyślne dla ${a.currency_code}.`);
      }, reload) });
  }
  items.push({ id: 'delete', label: 'Usuń', danger: true, run: () => removeRow({ title: 'Usunąć konto?',
    text: `„${a.account_name}” zniknie z listy kont. Wystawione faktury zachowają swoje dane rachunku.`,
    command: 'delete_bank_account', id: a.id, doneText: `Usunięto konto „${a.account_name}”.`, after: reload }) });
  return items;
}

function AccountList() {
  const { data, error, reload } = useLoad(() => invoke('list_bank_accounts'));
  const [query, setQuery] = useState('');
  const rows = (data ?? []).filter((a) => matches(query, a.account_name, a.account_number, a.iban, a.bank_name, a.identifier,
    a.currency_code));
  const columns = [
    { key: 'account_name', title: 'Nazwa', render: (a) => html`<button type="button" class="link number"
      onClick=${() => navigate(`bank-accounts/${a.id}`)}>${a.account_name}</button>
      ${a.kind === 'other' ? html`<div class="sub">inna metoda płatności</div>` : null}` },
    { key: 'account_number', title: 'Numer rachunku', value: accountText, className: 'nowrap account',
      render: (a) => html`<span class="account-number">${accountText(a)}</span>` },
    { key: 'bank_name', title: 'Bank' },
    { key: 'currency_code', title: 'Waluta' },
    { key: 'is_default', title: 'Domyślne', value: (a) => (a.is_default ? 0 : 1),
      render: (a) => (a.is_default ? html`<${Badge} tone="ok">domyślne<//>` : '') },
    { key: 'actions', title: 'Działania', sortable: false, render: (a) => html`<span class="row-actions">
      <button type="button" class="small" data-action="edit" onClick=${() => navigate(`bank-accounts/${a.id}`)}>Edytuj</button>
      <${MenuButton} className="small" items=${rowMenu(a, reload)} /></span>` },
  ];
  const table = useTableState({ key: 'currency_code', dir: 'asc' }, [query]);
  return html`<${ListHead} title="Konta bankowe" newLabel="+ Nowe konto" newId="new-account"
      onNew=${() => navigate('bank-accounts/new')} search=${query} onSearch=${setQuery} searchId="account-search"
      placeholder="Szukaj: nazwa, numer, bank" />
    ${error ? html`<p class="error" role="alert">${error}</p>` : null}
    ${data === null && !error ? html`<p class="quiet">Wczytywanie…</p>` : html`
      <p class="totals">${rows.length} ${plural(rows.length, 'konto', 'konta', 'kont')}</p>
      <${DataTable} id="account-list" columns=${columns} rows=${sortRows(rows, columns, table.sort)} ...${table}
        onRowOpen=${(a) => navigate(`bank-accounts/${a.id}`)}
        empty=${data?.length ? 'Żadne konto nie pasuje do wyszukiwania.' : 'Nie dodano jeszcze żadnego konta.'} />`}`;
}

function fromAccount(a) {
  return { kind: a?.kind ?? 'bank', account_name: a?.account_name ?? '', account_number: formatAccount(a?.account_number ?? ''),
    iban: a?.iban ?? '', swift: a?.swift ?? '', bank_name: a?.bank_name ?? '', identifier: a?.identifier ?? '',
    description: a?.description ?? '', currency_code: a?.currency_code ?? 'PLN', is_default: Boolean(a?.is_default),
    send_opis_rachunku: Boolean(a?.send_opis_rachunku) };
}

function check(v) {
  const fields = {};
  if (!v.account_name.trim()) fields.account_name = v.kind === 'other' ? 'Podaj nazwę metody płatności.' : 'Podaj nazwę konta.';
  if (v.kind === 'other') {
    if (!v.identifier.trim()) fields.identifier = 'Podaj identyfikator, np. adres e-mail w systemie płatności.';
    return fields;
  }
  const number = accountDigits(v.account_number);
  if (number && !/^\d{26}$/.test(number)) fields.account_number = 'Numer rachunku ma 26 cyfr.';
  if (!number && !v.iban.trim()) fields.account_number = 'Podaj numer rachunku lub IBAN.';
  return fields;
}

function toPayload(v, stored) {
  const p = { kind: v.kind, account_name: v.account_name.trim(), currency_code: v.currency_code };
  if (v.description.trim()) p.description = v.description.trim();
  if (v.kind === 'other') {
    p.identifier = v.identifier.trim();
  } else {
    p.account_number = accountDigits(v.account_number);
    p.iban = normalizeAccount(v.iban);
    p.swift = v.swift.trim();
    if (v.bank_name.trim()) p.bank_name = v.bank_name.trim();
    p.send_opis_rachunku = v.send_opis_rachunku;
  }
  if (!stored) p.is_default = v.is_default;
  return p;
}

function AccountForm({ stored, currencies }) {
  const form = useForm(fromAccount(stored));
  const { values: v, set, errors } = form;
  const { saving, submit } = useRecordSave(form);
  const f = errors.fields;
  const other = v.kind === 'other';
  const save = (event) => {
    event.preventDefault();
    const payload = toPayload(v, stored);
    return submit({ fields: check(v) }, () => (stored ? invoke('update_bank_account', { id: stored.id, payload })
      : invoke('create_bank_account', { payload })), async (saved) => {
      notify(stored ? `Zapisano zmiany konta „${saved.account_name}”.` : `Dodano konto „${saved.account_name}”.`);
      await navigate('bank-accounts', { force: true });
    });
  };
  const text = (key, label, props = {}) => html`<${Field} id=${`account-${key}`} label=${label} error=${f[key]}
      required=${props.required} wide=${props.wide} hint=${props.hint}>
    <${TextInput} id=${`account-${key}`} value=${v[key]} onValue=${(t) => set(key, t)} className=${props.className ?? ''}
      onBlur=${props.onBlur} /><//>`;
  return html`<form class="editor" id="account-form" onSubmit=${save} novalidate>
    <${EditorHead} title=${stored ? `Konto ${stored.account_name}` : 'Nowe konto'} saveId="account-save"
      saving=${saving} back="bank-accounts" error=${errors.form} />
    <fieldset><legend>Rodzaj</legend>
      <div class="segmented" role="radiogroup" aria-label="Rodzaj">
        <label><input type="radio" name="kind" value="bank" checked=${!other} onChange=${() => set('kind', 'bank')} /> rachunek bankowy</label>
        <label><input type="radio" name="kind" value="other" checked=${other} onChange=${() => set('kind', 'other')} />
          inna metoda płatności (np. PayPal, BLIK)</label>
      </div>
      <div class="form-grid">
        ${text('account_name', other ? 'Nazwa metody' : 'Nazwa konta', { required: true, hint: other ? 'np. PayPal' : 'np. Główne, Konto EUR' })}
        <${Field} id="account-currency_code" label="Waluta">
          <${Select} id="account-currency_code" value=${v.currency_code} onValue=${(t) => set('currency_code', t)}
            options=${currencyOptions(currencies, v.currency_code)} /><//>
        ${other ? html`
          ${text('identifier', 'Identyfikator odbiorcy', { required: true, wide: true, hint: 'adres e-mail, numer telefonu lub numer konta w systemie płatności' })}`
        : html`
          ${text('account_number', 'Numer rachunku (26 cyfr)', { wide: true, className: 'account-number',
            onBlur: () => { const n = accountDigits(v.account_number); if (/^\d{26}$/.test(n)) set('account_number', formatAccount(n)); } })}
          ${text('iban', 'IBAN (rachunek zagraniczny)', { wide: true, className: 'account-number' })}
          ${text('swift', 'SWIFT/BIC')}
          ${text('bank_name', 'Bank')}`}
        ${text('description', other ? 'Opis płatności na fakturze' : 'Opis', { wide: true })}
      </div>
      <div class="checks inline">
        ${other ? null : html`<${Checkbox} id="account-send_opis_rachunku" label="Podawaj nazwę konta na fakturze jako opis rachunku"
          checked=${v.send_opis_rachunku} onValue=${(b) => set('send_opis_rachunku', b)} />`}
        ${stored ? null : html`<${Checkbox} id="account-is_default" label=${`Domyślne dla ${v.currency_code}`}
          checked=${v.is_default} onValue=${(b) => set('is_default', b)} />`}
      </div>
    </fieldset>
  </form>`;
}

function AccountPage({ id }) {
  const { data, error } = useLoad(async () => {
    const [accounts, currencies] = await Promise.all([id ? invoke('list_bank_accounts') : [], allowedCurrencies()]);
    const account = id ? accounts.find((a) => a.id === id) : null;
    if (id && !account) throw 'To konto nie istnieje albo zostało usunięte.';
    return { account, currencies };
  }, [id]);
  if (error) return html`<h1>Konto bankowe</h1><p class="error">${error}</p>
    <button type="button" onClick=${() => navigate('bank-accounts')}>Wróć do listy</button>`;
  if (!data) return html`<p class="quiet">Wczytywanie…</p>`;
  return html`<${AccountForm} stored=${data.account} currencies=${data.currencies} />`;
}

function BankAccounts({ route }) {
  const session = useSession();
  if (session.loaded && !session.company) return html`<h1>Konta bankowe</h1><${NoCompany} what="konta bankowe" />`;
  const [first] = route.parts;
  if (first === 'new') return html`<${AccountPage} />`;
  if (first) return html`<${AccountPage} id=${Number(first)} />`;
  return html`<${AccountList} />`;
}

registerArea({ id: 'bank-accounts', title: 'Konta bankowe', order: 40, view: BankAccounts });
