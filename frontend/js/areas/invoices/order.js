// The order an advance invoice is paid on (its document's "Zamówienie"):
// the goods or services ordered, each with its quantity, net price and VAT
// rate; the order's value is their gross total. Amounts are rounded per
// line, as the invoice's own lines are.
import { html } from '../../lib/html.js';
import { LineInput } from '../../ui/fields.js';
import { formatMoney, formatNumber, formatPlain, formatPrice, parseDecimal, round2 } from '../../lib/format.js';
import { vatRates, vatRateText, vatRateShort, vatRateValue } from '../../lib/vocabulary.js';

let serial = 0;
export const newOrderLine = () => ({ key: ++serial, name: '', unit: 'szt.', quantity: '1', price: '', vat_rate: '23' });

export function orderLineAmounts(line) {
  const quantity = parseDecimal(line.quantity);
  const price = parseDecimal(line.price);
  if (!Number.isFinite(quantity) || !Number.isFinite(price) || quantity === null || price === null) return null;
  const net = round2(quantity * price);
  const vat = round2(net * vatRateValue(line.vat_rate));
  return { net, vat, gross: round2(net + vat) };
}

const orderValue = (lines) => round2(lines.reduce((sum, line) => sum + (orderLineAmounts(line)?.gross ?? 0), 0));

// The lines of a stored order (or of a draft's), as typed.
export const typedOrder = (order) => (order?.lines ?? []).map((l) => ({ ...newOrderLine(), name: l.name ?? '', unit: l.unit ?? '',
  quantity: formatPlain(l.quantity ?? 1), price: formatPrice(l.unit_net_price ?? 0), vat_rate: l.vat_rate ?? '23' }));

// The payload's order; none without lines.
export function orderPayload(lines) {
  if (!lines.length) return undefined;
  return { value: orderValue(lines), lines: lines.map((line, i) => {
    const amounts = orderLineAmounts(line);
    return { line_number: i + 1, name: line.name.trim(), unit: line.unit.trim() || undefined, quantity: parseDecimal(line.quantity),
      unit_net_price: parseDecimal(line.price), net_amount: amounts.net, vat_amount: amounts.vat, vat_rate: line.vat_rate };
  }) };
}

// The complaint about each line, by its index.
export function checkOrder(lines) {
  const problems = {};
  lines.forEach((line, i) => {
    const wrong = [];
    if (!line.name.trim()) wrong.push('podaj nazwę');
    const quantity = parseDecimal(line.quantity);
    if (!(Number.isFinite(quantity) && quantity > 0)) wrong.push('podaj ilość');
    if (!Number.isFinite(parseDecimal(line.price)) || parseDecimal(line.price) === null) wrong.push('podaj cenę (np. 99,90)');
    if (wrong.length) problems[i] = `Pozycja zamówienia ${i + 1}: ${wrong.join(', ')}.`;
  });
  return problems;
}

export function OrderSection({ lines, onLines, problems, currency }) {
  const setLine = (index, patch) => onLines(lines.map((l, i) => (i === index ? { ...l, ...patch } : l)));
  const cell = (line, i, name, label, numeric) => html`<td><${LineInput} name=${name} label=${`${label} zamówienia`} line=${i + 1}
    value=${line[name]} numeric=${numeric} onValue=${(t) => setLine(i, { [name]: t })} /></td>`;
  return html`<div class="order" id="invoice-order">
    <p class="quiet">Zamówienie, na poczet którego zaliczka jest wpłacana: co zamówiono i za ile. Trafia do faktury w KSeF.</p>
    ${lines.length ? html`<table class="lines order-lines"><thead><tr>
      <th class="c-name">Nazwa *</th><th class="c-unit">Jedn.</th><th class="c-qty">Ilość *</th><th class="c-price">Cena netto *</th>
      <th class="c-vat">VAT</th><th class="c-sum right">Netto</th><th class="c-sum right">VAT</th><th class="c-sum right">Brutto</th>
      <th><span class="visually-hidden">Usuń</span></th></tr></thead>
      <tbody>${lines.map((line, i) => {
        const amounts = orderLineAmounts(line);
        return html`<tr class="line" key=${line.key} data-order-line=${i + 1}>
          ${cell(line, i, 'name', 'Nazwa', false)}${cell(line, i, 'unit', 'Jednostka', false)}${cell(line, i, 'quantity', 'Ilość', true)}
          <td><${LineInput} name="price" label="Cena netto zamówienia" line=${i + 1} value=${line.price} numeric=${true}
            onValue=${(t) => setLine(i, { price: t })} onBlur=${(e) => {
              const x = parseDecimal(e.currentTarget.value);
              if (Number.isFinite(x) && x !== null) setLine(i, { price: formatPrice(x) });
            }} /></td>
          <td><select name="vat_rate" aria-label=${`Stawka VAT zamówienia, pozycja ${i + 1}`} title=${vatRateText(line.vat_rate)}
            onChange=${(e) => setLine(i, { vat_rate: e.currentTarget.value })}>
            ${vatRates.map((r) => html`<option value=${r} selected=${r === line.vat_rate} title=${vatRateText(r)}>${vatRateShort(r)}</option>`)}</select></td>
          <td class="right nowrap line-net">${amounts ? formatNumber(amounts.net) : ''}</td>
          <td class="right nowrap line-net">${amounts ? formatNumber(amounts.vat) : ''}</td>
          <td class="right nowrap line-net">${amounts ? formatNumber(amounts.gross) : ''}</td>
          <td><button type="button" class="icon" aria-label=${`Usuń pozycję zamówienia ${i + 1}`} title="Usuń pozycję"
            onClick=${() => onLines(lines.filter((_, k) => k !== i))}>×</button></td>
        </tr>
        ${problems[i] ? html`<tr class="line-error"><td colspan="9" role="alert">${problems[i]}</td></tr>` : null}`;
      })}</tbody></table>
      <p class="order-value" id="order-value">Wartość zamówienia (brutto): <b>${formatMoney(orderValue(lines), currency)}</b></p>`
    : null}
    <button type="button" class="link" id="add-order-line" onClick=${() => onLines([...lines, newOrderLine()])}>+ Dodaj pozycję zamówienia</button>
  </div>`;
}

export const orderedKinds = ['ADVANCE', 'ADVANCE_CORRECTING'];
