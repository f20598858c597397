// The page's readings that events ask for (frontend/js/lib/load.js), without
// the window: a synchronisation tells of thousands of invoices one event at
// a time, and the page reads once more after the reading under way, not once
// an event; a call after the readings ended reads again.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { coalesced } from '../../../frontend/js/lib/load.js';

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('the calls during a reading make one more reading after it', async () => {
  const started = [];
  const ends = [];
  const read = coalesced(() => new Promise((resolve) => {
    started.push(started.length + 1);
    ends.push(resolve);
  }));
  const whole = read();
  for (let i = 0; i < 1000; ++i) read();
  assert.deepEqual(started, [1]);
  ends.shift()();
  await settle();
  assert.deepEqual(started, [1, 2], 'the burst made one reading more, begun after the first ended');
  ends.shift()();
  await whole;
  assert.deepEqual(started, [1, 2]);
  const later = read();
  assert.deepEqual(started, [1, 2, 3]);
  ends.shift()();
  await later;
});
