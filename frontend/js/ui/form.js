// A form's state: the values as typed, the errors beside the fields, and
// whether they differ from the values as loaded or last saved (a field
// typed back to its saved value is no change, nor is a value the program
// refreshed). `useUnsavedGuard` asks before the user leaves a changed form
// for another page.
import { html, useState, useEffect, useRef, useCallback } from '../lib/html.js';
import { addGuard, navigate } from '../lib/router.js';
import { confirm } from './dialog.js';
import { placeError, readError } from '../lib/errors.js';
import { notify } from './notices.js';
import { focusFirstInvalid } from './focus.js';

// Whether two values of a form are the same: texts, numbers and flags, and
// the lists and records made of them.
export function sameValues(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null || Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.hasOwn(b, key) && sameValues(a[key], b[key]));
}

export function useForm(initial) {
  const [values, setValues] = useState(initial);
  const [errors, setErrors] = useState({ fields: {}, lines: {}, form: '' });
  // The values as loaded or last saved.
  const [saved, setSaved] = useState(initial);
  const latest = useRef(values);
  latest.current = values;
  const set = useCallback((key, value) => {
    setValues((v) => ({ ...v, [key]: value }));
    // The form's own complaint goes with the first change after it.
    setErrors((e) => (e.fields[key] || e.form ? { ...e, fields: { ...e.fields, [key]: '' }, form: '' } : e));
  }, []);
  const load = useCallback((next) => { setValues(next); setSaved(next); setErrors({ fields: {}, lines: {}, form: '' }); }, []);
  // A refusal takes the keyboard to the first field it marked, once the
  // marks are drawn: the form being saved, or else the page.
  const focusIn = useRef(null);
  useEffect(() => {
    if (!focusIn.current) return;
    focusFirstInvalid(focusIn.current);
    focusIn.current = null;
  }, [errors]);
  const refuse = useCallback((next) => {
    focusIn.current = document.activeElement?.closest('form') ?? document.querySelector('.page') ?? document.body;
    setErrors(next);
  }, []);
  // Values the program refreshes while the form is open (a next number moved
  // by invoices made elsewhere): shown and counted as saved alike, since a
  // form is changed only by the user's own input.
  const refresh = useCallback((fn) => { setValues(fn); setSaved(fn); }, []);
  const fail = useCallback((error, known, aliases, cells) => refuse(placeError(error, known, aliases, cells)), []);
  // `setDirty(false)`: what the form holds now is saved.
  const setDirty = useCallback((dirty) => { if (!dirty) setSaved(latest.current); }, []);
  return { values, setValues, set, errors, setErrors, refuse, fail, dirty: !sameValues(values, saved), setDirty, load, refresh };
}

export function useUnsavedGuard(dirty) {
  const current = useRef(dirty);
  current.current = dirty;
  useEffect(() => addGuard(async () => {
    if (!current.current) return true;
    return confirm({ title: 'Niezapisane zmiany', text: 'Zmiany w formularzu nie zostały zapisane. Porzucić je?',
      confirmLabel: 'Porzuć zmiany', cancelLabel: 'Wróć do formularza', danger: true });
  }), []);
}

// The save and undo buttons under a section's form.
export function FormActions({ id, saving, dirty, onReset, label = 'Zapisz' }) {
  return html`<div class="actions bottom">
    <button type="submit" class="primary" id=${id} disabled=${saving}>${saving ? 'Zapisywanie…' : label}</button>
    ${onReset ? html`<button type="button" disabled=${!dirty || saving} onClick=${onReset}>Cofnij zmiany</button>` : null}
  </div>`;
}

// Saves a section whose fields have setters of their own: the steps of the
// fields that changed run one after another ({ keys, field, run(values) });
// the first failure stands beside its step's field (the last of its keys
// unless `field` names one). A save says so, also when nothing had changed.
export function useSectionSave(form, initial, doneText, done, steps) {
  const [saving, setSaving] = useState(false);
  useUnsavedGuard(form.dirty && !saving);
  const submit = async (event, problems = {}) => {
    event.preventDefault();
    if (Object.keys(problems).length) return form.refuse({ fields: problems, lines: {}, form: 'Popraw zaznaczone pola.' });
    const due = steps.filter((step) => step.keys.some((key) => form.values[key] !== initial[key]));
    if (!due.length) {
      notify(doneText);
      return form.setDirty(false);
    }
    setSaving(true);
    for (const step of due) {
      try {
        await step.run(form.values);
      } catch (error) {
        form.refuse({ fields: { [step.field ?? step.keys[step.keys.length - 1]]: readError(error).text }, lines: {}, form: '' });
        setSaving(false);
        return;
      }
    }
    form.setDirty(false);
    setSaving(false);
    await done();
    notify(doneText);
  };
  return { saving, submit };
}

// Saves a form's record: the problems found here ({ fields, lines, cells })
// stand beside their fields first; then `save()` runs, and its failure stands
// beside the field it names (`aliases` maps a back-end key path to the
// form's key, `cells` a line's field to its cell, as placeError takes them),
// or is handled by `failed`, which tells whether it did. A save that stops
// by itself resolves null and leaves the form as it is; a saved record goes
// to `done`.
export function useRecordSave(form, { aliases = {}, keys = null, failed = null, cells: cellOfKey = {} } = {}) {
  const [saving, setSaving] = useState(false);
  useUnsavedGuard(form.dirty && !saving);
  const submit = async ({ fields = {}, lines = {}, cells = {} }, save, done) => {
    if (Object.keys(fields).length || Object.keys(lines).length || Object.keys(cells).length) {
      form.refuse({ fields, lines, cells, form: 'Popraw zaznaczone pola.' });
      return;
    }
    setSaving(true);
    try {
      const saved = await save();
      if (saved !== null) {
        form.setDirty(false);
        await done(saved);
      }
    } catch (error) {
      if (!failed?.(error)) form.fail(error, keys ?? Object.keys(form.values), aliases, cellOfKey);
    }
    setSaving(false);
  };
  return { saving, submit };
}

// The head of a record's form: its title (with what stands under it), the
// save button and the way back; then the form's own complaint.
export function EditorHead({ title, sub = null, saveId, saving, label = 'Zapisz', back, error, small = false }) {
  return html`<div class="editor-head">
      <div>${small ? html`<h2 class="form-title">${title}</h2>` : html`<h1>${title}</h1>`}${sub}</div>
      <div class="actions">
        <button type="submit" class="primary" id=${saveId} disabled=${saving}>${saving ? 'Zapisywanie…' : label}</button>
        <button type="button" onClick=${() => navigate(back)}>Anuluj</button>
      </div>
    </div>
    ${error ? html`<p class="error form-error" role="alert">${error}</p>` : null}`;
}
