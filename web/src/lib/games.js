// What the signed-in pages make of the live store's catalog, statuses and
// queue: the library list, a tile's state, the game page's main action and
// the downloads menu's texts. Plain functions of their inputs.
import { formatClock, formatSize, percentOf } from './format.js';

export const DEFAULT_STATUS = Object.freeze({
  installed: null,
  latest: null,
  queued: false,
  progress: null,
  ready: null,
  running: false,
  unverified: null,
});

// The catalog's games in its order, then every game the launcher reports a
// status for that the catalog does not know (an installed game that left
// it), titled by its id. `previous`, the list made before, hands its item on
// to every game whose entry and status read the same, so that screens keyed
// by item redraw only the games that changed. An item holds a copy of the
// status as it read when the item was made: the store writes a download's
// progress into its entry in place.
export function libraryGames(catalog, statuses, previous = []) {
  const before = new Map(previous.map((item) => [item.id, item]));
  // A reused item, or a new one with its own copy of the status (the pair
  // and the installed record inside are replaced, never changed: one level
  // of copy is enough).
  const item = (id, title, description, cover, banner, status) => {
    const made = { id, title, description, cover, banner, status };
    const old = before.get(id);
    if (old && sameItem(old, made)) return old;
    if (status !== DEFAULT_STATUS) made.status = { ...status };
    return made;
  };
  const games = catalog?.games ?? [];
  const known = new Set(games.map((g) => g.id));
  const items = games.map((g) =>
    item(
      g.id,
      g.title,
      g.description ?? '',
      g.cover ?? '',
      g.banner ?? '',
      Object.hasOwn(statuses ?? {}, g.id) ? statuses[g.id] : DEFAULT_STATUS,
    ),
  );
  for (const [id, status] of Object.entries(statuses ?? {})) {
    if (!known.has(id)) items.push(item(id, id, '', '', '', status));
  }
  return items;
}

function sameItem(a, b) {
  return (
    a.title === b.title &&
    a.description === b.description &&
    a.cover === b.cover &&
    a.banner === b.banner &&
    sameValue(a.status, b.status)
  );
}

// Equality of JSON values, member by member.
function sameValue(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.hasOwn(b, k) && sameValue(a[k], b[k]));
}

// The download pair only counts while the game is queued: a stale pair on
// a status that left the queue says nothing about a download.
function downloadPair(status) {
  return status.queued && Array.isArray(status.progress) ? status.progress : null;
}

export function tileState(status, paused) {
  const pair = downloadPair(status);
  const percent = pair ? percentOf(pair[0], pair[1]) : null;
  const tile = (chip, extra = {}) => ({ chip, progress: null, dim: false, play: false, ...extra });
  if (status.installed === null || status.installed === undefined) {
    if (percent !== null) return tile(`${paused ? 'paused' : 'installing'} ${percent}%`, { progress: percent, dim: true });
    if (status.queued) return tile(paused ? 'paused' : 'queued', { dim: true });
    if (status.latest === null || status.latest === undefined) return tile('unavailable', { dim: true });
    return tile('not installed', { dim: true });
  }
  if (status.running) return tile('running');
  if (percent !== null) return tile(`${paused ? 'update paused' : 'updating'} ${percent}%`, { progress: percent, play: true });
  if (status.queued) return tile(paused ? 'update paused' : 'update queued', { play: true });
  if (status.ready !== null && status.ready !== undefined) return tile('update ready', { play: true });
  return tile(null, { play: true });
}

const isSet = (v) => v !== null && v !== undefined;

