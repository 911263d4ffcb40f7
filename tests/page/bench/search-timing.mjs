// Keystroke-to-results timing of the product search on a large catalogue.
// Not a test: run by hand (`node tests/page/bench/search-timing.mjs`, with
// LEDORA_BUILD pointing at the build folder) or through `make bench`.
//
// The simulated server generates the catalogue (100,000 products unless
// BENCH_PRODUCTS says otherwise); the page host enrolls and runs the initial
// synchronisation; then, for each query, the field is given the query but its
// last character and that character is typed as a real key press. Measured
// in the page: performance.now() at the keydown, and in the first animation
// frame after the product list changed. The page's fixed input delay is part
// of that figure and reported beside it, as are the bridge round trip of the
// same search and the engine's own elapsed_ms.
import { enroll, hostBridge, runBench, stats, table } from './timing.mjs';

const products = Number(process.env.BENCH_PRODUCTS || 100000);
const rounds = Number(process.env.BENCH_ROUNDS || 5);

const { header, row } = table(34);

runBench(async ({ sim, host, browser }) => {
  await sim.control('catalog', { products, batch_limit: 2500 });
  // Names to look for: a spread of generated products.
  const sample = [];
  for (const id of [0.00007, 0.01234, 0.25003, 0.50505, 0.77777, 0.99991].map(f => Math.max(1, Math.round(f * products)))) sample.push((await sim.read(`item?group=products&id=${id}`)).item);

  const page = await browser.context.newPage();
  await page.addInitScript(hostBridge);
  const started = Date.now();
  await enroll(page, host, sim, 30 * 60000);
  // A pass takes a few batches of each group; further passes bring the
  // rest of the catalogue, as the page's periodic synchronisation would.
  let count = 0;
  for (let pass = 0; pass < 200; pass += 1) {
    const state = (await host.invoke('state')).ok;
    count = state.catalog_count;
    if (count >= products) break;
    const answer = await host.invoke('sync');
    if (answer.error) throw new Error('synchronisation failed: ' + answer.error);
  }
  if (count < products) throw new Error(`only ${count} of ${products} products arrived`);
  await page.evaluate(() => refresh());
  console.log(`catalogue: ${count} products cached; enrollment and synchronisation took ${((Date.now() - started) / 1000).toFixed(1)} s`);

  // No background pass or refresh repaints the list while measuring.
  await page.evaluate(() => {
    backgroundSync = async () => undefined;
  });
  await page.waitForFunction(() => !syncing);

  const names = sample.map(p => p.name);
  const prefixes = [...new Set(sample.flatMap(p => [p.name.slice(0, 2), p.name.slice(0, 4), p.name.split(' ')[1].slice(0, 3)]))];
  const codes = [sample[0].sku.slice(0, 8), sample[1].barcode, sample[2].sku];
  const groups = [['names', names], ['prefixes', prefixes], ['sku / barcode', codes]];

  const measure = query => page.evaluate(async text => {
    const field = document.getElementById('search');
    const list = document.getElementById('products');
    // The field holds all but the last character, without an input event.
    field.value = text.slice(0, -1);
    field.focus();
    return new Promise(resolve => {
      let down;
      const onKey = () => { down = performance.now(); };
      field.addEventListener('keydown', onKey, { capture: true, once: true });
      const observer = new MutationObserver(() => {
        observer.disconnect();
        const changed = performance.now();
        requestAnimationFrame(() => resolve({ down, changed, frame: performance.now(), count: results.length }));
      });
      observer.observe(list, { childList: true, subtree: true });
      window.__typeLast = text.slice(-1);
    });
  }, query);

  // Each measurement: arm the listeners, then press the last key.
  async function timed(query) {
    const pending = measure(query);
    await page.waitForFunction(() => window.__typeLast !== undefined);
    await page.keyboard.type(query.slice(-1));
    const seen = await pending;
    await page.evaluate(() => { delete window.__typeLast; });
    return seen;
  }

  // The same searches straight through the bridge: round trip and the
  // engine's own figure.
  const roundTrip = query => page.evaluate(async text => {
    const t0 = performance.now();
    const answer = await invoke('search_products', { query: text, category: '', browse: true });
    return { ms: performance.now() - t0, engine: Number(answer.elapsed_ms), items: answer.items.length };
  }, query);

  for (const [, queries] of groups) for (const q of queries) await timed(q);  // warm up

  const keyToPaint = [];
  const keyToList = [];
  const trips = [];
  const engine = [];
  console.log('\nkeystroke to painted results, ms (includes the page\'s 100 ms input delay)');
  console.log(header('queries'));
  const perGroup = [];
  for (const [name, queries] of groups) {
    const paint = [];
    for (let r = 0; r < rounds; r += 1) {
      for (const q of queries) {
        const seen = await timed(q);
        paint.push(seen.frame - seen.down);
        keyToList.push(seen.changed - seen.down);
        const trip = await roundTrip(q);
        trips.push(trip.ms);
        engine.push(trip.engine);
      }
    }
    keyToPaint.push(...paint);
    perGroup.push([name + ` (${queries.length} queries)`, stats(paint)]);
  }
  for (const [name, s] of perGroup) console.log(row(name, s));
  console.log(row('all', stats(keyToPaint)));
  console.log(row('  less the 100 ms input delay', stats(keyToPaint.map(v => v - 100))));
  console.log(row('  keystroke to list replaced', stats(keyToList)));
  console.log(row('  bridge round trip of the search', stats(trips)));
  console.log(row('  engine elapsed_ms', stats(engine)));
  console.log('\nThe page waits 100 ms after the last input before it searches; the figures above include it.');
  console.log('The bridge here is the page host over HTTP on loopback; the window\'s bridge is a WebKit message handler.');
  await page.close();
});
