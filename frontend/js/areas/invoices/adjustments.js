// The settlement items typed into an invoice: charges that raise and
// deductions that lower what the buyer pays, outside VAT. While a reason is
// typed, the reasons and amounts the company used before for that kind are
// offered, the latest first.
import { html, useState, useEffect, useRef } from '../../lib/html.js';
import { invoke } from '../../bridge.js';
import { Select, NumberInput } from '../../ui/fields.js';
import { formatNumber, parseDecimal, round2 } from '../../lib/format.js';

export const adjustmentKinds = [['charge', 'Obciążenie (dolicza się)'], ['deduction', 'Odliczenie (odejmuje się)']];

let serial = 0;
export const newAdjustment = (kind = 'charge') => ({ key: ++serial, kind, reason: '', amount: '' });
// The items an invoice or a payload holds that were typed by hand (the deposit item is computed from the lines).
export const typedAdjustments = (items = []) => items.filter((a) => (a.origin ?? 'manual') === 'manual')
  .map((a) => ({ ...newAdjustment(a.kind), reason: a.reason, amount: formatNumber(a.amount) }));
export const adjustmentPayload = (items) => items.map((a) => ({ kind: a.kind, amount: parseDecimal(a.amount),
  reason: a.reason.trim(), origin: 'manual' }));

// The complaint about each item, by its index.
export function checkAdjustments(items) {
  const problems = {};
  items.forEach((a, i) => {
    const amount = parseDecimal(a.amount);
    const wrong = [];
    if (!a.reason.trim()) wrong.push('podaj tytuł');
    else if ([...a.reason.trim()].length > 256) wrong.push('tytuł do 256 znaków');
    if (!(Number.isFinite(amount) && amount > 0 && round2(amount) === amount)) wrong.push('kwota większa od zera, np. 12,50');
    if (wrong.length) problems[i] = `Rozliczenie ${i + 1}: ${wrong.join(', ')}.`;
  });
  return problems;
}

function Reason({ item, n, set }) {
  const [offers, setOffers] = useState([]);
  const [open, setOpen] = useState(false);
  const asked = useRef(0);
  useEffect(() => {
    if (!open) return undefined;
    const mine = ++asked.current;
    const timer = setTimeout(() => {
      invoke('list_payment_adjustment_suggestions', { kind: item.kind, query: item.reason })
        .then((list) => { if (mine === asked.current) setOffers(list); }, () => setOffers([]));
    }, 200);
    return () => clearTimeout(timer);
  }, [item.reason, item.kind, open]);
  const shown = offers.filter((o) => o.reason !== item.reason.trim() || formatNumber(o.amount) !== item.amount);
  return html`<div class="with-suggestions" onfocusout=${(e) => { if (!e.currentTarget.contains(e.relatedTarget)) setOpen(false); }}>
    <input name="reason" aria-label=${`Tytuł, rozliczenie ${n}`} autocomplete="off" value=${item.reason}
      onFocus=${() => setOpen(true)} onInput=${(e) => { set({ reason: e.currentTarget.value }); setOpen(true); }} />
    ${open && shown.length ? html`<div class="suggestions" role="listbox" aria-label="Wcześniejsze pozycje">
      ${shown.map((o) => html`<button type="button" role="option" class="suggestion"
        onClick=${() => { set({ reason: o.reason, amount: formatNumber(o.amount) }); setOpen(false); }}>
        <span>${o.reason}</span> <span class="sub">${formatNumber(o.amount)}</span></button>`)}
    </div>` : null}
  </div>`;
}

export function Adjustments({ items, onItems, problems, currency }) {
  const setItem = (index, patch) => onItems(items.map((a, i) => (i === index ? { ...a, ...patch } : a)));
  return html`<div class="adjustments" id="invoice-adjustments">
    ${items.length ? html`<table class="lines"><thead><tr><th class="c-kind">Rodzaj</th><th>Tytuł *</th>
      <th class="c-price">Kwota (${currency}) *</th><th><span class="visually-hidden">Usuń</span></th></tr></thead>
      <tbody>${items.map((item, i) => html`<tr key=${item.key} data-adjustment=${i + 1}>
        <td><${Select} id=${`adjustment-${i + 1}-kind`} aria-label=${`Rodzaj, rozliczenie ${i + 1}`} value=${item.kind}
          onValue=${(kind) => setItem(i, { kind })} options=${adjustmentKinds} /></td>
        <td><${Reason} item=${item} n=${i + 1} set=${(patch) => setItem(i, patch)} /></td>
        <td><${NumberInput} id=${`adjustment-${i + 1}-amount`} aria-label=${`Kwota, rozliczenie ${i + 1}`} value=${item.amount}
          onValue=${(amount) => setItem(i, { amount })} /></td>
        <td><button type="button" class="icon" aria-label=${`Usuń rozliczenie ${i + 1}`} title="Usuń"
          onClick=${() => onItems(items.filter((_, k) => k !== i))}>×</button></td>
      </tr>
      ${problems[i] ? html`<tr class="line-error"><td colspan="4" role="alert">${problems[i]}</td></tr>` : null}`)}</tbody>
    </table>` : null}
    <button type="button" class="link" id="add-adjustment" onClick=${() => onItems([...items, newAdjustment()])}>
      + Dodaj obciążenie lub odliczenie (np. kaucja, potrącenie)</button>
  </div>`;
}
