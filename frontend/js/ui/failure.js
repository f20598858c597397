// A failure as the user reads it, with the technical text behind a
// "Szczegóły" toggle when the words shown are not the back-end's own.
import { html, useState } from '../lib/html.js';
import { errorText, errorDetails } from '../lib/errors.js';

export function Details({ details }) {
  const [open, setOpen] = useState(false);
  if (!details) return null;
  return html`<span class="details">
    <button type="button" class="link details-toggle" aria-expanded=${open} onClick=${() => setOpen(!open)}>
      ${open ? 'Ukryj szczegóły' : 'Szczegóły'}</button>
    ${open ? html`<pre class="details-text">${details}</pre>` : null}
  </span>`;
}

// `error` as the back-end gave it; `id` names the line for the window's tests;
// `service` names the peer of a network failure ("KSeF").
// With `lead` that sentence is shown, and the back-end's whole text goes behind "Szczegóły"
// (for a service whose texts are not the user's language).
export function Failure({ error, id, lead, service }) {
  if (error === null || error === undefined || error === '') return null;
  const read = { service };
  const whole = (typeof error === 'string' ? error : error.message) || errorText(error, read);
  const details = lead ? whole : errorDetails(error, read);
  return html`<div class="failure" id=${id} role="alert">
    <span class="failure-text">${lead ?? errorText(error, read)}</span> <${Details} details=${details} />
  </div>`;
}
