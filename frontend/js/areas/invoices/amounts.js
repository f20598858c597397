// The running totals of the editor, computed the way the invoices are
// stored: a net price gives the line's net, a gross price first gives the
// net unit price in whole grosze whose line comes nearest to that gross;
// VAT is rounded per line, and lines before a correction count negative.
import { round2, parseDecimal } from '../../lib/format.js';
import { vatRateValue } from '../../lib/vocabulary.js';

const half = (x) => Math.sign(x) * Math.round(Math.abs(x));

function lineFromNet(unitNet, quantity, discount, rate) {
  let net = round2(unitNet * quantity);
  if (discount) net = round2(net * (1 - discount / 100));
  const vat = round2(rate * net);
  return { net, vat, gross: round2(net + vat) };
}

// The net unit price that a gross unit price stands for.
export function netFromGross(gross, quantity, discount, rateCode) {
  const d = discount ?? 0;
  if (!Number.isFinite(gross) || !(quantity > 0) || !Number.isFinite(d) || d < 0 || d >= 100) return 0;
  const rate = vatRateValue(rateCode);
  const target = round2(gross * quantity);
  const cents = gross / (1 + rate) / (1 - d / 100) * 100;
  let best = null;
  for (const k of [Math.floor(cents), half(cents), Math.ceil(cents)]) {
    const { gross: lineGross } = lineFromNet(k / 100, quantity, d || null, rate);
    if (best === null || Math.abs(lineGross - target) < Math.abs(best.gross - target)) best = { k, gross: lineGross };
  }
  return best.k / 100;
}

// One editor line: { quantity, price, discount, vat_rate, before } as typed.
export function lineAmounts(line, priceMode) {
  const quantity = parseDecimal(line.quantity);
  const price = parseDecimal(line.price);
  const discount = parseDecimal(line.discount);
  if (!Number.isFinite(quantity) || !Number.isFinite(price) || quantity === null || price === null) return null;
  const d = Number.isFinite(discount) && discount !== null ? discount : null;
  const unitNet = priceMode === 'gross' ? netFromGross(price, quantity, d, line.vat_rate) : price;
  return { unitNet, ...lineFromNet(unitNet, quantity, d, vatRateValue(line.vat_rate)) };
}

export function invoiceTotals(lines, priceMode) {
  let net = 0;
  let vat = 0;
  const byRate = new Map();
  for (const line of lines) {
    const amounts = lineAmounts(line, priceMode);
    if (!amounts) continue;
    const sign = line.before ? -1 : 1;
    net += sign * amounts.net;
    vat += sign * amounts.vat;
    const row = byRate.get(line.vat_rate) ?? { net: 0, vat: 0 };
    row.net += sign * amounts.net;
    row.vat += sign * amounts.vat;
    byRate.set(line.vat_rate, row);
  }
  return { net: round2(net), vat: round2(vat), gross: round2(net + vat), byRate };
}
