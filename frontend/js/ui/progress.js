// A progress bar: `value` from 0 to 1, or null while the end is not known
// (the bar then runs without a figure); `label` says what is being done.
import { html } from '../lib/html.js';

export function ProgressBar({ value = null, label, id }) {
  const known = typeof value === 'number' && Number.isFinite(value);
  const percent = known ? Math.round(Math.min(1, Math.max(0, value)) * 100) : null;
  return html`<div class="progress" id=${id}>
    <div class=${`progress-track ${known ? '' : 'running'}`} role="progressbar" aria-valuemin="0" aria-valuemax="100"
      aria-valuenow=${percent} aria-label=${label}>
      <div class="progress-fill" style=${known ? `width: ${percent}%` : ''}></div>
    </div>
    <div class="progress-label">${label}${known ? html` <span class="progress-percent">${percent}%</span>` : null}</div>
  </div>`;
}
