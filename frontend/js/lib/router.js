// The window's areas and where the user is. Each area registers itself once
// (id, title, its place in the side navigation, its view); a route is the
// area and the rest of its path ("invoices/42/edit" → area "invoices",
// parts ["42", "edit"]). Leaving a route asks the guards first: a view with
// unsaved changes registers one and may keep the user where they are.
import { useShared } from './html.js';

const areas = [];
const subscribers = new Set();
const guards = new Set();
let route = { area: null, parts: [], key: 0 };

export function registerArea(area) {
  const existing = areas.findIndex((a) => a.id === area.id);
  const entry = { nav: true, order: 100, ...area };
  if (existing >= 0) areas[existing] = entry;
  else areas.push(entry);
  areas.sort((a, b) => a.order - b.order);
}

export function allAreas() {
  return areas;
}

export function areaOf(id) {
  return areas.find((a) => a.id === id);
}

export function currentRoute() {
  return route;
}

// Adds a guard: `fn()` resolves true when the route may change. Gives the remover.
export function addGuard(fn) {
  guards.add(fn);
  return () => guards.delete(fn);
}

// Whether the current page may be left; a guard may ask the user. While its
// question is open, asking again waits for the same answer instead of
// putting a second question over it.
let asking = null;
export function mayLeave() {
  if (asking) return asking;
  const question = (async () => {
    try {
      for (const guard of [...guards]) if (!(await guard())) return false;
      return true;
    } finally {
      asking = null;
    }
  })();
  // A page without guards answers at once: nothing stays asked.
  if (guards.size) asking = question;
  return question;
}

// Goes to a path; resolves false when a guard kept the user where they are.
export async function navigate(path, { force = false } = {}) {
  const [area, ...parts] = String(path).split('/').filter(Boolean);
  if (!areaOf(area)) return false;
  if (!force && !(await mayLeave())) return false;
  route = { area, parts, key: route.key + 1 };
  for (const fn of subscribers) fn(route);
  return true;
}

export const useRoute = () => useShared(subscribers, () => route);
