// The running amounts of an editor's lines, as the program computes them
// when it saves the invoice: the page sends the typed lines, with what else
// the form has chosen that changes the money (the kind, the currency, a
// settlement's advances, the settlement items and the VAT rate of a foreign
// currency), and shows the answer, so
// there is one arithmetic. Asked a moment after the typing stops; an answer
// to an older question is dropped. A refusal comes back as `failure`, its
// field naming the typed line it concerns.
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

// The settlement items the program can take: those with a reason and an amount.
const readyItems = (items = []) => items.map((a) => ({ kind: a.kind, amount: number(a.amount), reason: a.reason.trim(), origin: 'manual' }))
  .filter((a) => a.reason && a.amount !== null);

// What the form has chosen besides its lines, as the command's arguments;
// `sourceXml`: the document a draft was read from, whose figures stand while its lines do.
function chosenArgs({ invoiceType, currencyCode, advanceInvoiceIds, adjustments, sourceXml, vatExchangeRate } = {}) {
  const out = {};
  if (vatExchangeRate !== null && vatExchangeRate !== undefined) out.vatExchangeRate = vatExchangeRate;
  if (sourceXml) out.sourceXml = sourceXml;
  if (invoiceType) out.invoiceType = invoiceType;
  if (currencyCode) out.currencyCode = currencyCode;
  if (advanceInvoiceIds?.length) out.advanceInvoiceIds = advanceInvoiceIds.map(Number);
  const items = readyItems(adjustments);
  if (items.length) out.paymentAdjustments = items;
  return out;
}

// "lines.3.quantity" of the lines sent is the typed line at[2]; other fields stay.
function onTypedLine(failure, at) {
  const parts = String(failure?.field ?? '').split('.');
  if (parts[0] !== 'lines' || !(Number(parts[1]) > 0)) return failure;
  const typed = at[Number(parts[1]) - 1];
  if (typed === undefined) return { ...failure, field: 'lines' };
  return { ...failure, field: ['lines', typed + 1, ...parts.slice(2)].join('.') };
}

// { lines: [{ net, vat, gross, unit_net_price, computed? } | null per typed line],
//   net, vat, gross, due, byRate: Map(rate → { net, vat }), fromDocument, computed? } where `due` is
// the amount to pay and `computed` the program's own figures where a
// document's stand and differ from them; { failure, lines: [null…] } when
// the program refuses what was typed;
// null before the first answer and while no line can be computed.
// `chosen`: { invoiceType, currencyCode, advanceInvoiceIds, adjustments, sourceXml, vatExchangeRate }.
export function useLineAmounts(lines, priceMode = 'net', chosen = {}) {
  const wanted = computable(lines, priceMode);
  return useRecordAmounts(wanted.map((w) => w.line), lines.length, wanted.map((w) => w.at), chosen);
}

// The same for lines as the invoice's record holds them; `count` lines are
// shown, the record's i-th at position `at[i]`.
export function useRecordAmounts(records, count = records.length, at = records.map((_, i) => i), chosen = {}) {
  const [amounts, setAmounts] = useState(null);
  const asked = useRef(0);
  const args = { lines: records, ...chosenArgs(chosen) };
  const key = JSON.stringify([count, at, args]);
  useEffect(() => {
    const mine = ++asked.current;
    const done = expectCall();
    const timer = setTimeout(async () => {
      let answer = null;
      let failure = null;
      try {
        answer = await invoke('compute_invoice_amounts', args);
      } catch (error) {
        failure = onTypedLine(error, at);
      }
      done();
      if (mine !== asked.current) return;
      if (failure) return setAmounts({ failure, lines: Array.from({ length: count }, () => null) });
      if (!answer) return setAmounts(null);
      const perLine = Array.from({ length: count }, () => null);
      at.forEach((position, i) => { perLine[position] = answer.lines[i]; });
      setAmounts({ lines: perLine, net: answer.net_total, vat: answer.vat_total, gross: answer.gross_total,
        due: answer.amount_to_pay, byRate: new Map(answer.vat_summary.map((row) => [row.vat_rate, row])),
        fromDocument: Boolean(answer.from_document), computed: answer.computed ?? null,
        vatInPln: answer.vat_in_pln ?? null, vatTotalPln: answer.vat_total_pln ?? null });
    }, pause);
    return () => { clearTimeout(timer); done(); };
  }, [key]);
  return amounts;
}
