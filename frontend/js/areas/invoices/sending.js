// The sends under way in this window, invoice by invoice: a send says that
// it runs from the moment the user confirmed it (the log-in and the wait for
// the company's background work come before KSeF sees the invoice), with the
// step that KSeF's exchange has reached, until its outcome is known.
import { html, useShared } from '../../lib/html.js';
import { onEvent } from '../../bridge.js';
import { enumText } from '../../lib/vocabulary.js';
import { ProgressBar } from '../../ui/progress.js';

const stepTexts = {
  waiting_for_lease: 'Czeka, aż praca w tle tej firmy skończy rozpoczętą wymianę z KSeF…',
  opening_session: 'Otwieranie sesji KSeF…',
  sending_xml: 'Wysyłanie faktury do KSeF…',
  closing_session: 'Zamykanie sesji KSeF…',
  polling_status: 'Czekanie na decyzję KSeF…',
  fetching_upo: 'Pobieranie UPO…',
};

let sending = new Map();
const subscribers = new Set();
const publish = (next) => {
  sending = next;
  for (const fn of subscribers) fn(sending);
};

onEvent('ksef:send-progress', (payload) => {
  const id = payload?.invoice_id;
  const text = stepTexts[enumText(payload?.step)];
  if (!sending.has(id) || !text) return;
  publish(new Map(sending).set(id, text));
});

// Runs `send` (the command) as the send of the invoice shown under way; its result or failure.
export async function whileSending(invoiceId, send) {
  publish(new Map(sending).set(invoiceId, 'Łączenie z KSeF…'));
  try {
    return await send();
  } finally {
    const next = new Map(sending);
    next.delete(invoiceId);
    publish(next);
  }
}

export const useSending = () => useShared(subscribers, () => sending);

// The send of the invoice while it runs, or nothing.
export function SendProgress({ invoiceId }) {
  const step = useSending().get(invoiceId);
  return step ? html`<${ProgressBar} id="send-progress" label=${step} />` : null;
}

// The same in a line of a list.
export function SendingLine({ invoiceId }) {
  const step = useSending().get(invoiceId);
  return step ? html`<div class="quiet sending-step">${step}</div>` : null;
}
