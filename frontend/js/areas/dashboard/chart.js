// Grouped bars of the last twelve months drawn as SVG: one group a month,
// one bar a series, the amounts on the left axis in the window's number
// format. Each bar's <title> gives its exact amount.
import { html } from '../../lib/html.js';
import { formatMoney, formatNumber } from '../../lib/format.js';

const width = 760;
const height = 260;
const left = 78;
const bottom = 28;
const top = 12;

// A round step for the axis, about a sixth of the range: 1, 2 or 5 times a power of ten.
function niceStep(range) {
  const raw = Math.max(1, range / 6);
  const power = 10 ** Math.floor(Math.log10(raw || 1));
  return [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw) ?? power * 10;
}

export function MonthChart({ months, series }) {
  const values = months.flatMap((m) => series.map((s) => m.values[s.key] ?? 0));
  const max = Math.max(1, ...values);
  const min = Math.min(0, ...values);
  const step = niceStep(max - min);
  const high = Math.ceil(max / step) * step;
  const low = Math.floor(min / step) * step;
  const plot = height - top - bottom;
  const y = (v) => top + plot * (high - v) / (high - low || 1);
  const group = (width - left - 8) / months.length;
  const bar = Math.max(4, (group - 10) / series.length);
  const ticks = [];
  for (let v = low; v <= high + step / 2; v += step) ticks.push(v);
  return html`<figure class="chart">
    <svg viewBox=${`0 0 ${width} ${height}`} role="img" aria-label="Przychody, koszty i VAT w ostatnich 12 miesiącach">
      ${ticks.map((v) => html`<g>
        <line class=${v === 0 ? 'axis' : 'grid'} x1=${left} x2=${width - 4} y1=${y(v)} y2=${y(v)} />
        <text class="tick" x=${left - 6} y=${y(v) + 4} text-anchor="end">${formatNumber(v, 0)}</text></g>`)}
      ${months.map((m, i) => html`<g>
        ${series.map((s, k) => {
          const v = m.values[s.key] ?? 0;
          const x = left + i * group + 5 + k * bar;
          return html`<rect class=${`bar ${s.key}`} x=${x} width=${bar - 1} y=${Math.min(y(v), y(0))}
            height=${Math.max(v === 0 ? 0 : 1, Math.abs(y(v) - y(0)))}>
            <title>${s.title}, ${m.label}: ${formatMoney(v, 'PLN')}</title></rect>`;
        })}
        <text class="month" x=${left + i * group + group / 2} y=${height - 8} text-anchor="middle">${m.label}</text>
      </g>`)}
    </svg>
    <figcaption class="legend">
      ${series.map((s) => html`<span class="key"><span class=${`swatch ${s.key}`}></span>${s.title}</span>`)}
    </figcaption>
  </figure>`;
}
