// The page's link to the program: commands go out as {cmd, args} through the
// script-message handler and come back as {ok} or {err}; events come in
// through tolvkaEvent(name, payloadText), which the program calls with its
// arguments as values, never as script text.
const listeners = new Map();

export async function invoke(cmd, args = {}) {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvka;
  if (!handler) throw 'Brak połączenia z programem';
  const reply = JSON.parse(await handler.postMessage({ cmd, args }));
  if ('err' in reply) throw reply.err;
  return reply.ok;
}

export function onEvent(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
}

window.tolvkaEvent = (name, payloadText) => {
  let payload = null;
  try { payload = JSON.parse(payloadText); } catch (_) { payload = null; }
  for (const key of [name, '*']) for (const fn of listeners.get(key) || []) fn(payload, name);
};

export function emitReady() {
  return invoke('plugin:event|emit', { event: 'app:ready', payload: null });
}
