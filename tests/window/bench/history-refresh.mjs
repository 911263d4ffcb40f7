// The page's refresh over a real history in the real window (ledora-desktop,
// WebKitGTK, through its own bridge), driven through WebDriver in a private
// desktop: 10,000 and 100,000 sales (BENCH_HISTORY), each with its
// synchronised command and the server's answer. The device enrolls with the
// simulated server and makes one real sale through the window's bridge; the
// window's database is then grown with copies of it under new ids. Measured
// in the window's page: the reload's first painted state (the whole answer)
// split by the page's start-up marks into the page's load, the bridge's
// wait (the first answer since the history grew beyond a later one,
// writing, the crossing, the parse, the joining of the parts), the page's work on the
// value and the frame, beside reloads with the one sale (the bare window's
// start) and further reloads; a scan right after that frame;
// then series of refreshes after a pass that adds one sale, from the call to the
// painted frame; beside them the whole answer crossing the bridge and
// JSON.parse of its text in the same page, and the web process's memory
// during start-up (the reload's and fresh program starts'), after the first
// and the last refresh of each series, and its peak. The figures that swing
// from one run to the next (the first painted state, the scan after it, the
// start's peak, the growth over the refreshes) are judged on their medians.
// The window's answers are not frozen, as in the window that ships.
// Not a test: run by `make bench` (or by hand with LEDORA_BUILD set).
import { readFile } from 'node:fs/promises';
import os from 'node:os';
import { startSimServer } from '../../page/support/processes.mjs';
import { copySales, ok, passOfOwn, sellOne } from '../../page/support/history.mjs';
import { goals, sampledMedian, samples, startupMarks, startupSplit, stats, table, within } from '../../page/bench/timing.mjs';
import { alive, descendants, startDesktop } from '../support/desktop.mjs';

const sizes = (process.env.BENCH_HISTORY || '10000,100000').split(',').map(Number).filter(n => n > 0);
const rounds = Number(process.env.BENCH_ROUNDS || 20);
const goalMs = 50;
// A whole answer from the call to the painted frame, in parses of it.
const wholeGoal = 2.5;
const readyText = 'Counter connected. Your workspace is ready.';

// The web processes under the driver (the program's WebKitWebProcess):
// the largest resident size and the largest peak, in MiB.
async function webProcessMiB(driver) {
  let rss = 0;
  let peak = 0;
  for (const pid of await descendants(driver.child.pid)) {
    try {
      const status = await readFile(`/proc/${pid}/status`, 'utf8');
      if (!/^Name:\s+WebKitWebProces/m.test(status)) continue;
      const kib = key => Number((status.match(new RegExp(`${key}:\\s+(\\d+)`)) || [])[1] || 0);
      rss = Math.max(rss, kib('VmRSS') / 1024);
      peak = Math.max(peak, kib('VmHWM') / 1024);
    } catch {
      // gone meanwhile
    }
  }
  return { rss, peak };
}

// The engine's commands through the window's own bridge, as envelopes, in
// the session that `current` answers (the program may be started again).
const windowBridge = current => ({
  invoke: (cmd, args = {}) => current().execute(`
    try {
      const value = await ledoraBridge.invoke(arguments[0], arguments[1]);
      return { ok: value === undefined ? null : value };
    } catch (error) {
      return { error: String(error) };
    }`, cmd, args),
});

// Sign In and Register Device & Initial Sync; the server approves at once.
async function enroll(session, sim) {
  await sim.control('approve-all', { on: true });
  await session.fill('#server', sim.origin);
  await session.fill('#deviceName', 'Bench counter');
  await session.click('#enroll');
  await session.waitFor('return document.getElementById("message").textContent.startsWith("Sign in and register");',
    { what: 'the sign-in step', timeout: 60000 });
  await session.click('#finish');
  const said = await session.waitFor(`const text = document.getElementById("message").textContent;
    return (text === arguments[0] || /unavailable|failed|could not/i.test(text)) && text;`,
  { args: [readyText], what: 'the first synchronisation', timeout: 120000 });
  if (said !== readyText) throw new Error('enrollment failed: ' + said);
}

// An error with its cause (a request to the driver that timed out).
const described = error => error.message + (error.cause ? ` (${error.cause.message || error.cause})` : '');

