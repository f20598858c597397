// The page's entry: the areas register themselves, the layout is mounted,
// and the menu's events and shortcuts reach the router and the views.
import { html, render } from './lib/html.js';
import { invoke, onEvent, emitReady, settled } from './bridge.js';
import { navigate, currentRoute, mayLeave } from './lib/router.js';
import { refreshSession } from './lib/session.js';
import { App } from './ui/layout.js';
import { notify, notifyError, userActed } from './ui/notices.js';
import { dialogOpen } from './ui/dialog.js';
import { loadTheme, toggleTheme } from './lib/theme.js';
import './areas/dashboard/dashboard.js';
import './areas/invoices/invoices.js';
import './areas/received/received.js';
import './areas/ksef/ksef.js';
import './areas/background/background.js';
import './areas/data/data.js';
import './areas/program/program.js';
import './areas/proformas/proformas.js';
import './areas/recurring/recurring.js';
import './areas/contractors/contractors.js';
import './areas/products/products.js';
import './areas/bank-accounts/bank-accounts.js';
import './areas/company/company.js';
import './areas/settings/settings.js';
import { runDaemonCommand, takeEnvironmentStop } from './areas/background/background.js';
import { syncNow } from './areas/ksef/sync.js';
import { takeStartupNotices } from './areas/ksef/banners.js';
import { startupNotices } from './areas/program/program.js';

// The menu's entries and their shortcuts act as the user's own step; while a
// dialog waits for its answer they do nothing, so none opens a second
// dialog over it.
const fromMenu = (name, fn) => onEvent(name, (...args) => {
  if (dialogOpen()) return;
  userActed();
  fn(...args);
});
for (const area of ['dashboard', 'invoices', 'contractors', 'bank-accounts', 'settings'])
  fromMenu(`nav:${area}`, (section) => navigate(section === 'ksef' ? 'background' : area));
fromMenu('action:new-invoice', () => navigate('invoices/new'));
fromMenu('action:sync-ksef', async () => {
  if (await navigate('ksef')) {
    await settled();
    await syncNow();
  }
});
fromMenu('action:daemon-start', async () => {
  if (await navigate('background')) await runDaemonCommand('daemon_start');
});
fromMenu('action:daemon-stop', async () => {
  if (await navigate('background')) await runDaemonCommand('daemon_stop');
});
onEvent('action:toggle-theme', () => toggleTheme().catch(notifyError));

let fontSize = 14;
const setFont = (size) => {
  fontSize = Math.min(24, Math.max(10, size));
  document.documentElement.style.setProperty('--font', `${fontSize}px`);
};
onEvent('view:zoom-in', () => setFont(fontSize + 1));
onEvent('view:zoom-out', () => setFont(fontSize - 1));
onEvent('view:zoom-reset', () => setFont(14));
onEvent('notification:error', (text) => notify(String(text), { error: true }));
for (const name of ['company:switched', 'company:personalization-updated', 'data:changed']) onEvent(name, () => refreshSession());

// For the window's tests and the program's own links: a route by its path.
window.tolvkaNavigate = async (path) => {
  await navigate(path);
  await settled();
  return currentRoute();
};
window.tolvkaSettled = settled;
// The program asks before the window closes or the program quits.
window.tolvkaMayLeave = mayLeave;

await loadTheme();
render(html`<${App} />`, document.body);
await refreshSession();
await navigate('dashboard', { force: true });
await emitReady();
startupNotices();
takeStartupNotices();
takeEnvironmentStop();
export { invoke };
