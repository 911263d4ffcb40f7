// Keystroke-to-results timing of the product searches on a large catalogue:
// the counter's search and the back-office operation dialog's product
// look-up. Not a test: run by hand (`node tests/page/bench/search-timing.mjs`,
// with LEDORA_BUILD pointing at the build folder) or through `make bench`.
//
// The simulated server generates the catalogue (100,000 products unless
// BENCH_PRODUCTS says otherwise); the page host enrolls and runs the initial
// synchronisation; then, for each query, the field is given the query but its
// last character and that character is typed as a real key press. Measured
// in the page: performance.now() at the keydown, when the search's answer
// arrives from the page host (beneath the bridge), and in a task queued by
// the first animation frame after that arrival, so the frame's style, layout
// and paint are included. An answer equal to the list on screen paints
// nothing, so the arrival, not a change of the list, ends the measurement.
// The counter's fixed input delay is part of its figure and reported beside
// it (the dialog's look-up has none), as are the bridge round trip of the
// same search and the engine's own elapsed_ms.
import { benchPage, enroll, runBench, stats, table, within } from './timing.mjs';

const products = Number(process.env.BENCH_PRODUCTS || 100000);
const rounds = Number(process.env.BENCH_ROUNDS || 5);

const { header, row } = table(34);

// Bounds of the waits: one synchronisation pass, one keystroke's search
// with its painted frame, one search straight through the bridge.
const passBound = 10 * 60000;
const keyBound = 60000;
const tripBound = 60000;