// Refreshes the page and waits for the painted frame; ms from the call.
const refreshed = session => session.execute(`
  const start = performance.now();
  await refresh();
  await new Promise(resolve => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return performance.now() - start;`);

// Reloads the page and waits, in the page, for its first painted state
// holding at least `sales` sales: the page's start-up marks, in ms from the
// start of its load. With a `code`, a scanner then types it and Enter into
// the search field at once, as a cashier would the moment the counter shows:
// `scanned` is ms from that frame to the line in the basket, priced by the
// engine (the sale is let go again). Waiting in the page keeps the driver's
// round trips out of the figure. The race ends the wait in any case.
// Without `reload`, the page loading as the program starts is waited for.
async function startUp(session, bridge, sales, bound, { code = null, reload = true } = {}) {
  if (reload) await within(bound, 'the reload', session.reload());
  const seen = await within(bound, 'the first painted state', session.execute(`
    const [sales, code, bound] = arguments;
    const begin = performance.now();
    const pause = () => new Promise(resolve => setTimeout(resolve, 1));
    let marks;
    for (;;) {
      marks = (() => {${startupMarks}})();
      if (marks && Array.isArray(data.sales) && data.sales.length >= sales) break;
      const said = document.getElementById('message').textContent;
      if (said) return { said };
      if (performance.now() - begin > bound) return { said: 'no painted state in ' + bound + ' ms' };
      await pause();
    }
    if (code === null) return marks;
    const field = document.getElementById('search');
    field.value = code;
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    const saved = () => lines.length && draft && draft.id;
    while (!saved() && performance.now() - marks.painted < 60000) await pause();
    if (!saved()) return { said: 'the scan added no line: ' + document.getElementById('message').textContent };
    return { ...marks, scanned: performance.now() - marks.painted, draft: draft.id };`, sales, code, bound));
  if (seen.draft !== undefined) ok(await bridge.invoke('cancel_draft', { id: seen.draft }));
  return seen;
}

// A start-up that must paint: its failure ends the measurement.
async function started(...args) {
  const seen = await startUp(...args);
  if (seen.said !== undefined) throw new Error(`the page's first call failed: ${seen.said}`);
  return seen;
}

// The whole answer of `state` (no revision quoted) through the window's
// transport, as the page's first call has it: in parts when it is longer
// than one part. Three times in each of two orders: each part asked for once
// the one before is read, and as the bridge asks, the next part already
// asked for while one is read. The crossing is the time the page waits for
// text beside JSON.parse of the texts that arrived (the engine's writing
// included): in the first order the parts' round trips added up, in the
// second the whole time less the parses; in ms. In the first order each
// part's wait is kept too: the first one's, beyond a later one's, is the
// engine writing the answer before anything leaves.
const wholeAnswer = session => session.execute(`
  const handler = window.webkit.messageHandlers.ledora;
  const ask = (index, ref) => handler.postMessage(index === 0 ? '{"cmd":"state","args":{},"channels":[],"parts":true}'
    : JSON.stringify({ cmd: 'state', args: {}, channels: [], part: { index, ref } }));
  const orders = { oneByOne: { crossing: [], parse: [], first: [], later: [] }, aheadByOne: { crossing: [], parse: [] } };
  let chars = 0;
  for (let i = 0; i < 6; i += 1) {
    const ahead = i % 2 === 1;
    let parsed = 0;
    let waited = 0;
    let parts = null;
    chars = 0;
    const begin = performance.now();
    let next = ask(0);
    for (let index = 0; index === 0 || (parts && index < parts.count); index += 1) {
      const start = performance.now();
      const text = await next;
      const arrived = performance.now();
      waited += arrived - start;
      if (!ahead) orders.oneByOne[index === 0 ? 'first' : 'later'].push(arrived - start);
      const more = index + 1;
      if (ahead && index > 0 && more < parts.count) next = ask(more, parts.ref);
      const value = JSON.parse(text);
      parsed += performance.now() - arrived;
      chars += text.length;
      if (index === 0) {
        parts = value.parts;
        if (ahead && parts && more < parts.count) next = ask(more, parts.ref);
      }
      if (!ahead && parts && more < parts.count) next = ask(more, parts.ref);
    }
    const order = ahead ? orders.aheadByOne : orders.oneByOne;
    order.crossing.push(ahead ? performance.now() - begin - parsed : waited);
    order.parse.push(parsed);
  }
  return { ...orders, chars };`);

