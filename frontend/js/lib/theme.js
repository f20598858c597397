// The light or dark look. The program keeps the user's choice ("system",
// "light", "dark") and asks GTK for the matching variant, so its menus and
// the native lists of the drop-downs look like the page; the page shows the
// look the program says is in force, and asks again whenever the look GTK
// reports changes.
import { invoke } from '../bridge.js';
import { useShared } from './html.js';

let appearance = { theme: 'system', dark: false };
const subscribers = new Set();

function show(next) {
  appearance = next;
  document.documentElement.classList.toggle('dark', Boolean(next.dark));
  for (const fn of subscribers) fn(appearance);
  return appearance;
}

export async function loadTheme() {
  try {
    return show(await invoke('get_appearance'));
  } catch (_) {
    // Outside the program (or before it answers) the system's look stands.
    return show({ theme: 'system', dark: matchMedia('(prefers-color-scheme: dark)').matches });
  }
}

export async function chooseTheme(theme) {
  return show(await invoke('set_appearance', { theme }));
}

// The menu's "Przełącz motyw": the other look, kept as the user's choice.
export const toggleTheme = () => chooseTheme(appearance.dark ? 'light' : 'dark');

// The program's GTK look changed: the system's (while the choice follows it), or the choice itself.
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => loadTheme());

export const useTheme = () => useShared(subscribers, () => appearance);

export const themeChoices = [
  ['system', 'Jak w systemie', 'Jasny albo ciemny, tak jak ustawienia pulpitu; zmienia się razem z nimi.'],
  ['light', 'Jasny', 'Ciemny tekst na jasnym tle.'],
  ['dark', 'Ciemny', 'Jasny tekst na ciemnym tle, łagodniejszy dla oczu wieczorem.'],
];
