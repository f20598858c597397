// Form fields: a label, the control and the error beside it. Values are kept
// as the user typed them; the form reads them (parseDecimal, parseDate) when
// it computes or saves.
import { html, useState, useEffect, useLayoutEffect, useRef } from '../lib/html.js';
import { formatDate, parseDate, readDate, rangeProblem, daysInMonth, parseDecimal, formatNumber, monthNames, dateFromIso, isoDate, todayIso,
  addDays } from '../lib/format.js';
import { keepFocusIn, isTab } from './focus.js';

let counter = 0;
export const uniqueId = (prefix) => `${prefix}-${++counter}`;

// The control a field labels (the element of its id) is marked invalid while
// the field has an error and is described by that error's text, so a screen
// reader says why when the control takes the focus; other descriptions the
// control carries stay.
function markControl(box, id, errorId, error) {
  const control = id ? box?.querySelector(`#${CSS.escape(id)}`) : null;
  if (!control) return;
  const others = (control.getAttribute('aria-describedby') ?? '').split(' ').filter((t) => t && t !== errorId);
  const described = error ? [...others, errorId] : others;
  if (described.length) control.setAttribute('aria-describedby', described.join(' '));
  else control.removeAttribute('aria-describedby');
  if (error) control.setAttribute('aria-invalid', 'true');
  else control.removeAttribute('aria-invalid');
}

export function Field({ id, label, error, required, hint, wide, children, className = '' }) {
  const box = useRef(null);
  const errorId = `${id}-error`;
  // After every render: the control may have been replaced by one of another kind.
  useLayoutEffect(() => markControl(box.current, id, errorId, error));
  return html`<div class=${`field ${wide ? 'wide' : ''} ${error ? 'invalid' : ''} ${className}`} data-field=${id} ref=${box}>
    <label for=${id}>${label}${required ? html`<span class="required" title="pole wymagane"> *</span>` : null}</label>
    ${children}
    ${hint && !error ? html`<div class="hint">${hint}</div>` : null}
    <div class="field-error" id=${errorId} role="alert">${error || ''}</div>
  </div>`;
}

export function TextInput({ id, value, onValue, type = 'text', className = '', ...rest }) {
  return html`<input id=${id} name=${id} type=${type} class=${className} autocomplete="off" value=${value ?? ''}
    onInput=${(e) => onValue?.(e.currentTarget.value)} ...${rest} />`;
}

// An amount or quantity typed with a comma or a dot; shown grouped once the
// field is left, with `fraction` decimals, or as `format` writes it (a price
// that keeps the decimals typed, so a word beside it can say what is stored).
export function NumberInput({ id, value, onValue, fraction = 2, format = null, className = '', ...rest }) {
  return html`<input id=${id} name=${id} type="text" inputmode="decimal" class=${`num ${className}`} autocomplete="off"
    value=${value ?? ''} onInput=${(e) => onValue?.(e.currentTarget.value)}
    onBlur=${(e) => {
      const parsed = parseDecimal(e.currentTarget.value);
      if (parsed === null || !Number.isFinite(parsed)) return;
      if (format) onValue?.(format(parsed));
      else if (fraction !== null) onValue?.(formatNumber(parsed, fraction));
    }} ...${rest} />`;
}

export function Select({ id, value, onValue, options, className = '', ...rest }) {
  return html`<select id=${id} name=${id} class=${className} value=${value ?? ''}
    onChange=${(e) => onValue?.(e.currentTarget.value)} ...${rest}>
    ${options.map(([v, label]) => html`<option value=${v} selected=${String(v) === String(value ?? '')}>${label}</option>`)}
  </select>`;
}

export function Checkbox({ id, label, checked, onValue, ...rest }) {
  return html`<label class="check" for=${id}>
    <input id=${id} name=${id} type="checkbox" checked=${Boolean(checked)}
      onChange=${(e) => onValue?.(e.currentTarget.checked)} ...${rest} /> ${label}</label>`;
}

