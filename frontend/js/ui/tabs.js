// A row of tabs over a page's sections. Each tab is a route, so leaving a
// section with unsaved changes asks first; the arrow keys move along the row.
// The page of a route is drawn afresh, so the tab that chose it (by the
// pointer, Enter, Space or an arrow) takes the keyboard back once it is
// drawn; the active tab chosen again where its section already stands goes
// nowhere and keeps it.
import { html, useEffect } from '../lib/html.js';
import { navigate, currentRoute } from '../lib/router.js';

// The tab to take the focus once its row is drawn: { id, tab }.
let chosen = null;

export function Tabs({ id, tabs, current, base }) {
  useEffect(() => {
    if (chosen?.id !== id || chosen.tab !== current) return;
    chosen = null;
    document.querySelector(`#${id} [data-tab="${current}"]`)?.focus();
  });
  const go = (tab) => {
    const path = `${base}/${tab}`;
    const { area, parts } = currentRoute();
    if ([area, ...parts].join('/') === path) return;
    chosen = { id, tab };
    navigate(path).then((moved) => {
      if (!moved && chosen?.tab === tab) chosen = null;
    });
  };
  const key = (e, index) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    e.preventDefault();
    go(tabs[(index + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length][0]);
  };
  return html`<div class="tabs" id=${id} role="tablist">
    ${tabs.map(([tab, label], index) => html`<button type="button" role="tab" data-tab=${tab}
      aria-selected=${tab === current} tabindex=${tab === current ? 0 : -1} class=${tab === current ? 'active' : ''}
      onClick=${() => go(tab)} onKeyDown=${(e) => key(e, index)}>${label}</button>`)}
  </div>`;
}
