// What the amount an invoice ends with is called, in the words of its PDF:
// paid, to pay, an overpayment to settle (when settlement items make the
// amount negative) or, for a correction that lowers the total, a refund;
// the amount itself is never shown with a minus. `kind` names which of
// them it is: paid, due, refund or overpayment.
export function amountWords({ gross, due = null, paid = false }) {
  const amount = due ?? gross;
  if (paid) return { kind: 'paid', label: 'Zapłacono', amount: Math.abs(due === 0 ? gross : amount) };
  if (amount < 0) {
    return due === null ? { kind: 'refund', label: 'Do zwrotu', amount: -amount }
      : { kind: 'overpayment', label: 'Do rozliczenia (nadpłata)', amount: -amount };
  }
  return { kind: 'due', label: 'Do zapłaty', amount };
}
