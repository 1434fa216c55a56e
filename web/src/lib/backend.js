// The page's one way to the program: a method per command, the two event
// subscriptions, picture URLs, and the texts every failure is shown as.
// Screens and stores never talk to the shell object themselves.
import { invoke, listen, schemeUrl } from './shell.js';

const send = (cmd, args = {}) => invoke(cmd, args);

export const backend = {
  startupError: () => send('startup_error'),
  account: () => send('account'),
  checkCode: (code) => send('check_code', { code }),
  // An invite that is not given goes as null; an empty one goes as it is.
  checkUsername: (name, invite) => send('check_username', { name, invite: invite ?? null }),
  register: (invite, username) => send('register', { invite, username }),
  redeem: (code) => send('redeem', { code }),
  me: () => send('me'),
  rename: (username) => send('rename', { username }),
  renameDevice: (name) => send('rename_device', { name }),
  // JSON has no bytes: a typed array would travel as an object keyed by index.
  setPicture: (image) =>
    send('set_picture', { image: Array.from(image instanceof ArrayBuffer ? new Uint8Array(image) : image) }),
  clearPicture: () => send('clear_picture'),
  linkCode: () => send('link_code'),
  removeDevice: (id) => send('remove_device', { id }),
  settings: () => send('settings'),
  setSettings: (settings) => send('set_settings', { settings }),
  catalog: () => send('catalog'),
  refreshCatalog: () => send('refresh_catalog'),
  statuses: () => send('statuses'),
  queue: () => send('queue'),
  install: (game) => send('install', { game }),
  pause: () => send('pause'),
  resume: () => send('resume'),
  play: (game) => send('play', { game }),
  stop: (game) => send('stop', { game }),
  verify: (game) => send('verify', { game }),
  uninstall: (game) => send('uninstall', { game }),
  latestNotes: (game) => send('latest_notes', { game }),
  openFolder: (game) => send('open_folder', { game }),
  updateStatus: () => send('update_status'),
  checkUpdate: () => send('check_update'),
  restartToUpdate: () => send('restart_to_update'),
};

// Subscribes at once and returns the ending operation before the subscription
// stands. `ready` runs once it stands, so that a caller's first read cannot
// miss a change published while the subscription was being made. Ending early
// still removes the subscription once it stands, right after `ready`; a
// refused subscription is silent.
function subscribe(event, handler, ready) {
  let ended = false;
  let remove = null;
  listen(event, (payload) => {
    if (!ended) handler(payload);
  }).then(
    (unlisten) => {
      ready?.();
      if (ended) unlisten();
      else remove = unlisten;
    },
    () => {},
  );
  return () => {
    if (ended) return;
    ended = true;
    if (remove) remove();
    remove = null;
  };
}

export const onCore = (handler, ready) => subscribe('core', handler, ready);
export const onUpdate = (handler, ready) => subscribe('update', handler, ready);

const PICTURE_ID = /^[0-9a-f]{64}$/;
const ASSET_NAME = /^[0-9a-f]{64}\.(webp|png|jpg)$/;

// Only a well-formed id or name becomes a URL: anything else from a record
// would otherwise reach the program's picture scheme as an arbitrary path.
export function pictureUrl(id) {
  return typeof id === 'string' && PICTURE_ID.test(id) ? schemeUrl(`picture/${id}`) : null;
}

const assetPath = (word, name) => (typeof name === 'string' && ASSET_NAME.test(name) ? schemeUrl(`${word}/${name}`) : null);

export const assetUrl = (name) => assetPath('asset', name);

// A cover as a library tile `width` device pixels wide shows it, cut to the
// tile's shape and scaled by the program, and with `dimmed` greyed and
// darkened too, as a dimmed tile shows it: a small plain picture is far
// cheaper to decode and to paint than a large or a filtered one.
export const coverUrl = (name, width, dimmed = false) =>
  Number.isInteger(width) && width >= 1 && width <= 2048 ? assetPath(`${dimmed ? 'dim' : 'cover'}/${width}`, name) : null;

export function asError(value) {
  if (typeof value === 'object' && value !== null && 'code' in value && 'message' in value) {
    return { code: String(value.code), message: String(value.message) };
  }
  return { code: 'unknown', message: String(value) };
}

export const errorMessages = Object.freeze({
  offline: "Korvane can't reach the service. Check the connection and try again.",
  code_unusable: "This code doesn't work. It may be mistyped, already used or expired.",
  bad_code: "This doesn't look like a code. Codes look like KRV-7K2M-QX9D.",
  wrong_code_kind: 'This code is for something else.',
  banned: 'This profile is banned.',
  username_taken: 'That name is taken',
  rate_limited: 'Too many tries. Wait a minute and try again.',
  bad_image: "Korvane can't read this picture. Use a PNG, JPEG or WebP.",
  image_too_small: 'The picture must be at least 64 \u00d7 64 pixels.',
  too_large: 'The picture is too big. The limit is 2 MB.',
  cannot_remove_current: "This device can't remove itself.",
  damaged: "Some of the game's files are missing or damaged. Verify files in the \u2699 menu repairs them.",
  unverified: 'This update could not be verified.',
  busy: 'Korvane is busy with this game. Try again in a moment.',
  running: 'The game is running.',
  unavailable: 'There is no build of this game for this computer.',
  not_installed: "The game isn't installed.",
  disk_full: 'The disk is full. Free some space and try again.',
});

export const usernameReasons = Object.freeze({
  too_short: 'At least 3 characters',
  too_long: 'At most 16 characters',
  bad_character: 'Only letters, digits, _ and -',
  reserved: 'That name is reserved',
  taken: 'That name is taken',
});

// Own rows only: a code such as "constructor" must not find a property of Object.
const row = (table, key) => (Object.hasOwn(table, key) ? table[key] : undefined);

export function errorText(error) {
  return row(errorMessages, error.code) ?? error.message;
}

// Starting a game that already runs is no error worth showing: gives "".
export function playErrorText(error) {
  return error.code === 'running' ? '' : errorText(error);
}

export function inviteErrorText(error, withInvite) {
  if (withInvite && error.code === 'unauthorized') {
    return "This invite code doesn't work any more. Go back and enter another one.";
  }
  return errorText(error);
}

export function reasonText(reason) {
  return row(usernameReasons, reason) ?? "That name can't be used";
}

// An action: focuses the element once when it is placed; later changes of
// the flag do nothing.
export function focusOnMount(node, flag = true) {
  if (flag) node.focus();
}
