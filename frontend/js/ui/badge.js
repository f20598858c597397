// A small coloured label: a status, a paid mark.
import { html } from '../lib/html.js';

export function Badge({ tone = 'neutral', title, children }) {
  return html`<span class=${`badge ${tone}`} title=${title}>${children}</span>`;
}
