// What a page reads when it opens: the data, or the failure as the user
// reads it, and a reload; an answer that arrives after a newer read is
// dropped.
import { useState, useEffect, useRef, useCallback } from './html.js';
import { errorText } from './errors.js';

export function useLoad(load, deps = []) {
  const [state, setState] = useState({ data: null, error: '' });
  const serial = useRef(0);
  const reload = useCallback(async () => {
    const mine = ++serial.current;
    try {
      const data = await load();
      if (mine === serial.current) setState({ data, error: '' });
    } catch (error) {
      if (mine === serial.current) setState({ data: null, error: errorText(error) });
    }
  }, deps);
  useEffect(() => { reload(); }, [reload]);
  return { ...state, reload };
}

// A text as a search compares it: lower case, spaces and hyphens dropped,
// so "526-025" finds a NIP stored as digits.
const searchable = (text) => String(text ?? '').toLocaleLowerCase('pl').replace(/[\s\u00a0\u202f-]+/g, '');

// Whether a query typed into a list's search finds one of the row's texts.
export function matches(query, ...parts) {
  const q = searchable(query);
  return q === '' || parts.some((part) => searchable(part).includes(q));
}

// A reading that events ask for again and again (a synchronisation stores
// thousands of invoices, each with its event): one runs at a time, and the
// calls that come while it runs make one more after it, which sees whatever
// they told of. `read` shows its own failures.
export function coalesced(read) {
  let running = null;
  let again = false;
  return function run() {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          await read();
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
}
