// The page's link to the program: commands go out as {cmd, args} through the
// script-message handler and come back as {ok} or {err, kind, field, …}; a
// failure is thrown as { message, code, kind, field, httpStatus, retryAfter,
// argument }
// (lib/errors.js reads it); events come in
// through tolvkaEvent(name, payloadText), which the program calls with its
// arguments as values, never as script text.
const listeners = new Map();
let inFlight = 0;

export async function invoke(cmd, args = {}) {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvka;
  if (!handler) throw { message: 'Brak połączenia z programem', kind: 'UNKNOWN' };
  ++inFlight;
  try {
    const reply = JSON.parse(await handler.postMessage({ cmd, args }));
    if ('err' in reply) throw failure(reply);
    return reply.ok;
  } finally {
    --inFlight;
  }
}

function failure({ err, kind, field, httpStatus, retryAfter, argument }) {
  const coded = err && typeof err === 'object';
  return { message: coded ? String(err.message ?? '') : String(err ?? ''), code: coded ? err.code : undefined,
    kind: kind ?? 'UNKNOWN', field, httpStatus, retryAfter, argument: Boolean(argument) };
}

// Counts a command that the page is about to send (a question asked a moment
// after typing stops) as waiting, for settled(); gives the function that ends it.
export function expectCall() {
  ++inFlight;
  let ended = false;
  return () => { if (!ended) { ended = true; --inFlight; } };
}

// Resolves once the page has drawn and run its effects and no command has
// been waiting for its answer during a few turns: it shows what it loaded.
export async function settled() {
  for (let quiet = 0; quiet < 3;) {
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await new Promise((resolve) => setTimeout(resolve, 20));
    quiet = inFlight === 0 ? quiet + 1 : 0;
  }
}

// Listens to one event ('*' for all); gives the function that stops listening.
export function onEvent(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
  return () => {
    const list = listeners.get(name) || [];
    const at = list.indexOf(fn);
    if (at >= 0) list.splice(at, 1);
  };
}

window.tolvkaEvent = (name, payloadText) => {
  let payload = null;
  try { payload = JSON.parse(payloadText); } catch (_) { payload = null; }
  for (const key of [name, '*']) for (const fn of [...(listeners.get(key) || [])]) fn(payload, name);
};

export function emitReady() {
  return invoke('plugin:event|emit', { event: 'app:ready', payload: null });
}
