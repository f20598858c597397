import { round2 } from '../../lib/format.js';
import { enumText } from '../../lib/vocabulary.js';

// What the amount an invoice ends with is called, in the words of its PDF:
// the advance received (an advance invoice states the payment it got),
// paid, to pay, an overpayment to settle (when settlement items make the
// amount negative) or, for a correction that lowers the total, a refund;
// the amount itself is never shown with a minus. `kind` names which of
// them it is: advance, paid, due, refund, overpayment or settled, when
// nothing is left to pay (a correction that changes no amount: "Do zapłaty 0,00").
export function amountWords({ gross, due = null, paid = false, kind = null }) {
  if (enumText(kind) === 'ADVANCE') return { kind: 'advance', label: 'Otrzymana zaliczka', amount: gross };
  const amount = due ?? gross;
  if (paid) return { kind: 'paid', label: 'Zapłacono', amount: Math.abs(due === 0 ? gross : amount) };
  if (round2(amount) === 0) return { kind: 'settled', label: 'Do zapłaty', amount: 0 };
  if (amount < 0) {
    return due === null ? { kind: 'refund', label: 'Do zwrotu', amount: -amount }
      : { kind: 'overpayment', label: 'Do rozliczenia (nadpłata)', amount: -amount };
  }
  return { kind: 'due', label: 'Do zapłaty', amount };
}
