// Hand-made views of the main road: company, KSeF token, contractors,
// products, bank accounts, invoices (list, editor, finalise, send, PDF
// preview, paid), synchronisation and background work.
import { invoke } from './bridge.js';
import { el, clear, show, errorText, notify, put } from './dom.js';

function table(rows, columns) {
  return el('table', {},
    el('tr', {}, columns.map(([, title]) => el('th', { text: title }))),
    rows.map((row) => el('tr', {}, columns.map(([key]) => {
      const value = typeof key === 'function' ? key(row) : row[key];
      return el('td', {}, value instanceof Node ? value : String(value ?? ''));
    }))));
}

// A small form of text fields; `submit` gets the values by name.
function simpleForm(name, fields, label, submit) {
  const answer = el('pre', { className: 'answer' });
  const inputs = fields.map(([key, title, value]) => el('input', { id: `${name}--${key}`, name: key, type: 'text', value: value ?? '' }));
  const form = el('form', { className: 'view', id: name },
    fields.map(([key, title], i) => [el('label', { for: `${name}--${key}`, text: title }), inputs[i]]),
    el('div', { className: 'actions' }, el('button', { type: 'submit', text: label })));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const values = {};
    inputs.forEach((input) => { if (input.value !== '') values[input.name] = input.value; });
    answer.className = 'answer';
    try {
      show(answer, await submit(values));
    } catch (error) {
      answer.className = 'answer error';
      show(answer, errorText(error));
    }
  });
  return [form, answer];
}

async function listInto(box, command, args, columns) {
  clear(box);
  try {
    const rows = await invoke(command, args);
    box.append(table(Array.isArray(rows) ? rows : [], columns));
  } catch (error) {
    box.append(el('p', { className: 'error', text: errorText(error) }));
  }
}

export const views = {
  async dashboard(root) {
    const box = el('div', { id: 'active-company' });
    put(root, el('h1', { text: 'Pulpit' }), box);
    try {
      const company = await invoke('get_active_company');
      box.append(el('p', { text: company ? `Aktywna firma: ${company.company_name} (NIP ${company.nip})` : 'Brak firmy' }));
    } catch (error) {
      box.append(el('p', { className: 'error', text: errorText(error) }));
    }
  },

  async company(root) {
    const list = el('div', { id: 'company-list' });
    const refresh = () => listInto(list, 'list_companies', {}, [['id', 'ID'], ['company_name', 'Nazwa'], ['nip', 'NIP'], ['city', 'Miasto']]);
    put(root, el('h1', { text: 'Firma' }), list, el('h2', { text: 'Nowa firma' }),
      simpleForm('company-form', [['company_name', 'Nazwa'], ['nip', 'NIP'], ['street', 'Ulica'], ['building_number', 'Nr budynku'],
        ['postal_code', 'Kod pocztowy'], ['city', 'Miasto']], 'Dodaj firmę', async (payload) => {
        const created = await invoke('create_company', { payload });
        await refresh();
        return created;
      }));
    await refresh();
  },

  async ksef(root) {
    put(root, el('h1', { text: 'KSeF' }),
      el('p', { text: 'Token KSeF, środowisko i synchronizacja faktur.' }),
      simpleForm('environment-form', [['environment', 'Środowisko (test, demo, prod)']], 'Przełącz środowisko',
        ({ environment }) => invoke('switch_environment', { environment })));
  },

  async contractors(root) {
    const list = el('div', { id: 'contractor-list' });
    const refresh = () => listInto(list, 'list_contractors', {}, [['id', 'ID'], ['name', 'Nazwa'], ['nip', 'NIP'], ['city', 'Miasto']]);
    put(root, el('h1', { text: 'Kontrahenci' }), list, el('h2', { text: 'Nowy kontrahent' }),
      simpleForm('contractor-form', [['name', 'Nazwa'], ['nip', 'NIP'], ['street', 'Ulica'], ['building_number', 'Nr budynku'],
        ['postal_code', 'Kod pocztowy'], ['city', 'Miasto']], 'Dodaj kontrahenta', async (payload) => {
        const created = await invoke('create_contractor', { payload });
        await refresh();
        return created;
      }));
    await refresh();
  },

  async products(root) {
    const list = el('div', { id: 'product-list' });
    put(root, el('h1', { text: 'Produkty' }), list);
    await listInto(list, 'list_products', {}, [['id', 'ID'], ['name', 'Nazwa'], ['unit_net_price', 'Cena netto'], ['vat_rate', 'VAT']]);
  },

  async 'bank-accounts'(root) {
    const list = el('div', { id: 'account-list' });
    put(root, el('h1', { text: 'Konta bankowe' }), list);
    await listInto(list, 'list_bank_accounts', {}, [['id', 'ID'], ['account_number', 'Numer'], ['bank_name', 'Bank']]);
  },

  async invoices(root) {
    const list = el('div', { id: 'invoice-list' });
    const preview = el('div', { id: 'invoice-preview' });
    const act = (label, fn) => el('button', { type: 'button', text: label, onclick: async () => {
      try { await fn(); await refresh(); } catch (error) { notify(errorText(error), true); }
    } });
    const refresh = () => listInto(list, 'list_invoices', {}, [
      ['id', 'ID'], ['invoice_number', 'Numer'], ['contractor_name', 'Kontrahent'], ['issue_date', 'Data'],
      ['gross_total', 'Brutto'], ['ksef_status', 'Status'],
      [(row) => el('span', {},
        act('Zatwierdź', () => invoke('finalize_invoice', { invoiceId: row.id })),
        act('Wyślij do KSeF', () => invoke('send_invoice', { invoiceId: row.id })),
        act('Zapłacona', () => invoke('set_invoice_paid', { id: row.id, isPaid: true })),
        act('Podgląd PDF', async () => {
          const answer = await invoke('preview_invoice_pdf', { id: row.id, language: 'pl' });
          clear(preview).append(el('p', { className: 'pdf-path', text: typeof answer === 'string' ? answer : JSON.stringify(answer) }));
        })), 'Akcje'],
    ]);
    put(root, el('h1', { text: 'Faktury' }), list, preview, el('h2', { text: 'Nowa faktura' }),
      simpleForm('invoice-form', [['issue_date', 'Data wystawienia', new Date().toISOString().slice(0, 10)],
        ['contractor_name', 'Kontrahent'], ['contractor_nip', 'NIP kontrahenta'], ['item_name', 'Pozycja'],
        ['quantity', 'Ilość', '1'], ['unit_net_price', 'Cena netto'], ['vat_rate', 'Stawka VAT', '23']], 'Zapisz szkic',
      async (v) => {
        const payload = {
          issue_date: v.issue_date, contractor_name: v.contractor_name, contractor_nip: v.contractor_nip,
          line_items: [{ name: v.item_name, quantity: Number(v.quantity), unit_net_price: Number(v.unit_net_price), vat_rate: v.vat_rate }],
        };
        const created = await invoke('create_invoice', { payload });
        await refresh();
        return created;
      }));
    await refresh();
  },

  async settings(root) {
    put(root, el('h1', { text: 'Ustawienia' }));
  },

  async background(root) {
    put(root, el('h1', { text: 'Praca w tle' }), el('p', { id: 'host-state', text: 'Stan: łączenie z procesem pracy w tle' }));
  },
};
