// The page's entry: the navigation bar with the menu's areas, each area's
// hand-made view followed by a form for every command of the area, and the
// reactions to the program's events.
import { invoke, onEvent, emitReady } from './bridge.js';
import { el, clear, notify, put } from './dom.js';
import { commandForm } from './forms.js';
import { views, showHostState, runDaemonCommand, syncNow, refreshInvoiceList } from './views.js';
import { areas, commands } from '../generated/commands.js';

const nav = document.getElementById('nav');
const view = document.getElementById('view');
let current = null;

export async function navigate(area, section) {
  current = area;
  for (const button of nav.querySelectorAll('button')) button.classList.toggle('active', button.dataset.area === area);
  clear(view);
  const page = el('section', { className: 'page', 'data-area': area });
  view.append(page);
  if (views[area]) await views[area](page, section);
  const own = commands.filter((command) => command.area === area);
  if (own.length) {
    put(page, el('h2', { text: 'Wszystkie polecenia' }), own.map(commandForm));
  }
  document.title = `Tolvka — ${areas.find((a) => a.id === area)?.title ?? area}`;
}

for (const area of areas)
  nav.append(el('button', { type: 'button', 'data-area': area.id, text: area.title, onclick: () => navigate(area.id) }));

for (const area of ['dashboard', 'invoices', 'contractors', 'bank-accounts', 'settings'])
  onEvent(`nav:${area}`, (section) => navigate(area, section));
onEvent('action:new-invoice', async () => {
  await navigate('invoices');
  document.getElementById('invoice-editor')?.scrollIntoView();
  document.getElementById('invoice-form--contractor_id')?.focus();
});
onEvent('action:sync-ksef', async () => {
  await navigate('ksef');
  await syncNow();
});
onEvent('action:daemon-start', async () => {
  await navigate('background');
  await runDaemonCommand('daemon_start');
});
onEvent('action:daemon-stop', async () => {
  await navigate('background');
  await runDaemonCommand('daemon_stop');
});
onEvent('action:toggle-theme', () => document.documentElement.classList.toggle('dark'));

let fontSize = 14;
const setFont = (size) => { fontSize = Math.min(24, Math.max(10, size)); document.documentElement.style.setProperty('--font', `${fontSize}px`); };
onEvent('view:zoom-in', () => setFont(fontSize + 1));
onEvent('view:zoom-out', () => setFont(fontSize - 1));
onEvent('view:zoom-reset', () => setFont(14));
onEvent('notification:error', (text) => notify(String(text), true));
onEvent('daemon:host-state', showHostState);
onEvent('*', (_payload, name) => {
  // The list follows changes made elsewhere; the editor and the preview stay.
  if (name.startsWith('invoice:') && current === 'invoices') refreshInvoiceList();
});

window.tolvkaNavigate = navigate;
await navigate('dashboard');
await emitReady();
export { invoke };
