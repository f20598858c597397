// The running amounts of an editor's lines, as the program computes them
// when it saves the invoice: the page sends the typed lines and shows the
// answer, so there is one arithmetic. Asked a moment after the typing stops;
// an answer to an older question is dropped.
import { useState, useEffect, useRef } from '../../lib/html.js';
import { invoke, expectCall } from '../../bridge.js';
import { parseDecimal } from '../../lib/format.js';

const pause = 120;

const number = (text) => {
  const x = parseDecimal(text);
  return Number.isFinite(x) && x !== null ? x : null;
};

// The lines the program can compute (with a quantity and a price), each with
// its position among the typed ones: { at, line }.
function computable(lines, priceMode) {
  const out = [];
  lines.forEach((typed, at) => {
    const quantity = number(typed.quantity);
    const price = number(typed.price);
    if (quantity === null || price === null) return;
    if (priceMode === 'gross' && !(quantity > 0)) return;
    const line = { name: '', quantity, unit_net_price: priceMode === 'gross' ? 0 : price, vat_rate: typed.vat_rate };
    if (priceMode === 'gross') {
      line.unit_gross_price = price;
      line.calc_mode = 'w_stu';
    }
    const discount = number(typed.discount);
    if (discount) line.discount_percent = discount;
    if (typed.before) line.is_before_correction = true;
    out.push({ at, line });
  });
  return out;
}

// { lines: [{ net, vat, gross, unit_net_price } | null per typed line],
//   net, vat, gross, byRate: Map(rate → { net, vat }) }, or null before the
// first answer and while the lines cannot be computed.
export function useLineAmounts(lines, priceMode = 'net') {
  const wanted = computable(lines, priceMode);
  return useRecordAmounts(wanted.map((w) => w.line), lines.length, wanted.map((w) => w.at));
}

// The same for lines as the invoice's record holds them (a document read
// from a file keeps the amounts it states); `count` lines are shown, the
// record's i-th at position `at[i]`.
export function useRecordAmounts(records, count = records.length, at = records.map((_, i) => i)) {
  const [amounts, setAmounts] = useState(null);
  const asked = useRef(0);
  const key = JSON.stringify([count, at, records]);
  useEffect(() => {
    const mine = ++asked.current;
    const done = expectCall();
    const timer = setTimeout(async () => {
      let answer = null;
      try {
        answer = await invoke('compute_invoice_amounts', { lines: records });
      } catch (_) {
        answer = null;
      }
      done();
      if (mine !== asked.current) return;
      if (!answer) return setAmounts(null);
      const perLine = Array.from({ length: count }, () => null);
      at.forEach((position, i) => { perLine[position] = answer.lines[i]; });
      setAmounts({ lines: perLine, net: answer.net_total, vat: answer.vat_total, gross: answer.gross_total,
        byRate: new Map(answer.vat_summary.map((row) => [row.vat_rate, row])) });
    }, pause);
    return () => { clearTimeout(timer); done(); };
  }, [key]);
  return amounts;
}
