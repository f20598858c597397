// The lines of a template or a recurring schedule: what each invoice made
// from it will hold. A product fills a line (a price in another currency
// than the document's is pointed out: there is no rate to convert it at
// yet); the net amounts follow what is typed. A stored line keeps the
// fields this editor does not show.
import { html } from '../../lib/html.js';
import { formatNumber, formatPlain, formatPrice, parseDecimal, formatMoney } from '../../lib/format.js';
import { vatRates, vatRateText, exemptionTypes, gtuCodes } from '../../lib/vocabulary.js';
import { useLineAmounts } from '../invoices/amounts.js';
import { withRate, LineCells, checkLineCells, cellMarks, selectMarks, withoutSaid, withoutLine } from '../invoices/editor.js';
import { LineInput } from '../../ui/fields.js';

let serial = 0;
export const emptyLine = () => ({ key: ++serial, product: '', name: '', unit: 'szt.', quantity: '1', price: '', discount: '',
  vat_rate: '23', exemption_type: 'statute', exemption_reason: '', gtu: '', stored: null });

export function linesFromStored(items) {
  const lines = (items ?? []).map((l) => ({ ...emptyLine(), name: l.name ?? '', unit: l.unit ?? '', quantity: formatPlain(l.quantity),
    price: formatPrice(l.unit_net_price ?? 0), discount: formatPlain(l.discount_percent), vat_rate: l.vat_rate ?? '23',
    exemption_type: l.vat_exemption_reason_type ?? 'statute', exemption_reason: l.vat_exemption_reason ?? '', gtu: l.gtu_code ?? '',
    stored: l }));
  return lines.length ? lines : [emptyLine()];
}

export function linesPayload(lines) {
  return lines.map((line) => {
    const item = { ...(line.stored ?? {}), name: line.name.trim(), unit: line.unit.trim() || null, quantity: parseDecimal(line.quantity),
      unit_net_price: parseDecimal(line.price), vat_rate: line.vat_rate, discount_percent: parseDecimal(line.discount),
      gtu_code: line.gtu || null, calc_mode: line.stored?.calc_mode ?? 'od_stu' };
    if (line.vat_rate === 'zw') {
      item.vat_exemption_reason_type = line.exemption_type;
      item.vat_exemption_reason = line.exemption_reason.trim();
    } else {
      item.vat_exemption_reason_type = null;
      item.vat_exemption_reason = null;
    }
    return item;
  });
}

// The bounds of a plan's line: each invoice made from it sells (a quantity
// above zero), and may give the line away whole.
const planLineBounds = { quantity: (q) => q > 0, discount: (d) => d >= 0 && d <= 100, discountText: 'Od 0 do 100 %.' };

// What each cell of the lines lacks, as the invoice editor's lines say it.
export const checkLines = (lines) => checkLineCells(lines, planLineBounds);

