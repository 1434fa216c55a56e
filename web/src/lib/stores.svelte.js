// The launcher's changing state as the signed-in screens show it, kept up to
// date from the program's events. Every field but the counters and the meters
// is observable: a screen that shows one is redrawn when it, or a member in
// it, changes. Answers may come back in any order; each reload and catalog
// read carries its number, and only the newest one's answer lands.
import { asError, backend, errorText, onCore, onUpdate } from './backend.js';
import { count } from './counts.js';
import { libraryGames } from './games.js';

const SPEED_WINDOW = 5;

// A game's download speed over a sliding window of samples.
export class RateMeter {
  constructor(window = SPEED_WINDOW) {
    this.window = window;
    this.samples = [];
  }

  // Gives bytes per second, or undefined while there is under a second of history.
  add(time, bytes) {
    const newest = this.samples.at(-1);
    if (newest && newest[1] > bytes) this.samples = [];
    this.samples.push([time, bytes]);
    while (this.samples.length >= 2 && this.samples[1][0] <= time - this.window) this.samples.shift();
    const [firstTime, firstBytes] = this.samples[0];
    return time - firstTime >= 1 ? (bytes - firstBytes) / (time - firstTime) : undefined;
  }
}

const monotonicSeconds = () => performance.now() / 1000;

export class LiveStore {
  // Only ever replaced whole, never changed inside: kept as it came, without
  // a proxy for each of its games.
  catalog = $state.raw(null);
  // As answered too, without a proxy for each entry: every reload reads all
  // of them, and through proxies that was most of its cost. The one change
  // the store makes inside them, a download's progress, is announced through
  // `#edits`, which every reader of `statuses` follows.
  #statuses = $state.raw({});
  #edits = $state(0);
  queue = $state({ games: [], paused: false });
  offline = $state(false);
  diskFull = $state(null);
  problem = $state(null);
  errors = $state({});
  speed = $state({});
  rates = new Map();
  loads = 0;
  catalogs = 0;
  // The library list (`libraryGames`), made once per change of the catalog
  // or the statuses and read by every screen. A game whose entry and status
  // read as before keeps its item, so a change redraws only its own tiles.
  #games = [];
  games = $derived.by(() => {
    count('lists');
    return (this.#games = libraryGames(this.catalog, this.statuses, this.#games));
  });

  // `clock` gives monotonic seconds; tests hand in their own.
  constructor(clock = monotonicSeconds) {
    this.clock = clock;
  }

  get statuses() {
    void this.#edits;
    return this.#statuses;
  }

  set statuses(value) {
    this.#statuses = value;
  }

  start() {
    return onCore(
      (event) => this.#handle(event),
      () => {
        this.load(true);
        this.refresh();
      },
    );
  }

  #handle(event) {
    switch (event?.event) {
      case 'catalog':
        this.load(true);
        break;
      case 'progress':
        this.progress(event.game, event.done, event.total);
        break;
      case 'failed':
        this.errors[event.game] = event.error;
        this.load();
        break;
      case 'disk_full':
        this.diskFull = { game: event.game, message: event.message };
        this.load();
        break;
      case 'offline':
        this.offline = true;
        break;
      case 'online':
        this.offline = false;
        break;
      case 'account':
        break;
      default:
        this.load();
    }
  }

  async load(withCatalog = false) {
    if (withCatalog) this.loadCatalog();
    const number = ++this.loads;
    const [statuses, queue] = await Promise.allSettled([backend.statuses(), backend.queue()]);
    const failed = [statuses, queue].find((r) => r.status === 'rejected');
    if (failed) {
      if (number === this.loads) this.problem = errorText(asError(failed.reason));
      return;
    }
    if (number !== this.loads) return;
    this.problem = null;
    this.statuses = statuses.value;
    this.queue = queue.value;
    if (!this.queue.paused) this.diskFull = null;
    const head = this.#head();
    for (const game of Object.keys(this.speed)) {
      if (game !== head) {
        delete this.speed[game];
        this.rates.delete(game);
      }
    }
  }

  async loadCatalog() {
    const number = ++this.catalogs;
    let catalog;
    try {
      catalog = await backend.catalog();
    } catch {
      return;
    }
    if (number === this.catalogs) this.catalog = catalog;
  }

  async refresh() {
    try {
      await backend.refreshCatalog();
      this.offline = false;
    } catch (e) {
      if (asError(e).code === 'offline') this.offline = true;
    }
  }

  #head() {
    return this.queue.paused ? undefined : this.queue.games[0];
  }

  progress(game, done, total) {
    if (game === undefined || this.#head() !== game) return;
    this.offline = false;
    const status = this.statuses[game];
    if (status) {
      status.progress = [done, total];
      this.#edits += 1;
    }
    let meter = this.rates.get(game);
    if (!meter) {
      meter = new RateMeter(SPEED_WINDOW);
      this.rates.set(game, meter);
    }
    const speed = meter.add(this.clock(), done);
    if (speed !== undefined) this.speed[game] = speed;
  }
}

export class UpdateStore {
  status = $state({ state: 'idle' });
  error = $state('');

  start() {
    return onUpdate(
      (status) => {
        this.status = status;
      },
      () => {
        backend.updateStatus().then(
          (status) => {
            this.status = status;
          },
          () => {},
        );
      },
    );
  }

  check() {
    this.error = '';
    backend.checkUpdate().catch((e) => {
      this.error = errorText(asError(e));
    });
  }

  async restart() {
    this.error = '';
    try {
      await backend.restartToUpdate();
    } catch (e) {
      this.error = errorText(asError(e));
    }
  }
}
