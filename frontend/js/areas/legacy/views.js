// The first hand-made views of the areas still reached this way: company,
// contractors, products and bank accounts.
import { invoke } from '../../bridge.js';
import { el, clear, notify, put } from './dom.js';
import { errorText } from '../../lib/errors.js';
import { formatMoney, parseDecimal, normalizeNip, normalizeAccount, formatAccount, formatPlain } from '../../lib/format.js';

const amount = (value, currency) => formatMoney(value, currency ?? 'PLN');
const vatLabel = (rate) => (/^\d+$/.test(rate) ? `${rate}%` : rate);
const vatRates = ['23', '8', '5', '0', 'zw', 'np I', 'np II', 'oo'].map((rate) => [rate, vatLabel(rate)]);
// What is stored for a typed tax or account number: digits (and IBAN letters) only.
const normalizers = { nip: normalizeNip, account_number: normalizeAccount };

function table(rows, columns, empty = 'Brak pozycji.') {
  if (!rows.length) return el('p', { className: 'empty', text: empty });
  return el('table', {},
    el('tr', {}, columns.map(([, title]) => el('th', { text: title }))),
    rows.map((row) => el('tr', { 'data-id': row.id }, columns.map(([key]) => {
      const value = typeof key === 'function' ? key(row) : row[key];
      return el('td', {}, value instanceof Node ? value : String(value ?? ''));
    }))));
}

async function listInto(box, command, args, columns, empty) {
  try {
    const rows = await invoke(command, args);
    clear(box).append(table(Array.isArray(rows) ? rows : [], columns, empty));
    return rows;
  } catch (error) {
    clear(box).append(el('p', { className: 'error', text: errorText(error) }));
    return [];
  }
}

// One field of a form: [key, title, options]; options.type is text, number,
// decimal (typed with a comma or a dot), date, password, select
// (options.choices: [[value, label]]) or checkbox.
function field(form, [key, title, options = {}]) {
  const id = `${form}--${key}`;
  const type = options.type ?? 'text';
  let input;
  if (type === 'select') {
    input = el('select', { id, name: key },
      (options.choices ?? []).map(([value, label]) => el('option', { value, text: label })));
  } else {
    input = el('input', { id, name: key, type: type === 'decimal' ? 'text' : type, inputmode: type === 'decimal' ? 'decimal' : null,
      step: type === 'number' ? 'any' : null, autocomplete: 'off' });
  }
  const read = () => {
    if (type === 'checkbox') return input.checked;
    if (input.value === '') return undefined;
    if (type === 'decimal') {
      const number = parseDecimal(input.value);
      if (!Number.isFinite(number)) throw `${title}: wpisz liczbę, np. 12,50.`;
      return number;
    }
    if (normalizers[key]) return normalizers[key](input.value);
    return type === 'number' ? Number(input.value) : input.value;
  };
  const write = (value) => {
    if (type === 'checkbox') input.checked = Boolean(value);
    else if (type === 'select' && (value === undefined || value === null)) input.selectedIndex = 0;
    else if (type === 'decimal') input.value = formatPlain(value);
    else input.value = value === undefined || value === null ? '' : String(value);
  };
  write(options.value);
  return { key, input, read, write, initial: options.value, label: el('label', { for: id, text: title }) };
}

// A form with its answer line; `submit` gets the values by key and gives the
// text to show. `form.fill(values)` puts values in (editing), `form.reset()`
// goes back to the initial values.
function formView(name, definitions, label, submit, extra = []) {
  const answer = el('p', { className: 'answer' });
  const fields = definitions.map((definition) => field(name, definition));
  const form = el('form', { className: 'view', id: name },
    fields.map((f) => [f.label, f.input]),
    el('div', { className: 'actions' }, el('button', { type: 'submit', text: label }), extra));
  form.fill = (values) => fields.forEach((f) => f.write(values[f.key] ?? f.initial));
  form.clearFields = () => fields.forEach((f) => f.write(f.initial));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    await answerFrom(answer, 'Zapisywanie…', () => {
      const values = {};
      for (const f of fields) {
        const value = f.read();
        if (value !== undefined) values[f.key] = value;
      }
      return submit(values);
    });
  });
  return [form, answer];
}

// Shows `pending` in an answer line while `work` runs, then the text it
// gives, or its error.
async function answerFrom(answer, pending, work) {
  answer.className = 'answer';
  answer.textContent = pending;
  try {
    answer.textContent = await work();
  } catch (error) {
    answer.className = 'answer error';
    answer.textContent = errorText(error);
  }
}

function button(label, fn, attrs = {}) {
  return el('button', { type: 'button', text: label, ...attrs, onclick: async (event) => {
    const target = event.currentTarget;
    target.disabled = true;
    try { await fn(); } catch (error) { notify(errorText(error), true); } finally { target.disabled = false; }
  } });
}

const partyFields = [['street', 'Ulica'], ['building_number', 'Nr budynku'], ['apartment_number', 'Nr lokalu'],
  ['postal_code', 'Kod pocztowy'], ['city', 'Miasto']];