runBench(async ({ sim, host, browser }) => {
  await within(passBound, 'the simulated server\'s catalogue', sim.control('catalog', { products, batch_limit: 2500 }));
  // Names to look for: a spread of generated products.
  const sample = [];
  for (const id of [0.00007, 0.01234, 0.25003, 0.50505, 0.77777, 0.99991].map(f => Math.max(1, Math.round(f * products)))) {
    sample.push((await within(tripBound, `the simulated server's product ${id}`, sim.read(`item?group=products&id=${id}`))).item);
  }

  const page = await benchPage(browser, host);
  const started = Date.now();
  await enroll(page, host, sim, 30 * 60000);
  // A pass takes a few batches of each group; further passes bring the
  // rest of the catalogue, as the page's periodic synchronisation would.
  let count = 0;
  for (let pass = 0; pass < 200; pass += 1) {
    const state = (await within(tripBound, 'the state after a synchronisation pass', host.invoke('state'))).ok;
    count = state.catalog_count;
    if (count >= products) break;
    const answer = await within(passBound, `synchronisation pass ${pass + 1}`, host.invoke('sync'));
    if (answer.error) throw new Error('synchronisation failed: ' + answer.error);
  }
  if (count < products) throw new Error(`only ${count} of ${products} products arrived`);
  await within(tripBound, 'the refresh after the catalogue arrived', page.evaluate(() => refresh()));
  console.log(`catalogue: ${count} products cached; enrollment and synchronisation took ${((Date.now() - started) / 1000).toFixed(1)} s`);

  // No background pass or refresh repaints the list while measuring.
  await page.evaluate(() => {
    backgroundSync = async () => undefined;
  });
  await page.waitForFunction(() => !syncing);
  // The workspace opens on Home; the counter's search is on its own page.
  await page.waitForFunction(() => currentPage === 'home');
  await page.evaluate(() => showPage('pos'));

  const names = sample.map(p => p.name);
  const prefixes = [...new Set(sample.flatMap(p => [p.name.slice(0, 2), p.name.slice(0, 4), p.name.split(' ')[1].slice(0, 3)]))];
  const codes = [sample[0].sku.slice(0, 8), sample[1].barcode, sample[2].sku];
  const groups = [['names', names], ['prefixes', prefixes], ['sku / barcode', codes]];

  // Arms the listeners on a search field and the bridge, then presses the
  // query's last key; answers the page's times.
  async function timed(field, query) {
    const pending = page.evaluate(async text => {
      const input = document.getElementById(text.field);
      // The field holds all but the last character, without an input event.
      input.value = text.query.slice(0, -1);
      input.focus();
      return new Promise(resolve => {
        let down;
        const onKey = () => { down = performance.now(); };
        input.addEventListener('keydown', onKey, { capture: true, once: true });
        // The answer to the whole query after the key press; the page's own
        // code then paints it (or keeps the equal list on screen).
        window.benchArrival = (cmd, args) => {
          if (down === undefined || cmd !== 'search_products' || !args || args.query !== text.query) return;
          window.benchArrival = undefined;
          const arrived = performance.now();
          requestAnimationFrame(() => setTimeout(() => resolve({ down, arrived, frame: performance.now() }), 0));
        };
        window.__typeLast = text.query.slice(-1);
      });
    }, { field, query });
    await page.waitForFunction(() => window.__typeLast !== undefined);
    await page.keyboard.type(query.slice(-1));
    const seen = await within(keyBound, `the answer and painted frame of the search "${query}" in #${field}`, pending);
    await page.evaluate(() => { delete window.__typeLast; });
    return seen;
  }

  // The same searches straight through the bridge: round trip and the
  // engine's own figure, with the arguments each screen sends.
  const roundTrip = (query, browse) => within(tripBound, `the bridge's search "${query}"`, page.evaluate(async ([text, all]) => {
    const t0 = performance.now();
    const answer = await invoke('search_products', { query: text, category: all ? '' : null, browse: all });
    return { ms: performance.now() - t0, engine: Number(answer.elapsed_ms), items: answer.items.length };
  }, [query, browse]));

  // One table: per query group, then all, then the parts of the figure.
  async function measureScreen(title, field, { browse, inputDelay }) {
    for (const [, queries] of groups) for (const q of queries) await timed(field, q);  // warm up
    const keyToPaint = [];
    const keyToAnswer = [];
    const trips = [];
    const engine = [];
    console.log('\n' + title);
    console.log(header('queries'));
    const perGroup = [];
    for (const [name, queries] of groups) {
      const paint = [];
      for (let r = 0; r < rounds; r += 1) {
        for (const q of queries) {
          const seen = await timed(field, q);
          paint.push(seen.frame - seen.down);
          keyToAnswer.push(seen.arrived - seen.down);
          const trip = await roundTrip(q, browse);
          trips.push(trip.ms);
          engine.push(trip.engine);
        }
      }
      keyToPaint.push(...paint);
      perGroup.push([name + ` (${queries.length} queries)`, stats(paint)]);
    }
    for (const [name, s] of perGroup) console.log(row(name, s));
    console.log(row('all', stats(keyToPaint)));
    if (inputDelay) console.log(row(`  less the ${inputDelay} ms input delay`, stats(keyToPaint.map(v => v - inputDelay))));
    console.log(row('  keystroke to answer arrived', stats(keyToAnswer)));
    console.log(row('  bridge round trip of the search', stats(trips)));
    console.log(row('  engine elapsed_ms', stats(engine)));
  }

  await measureScreen('counter search: keystroke to painted results, ms (includes the page\'s 100 ms input delay)',
    'search', { browse: true, inputDelay: 100 });

  // The operation dialog's look-up searches on every input event, with no
  // delay; an inventory count shows it without any party look-up.
  await page.evaluate(() => showPage('inventory'));
  await page.waitForSelector('#inventory [data-operation="count"]');
  await page.click('#inventory [data-operation="count"]');
  await page.waitForFunction(() => document.getElementById('erpDialog').open && document.getElementById('erpProductSearch'));
  await measureScreen('operation dialog\'s product look-up: keystroke to painted results, ms (no input delay)',
    'erpProductSearch', { browse: false, inputDelay: 0 });

  console.log('\nThe counter waits 100 ms after the last input before it searches; its figures include it.');
  console.log('The bridge here is the page host over HTTP on loopback; the window\'s bridge is a WebKit message handler.');
  await page.close();
});