// A date typed as DD.MM.RRRR (or picked from the calendar); `value` and
// `onValue` speak ISO dates, and a text that is no date gives null, with
// what is wrong with it as `onValue`'s second argument (readDate's words;
// '' for a date or an empty text). The calendar is worked by the keyboard
// too: it takes the focus when it opens, keeps Tab inside, moves by the
// arrow keys, and gives the focus back to its button when Escape or a
// picked day closes it.
export function DateInput({ id, value, onValue, ...rest }) {
  const [text, setText] = useState(formatDate(value));
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  const button = useRef(null);
  // A value set from outside shows; while the typed text is no date yet (null) it stands as typed.
  useEffect(() => {
    if (value !== null && value !== undefined && parseDate(text) !== value) setText(formatDate(value));
  }, [value]);
  useEffect(() => {
    if (!open) return undefined;
    const close = (e) => { if (box.current && !box.current.contains(e.target)) setOpen(false); };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [open]);
  const typed = (t) => {
    setText(t);
    const read = readDate(t);
    onValue?.(read.problem ? null : read.iso, read.problem ?? '');
  };
  const closeToButton = () => {
    setOpen(false);
    button.current?.focus();
  };
  return html`<span class="date-input" ref=${box}>
    <input id=${id} name=${id} type="text" placeholder="DD.MM.RRRR" autocomplete="off" value=${text}
      onInput=${(e) => typed(e.currentTarget.value)}
      onBlur=${() => { const iso = parseDate(text); if (iso) setText(formatDate(iso)); }}
      onKeyDown=${(e) => { if (e.key === 'ArrowDown' && e.altKey) setOpen(true); if (e.key === 'Escape') setOpen(false); }}
      ...${rest} />
    <button type="button" class="icon" title="Wybierz z kalendarza" aria-label="Wybierz z kalendarza" ref=${button}
      aria-expanded=${open ? 'true' : 'false'} onClick=${() => setOpen(!open)}>▦</button>
    ${open ? html`<${Calendar} value=${value} onClose=${closeToButton}
      onPick=${(iso) => { closeToButton(); setText(formatDate(iso)); onValue?.(iso, ''); }} />` : null}
  </span>`;
}

// The first day of the month `iso` falls in, moved by `months`, at the same
// day where the month has it (31 March a month on is 30 April).
function monthMoved(iso, months) {
  const at = dateFromIso(iso);
  const first = new Date(at.getFullYear(), at.getMonth() + months, 1);
  const last = daysInMonth(first.getFullYear(), first.getMonth() + 1);
  return isoDate(new Date(first.getFullYear(), first.getMonth(), Math.min(at.getDate(), last)));
}

// The days of a month; the day the keyboard stands on (`active`) is the
// grid's one tab stop.
const dayKeys = { ArrowLeft: (iso) => addDays(iso, -1), ArrowRight: (iso) => addDays(iso, 1), ArrowUp: (iso) => addDays(iso, -7),
  ArrowDown: (iso) => addDays(iso, 7), PageUp: (iso) => monthMoved(iso, -1), PageDown: (iso) => monthMoved(iso, 1),
  Home: (iso) => addDays(iso, -((dateFromIso(iso).getDay() + 6) % 7)), End: (iso) => addDays(iso, 6 - ((dateFromIso(iso).getDay() + 6) % 7)) };

function Calendar({ value, onPick, onClose }) {
  const [active, setActive] = useState(() => (dateFromIso(value) ? value : todayIso()));
  // Whether the active day takes the focus once drawn: on opening and when the keys moved it.
  const focusDay = useRef(true);
  const box = useRef(null);
  useLayoutEffect(() => {
    if (!focusDay.current) return;
    focusDay.current = false;
    box.current?.querySelector(`[data-day="${active}"]`)?.focus();
  }, [active]);
  const at = dateFromIso(active);
  const month = new Date(at.getFullYear(), at.getMonth(), 1);
  const first = (month.getDay() + 6) % 7; // Monday first
  const days = daysInMonth(month.getFullYear(), month.getMonth() + 1);
  const cells = [];
  for (let i = 0; i < first; ++i) cells.push(null);
  for (let d = 1; d <= days; ++d) cells.push(d);
  const today = todayIso();
  const key = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
    } else if (isTab(e)) {
      keepFocusIn(box.current, e);
    } else if (dayKeys[e.key] && e.target.dataset.day) {
      e.preventDefault();
      focusDay.current = true;
      setActive(dayKeys[e.key](active));
    }
  };
  return html`<div class="calendar" role="dialog" aria-modal="true" aria-label="Kalendarz" ref=${box} onKeyDown=${key}>
    <div class="calendar-head">
      <button type="button" class="icon" aria-label="Poprzedni miesiąc" onClick=${() => setActive(monthMoved(active, -1))}>‹</button>
      <span aria-live="polite">${monthNames[month.getMonth()]} ${month.getFullYear()}</span>
      <button type="button" class="icon" aria-label="Następny miesiąc" onClick=${() => setActive(monthMoved(active, 1))}>›</button>
    </div>
    <div class="calendar-grid">
      ${['pn', 'wt', 'śr', 'cz', 'pt', 'so', 'nd'].map((d) => html`<span class="dow" aria-hidden="true">${d}</span>`)}
      ${cells.map((d) => {
        if (!d) return html`<span></span>`;
        const iso = isoDate(new Date(month.getFullYear(), month.getMonth(), d));
        return html`<button type="button" data-day=${iso} tabindex=${iso === active ? 0 : -1}
          aria-label=${`${d} ${monthNames[month.getMonth()]} ${month.getFullYear()}`} aria-current=${iso === today ? 'date' : null}
          class=${`${iso === value ? 'picked' : ''} ${iso === today ? 'today' : ''}`}
          onClick=${() => onPick(iso)}>${d}</button>`;
      })}
    </div>
  </div>`;
}

