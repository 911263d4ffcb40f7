// Answer-to-paint timing of the page's refresh, and of opening the receipts
// page, on a device with a long history of sales and queued commands.
// Not a test: run by hand (`node tests/page/bench/refresh-timing.mjs`, with
// LEDORA_BUILD pointing at the build folder) or through `make bench`.
//
// The engine makes one real cash sale (enrollment with the simulated server,
// a register opening, a draft and a payment); its `state` answer is then
// grown to BENCH_SALES sales (1,000 and 10,000 unless it says otherwise) by
// copying that sale and its queued command under new ids, references and
// times, most of them synchronised. The page's shipped bridge gets that
// answer as JSON text from beneath its transport, as the page host's reply;
// every other command goes to the page host. Measured in the page:
// performance.now() when the answer arrives (before it is parsed), and in a
// task queued by the first animation frame after the refresh has finished,
// so the frame's style, layout and paint are included. Beside it: the
// bridge's JSON.parse of that text, and the refresh less that parse.
import { benchPage, enroll, runBench, stats, table, within } from './timing.mjs';

const sizes = (process.env.BENCH_SALES || '1000,10000').split(',').map(Number).filter(n => n > 0);
const rounds = Number(process.env.BENCH_ROUNDS || 10);

// Grows the engine's answer in the page, so that the long answers never
// cross the browser's debugging connection: `window.benchHistory`.
function benchHistory() {
  const hex = (n, width) => n.toString(16).padStart(width, '0');
  const uuidOf = (kind, i) => `${hex(kind, 8)}-0000-4000-8000-${hex(i, 12)}`;
  const referenceOf = i => 'B' + i.toString(36).toUpperCase().padStart(5, '0');

  // The engine's answer with `count` sales and their commands; every 25th
  // sale still waits to synchronise.
  function grown(state, count) {
    const sale = state.sales[0];
    const command = state.commands[0];
    const start = Date.parse('2031-01-01T08:00:00Z');
    const sales = [];
    const commands = [];
    for (let i = 0; i < count; i += 1) {
      const status = i % 25 === 24 ? 'PENDING' : 'SYNCED';
      const created = new Date(start + i * 97000).toISOString().replace('.000Z', '+00:00');
      const copy = { ...sale, sale_uuid: uuidOf(1, i), offline_reference: referenceOf(i), created_at: created, status };
      if (status === 'SYNCED') copy.canonical = { final_invoice_url: state.server + '/invoice/' + i, transaction_id: i };
      sales.push(copy);
      commands.push({
        ...command,
        command: { ...command.command, command_uuid: uuidOf(2, i), payload: { ...command.command.payload, sale_uuid: copy.sale_uuid, offline_reference: copy.offline_reference } },
        status,
      });
    }
    return { ...state, sales, commands };
  }

  // The next answer after a synchronisation pass: one new sale and its
  // command, and the last ten waiting sales synchronised.
  function afterPass(snapshot, serial) {
    const last = snapshot.sales.at(-1);
    const lastCommand = snapshot.commands.at(-1);
    const created = new Date(Date.parse(last.created_at) + 60000).toISOString().replace('.000Z', '+00:00');
    const added = { ...last, sale_uuid: uuidOf(3, serial), offline_reference: 'N' + referenceOf(serial), created_at: created, status: 'PENDING' };
    delete added.canonical;
    const addedCommand = {
      ...lastCommand,
      command: { ...lastCommand.command, command_uuid: uuidOf(4, serial), payload: { ...lastCommand.command.payload, sale_uuid: added.sale_uuid, offline_reference: added.offline_reference } },
      status: 'PENDING',
    };
    const sales = [...snapshot.sales, added];
    const commands = [...snapshot.commands, addedCommand];
    let changed = 0;
    for (let i = sales.length - 2; i >= 0 && changed < 10; i -= 1) {
      if (sales[i].status !== 'PENDING') continue;
      sales[i] = { ...sales[i], status: 'SYNCED' };
      commands[i] = { ...commands[i], status: 'SYNCED' };
      changed += 1;
    }
    return { ...snapshot, sales, commands };
  }

  window.benchHistory = { grown, afterPass };
  // `state` is answered with the page host's reply in `window.benchState`,
  // when there is one; its arrival is timed (its parse is timed beneath the
  // bridge).
  window.benchReply = cmd => {
    if (cmd !== 'state' || typeof window.benchState !== 'string') return undefined;
    window.benchArrived = performance.now();
    return window.benchState;
  };
}

