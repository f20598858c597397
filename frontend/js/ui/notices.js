// Short notices in the corner: what an action did, or why it failed. A
// failure stays until closed, with its technical text behind "Szczegóły";
// a success goes by itself.
import { html, useState, useEffect } from '../lib/html.js';
import { errorText, errorDetails } from '../lib/errors.js';
import { Details } from './failure.js';

let push = null;
let next = 0;

export function notify(text, { error = false, details = '' } = {}) {
  push?.({ id: ++next, text, error, details });
}

// A failure as the back-end gave it.
export function notifyError(error) {
  notify(errorText(error), { error: true, details: errorDetails(error) });
}

export function NoticeHost() {
  const [items, setItems] = useState([]);
  useEffect(() => {
    push = (item) => {
      setItems((list) => [...list.slice(-4), item]);
      if (!item.error) setTimeout(() => setItems((list) => list.filter((i) => i !== item)), 5000);
    };
    return () => { push = null; };
  }, []);
  return html`<div id="notice" role="status">
    ${items.map((item) => html`<div key=${item.id} class=${item.error ? 'error' : 'ok'}>
      <span>${item.text}${item.details ? html` <${Details} details=${item.details} />` : null}</span>
      <button type="button" class="icon" aria-label="Zamknij" onClick=${() => setItems((l) => l.filter((i) => i !== item))}>×</button>
    </div>`)}
  </div>`;
}