// The game page's main button. `speed` is bytes per second or undefined;
// `head` says whether the game heads the queue.
export function gameAction(status, paused, speed, head) {
  const pair = downloadPair(status);
  const percent = pair ? percentOf(pair[0], pair[1]) : null;
  const sizes = pair ? `${formatSize(pair[0])} / ${formatSize(pair[1])}` : '';
  const act = (label, action, note, extra = {}) => ({ label, action, note, tone: 'plain', progress: null, update: null, ...extra });
  const installed = status.installed;
  if (status.running) return act('Running', null, 'Stop is in the \u2699 menu');
  if (!isSet(installed)) {
    if (status.queued && paused) return act('Resume', 'resume', pair ? `Paused \u00b7 ${sizes}` : 'Paused', { progress: percent });
    if (pair) {
      let note = sizes;
      if (speed) note += ` \u00b7 ${formatSize(speed)}/s \u00b7 ${formatClock((pair[1] - pair[0]) / speed)}`;
      return act('Pause', 'pause', note, { progress: percent });
    }
    if (status.queued && head) return act('Pause', 'pause', 'Starting\u2026');
    if (status.queued) return act('Queued', null, 'Waits for the downloads before it');
    if (!isSet(status.latest)) return act('Unavailable', null, 'No build for this computer yet');
    const note = status.unverified === status.latest ? 'This version could not be verified' : `Version ${status.latest}`;
    return act('Install', 'install', note, { tone: 'accent' });
  }
  if (status.queued && isSet(status.latest)) {
    const note =
      percent !== null
        ? `${status.latest} ${paused ? 'paused' : 'downloading'} ${percent}%`
        : `${status.latest} ${paused ? 'paused' : 'queued'}`;
    return act(`Play ${installed.version}`, 'play', note, { tone: 'ok', progress: percent });
  }
  if (isSet(status.ready)) return act('Play', 'play', `${status.ready} ready, applied on Play`, { tone: 'ok' });
  if (isSet(status.latest) && status.latest !== installed.version) {
    const note = status.unverified === status.latest ? 'This update could not be verified' : `${status.latest} is out`;
    return act('Play', 'play', note, { tone: 'ok', update: status.latest });
  }
  return act('Play', 'play', 'up to date', { tone: 'ok' });
}

// The downloads menu's entries, in queue order.
export function queueEntries(queue, games) {
  const byId = new Map(games.map((g) => [g.id, g]));
  return (queue?.games ?? []).map((id) => {
    const item = byId.get(id);
    const progress = item?.status?.progress;
    return {
      id,
      title: item ? item.title : id,
      percent: Array.isArray(progress) ? percentOf(progress[0], progress[1]) : null,
    };
  });
}

// The downloads button's label in two parts, or null when nothing is
// queued: `lead` up to the title, and `percent` (" 42%", or empty), which
// the button shows whole however long the title is.
export function queueSummaryParts(entries, paused) {
  if (entries.length === 0) return null;
  const first = entries[0];
  return {
    lead: `${paused ? 'Paused \u00b7 ' : '\u2193 '}${first.title}`,
    percent: first.percent !== null ? ` ${first.percent}%` : '',
  };
}

// The downloads button's label, or null when nothing is queued.
export function queueSummary(entries, paused) {
  const parts = queueSummaryParts(entries, paused);
  return parts && parts.lead + parts.percent;
}

export function entryStateText(entry, index, paused) {
  if (entry.percent !== null) return `${entry.percent}%`;
  if (index > 0) return 'waiting';
  return paused ? 'paused' : 'starting';
}

const DISK_NUMBERS = /(\d+) bytes needed, (\d+) free/;

// The launcher's own message carries the two byte counts; an operating
// system's text does not, and is shown as it came.
export function diskFullText(title, message) {
  const found = DISK_NUMBERS.exec(message ?? '');
  if (!found) return `${title} can't download: ${message}`;
  return `${title} needs ${formatSize(Number(found[1]))} and the disk has ${formatSize(Number(found[2]))} free.`;
}

export function verifyText(count) {
  if (count > 0) return `Repaired ${count} file${count === 1 ? '' : 's'}.`;
  return 'All files are fine.';
}

// The library's grid fills each row with as many columns of at least
// TILE_MIN px as fit, sharing the width, with gaps of TILE_GAP px
// (LibraryPage's style): a tile's width in a grid `width` px wide.
export const TILE_MIN = 170;
export const TILE_GAP = 18;
export function tileWidth(width) {
  const columns = Math.max(1, Math.floor((width + TILE_GAP) / (TILE_MIN + TILE_GAP)));
  return Math.max(TILE_MIN, (width - TILE_GAP * (columns - 1)) / columns);
}

// The width in device pixels to ask a tile's cover at: the tile's own on
// this screen, rounded up to a step of 16, so that a window resized by a few
// pixels keeps the covers it has rather than asking for all of them again.
export const coverWidth = (tile, ratio) => Math.min(2048, Math.ceil((tile * ratio) / 16) * 16);