const { header, row } = table(48);

// The bound of every wait below: one command of the engine, or one refresh
// or page switch with its painted frame.
const bound = 60000;

// One real sale and its queued command, made by the engine.
async function realSale(page, host, sim) {
  await enroll(page, host, sim, 120000);
  const ok = answer => {
    if (answer.error) throw new Error(answer.error);
    return answer.ok;
  };
  const invoke = (cmd, args) => within(bound, `the engine's answer to ${cmd}`, host.invoke(cmd, args));
  const state = ok(await invoke('state'));
  const account = state.policy && state.policy.cash_accounts && state.policy.cash_accounts[0] ? state.policy.cash_accounts[0].id : 0;
  ok(await invoke('open_register', { opening: '100', account }));
  const products = ok(await invoke('search_products', { query: '', category: null, browse: true })).items;
  const customer = state.customers.find(c => c.is_default) || state.customers[0];
  const saved = ok(await invoke('save_draft', {
    id: null,
    lines: products.slice(0, 3).map(p => ({ variation_id: p.variation_id, quantity: '1' })),
    customer: customer.id,
    held: false,
    discount: { discount_type: 'fixed', discount_amount: '0', notes: '' },
  }));
  ok(await invoke('pay', { draftId: saved.id, cash: '100000' }));
  return ok(await invoke('state'));
}

