// Banners under the window's header: each area may register one component
// that shows what needs the user's eye on every page (and nothing when all
// is well).
import { html } from '../lib/html.js';

const banners = [];

export function registerBanner(Component) {
  if (!banners.includes(Component)) banners.push(Component);
}

export function BannerHost() {
  return html`<div class="banners" id="banners">${banners.map((Banner) => html`<${Banner} />`)}</div>`;
}
