// Banners under the window's header: each area may register one component
// that shows what needs the user's eye on every page (and nothing when all
// is well).
import { html } from '../lib/html.js';

const banners = [];

export function registerBanner(Component) {
  if (!banners.includes(Component)) banners.push(Component);
}

export function BannerHost() {
  // A landmark of its own, so what it says is in a named part of the page, as the rest of the page is.
  return html`<section class="banners" id="banners" aria-label="Komunikaty">${banners.map((Banner) => html`<${Banner} />`)}</section>`;
}
