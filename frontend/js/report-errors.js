// Errors of the page's own scripts go to the program's log, so a fault in
// the window leaves a trace where the rest of the program writes its own;
// the page keeps them too (window.tolvkaErrors), for the window's tests.
window.tolvkaErrors = [];
const log = (message) => {
  window.tolvkaErrors.push(message);
  const handler = window.webkit?.messageHandlers?.tolvka;
  if (handler) handler.postMessage({ cmd: 'plugin:log|log', args: { message } }).catch(() => {});
};
window.addEventListener('error', (event) => {
  log(`Błąd skryptu okna: ${event.message} (${event.filename}:${event.lineno}:${event.colno})`);
});
window.addEventListener('unhandledrejection', (event) => {
  const reason = event.reason;
  log(`Nieobsłużony błąd okna: ${reason instanceof Error ? `${reason.message}\n${reason.stack}` : JSON.stringify(reason)}`);
});