// Two dates bounding a period, "od" and "do", each of which may be empty
// (an open end). `onRange(from, to, problem)` hears the ISO dates of the
// last range that holds ('' for an open end) and what is wrong with the
// range as typed: a date that does not exist, told once its field is left,
// or a "do" before the "od". That stands beside the fields, which are
// marked; the caller shows nothing of a period that does not hold.
export function DateRange({ id, from, to, onRange }) {
  // Each end: its ISO date ('' when empty, null when the text is no date) and what is wrong with its text.
  const [ends, setEnds] = useState({ from: { iso: from, problem: '' }, to: { iso: to, problem: '' } });
  const [left, setLeft] = useState({ from: false, to: false });
  const [held, setHeld] = useState({ from, to });
  const set = (end) => (iso, problem) => {
    const next = { ...ends, [end]: { iso, problem } };
    setEnds(next);
    if (next.from.iso !== null && next.to.iso !== null && !rangeProblem(next.from.iso, next.to.iso))
      setHeld({ from: next.from.iso, to: next.to.iso });
  };
  // A date half typed is told once its field is left.
  const shown = (end) => (left[end] ? ends[end].problem : '');
  const reversed = rangeProblem(ends.from.iso, ends.to.iso);
  const problem = shown('from') || shown('to') || reversed;
  useEffect(() => onRange(held.from, held.to, problem), [held.from, held.to, problem]);
  const errorId = `${id}-error`;
  const mark = (end) => (shown(end) || reversed ? { 'aria-invalid': 'true', 'aria-describedby': errorId } : {});
  const leave = (end) => (e) => { if (!e.currentTarget.contains(e.relatedTarget)) setLeft((l) => ({ ...l, [end]: true })); };
  const input = (end, label) => html`<span class="range-end" onfocusout=${leave(end)}><${DateInput} id=${`${id}-${end}`}
    aria-label=${label} value=${ends[end].iso} onValue=${set(end)} ...${mark(end)} /></span>`;
  return html`<span class=${`range ${problem ? 'invalid' : ''}`} id=${id}>
    ${input('from', 'Od')} – ${input('to', 'Do')}
    <span class="field-error range-error" id=${errorId} role="alert">${problem}</span>
  </span>`;
}

// The input of one cell of an invoice line, labelled with the line's number;
// `numeric` takes a decimal comma and aligns right. A refused cell is marked
// and says why: `error` stands under the input, or `invalidBy` names the
// element elsewhere (the line's own row) that says it.
export function LineInput({ name, label, line, value, onValue, numeric = false, error = '', invalidBy = null, ...rest }) {
  const [errorId] = useState(() => uniqueId('cell-error'));
  const describedBy = error ? errorId : invalidBy;
  return html`<input name=${name} class=${numeric ? 'num' : ''} inputmode=${numeric ? 'decimal' : null}
    aria-label=${`${label}, pozycja ${line}`} value=${value} onInput=${(e) => onValue(e.currentTarget.value)}
    aria-invalid=${describedBy ? 'true' : null} aria-describedby=${describedBy} ...${rest} />
    ${error ? html`<div class="cell-error" id=${errorId}>${error}</div>` : null}`;
}
