// The page's reading of typed dates (frontend/js/lib/format.js), without
// the window: a date in its form that does not exist is told as such, by
// the day or the month at fault, not as a text in the wrong form; each
// bound of a month's days and of the months stands beside the case just
// inside it. And a range whose "do" comes before its "od" is told.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { readDate, parseDate, rangeProblem } from '../../../frontend/js/lib/format.js';

const form = 'Wpisz datę jako DD.MM.RRRR.';

test('a typed date reads as its day, or as what is wrong with it', () => {
  // [typed, the ISO date, or the words shown beside the field]
  const cases = [
    ['', { iso: '' }],
    ['28.02.2026', { iso: '2026-02-28' }],
    ['29.02.2026', { problem: 'Nie ma dnia 29.02.2026: luty 2026 ma 28 dni.' }],
    ['29.02.2028', { iso: '2028-02-29' }],
    ['29.02.2100', { problem: 'Nie ma dnia 29.02.2100: luty 2100 ma 28 dni.' }],
    ['29.02.2000', { iso: '2000-02-29' }],
    ['31.02.2026', { problem: 'Nie ma dnia 31.02.2026: luty 2026 ma 28 dni.' }],
    ['30.04.2026', { iso: '2026-04-30' }],
    ['31.04.2026', { problem: 'Nie ma dnia 31.04.2026: kwiecień 2026 ma 30 dni.' }],
    ['31.12.2026', { iso: '2026-12-31' }],
    ['32.12.2026', { problem: 'Nie ma dnia 32.12.2026: grudzień 2026 ma 31 dni.' }],
    ['1.1.2027', { iso: '2027-01-01' }],
    ['00.01.2027', { problem: 'Nie ma dnia 00.01.2027: styczeń 2027 ma 31 dni.' }],
    ['15.12.2026', { iso: '2026-12-15' }],
    ['15.13.2026', { problem: 'Nie ma miesiąca 13: miesiące mają numery od 01 do 12.' }],
    ['15.00.2026', { problem: 'Nie ma miesiąca 00: miesiące mają numery od 01 do 12.' }],
    ['2026-02-31', { problem: 'Nie ma dnia 31.02.2026: luty 2026 ma 28 dni.' }],
    ['31022026', { problem: 'Nie ma dnia 31.02.2026: luty 2026 ma 28 dni.' }],
    ['15.12.26', { problem: form }],
    ['jutro', { problem: form }],
    ['15.12', { problem: form }],
  ];
  for (const [typed, read] of cases) {
    assert.deepEqual(readDate(typed), read, typed);
    assert.equal(parseDate(typed), read.problem ? null : read.iso, typed);
  }
});

test('a range is told when its end comes before its start', () => {
  const reversed = 'Data „do” jest wcześniejsza niż data „od”.';
  assert.equal(rangeProblem('2026-12-20', '2026-12-10'), reversed);
  assert.equal(rangeProblem('2026-12-11', '2026-12-10'), reversed);
  assert.equal(rangeProblem('2026-12-10', '2026-12-10'), '');
  assert.equal(rangeProblem('2026-12-10', '2026-12-20'), '');
  assert.equal(rangeProblem('2026-12-20', ''), '');
  assert.equal(rangeProblem('', '2026-12-10'), '');
});
