// One choice out of a few, each with a line that says what it means:
// options are [value, title, description]; the arrow keys move between them.
import { html } from '../lib/html.js';

export function Choices({ name, value, options, onValue, disabled = false, label }) {
  return html`<div class="choices" role="radiogroup" aria-label=${label} data-choices=${name}>
    ${options.map(([option, title, description]) => html`<label class=${`choice ${String(option) === String(value) ? 'chosen' : ''}`}>
      <input type="radio" name=${name} value=${option} checked=${String(option) === String(value)} disabled=${disabled}
        onChange=${() => onValue?.(option)} />
      <span><span class="choice-title">${title}</span>${description ? html`<span class="choice-text">${description}</span>` : null}</span>
    </label>`)}
  </div>`;
}
