// Short notices under the page: what an action did, or why it failed, with
// the technical text behind "Szczegóły" and the next steps as buttons. They
// stand in a strip of their own below the page's scrolling area, so they
// never lie over a control of the page. No notice waits for an answer: each
// goes by itself (a failure, and one with buttons, after longer) unless the
// pointer or the keyboard is on it, and goes when the user leaves the page
// it stood on; the notice of the step that led to a page (a save that opens
// the list) stands on that page. A notice given with a `key` replaces the
// one before it with that key, and goes when its cause is mended
// (`dismissNotices`).
import { html, useState, useEffect, useRef } from '../lib/html.js';
import { useRoute } from '../lib/router.js';
import { errorText, errorDetails } from '../lib/errors.js';
import { Details } from './failure.js';

let push = null;
let drop = null;
let next = 0;
// Notices given before the host is in the page (the start's own) wait for it.
const waiting = [];
// How long a notice stands, in milliseconds.
export const noticeLasting = { ok: 6000, error: 15000, actions: 15000 };

// The user's steps so far: a page change drops the notices given before the
// last of them; a notice given after it is that step's own outcome.
let acted = 0;
export function userActed() {
  ++acted;
}
for (const type of ['pointerdown', 'keydown']) document.addEventListener(type, userActed, { capture: true });

// `actions`: [{ label, run }], buttons that close the notice and run.
export function notify(text, { error = false, details = '', key = null, actions = [] } = {}) {
  const item = { id: ++next, text, error, details, key, actions, acted };
  if (push) push(item);
  else waiting.push(item);
}

// A failure as the back-end gave it; `service` names the peer of a network failure.
export function notifyError(error, { key = null, service } = {}) {
  notify(errorText(error, { service }), { error: true, details: errorDetails(error, { service }), key });
}

// The notices of a cause that is gone.
export function dismissNotices(key) {
  drop?.((item) => item.key === key);
}

function Notice({ item, close }) {
  const [held, setHeld] = useState(false);
  const box = useRef(null);
  useEffect(() => {
    if (held) return undefined;
    const lasting = item.actions.length ? noticeLasting.actions : item.error ? noticeLasting.error : noticeLasting.ok;
    const timer = setTimeout(close, lasting);
    return () => clearTimeout(timer);
  }, [held]);
  const hold = () => setHeld(true);
  const release = (e) => { if (!box.current?.contains(e.relatedTarget)) setHeld(false); };
  return html`<div class=${item.error ? 'error' : 'ok'} ref=${box} onMouseEnter=${hold} onMouseLeave=${release}
    onFocusin=${hold} onFocusout=${release}>
    <span><span class="notice-text">${item.text}</span>${item.details ? html` <${Details} details=${item.details} />` : null}
      ${item.actions.length ? html`<span class="notice-actions">${item.actions.map((a) => html`<button type="button" class="small"
        onClick=${() => { close(); a.run(); }}>${a.label}</button>`)}</span>` : null}</span>
    <button type="button" class="icon" aria-label="Zamknij" onClick=${close}>×</button>
  </div>`;
}

export function NoticeHost() {
  const [items, setItems] = useState([]);
  const route = useRoute();
  useEffect(() => { setItems((list) => list.filter((item) => item.acted === acted)); }, [route.key]);
  useEffect(() => {
    push = (item) => setItems((list) => [...list.filter((i) => !item.key || i.key !== item.key).slice(-4), item]);
    drop = (gone) => setItems((list) => list.filter((i) => !gone(i)));
    for (const item of waiting.splice(0)) push(item);
    return () => { push = null; drop = null; };
  }, []);
  return html`<div id="notice" role="status">
    ${items.map((item) => html`<${Notice} key=${item.id} item=${item} close=${() => setItems((l) => l.filter((i) => i !== item))} />`)}
  </div>`;
}
