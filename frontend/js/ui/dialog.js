// Dialogs over the page: one at a time is on top, Escape closes it, focus
// moves into it (onto "cancel" when the action destroys something), stays in
// it (Tab and Shift+Tab go round its controls, never to the page under the
// overlay) and goes back when it closes; its title (its first heading) is the name a screen reader
// announces for it. `openDialog(render)` resolves with
// what the dialog hands to its `close`; `confirm` asks before anything that
// deletes or sends.
import { html, useState, useEffect, useRef } from '../lib/html.js';
import { uniqueId } from './fields.js';
import { keepFocusIn, isTab } from './focus.js';

let setStack = null;
const pending = [];
let open = 0;

// Whether a dialog stands over the page: the page's shortcuts wait until it is answered.
export const dialogOpen = () => open > 0;

export function openDialog(render) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const entry = { render, close: null };
    ++open;
    entry.close = (value) => {
      if (!entry.closed) --open;
      entry.closed = true;
      setStack?.((stack) => stack.filter((e) => e !== entry));
      previous?.focus?.();
      resolve(value);
    };
    if (setStack) setStack((stack) => [...stack, entry]);
    else pending.push(entry);
  });
}

export function DialogHost() {
  const [stack, set] = useState([]);
  useEffect(() => {
    setStack = set;
    if (pending.length) set(pending.splice(0));
    return () => { setStack = null; };
  }, []);
  return html`${stack.map((entry, i) => html`<${Frame} key=${i} entry=${entry} top=${i === stack.length - 1} />`)}`;
}

function Frame({ entry, top }) {
  const box = useRef(null);
  useEffect(() => {
    const title = box.current?.querySelector('h1, h2, h3');
    if (title) {
      if (!title.id) title.id = uniqueId('dialog-title');
      box.current.setAttribute('aria-labelledby', title.id);
    }
    const first = box.current?.querySelector('[autofocus]')
      ?? box.current?.querySelector('input, select, textarea, button.primary, button');
    first?.focus();
  }, []);
  useEffect(() => {
    if (!top) return undefined;
    const key = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        entry.close(undefined);
      } else if (isTab(e) && box.current) {
        keepFocusIn(box.current, e);
      }
    };
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, [top]);
  return html`<div class="overlay">
    <div class="dialog" role="dialog" aria-modal="true" ref=${box}>${entry.render(entry.close)}</div>
  </div>`;
}

// Resolves true when the user confirms. `details` (a lead and its items) says
// what else the action changes, as a list under the text.
export function confirm({ title, text, details = null, confirmLabel = 'Tak', cancelLabel = 'Anuluj', danger = false }) {
  return openDialog((close) => html`<div class="confirm">
    <h2>${title}</h2>
    ${text ? html`<p>${text}</p>` : null}
    ${details?.items?.length ? html`<p class="details-lead">${details.lead}</p>
      <ul class="confirm-details">${details.items.map((item) => html`<li>${item}</li>`)}</ul>` : null}
    <div class="actions">
      <button type="button" class=${danger ? 'danger primary' : 'primary'} data-confirm="yes" onClick=${() => close(true)}>${confirmLabel}</button>
      <button type="button" data-confirm="no" autofocus=${danger} onClick=${() => close(false)}>${cancelLabel}</button>
    </div>
  </div>`).then(Boolean);
}
