// The settings page's rules: the self-update line, its button, and the chain
// that writes changes one after another.
import { asError, backend, errorText } from './backend.js';

export function updateText(status) {
  switch (status?.state) {
    case 'off':
      return `Updates are off: ${status.reason}.`;
    case 'checking':
      return 'Checking for a new version\u2026';
    case 'current':
      return 'Up to date';
    case 'downloading':
      // Divides first, in floating point: 29 of 100 reads 28.
      if (status.total) return `Downloading ${status.version}: ${Math.floor((status.done / status.total) * 100)}%`;
      return `Downloading ${status.version}\u2026`;
    case 'ready':
      return `${status.version} is ready: restart to update`;
    case 'failed':
      return `The last check failed: ${status.message}`;
    default:
      return '';
  }
}

// null: no button; false: shown but disabled; true: shown and enabled.
export function canCheckUpdate(status) {
  switch (status?.state) {
    case 'off':
    case 'ready':
      return null;
    case 'checking':
    case 'downloading':
      return false;
    default:
      return true;
  }
}

// Writes run one at a time, each merging its fields into the settings as
// they stand when it begins, so quick changes of different fields build on
// each other instead of one overwriting the other with an older record.
// `page` holds `settings` (null until read) and `error`; a failed write
// leaves the settings alone and does not stop the chain.
export function writeChain(page) {
  let tail = Promise.resolve();
  return (fields) => {
    tail = tail.then(async () => {
      if (!page.settings) return;
      const record = { ...page.settings, ...fields };
      page.error = '';
      try {
        await backend.setSettings(record);
        page.settings = record;
      } catch (e) {
        page.error = errorText(asError(e));
      }
    });
    return tail;
  };
}