async function measure(count) {
  // Bounded: a whole answer that never reaches the page ends the wait.
  const bound = Math.max(180000, count * 3);
  const desktop = await startDesktop();
  const sim = await startSimServer();
  let driver;
  let session;
  try {
    driver = await desktop.startDriver();
    // The window as it ships: under automation alone its bridge would
    // freeze every row, which in WebKit's engine costs a large history as
    // much memory again and slows reading its rows several times over.
    session = await desktop.launch(driver, ['--unfrozen-answers']);
    await session.scriptTimeout(bound);
    await session.waitFor('return typeof data !== "undefined" && data.authorized === false;',
      { what: 'the enrollment card', timeout: 120000 });
    await enroll(session, sim);
    const bridge = windowBridge(() => session);
    const state = ok(await bridge.invoke('state'));
    const account = state.policy?.cash_accounts?.[0]?.id ?? 0;
    ok(await bridge.invoke('open_register', { opening: '100', account }));
    await sellOne(bridge, state);
    const products = ok(await bridge.invoke('search_products', { query: '', category: null, browse: true })).items;
    const code = products[0].sku;

    // The bare window's start: reloads with the one sale.
    const sampling = { softMs: 60000, hardMs: Math.max(300000, count * 6) };
    const bares = await samples(() => started(session, bridge, 1, bound, { code }), { ...sampling, what: 'bare reloads' });
    // A web process's peak is its whole life's, and reloads leave memory
    // behind: the program starts afresh with the one sale (its page is the
    // one that reloads with the whole answer), and the further samples of
    // the start's peak are fresh starts of the program.
    const freshStart = async sales => {
      await within(60000, 'the program to end', desktop.quit(session, driver));
      session = await desktop.launch(driver, ['--unfrozen-answers']);
      await session.scriptTimeout(bound);
      await session.waitFor('return typeof data !== "undefined";', { what: 'the page of a fresh start', timeout: 120000 });
      await started(session, bridge, sales, bound, { reload: false });
      return webProcessMiB(driver);
    };
    const bareMiB = await freshStart(1);
    // The bare page's own pass (every 15 s) would start while the file
    // grows and upload the copies' waiting commands through the reload and
    // the scan; a counter's start has its first pass 15 s after it.
    await session.execute('backgroundSync = async () => undefined; return true;');
    await passOfOwn(bridge);
    await copySales({ home: desktop.home }, count - 1);

    // The reload: the page's first call gets the whole answer. The times are
    // the page's own, from the start of its load.
    let first;
    try {
      first = await startUp(session, bridge, count, bound, { code });
    } catch (error) {
      const { rss, peak } = await webProcessMiB(driver);
      return {
        missed: `the page did not paint the whole answer of ${count} sales: ${described(error)}; ` +
          `the web process holds ${rss.toFixed(0)} MiB, peak ${peak.toFixed(0)} MiB`,
      };
    }
    if (first.said !== undefined) return { missed: `the page's first call failed: ${first.said}` };
    first.ms = first.painted;
    const afterReload = await webProcessMiB(driver);
    try {
      await session.execute('backgroundSync = async () => undefined; return true;');
      // The copies' waiting commands go to the server in the first pass: not
      // a one-sale pass, and measured on its own.
      await passOfOwn(bridge);
      const settleMs = await refreshed(session);
      // Series of refreshes after a one-sale pass: the web process's growth
      // over each is one sample.
      const series = await samples(async () => {
        const times = [];
        let afterFirst;
        for (let r = 0; r < rounds; r += 1) {
          await sellOne(bridge, state);
          times.push(await refreshed(session));
          if (r === 0) afterFirst = await webProcessMiB(driver);
        }
        return { times, afterFirst, afterLast: await webProcessMiB(driver) };
      }, { ...sampling, what: `series of ${rounds} refreshes` });
      const held = count + rounds * series.length;
      const sales = await session.execute('return data.sales.length;');
      if (sales !== held) throw new Error(`the page holds ${sales} sales, not ${held}`);

      const whole = await wholeAnswer(session);
      // Again, now that the engine knows the rows it sent, for the medians;
      // last, so that the refreshes run in the page that started, not beside
      // the garbage of one left behind.
      const starts = await samples(() => started(session, bridge, held, bound, { code }),
        { ...sampling, given: [first], what: 'reloads of the whole answer' });
      const peak = await webProcessMiB(driver);
      // The start's peak over the bare page's: the reload's, then fresh starts'.
      const memory = await samples(() => freshStart(held), { ...sampling, given: [afterReload], what: 'program starts' });
      return {
        firstMs: first.ms, first, again: starts[1], starts, bares, bareMiB, settleMs, series, whole, afterReload, memory,
        peak: peak.peak,
      };
    } catch (error) {
      // What was measured before the failure is still a figure.
      const { rss, peak } = await webProcessMiB(driver);
      return {
        missed: `after the first painted state at ${first.ms.toFixed(0)} ms (web process ${afterReload.rss.toFixed(0)} MiB), ` +
          `what followed failed: ${described(error)}; the web process holds ${rss.toFixed(0)} MiB, peak ${peak.toFixed(0)} MiB`,
      };
    }
  } finally {
    // A page still busy with its answer may not let the session end: what
    // the driver started is ended by its process ids then.
    const started = driver ? await descendants(driver.child.pid) : [];
    if (session) await within(60000, 'the program to end', desktop.quit(session, driver)).catch(() => {});
    for (const pid of started) if (alive(pid)) process.kill(pid, 'SIGKILL');
    await sim.stop();
    await desktop.stop();
  }
}

