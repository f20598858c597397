// A row of tabs over a page's sections. Each tab is a route, so leaving a
// section with unsaved changes asks first; the arrow keys move along the row.
import { html } from '../lib/html.js';
import { navigate } from '../lib/router.js';

export function Tabs({ id, tabs, current, base }) {
  const go = (tab) => navigate(`${base}/${tab}`);
  const key = (e, index) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    e.preventDefault();
    const next = tabs[(index + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
    go(next[0]).then((moved) => {
      if (moved) document.querySelector(`#${id} [data-tab="${next[0]}"]`)?.focus();
    });
  };
  return html`<div class="tabs" id=${id} role="tablist">
    ${tabs.map(([tab, label], index) => html`<button type="button" role="tab" data-tab=${tab}
      aria-selected=${tab === current} tabindex=${tab === current ? 0 : -1} class=${tab === current ? 'active' : ''}
      onClick=${() => go(tab)} onKeyDown=${(e) => key(e, index)}>${label}</button>`)}
  </div>`;
}