export const views = {
  async company(root) {
    const list = el('div', { id: 'company-list' });
    const refresh = async () => {
      const active = await invoke('get_active_company').catch(() => null);
      await listInto(list, 'list_companies', {}, [['company_name', 'Nazwa'], ['nip', 'NIP'], ['city', 'Miasto'],
        [(row) => (active && active.id === row.id ? 'aktywna'
          : button('Ustaw jako aktywną', async () => {
            await invoke('switch_company', { companyId: row.id });
            await refresh();
          })), '']], 'Nie dodano jeszcze żadnej firmy.');
    };
    const [companyForm, companyAnswer] = formView('company-form', [['company_name', 'Nazwa'], ['nip', 'NIP'], ...partyFields, ['email', 'E-mail']], 'Dodaj firmę',
        async (payload) => {
          const created = await invoke('create_company', { payload });
          companyForm.clearFields();
          await refresh();
          return `Dodano firmę „${created.company_name}”.`;
        });
    put(root, el('h1', { text: 'Firma' }), list, el('h2', { text: 'Nowa firma' }), companyForm, companyAnswer);
    await refresh();
  },

  async contractors(root) {
    const list = el('div', { id: 'contractor-list' });
    const refresh = () => listInto(list, 'list_contractors', {}, [['name', 'Nazwa'], ['nip', 'NIP'], ['city', 'Miasto']],
      'Nie dodano jeszcze żadnego kontrahenta.');
    const [contractorForm, contractorAnswer] = formView('contractor-form', [['name', 'Nazwa'], ['nip', 'NIP'], ...partyFields, ['email', 'E-mail']], 'Dodaj kontrahenta',
        async (payload) => {
          const created = await invoke('create_contractor', { payload });
          contractorForm.clearFields();
          await refresh();
          return `Dodano kontrahenta „${created.name}”.`;
        });
    put(root, el('h1', { text: 'Kontrahenci' }), list, el('h2', { text: 'Nowy kontrahent' }), contractorForm, contractorAnswer);
    await refresh();
  },

  async products(root) {
    const list = el('div', { id: 'product-list' });
    const heading = el('h2', { text: 'Nowy produkt' });
    let editing = null;
    const cancel = button('Anuluj edycję', async () => startEditing(null), { hidden: true });
    const [form, answer] = formView('product-form', [['name', 'Nazwa'], ['unit', 'Jednostka', { value: 'szt.' }],
      ['unit_net_price', 'Cena netto', { type: 'decimal' }], ['vat_rate', 'Stawka VAT', { type: 'select', choices: vatRates }],
      ['currency_code', 'Waluta', { value: 'PLN' }], ['pkwiu', 'PKWiU'], ['gtu_code', 'Kod GTU'], ['description', 'Opis']],
    'Zapisz produkt', async (payload) => {
      if (editing) await invoke('update_product', { id: editing, payload });
      else await invoke('create_product', { payload });
      const text = editing ? `Zapisano zmiany produktu „${payload.name}”.` : `Dodano produkt „${payload.name}”.`;
      startEditing(null);
      await refresh();
      return text;
    }, [cancel]);
    const startEditing = (product) => {
      editing = product ? product.id : null;
      heading.textContent = product ? `Edycja produktu „${product.name}”` : 'Nowy produkt';
      cancel.hidden = !product;
      if (product) form.fill(product); else form.clearFields();
    };
    const refresh = () => listInto(list, 'list_products', {}, [['name', 'Nazwa'], ['unit', 'Jedn.'],
      [(row) => amount(row.unit_net_price, row.currency_code), 'Cena netto'], [(row) => vatLabel(row.vat_rate), 'VAT'],
      [(row) => button('Edytuj', async () => startEditing(row)), '']], 'Nie dodano jeszcze żadnego produktu.');
    put(root, el('h1', { text: 'Produkty' }), list, heading, form, answer);
    await refresh();
  },

  async 'bank-accounts'(root) {
    const list = el('div', { id: 'account-list' });
    const refresh = () => listInto(list, 'list_bank_accounts', {}, [['account_name', 'Nazwa'], [(row) => formatAccount(row.account_number), 'Numer'],
      ['bank_name', 'Bank'], ['currency_code', 'Waluta'],
      [(row) => (row.is_default
        ? el('span', {}, 'domyślne ', button('Usuń oznaczenie', async () => { await invoke('unset_default_bank_account', { id: row.id }); await refresh(); }))
        : button('Ustaw jako domyślne', async () => { await invoke('set_default_bank_account', { id: row.id }); await refresh(); })), 'Domyślne']],
    'Nie dodano jeszcze żadnego konta.');
    const [accountForm, accountAnswer] = formView('account-form', [['account_name', 'Nazwa konta'], ['account_number', 'Numer rachunku'], ['bank_name', 'Bank'],
        ['swift', 'SWIFT'], ['currency_code', 'Waluta', { value: 'PLN' }], ['is_default', 'Konto domyślne', { type: 'checkbox' }]],
      'Dodaj konto', async (payload) => {
        await invoke('create_bank_account', { payload });
        accountForm.clearFields();
        await refresh();
        return `Dodano konto „${payload.account_name}”.`;
      });
    put(root, el('h1', { text: 'Konta bankowe' }), list, el('h2', { text: 'Nowe konto' }), accountForm, accountAnswer);
    await refresh();
  },

  async settings(root) {
    put(root, el('h1', { text: 'Ustawienia' }), el('p', { text: 'Ustawienia programu i firmy: polecenia poniżej.' }));
  },
};
