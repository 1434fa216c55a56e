// The short English texts the screens show for sizes, durations, dates, play
// time and percentages. Nothing is localised; dates use the local time zone.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
export const LINK_CODE_LIFETIME = 600;

const nowSeconds = () => Date.now() / 1000;

// Whole byte counts are divided and rounded (halves up) in integers, so that a
// half stays exactly a half after the divisions by 1000; speeds carry a
// fraction and are rounded as numbers.
export function formatSize(bytes) {
  if (Number.isInteger(bytes)) {
    const b = BigInt(bytes);
    let unit = 0;
    let divisor = 1n;
    while (unit < UNITS.length - 1 && b >= divisor * 1000n) {
      divisor *= 1000n;
      unit += 1;
    }
    if (unit > 0 && b < divisor * 10n) {
      const tenths = (20n * b + divisor) / (2n * divisor);
      return `${tenths / 10n}.${tenths % 10n} ${UNITS[unit]}`;
    }
    return `${(2n * b + divisor) / (2n * divisor)} ${UNITS[unit]}`;
  }
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  if (unit > 0 && value < 10) {
    const tenths = Math.floor(value * 10 + 0.5);
    return `${Math.floor(tenths / 10)}.${tenths % 10} ${UNITS[unit]}`;
  }
  return `${Math.floor(value + 0.5)} ${UNITS[unit]}`;
}

export function formatClock(seconds) {
  const whole = seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function formatDate(moment, now = nowSeconds()) {
  const date = new Date(moment * 1000);
  const text = `${MONTHS[date.getMonth()]} ${date.getDate()}`;
  return date.getFullYear() === new Date(now * 1000).getFullYear() ? text : `${text}, ${date.getFullYear()}`;
}

// Days begin at local midnight, whatever their length: the day after a
// daylight-saving change is 23 or 25 hours long, so "yesterday" is found by
// the calendar, never by subtracting 86400 seconds.
export function formatDay(moment, now = nowSeconds()) {
  const today = new Date(now * 1000);
  const startOfToday = new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime() / 1000;
  if (moment >= startOfToday) return 'today';
  const startOfYesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1).getTime() / 1000;
  if (moment >= startOfYesterday) return 'yesterday';
  return formatDate(moment, now);
}

export function formatPlaytime(seconds) {
  if (!(seconds > 0)) return 'Not played yet';
  if (seconds < 3600) return `Played ${Math.max(1, Math.floor(seconds / 60))} min`;
  return `Played ${Math.floor(seconds / 3600)} h`;
}

export function percentOf(done, total) {
  return total > 0 ? Math.floor((done * 100) / total) : 0;
}

// The code is counted down against the computer's clock; a service clock that
// runs ahead or behind must show it neither expired nor valid for too long.
export function linkCodeExpiry(expiresAt, now) {
  const remaining = expiresAt - now;
  return remaining > 0 && remaining <= LINK_CODE_LIFETIME ? now + remaining : now + LINK_CODE_LIFETIME;
}
