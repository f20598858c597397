// A button that opens a short list of further actions under it; Escape or a
// click elsewhere closes it, the arrow keys move along it.
import { html, useState, useEffect, useRef } from '../lib/html.js';

export function MenuButton({ label = 'Więcej', items, className = '' }) {
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const away = (e) => { if (!box.current?.contains(e.target)) setOpen(false); };
    const key = (e) => {
      if (e.key === 'Escape') { setOpen(false); box.current?.querySelector('button')?.focus(); }
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        const buttons = [...box.current.querySelectorAll('.menu-list button')];
        const at = buttons.indexOf(document.activeElement);
        buttons[(at + (e.key === 'ArrowDown' ? 1 : buttons.length - 1)) % buttons.length]?.focus();
        e.preventDefault();
      }
    };
    document.addEventListener('mousedown', away);
    document.addEventListener('keydown', key);
    box.current?.querySelector('.menu-list button')?.focus();
    return () => { document.removeEventListener('mousedown', away); document.removeEventListener('keydown', key); };
  }, [open]);
  if (!items.length) return null;
  return html`<span class=${`menu ${className}`} ref=${box}>
    <button type="button" aria-haspopup="true" aria-expanded=${open} onClick=${() => setOpen(!open)}>${label} ▾</button>
    ${open ? html`<div class="menu-list" role="menu">
      ${items.map((item) => html`<button type="button" role="menuitem" class=${item.danger ? 'danger-text' : ''}
        data-action=${item.id} onClick=${() => { setOpen(false); item.run(); }}>${item.label}</button>`)}
    </div>` : null}
  </span>`;
}
