// The window bench's side inside the program's page: the test build runs
// this file after its probe (KORVANE_PROBE_SCRIPT). Every result is one line
// "bench: <json>" on the program's standard output. In order:
//   painted  the time from the first catalog answer to the first frame that
//            shows the library (every tile in view; and to the frame with a
//            tile for every game), then the whole grid's markup set at once
//            (three times) in the same place;
//   scroll   the frame times of scrolling the library from top to bottom,
//            then of the same scroll over plain blocks of the same layout;
//   event    after the core event `started`, how many tiles rendered again
//            and how many changed in the document.
// The page counts its tile renders in `korvaneRenders` (web/src/lib/counts.js).
(() => {
  const say = (what, value) =>
    window.webkit.messageHandlers.korvaneProbe.postMessage('bench: ' + JSON.stringify({ what, ...value }));
  const renders = { tiles: 0 };
  Object.defineProperty(window, 'korvaneRenders', { value: renders });
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  // Resolves once the frame after the current task has been drawn: a task
  // posted from an animation frame callback runs after that frame's paint.
  const painted = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now());
        channel.port2.postMessage(null);
      }),
    );
  // Resolves after the paint of the first frame at whose start `condition`
  // holds: what the document holds when an animation frame callback runs is
  // drawn in that frame. (Checking in one frame and then waiting for
  // `painted` would count one frame more than the library took.)
  const paintedOnce = (condition) =>
    new Promise((resolve) => {
      const check = () => {
        if (!condition()) return requestAnimationFrame(check);
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now());
        channel.port2.postMessage(null);
      };
      requestAnimationFrame(check);
    });
  const tiles = () => document.querySelectorAll('.grid > .cover');
  const until = async (condition) => {
    while (!condition()) await frame();
  };
  const idle = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // The command channel: the first answer of `catalog` with games in it
  // starts the clock (a launcher without a cached catalog answers null first).
  const channel = window.webkit.messageHandlers.korvane;
  const post = channel.postMessage.bind(channel);
  let answered = null;
  channel.postMessage = (text) => {
    const reply = post(text);
    const cmd = JSON.parse(text).cmd;
    if (cmd === 'catalog') {
      reply.then((body) => {
        const games = JSON.parse(body).ok?.games?.length ?? 0;
        if (answered || games === 0) return;
        // The probe's reports read the whole page: not while this measures.
        window.korvaneProbeQuiet = true;
        answered = { at: performance.now(), games, built: null, renders: renders.tiles, landed: null };
        // A task posted now runs once the page has handled this answer.
        const after = new MessageChannel();
        after.port1.onmessage = () => (answered.landed = performance.now() - answered.at);
        after.port2.postMessage(null);
        // When every tile is in the document.
        const watch = new MutationObserver(() => {
          if (tiles().length < games) return;
          answered.built = performance.now() - answered.at;
          watch.disconnect();
        });
        watch.observe(document.body, { childList: true, subtree: true });
      });
    }
    return reply;
  };

  async function paint() {
    await until(() => answered);
    const { at, games } = answered;
    // The library is painted when a frame shows every tile in view: the page
    // makes its tiles a slice at a time, the first slice more than a window
    // shows.
    const main = document.querySelector('main');
    const inView = () => {
      const made = tiles();
      if (made.length >= games) return true;
      const last = made[made.length - 1];
      return last !== undefined && last.getBoundingClientRect().top >= main.getBoundingClientRect().bottom;
    };
    const ours = (await paintedOnce(inView)) - at;
    const rendered = renders.tiles - answered.renders;
    const all = (await paintedOnce(() => tiles().length >= games)) - at;
    const { built, landed } = answered;
    // Settled: the statuses have landed (every generated game has a build).
    await until(() => ![...document.querySelectorAll('.cover .chip')].some((c) => c.textContent === 'unavailable'));
    await idle(1500);
    const grid = document.querySelector('.grid');
    const markup = grid.outerHTML;
    const peer = [];
    const peerBuilt = [];
    for (let run = 0; run < 3; run++) {
      grid.style.display = 'none';
      await painted();
      const start = performance.now();
      grid.insertAdjacentHTML('afterend', markup);
      peerBuilt.push(performance.now() - start);
      peer.push((await painted()) - start);
      grid.nextElementSibling.remove();
      grid.style.display = '';
      await painted();
      await idle(300);
    }
    window.korvaneProbeQuiet = false;
    say('painted', { games, ours, all, built, landed, rendered, peer, peerBuilt });
  }

  // Frame times while `main` scrolls by `step` pixels a frame from top to bottom.
  async function frames(main, step) {
    main.scrollTop = 0;
    await painted();
    await idle(500);
    const times = [];
    let last = await frame();
    while (main.scrollTop + main.clientHeight < main.scrollHeight - 1) {
      const from = main.scrollTop;
      main.scrollTop += step;
      if (main.scrollTop === from) break;
      const now = await frame();
      times.push(now - last);
      last = now;
    }
    return times;
  }

  async function scroll() {
    // A moment for the probe's own reports between two measurements: the
    // program's driver waits for the page's text.
    await idle(1000);
    const main = document.querySelector('main');
    const grid = document.querySelector('.grid');
    window.korvaneProbeQuiet = true;
    // Pictures still on their way when the scroll starts.
    const loading = [...document.querySelectorAll('.grid img')].filter((img) => !img.complete).length;
    const ours = await frames(main, 60);
    // The same layout of plain blocks: what the window itself needs.
    const blocks = grid.cloneNode(false);
    blocks.style.display = '';
    blocks.innerHTML = '<div style="aspect-ratio: 2 / 3; background: #1d212b"></div>'.repeat(tiles().length);
    grid.style.display = 'none';
    grid.after(blocks);
    const peer = await frames(main, 60);
    blocks.remove();
    grid.style.display = '';
    main.scrollTop = 0;
    await painted();
    window.korvaneProbeQuiet = false;
    say('scroll', { ours, peer, loading, tiles: tiles().length, height: main.scrollHeight });
  }

  // One core event for one game: renders counted, changed tiles watched.
  window.__KORVANE__.listen('core', async (event) => {
    if (event.event !== 'started') return;
    const before = renders.tiles;
    const start = performance.now();
    const changed = new Set();
    const watch = new MutationObserver((records) => {
      for (const r of records) {
        const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        const tile = node?.closest('.cover');
        if (tile) changed.add(tile.title);
      }
    });
    watch.observe(document.querySelector('.grid'), { subtree: true, childList: true, attributes: true, characterData: true });
    await until(() => [...document.querySelectorAll('.cover .chip')].some((c) => c.textContent === 'running'));
    const shown = (await painted()) - start;
    await idle(1500);
    watch.disconnect();
    say('event', { event: event.event, game: event.game, rendered: renders.tiles - before, changed: [...changed], ms: shown });
  });

  window.addEventListener('load', async () => {
    await paint();
    await scroll();
    say('ready', {});
  });
})();
