import { describe, expect, test } from 'vitest';
import { formatClock, formatDate, formatDay, formatPlaytime, formatSize, linkCodeExpiry, percentOf } from './format.js';

describe('formatSize', () => {
  test.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [1250, '1.3 KB'],
    [1150, '1.2 KB'],
    [9960, '10.0 KB'],
    [9949, '9.9 KB'],
    [10000, '10 KB'],
    [10500, '11 KB'],
    [999499, '999 KB'],
    [999500, '1000 KB'],
    [1000000, '1.0 MB'],
    [1234567890, '1.2 GB'],
    [4_350_000_000_000, '4.4 TB'],
    [1e16, '10000 TB'],
    [512.4, '512 B'],
    [512.5, '513 B'],
    [1250.5, '1.3 KB'],
    [2_500_000.7, '2.5 MB'],
    [99_950_000.5, '100 MB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('formatClock', () => {
  test.each([
    [-5, '0:00'],
    [0.9, '0:00'],
    [59.9, '0:59'],
    [60, '1:00'],
    [3599, '59:59'],
    [3600, '60:00'],
    [7325, '122:05'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });
});

describe('formatPlaytime', () => {
  test.each([
    [-3, 'Not played yet'],
    [0, 'Not played yet'],
    [1, 'Played 1 min'],
    [119, 'Played 1 min'],
    [120, 'Played 2 min'],
    [3599, 'Played 59 min'],
    [3600, 'Played 1 h'],
    [7199, 'Played 1 h'],
    [86400, 'Played 24 h'],
    [360000, 'Played 100 h'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(formatPlaytime(seconds)).toBe(text);
  });
});

describe('percentOf', () => {
  test.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 3, 33],
    [2, 3, 66],
    [999, 1000, 99],
    [1000, 1000, 100],
    [1500, 1000, 150],
    [4_294_967_295, 4_294_967_296, 99],
  ])('(%s, %s) gives %s', (done, total, percent) => {
    expect(percentOf(done, total)).toBe(percent);
  });
});

describe('linkCodeExpiry', () => {
  const now = 1_700_000_000;
  test.each([
    [-10, 600],
    [0, 600],
    [0.5, 0.5],
    [600, 600],
    [600.5, 600],
    [3600, 600],
  ])('%s seconds left give now + %s', (left, after) => {
    expect(linkCodeExpiry(now + left, now)).toBe(now + after);
  });
});

// The tests run in Europe/Berlin (see the test set-up): summer time began on
// 31 March 2024 at 02:00, so that day had 23 hours; it ended on 27 October
// 2024, a day of 25 hours.
describe('formatDate and formatDay', () => {
  const at = (y, mo, d, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime() / 1000;
  const now = at(2026, 6, 15, 14, 30);

  test('the time zone is the one the cases are written for', () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe('Europe/Berlin');
  });

  test.each([
    ['one second after midnight today', at(2026, 6, 15, 0, 0, 1), 'today'],
    ['midnight today', at(2026, 6, 15), 'today'],
    ['later than now', now + 86400 * 3, 'today'],
    ['one second before midnight today', at(2026, 6, 14, 23, 59, 59), 'yesterday'],
    ['midnight yesterday', at(2026, 6, 14), 'yesterday'],
    ['one second before midnight yesterday', at(2026, 6, 13, 23, 59, 59), 'Jun 13'],
    ['two days back', at(2026, 3, 5, 12), 'Mar 5'],
    ['an earlier year', at(2024, 3, 5, 12), 'Mar 5, 2024'],
  ])('formatDay: %s', (_, moment, text) => {
    expect(formatDay(moment, now)).toBe(text);
  });

  test.each([
    ['the day after summer time began', at(2024, 4, 1, 10), at(2024, 3, 31, 0, 0, 1), at(2024, 3, 30, 23, 59, 59)],
    ['the day summer time began', at(2024, 3, 31, 10), at(2024, 3, 30, 0, 0, 1), at(2024, 3, 29, 23, 59, 59)],
    ['the day after summer time ended', at(2024, 10, 28, 0, 30), at(2024, 10, 27, 0, 0, 1), at(2024, 10, 26, 23, 59, 59)],
  ])('formatDay on %s: yesterday begins at the previous local midnight', (_, now, firstOfYesterday, lastBefore) => {
    expect(formatDay(firstOfYesterday, now)).toBe('yesterday');
    expect(formatDay(lastBefore, now)).not.toBe('yesterday');
  });

  test.each([
    [at(2026, 3, 5, 8), now, 'Mar 5'],
    [at(2026, 12, 31, 23, 59), now, 'Dec 31'],
    [at(2025, 12, 31, 23, 59), now, 'Dec 31, 2025'],
    [at(2026, 1, 1, 0, 0, 30), at(2025, 12, 31, 23, 0), 'Jan 1, 2026'],
  ])('formatDate(%s, %s) is %s', (moment, now, text) => {
    expect(formatDate(moment, now)).toBe(text);
  });
});
