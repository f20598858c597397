// A form's state: the values as typed, the errors beside the fields, and
// whether anything changed since it was loaded or saved. `useUnsavedGuard`
// asks before the user leaves a changed form for another page.
import { useState, useEffect, useRef, useCallback } from '../lib/html.js';
import { addGuard } from '../lib/router.js';
import { confirm } from './dialog.js';
import { placeError } from '../lib/errors.js';

export function useForm(initial) {
  const [values, setValues] = useState(initial);
  const [errors, setErrors] = useState({ fields: {}, lines: {}, form: '' });
  const [dirty, setDirty] = useState(false);
  const set = useCallback((key, value) => {
    setValues((v) => ({ ...v, [key]: value }));
    setDirty(true);
    setErrors((e) => (e.fields[key] ? { ...e, fields: { ...e.fields, [key]: '' } } : e));
  }, []);
  const load = useCallback((next) => { setValues(next); setDirty(false); setErrors({ fields: {}, lines: {}, form: '' }); }, []);
  const fail = useCallback((error, patterns, known) => setErrors(placeError(error, patterns, known)), []);
  return { values, setValues: (fn) => { setValues(fn); setDirty(true); }, set, errors, setErrors, fail, dirty,
    setDirty, load };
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