// The lines of `form` (its values' `lines`): a refused cell is marked and
// says why under its input, or, refused by the program, by the line's row.
export function LinesEditor({ id, form, products, currency }) {
  const { values: { lines }, setValues, errors, setErrors } = form;
  const onLines = (next) => setValues((old) => ({ ...old, lines: next }));
  // A cell typed again drops what was said of it.
  const setLine = (index, patch) => {
    onLines(lines.map((l, i) => (i === index ? { ...l, ...patch } : l)));
    setErrors(withoutSaid(index + 1, patch));
  };
  const pick = (index, productId) => {
    const p = products.find((x) => String(x.id) === productId);
    if (!p) return setLine(index, { product: '' });
    setLine(index, { product: productId, price_currency: p.currency_code || 'PLN', name: p.name, unit: p.unit ?? 'szt.',
      price: formatPrice(p.unit_net_price),
      quantity: p.quantity ? formatPlain(p.quantity) : lines[index].quantity, vat_rate: p.vat_rate ?? '23', gtu: p.gtu_code ?? '',
      discount: formatPlain(p.discount_percent), exemption_type: p.vat_exemption_reason_type ?? 'statute',
      exemption_reason: p.vat_exemption_reason ?? '', stored: null });
  };
  const totals = useLineAmounts(lines, 'net');
  return html`<table class="lines" id=${id}>
    <thead><tr><th class="c-product">Produkt</th><th class="c-name">Nazwa *</th><th class="c-unit">Jedn.</th><th class="c-qty">Ilość *</th>
      <th class="c-price">Cena netto *</th><th class="c-disc">Rabat %</th><th class="c-vat">VAT</th><th class="c-gtu">GTU</th>
      <th class="c-sum right">Netto</th><th><span class="visually-hidden">Usuń</span></th></tr></thead>
    <tbody>${lines.map((line, i) => {
      const n = i + 1;
      const amounts = totals?.lines[i];
      const rowId = `${id}-line-${n}-error`;
      const marks = cellMarks(errors.cells, n, rowId);
      const selected = selectMarks(marks);
      return html`<tr class="line" key=${line.key} data-line=${n}>
        <td><select name="product" aria-label=${`Produkt, pozycja ${n}`} value=${line.product} onChange=${(e) => pick(i, e.currentTarget.value)}>
          <option value="">—</option>${products.map((p) => html`<option value=${p.id} selected=${String(p.id) === line.product}>${p.name}</option>`)}
        </select></td>
        <td><${LineInput} name="name" label="Nazwa" line=${n} value=${line.name} onValue=${(t) => setLine(i, { name: t })}
          ...${marks('name')} />
          ${line.vat_rate === 'zw' ? html`<div class="exemption">
            <select name="exemption_type" aria-label="Rodzaj podstawy zwolnienia" value=${line.exemption_type}
              onChange=${(e) => setLine(i, { exemption_type: e.currentTarget.value })}>
              ${exemptionTypes.map(([k, t]) => html`<option value=${k} selected=${k === line.exemption_type}>${t}</option>`)}</select>
            <${LineInput} name="exemption_reason" placeholder="np. art. 43 ust. 1 pkt 37" label="Podstawa zwolnienia z VAT" line=${n}
              value=${line.exemption_reason} onValue=${(t) => setLine(i, { exemption_reason: t })}
              ...${marks('exemption_reason')} /></div>` : null}</td>
        <${LineCells} line=${line} n=${n} priceLabel="Cena netto"
          set=${(patch) => setLine(i, 'price' in patch && patch.price !== line.price ? { ...patch, price_currency: null } : patch)}
          priceNote=${line.price_currency && currency && line.price_currency !== currency ? `cena produktu w ${line.price_currency}` : null}
          marks=${marks} />
        <td><select name="vat_rate" aria-label=${`Stawka VAT, pozycja ${n}`} value=${line.vat_rate} onChange=${(e) => setLine(i, withRate(line, e.currentTarget.value))}
          ...${selected('vat_rate')}>
          ${vatRates.map((r) => html`<option value=${r} selected=${r === line.vat_rate}>${vatRateText(r)}</option>`)}</select></td>
        <td><select name="gtu" aria-label=${`GTU, pozycja ${n}`} value=${line.gtu} onChange=${(e) => setLine(i, { gtu: e.currentTarget.value })}
          ...${selected('gtu')}><option value="">—</option>${gtuCodes.map((g) => html`<option value=${g} selected=${g === line.gtu}>${g.replace('GTU_', '')}</option>`)}</select></td>
        <td class="right nowrap line-net">${amounts ? formatNumber(amounts.net) : ''}</td>
        <td><button type="button" class="icon" aria-label=${`Usuń pozycję ${n}`} title="Usuń pozycję" disabled=${lines.length === 1}
          onClick=${() => { onLines(lines.filter((_, k) => k !== i)); setErrors(withoutLine(n)); }}>×</button></td>
      </tr>
      ${errors.lines[n] ? html`<tr class="line-error"><td colspan="10" role="alert" id=${rowId}>${errors.lines[n]}</td></tr>` : null}`;
    })}</tbody>
    <tfoot><tr><td colspan="6"><button type="button" class="add-line" onClick=${() => onLines([...lines, emptyLine()])}>+ Dodaj pozycję</button></td>
      <td colspan="4" class="right nowrap lines-total">${totals && !totals.failure ? `netto ${formatMoney(totals.net, currency)}, brutto ${formatMoney(totals.gross, currency)}` : ''}</td></tr></tfoot>
  </table>`;
}