const goal = goals();
console.log(`load average at the start: ${os.loadavg().map(l => l.toFixed(2)).join(' ')}`);
const { header, row } = table(52);
for (const count of sizes) {
  let m;
  try {
    m = await measure(count);
  } catch (error) {
    m = { missed: described(error) };
  }
  if (m.missed) {
    goal.size(count, m.missed);
    continue;
  }
  console.log(`\n${count} sales in the window's database; the whole answer is ${(m.whole.chars / 1048576).toFixed(1)} MiB`);
  const refreshMs = m.series.flatMap(one => one.times);
  console.log(header(''));
  console.log(row('refresh after a one-sale pass, call to painted frame', stats(refreshMs)));
  console.log(row('whole answer across the bridge, part after part', stats(m.whole.oneByOne.crossing)));
  console.log(row('  bare: JSON.parse of the whole answer', stats(m.whole.oneByOne.parse)));
  console.log(row('the same, next part asked while one is read', stats(m.whole.aheadByOne.crossing)));
  console.log(row('  bare: JSON.parse of the whole answer', stats(m.whole.aheadByOne.parse)));
  console.log(`reload to the first painted state (whole answer): ${m.firstMs.toFixed(0)} ms; ` +
    `with the one sale (the bare window's start): ${m.bares[0].painted.toFixed(0)} ms`);
  // The bridge's wait for the whole answer: writing it is the first part's
  // wait beyond a later part's.
  const f = m.first;
  const parse = stats([...m.whole.oneByOne.parse, ...m.whole.aheadByOne.parse]).median;
  const later = m.whole.oneByOne.later.length ? stats(m.whole.oneByOne.later).median : 0;
  const writing = Math.max(0, stats(m.whole.oneByOne.first).median - later);
  const grown = Math.max(0, (f.answered - f.call) - (m.again.answered - m.again.call));
  startupSplit(f, {
    grown, writing, carrying: stats(m.whole.aheadByOne.crossing).median, carried: 'its crossing', parse,
  });
  console.log(`a second reload, the engine knowing the rows: call to the painted frame ${(m.again.painted - m.again.call).toFixed(0)} ms`);
  // The medians the goals are judged on; the first reload since the
  // history grew is the first sample of each.
  const ms = v => `${v.toFixed(0)} ms`;
  const times = v => `x${v.toFixed(2)}`;
  const callToPaint = sampledMedian('reloads of the whole answer, call to the painted frame in parses',
    m.starts.map(start => (start.painted - start.call) / parse), times);
  const painted = sampledMedian('reloads of the whole answer, first painted state', m.starts.map(start => start.painted), ms);
  const barePainted = sampledMedian('reloads with the one sale, first painted state', m.bares.map(start => start.painted), ms);
  const scanMs = sampledMedian('a scan right after the first painted state, the line in the basket after the frame',
    m.starts.map(start => start.scanned), ms);
  const bareScanMs = sampledMedian('the same with the one sale', m.bares.map(start => start.scanned), ms);
  // What the page holds after start-up, beyond the bare page, is the
  // answer's parsed value (and the little the page made of it).
  const parsedMiB = m.afterReload.rss - m.bareMiB.rss;
  const startPeakMiB = m.afterReload.peak - m.bareMiB.rss;
  console.log(`web process during start-up: ${m.bareMiB.rss.toFixed(0)} MiB bare, ${m.afterReload.rss.toFixed(0)} MiB holding the answer ` +
    `(${parsedMiB.toFixed(0)} MiB parsed), peak ${m.afterReload.peak.toFixed(0)} MiB (${startPeakMiB.toFixed(0)} MiB over the bare page)`);
  console.log(`fresh program starts' web process holding the answer: ` +
    m.memory.slice(1).map(one => `${one.rss.toFixed(0)} MiB, peak ${one.peak.toFixed(0)} MiB`).join('; '));
  const startPeak = sampledMedian('the start\'s peak over the bare page, in the parsed answer\'s size (the reload, then program starts)',
    m.memory.map(one => (one.peak - m.bareMiB.rss) / (one.rss - m.bareMiB.rss)), times);
  console.log(`refresh after the pass that settles the copies' waiting commands: ${m.settleMs.toFixed(1)} ms`);
  const last = m.series.at(-1);
  console.log(`web process: ${m.afterReload.rss.toFixed(0)} MiB after the reload; over each series of ${rounds} refreshes, ` +
    m.series.map(one => `${one.afterFirst.rss.toFixed(0)} to ${one.afterLast.rss.toFixed(0)} MiB`).join(', ') +
    `; peak ${m.peak.toFixed(0)} MiB (last series ended at ${last.afterLast.rss.toFixed(0)} MiB)`);
  const growth = sampledMedian(`the web process's growth over ${rounds} refreshes`,
    m.series.map(one => one.afterLast.rss / one.afterFirst.rss), times);
  goal.refresh(refreshMs, goalMs);
  // The goal is the page's first call, which asks as the bridge does.
  const ratio = order => stats(order.crossing).median / stats(order.parse).median;
  const crossing = ratio(m.whole.aheadByOne);
  console.log(`crossing / parse: x${ratio(m.whole.oneByOne).toFixed(2)} part after part, ` +
    `x${crossing.toFixed(2)} as the bridge asks`);
  goal.check(crossing <= 1.5, `the whole answer crosses the bridge in x${crossing.toFixed(2)} of its parse, above x1.5`);
  goal.check(growth <= 1.5, `the web process grew by a median x${growth.toFixed(2)} over ${m.series.length} series of refreshes, above x1.5`);
  goal.check(callToPaint <= wholeGoal,
    `the whole answer takes a median x${callToPaint.toFixed(2)} of its parse over ${m.starts.length} reloads from the call to ` +
    `the painted frame, above x${wholeGoal}`);
  goal.check(painted <= barePainted + wholeGoal * parse,
    `the reload paints its first state at a median ${painted.toFixed(0)} ms over ${m.starts.length} reloads, above the bare ` +
    `start's median ${barePainted.toFixed(0)} ms and x${wholeGoal} of the parse`);
  goal.check(scanMs <= bareScanMs + goalMs,
    `a scan right after the first painted state takes a median ${scanMs.toFixed(0)} ms over ${m.starts.length} reloads, ` +
    `above ${goalMs} ms beyond the bare start's median ${bareScanMs.toFixed(0)} ms`);
  goal.check(startPeak <= 1.5,
    `the web process's peak in start-up is a median x${startPeak.toFixed(2)} over ${m.memory.length} starts of the parsed ` +
    `answer's size beyond the bare page, above x1.5`);
}
console.log(`load average at the end: ${os.loadavg().map(l => l.toFixed(2)).join(' ')}`);
goal.end();