// Answers the page's next `state` with its current history, or first with
// that history after one more pass; refreshes and waits for the painted
// frame. The answer's text is made before the clock starts.
const refreshWith = (page, pass) => within(bound, 'a refresh and its painted frame', page.evaluate(async next => {
  if (next) {
    window.benchSerial = (window.benchSerial || 0) + 1;
    window.benchSnapshot = window.benchHistory.afterPass(window.benchSnapshot, window.benchSerial);
  }
  window.benchState = JSON.stringify({ ok: window.benchSnapshot });
  await refresh();
  const done = performance.now();
  await new Promise(resolve => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const painted = performance.now();
  return { total: painted - window.benchArrived, parse: window.benchParseMs, script: done - window.benchArrived };
}, pass));

// Shows a page, as its button does, and waits for the painted frame.
const open = (page, id) => within(bound, `page ${id} shown and painted`, page.evaluate(async target => {
  const start = performance.now();
  showPage(target);
  const done = performance.now();
  await new Promise(resolve => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return { total: performance.now() - start, script: done - start };
}, id));

async function measure(browser, host, base, count) {
  // A page whose history holds `count` sales, refreshed once with it.
  const fresh = async () => {
    const page = await benchPage(browser, host, benchHistory);
    await page.goto(host.origin + '/index.html');
    await page.waitForFunction(() => data.authorized === true);
    // No timer pass repaints the page while measuring; home has opened.
    await page.evaluate(() => {
      backgroundSync = async () => undefined;
    });
    await page.waitForFunction(() => currentPage === 'home' && !syncing);
    const bytes = await within(bound, `a history of ${count} sales`, page.evaluate(([state, n]) => {
      window.benchSnapshot = window.benchHistory.grown(state, n);
      return JSON.stringify(window.benchSnapshot).length;
    }, [base, count]));
    await refreshWith(page, false);
    return { page, bytes };
  };

  const results = [];
  const add = (name, values) => results.push([name, stats(values)]);

  // Receipts opened for the first time (nothing built yet), and again.
  const cold = [];
  const coldScript = [];
  const warm = [];
  let bytes = 0;
  for (let r = 0; r < Math.max(3, Math.ceil(rounds / 2)); r += 1) {
    const session = await fresh();
    bytes = session.bytes;
    const first = await open(session.page, 'receipts');
    cold.push(first.total);
    coldScript.push(first.script);
    await open(session.page, 'home');
    warm.push((await open(session.page, 'receipts')).total);
    await session.page.close();
  }

  const { page } = await fresh();
  const series = async (pageId, pass) => {
    await open(page, pageId);
    // A list shown for the first time is built in parts; the refreshes
    // measured come once it is whole.
    await page.waitForFunction(() => !document.querySelector('[aria-busy]'));
    await refreshWith(page, pass);  // warm-up
    const seen = [];
    for (let r = 0; r < rounds; r += 1) seen.push(await refreshWith(page, pass));
    return seen;
  };
  // The same answer again (the 15-second timer's usual case), then answers
  // that changed a little, with each list on screen in turn.
  const unchangedPos = await series('pos', false);
  const unchangedReceipts = await series('receipts', false);
  const unchangedCenter = await series('center', false);
  const unchangedRegister = await series('reports', false);
  const changedPos = await series('pos', true);
  const changedReceipts = await series('receipts', true);
  const changedCenter = await series('center', true);
  const changedRegister = await series('reports', true);
  await page.close();

  const parse = [unchangedPos, unchangedReceipts, unchangedCenter, unchangedRegister, changedPos, changedReceipts, changedCenter, changedRegister]
    .flat().map(s => s.parse);
  add('refresh, same answer, point of sale shown', unchangedPos.map(s => s.total));
  add('refresh, same answer, receipts shown', unchangedReceipts.map(s => s.total));
  add('refresh, same answer, sync center shown', unchangedCenter.map(s => s.total));
  add('refresh, same answer, register shown', unchangedRegister.map(s => s.total));
  add('refresh, after a pass, point of sale shown', changedPos.map(s => s.total));
  add('refresh, after a pass, receipts shown', changedReceipts.map(s => s.total));
  add('refresh, after a pass, sync center shown', changedCenter.map(s => s.total));
  add('refresh, after a pass, register shown', changedRegister.map(s => s.total));
  add('  bare: JSON.parse of the answer', parse);
  add('  same answer, point of sale, less the parse', unchangedPos.map(s => s.total - s.parse));
  add('  same answer, receipts, less the parse', unchangedReceipts.map(s => s.total - s.parse));
  add('  same answer, sync center, less the parse', unchangedCenter.map(s => s.total - s.parse));
  add('  same answer, register, less the parse', unchangedRegister.map(s => s.total - s.parse));
  add('  after a pass, point of sale, less the parse', changedPos.map(s => s.total - s.parse));
  add('  after a pass, receipts, less the parse', changedReceipts.map(s => s.total - s.parse));
  add('  after a pass, receipts, script only', changedReceipts.map(s => s.script - s.parse));
  add('  after a pass, sync center, less the parse', changedCenter.map(s => s.total - s.parse));
  add('  after a pass, register, less the parse', changedRegister.map(s => s.total - s.parse));
  add('receipts opened, first time', cold);
  add('  script only (rows built and inserted)', coldScript);
  add('receipts opened again, nothing changed', warm);
  return { results, bytes };
}

runBench(async ({ sim, host, browser }) => {
  const setup = await benchPage(browser, host);
  const base = await realSale(setup, host, sim);
  await setup.close();
  for (const count of sizes) {
    const { results, bytes } = await measure(browser, host, base, count);
    console.log(`\n${count} sales and commands; the answer is ${(bytes / 1048576).toFixed(1)} MiB of JSON; ms from the answer's arrival (or the page's showing) to the painted frame`);
    console.log(header(''));
    for (const [name, s] of results) console.log(row(name, s));
  }
  console.log('\n"After a pass": one new sale and command, and ten waiting sales synchronised since the last answer.');
  console.log('"Painted frame": a task queued by the first animation frame after the work, so style, layout and paint are in.');
});
