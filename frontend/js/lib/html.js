// Preact with htm: the one way views are written. Views import their
// components, hooks and the `html` tag from here, never from the vendored
// files, so an update of the libraries touches this file only.
import { h, render, Fragment, createContext, createRef } from '../../vendor/preact/preact.js';
import {
  useState, useEffect, useLayoutEffect, useRef, useMemo, useCallback, useContext, useReducer,
} from '../../vendor/preact/hooks.js';
import htm from '../../vendor/htm/htm.js';

export const html = htm.bind(h);
export {
  h, render, Fragment, createContext, createRef,
  useState, useEffect, useLayoutEffect, useRef, useMemo, useCallback, useContext, useReducer,
};

// The value a module keeps for every view (the route, the session, the
// look): `subscribers` is the module's set of setters, `current()` the value.
export function useShared(subscribers, current) {
  const [value, setValue] = useState(current);
  useEffect(() => {
    subscribers.add(setValue);
    setValue(current());
    return () => subscribers.delete(setValue);
  }, []);
  return value;
}
