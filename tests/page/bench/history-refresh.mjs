// The page's refresh over a real history in the engine's database, through
// the page host and the bridge the page tests run: 10,000 and 100,000 sales
// (BENCH_HISTORY), each with its synchronised command and the server's
// answer. One real sale is made by the engine (enrollment with the simulated
// server, a register, a draft, a payment and a pass); the file is then grown
// with copies of it under new ids. Measured in one page: the reload's first
// painted state (the whole answer), split by the page's start-up marks into
// the page's load, the bridge's wait (the first answer since the history
// grew beyond a later one, the page host writing and sending the answer with its
// objects' keys written once as the bridge's transport takes it, the parse, the
// joining of the parts), the page's work on the value and the frame, beside
// a reload with the one sale (the bare page's start) and further reloads
// (the goal on the first painted state is judged on their median);
// the refresh after the pass that settles the copies' waiting commands (one
// in twenty-five: many rows change at once); then refreshes after a pass
// that adds one sale, from the call to the painted frame, in series; beside them JSON.parse of the whole answer in the same
// page, and the page's process memory after the first and the last of each
// series of refreshes after one sale (the growth goal is judged on their median). The device is enrolled through a page that
// playwright-core drives; everything measured runs in a Chromium that no
// debugger inspects the network of (support/quiet-chromium.mjs), as a
// counter's browser runs.
// Not a test: run by `make bench` (or by hand with LEDORA_BUILD set).
import os from 'node:os';
import { startPageHost, startSimServer } from '../support/processes.mjs';
import { bridgeScript, launchBrowser, openPage } from '../support/browser.mjs';
import { launchQuietChromium } from '../support/quiet-chromium.mjs';
import { enrollApproved } from '../support/engine.mjs';
import { copySales, ok, passOfOwn, sellOne, sqlite } from '../support/history.mjs';
import { goals, rendererMiB, sampledMedian, samples, startupMarks, startupSplit, stats, table } from './timing.mjs';

const sizes = (process.env.BENCH_HISTORY || '10000,100000').split(',').map(Number).filter(n => n > 0);
const rounds = Number(process.env.BENCH_ROUNDS || 20);
const goalMs = 50;
// A whole answer from the call to the painted frame, in parses of it.
const wholeGoal = 2.5;
// The reload's figure and the growth over the refreshes swing from one run
// to the next on the same build: their goals are judged on medians (the
// first reload since the history grew among the reloads), fewer samples
// (but three) when they take longer than `softMs` together.
const sampling = { softMs: 120000, hardMs: 600000 };

// Reloads the page and waits, in the page and within `bound` ms, for its
// first painted state holding at least `sales` sales: the page's start-up
// marks, in ms from the start of its load.
async function startUp(page, sales, bound) {
  await page.reload();
  const seen = await page.evaluate(`(async () => {
    const begin = performance.now();
    for (;;) {
      if (performance.getEntriesByName('ledora:state-painted').length && Array.isArray(data.sales) &&
        data.sales.length >= ${Number(sales)}) return (() => {${startupMarks}})();
      const said = document.getElementById('message').textContent;
      if (said) return { said };
      if (performance.now() - begin > ${Number(bound)}) return { said: 'no painted state in ${Number(bound)} ms' };
      await new Promise(resolve => setTimeout(resolve, 1));
    }
  })()`);
  if (seen.said !== undefined) throw new Error(seen.said);
  return seen;
}

// The largest resident size among the browser's page processes, in MiB.
const pageProcessMiB = async () => Math.max(0, ...(await rendererMiB()).values());

// Refreshes the page and waits for the painted frame; ms from the call.
const refreshed = page => page.evaluate(async () => {
  const start = performance.now();
  await refresh();
  await new Promise(resolve => requestAnimationFrame(() => setTimeout(resolve, 0)));
  return performance.now() - start;
});

async function measure(browser, quiet, count) {
  const sim = await startSimServer();
  // The bridge as the window ships it: page tests freeze what it hands the
  // page, which costs a long history's start-up as much again.
  const host = await startPageHost({ args: ['--unfrozen-answers'] });
  // Bounded: a whole answer longer than the browser's longest string never
  // arrives, and the bench says so.
  const bound = 240000;
  let page;
  try {
    const enrolling = await openPage(browser, host.origin);
    try {
      await enrollApproved(enrolling.page, sim, { timeout: 120000 });
    } finally {
      await enrolling.page.close();
    }
    page = await quiet.open(host.origin + '/index.html', await bridgeScript(host.origin), { timeout: bound });
    const state = ok(await host.invoke('state'));
    const account = state.policy?.cash_accounts?.[0]?.id ?? 0;
    ok(await host.invoke('open_register', { opening: '100', account }));
    await sellOne(host, state);
    // The bare page's start: a reload with the one sale.
    const bare = await startUp(page, 1, bound);
    // The bare page's own pass (every 15 s) would start while the file
    // grows and upload the copies' waiting commands through the reload; a
    // page's start has its first pass 15 s after it.
    await page.evaluate(() => {
      backgroundSync = async () => undefined;
    });
    await passOfOwn(host);
    await copySales(host, count - 1);

    // The reload: the page's first call gets the whole answer.
    const reloadStart = Date.now();
    let first;
    try {
      first = await startUp(page, count, bound);
    } catch (error) {
      return { missed: `the whole answer of ${count} sales did not reach the page: ${error.message.split('\n')[0]}` };
    }
    const firstMs = Date.now() - reloadStart;
    // Again, now that the engine knows the rows it sent: the same whole
    // answer, for the goal's median.
    const starts = await samples(async () => {
      const seen = await startUp(page, count, bound);
      await page.evaluate(() => {
        backgroundSync = async () => undefined;
      });
      return seen;
    }, { ...sampling, given: [first], what: 'reloads of the whole answer' });
    const again = starts[1];
    const firstMiB = await pageProcessMiB();

    // The copies' waiting commands go to the server in the first pass: not a
    // one-sale pass, and measured on its own.
    const waiting = Number(await sqlite(host, "SELECT count(*) FROM offline_commands WHERE status='PENDING';"));
    await passOfOwn(host);
    const settleMs = await refreshed(page);

    // Series of refreshes after a one-sale pass: the page process's growth
    // over each is one sample.
    const series = await samples(async () => {
      const times = [];
      let afterFirstMiB = 0;
      for (let r = 0; r < rounds; r += 1) {
        await sellOne(host, state);
        times.push(await refreshed(page));
        if (r === 0) afterFirstMiB = await pageProcessMiB();
      }
      return { times, afterFirstMiB, afterLastMiB: await pageProcessMiB() };
    }, { ...sampling, what: `series of ${rounds} refreshes` });
    const refreshMs = series.flatMap(one => one.times);
    const held = count + rounds * series.length;
    const sales = await page.evaluate(() => data.sales.length);
    if (sales !== held) throw new Error(`the page holds ${sales} sales, not ${held}`);

    // The whole answer's text, read and parsed in the same page. A text too
    // long for one string (the engine cuts it in parts) is read part by part,
    // and its parse is the sum of theirs.
    // The bridge's transport takes long replies shaped (their objects' keys
    // written once): their wait is measured too, and is the split's.
    const parse = await page.evaluate(async () => {
      const plain = { 'content-type': 'application/json' };
      const shapedForm = { ...plain, accept: 'application/vnd.ledora.shaped+json, application/json' };
      // One whole answer, part by part: each wait, the parse of each text and the bytes.
      const readWhole = async headers => {
        const post = async body => (await fetch('/invoke', { method: 'POST', headers, body })).text();
        const read = { first: 0, later: [], spent: 0, bytes: 0 };
        const take = (asked, text) => {
          const start = performance.now();
          const value = JSON.parse(text);
          read.spent += performance.now() - start;
          read.bytes += text.length;
          return { waited: start - asked, value };
        };
        const opening = take(performance.now(), await post('{"cmd":"state","args":{},"parts":true}'));
        read.first = opening.waited;
        // A shaped object's member: its value at its key's place in its shape.
        const first = opening.value;
        const member = (node, key) => node && node[first.shapes[node[node.length - 1]].indexOf(key)];
        const parts = 'shaped' in first ? member(first.shaped, 'parts') : first.parts;
        const count = 'shaped' in first ? member(parts, 'count') : parts?.count;
        const ref = 'shaped' in first ? member(parts, 'ref') : parts?.ref;
        for (let index = 1; parts && index < count; index += 1) {
          const asked = performance.now();
          const part = await post(JSON.stringify({ cmd: 'state', args: {}, channels: [], part: { index, ref } }));
          read.later.push(take(asked, part).waited);
        }
        read.whole = read.first + read.later.reduce((sum, ms) => sum + ms, 0);
        return read;
      };
      const waits = { whole: [], first: [], later: [] };
      const shaped = { whole: [], first: [], later: [], bytes: 0 };
      const times = [];
      let bytes = 0;
      const note = (into, read) => {
        into.whole.push(read.whole);
        into.first.push(read.first);
        into.later.push(...read.later);
      };
      for (let i = 0; i < 3; i += 1) {
        const read = await readWhole(plain);
        note(waits, read);
        times.push(read.spent);
        bytes = read.bytes;
      }
      for (let i = 0; i < 3; i += 1) {
        const read = await readWhole(shapedForm);
        note(shaped, read);
        shaped.bytes = read.bytes;
      }
      return { times, waits, bytes, shaped };
    });
    return { refreshMs, firstMs, first, again, starts, bare, waiting, settleMs, parse, firstMiB, series };
  } finally {
    await page?.close();
    await host.stop();
    await sim.stop();
  }
}

const browser = await launchBrowser();
// Beyond the longest wait of a measurement, so that it fails first and says which.
const quiet = await launchQuietChromium({ bound: 300000 });
const goal = goals();
console.log(`load average at the start: ${os.loadavg().map(l => l.toFixed(2)).join(' ')}`);
try {
  const { header, row } = table(52);
  for (const count of sizes) {
    const m = await measure(browser, quiet, count);
    if (m.missed) {
      goal.size(count, m.missed);
      continue;
    }
    console.log(`\n${count} sales in the engine's database; the whole answer is ${(m.parse.bytes / 1048576).toFixed(1)} MiB`);
    console.log(header(''));
    console.log(row('refresh after a one-sale pass, call to painted frame', stats(m.refreshMs)));
    console.log(row('  bare: JSON.parse of the whole answer', stats(m.parse.times)));
    console.log(`reload to the first painted state (whole answer): ${m.firstMs} ms; by the page, ${m.first.painted.toFixed(0)} ms ` +
      `from the start of its load; with the one sale (the bare page's start): ${m.bare.painted.toFixed(0)} ms`);
    // The page host's wait for the whole answer: writing it is the first
    // part's wait beyond a later part's.
    const parse = stats(m.parse.times).median;
    const plainCarrying = stats(m.parse.waits.whole).median;
    const carrying = stats(m.parse.shaped.whole).median;
    const later = m.parse.shaped.later.length ? stats(m.parse.shaped.later).median : 0;
    const writing = Math.max(0, stats(m.parse.shaped.first).median - later);
    const grown = Math.max(0, (m.first.answered - m.first.call) - (m.again.answered - m.again.call));
    startupSplit(m.first, { grown, writing, carrying, carried: 'its sending over HTTP (shaped)', parse });
    console.log(`a second reload, the engine knowing the rows: call to the painted frame ${(m.again.painted - m.again.call).toFixed(0)} ms`);
    console.log(`the answer's text over HTTP: ${(m.parse.bytes / 1e6 / (plainCarrying / 1000)).toFixed(0)} MB/s plain; ` +
      `shaped, ${(m.parse.shaped.bytes / 1048576).toFixed(1)} MiB (x${(m.parse.shaped.bytes / m.parse.bytes).toFixed(2)}) ` +
      `in ${carrying.toFixed(0)} ms against ${plainCarrying.toFixed(0)} plain`);
    console.log(`refresh after the pass that settles the ${m.waiting} waiting commands of the copies: ${m.settleMs.toFixed(1)} ms`);
    console.log(`page process: ${m.firstMiB.toFixed(0)} MiB after the reload; over each series of ${rounds} refreshes, ` +
      m.series.map(one => `${one.afterFirstMiB.toFixed(0)} MiB after the first to ${one.afterLastMiB.toFixed(0)} MiB`).join(', '));
    const times = v => `x${v.toFixed(2)}`;
    const growth = sampledMedian(`the page process's growth over ${rounds} refreshes`,
      m.series.map(one => one.afterLastMiB / one.afterFirstMiB), times);
    goal.refresh(m.refreshMs, goalMs);
    if (count >= 100000) {
      goal.check(growth <= 1.5,
        `the page process grew by a median x${growth.toFixed(2)} over ${m.series.length} series of refreshes, above x1.5`);
    }
    const judged = sampledMedian('reloads of the whole answer, call to the painted frame in parses (the first since the history grew first)',
      m.starts.map(start => (start.painted - start.call) / parse), times);
    goal.check(judged <= wholeGoal,
      `the whole answer takes a median x${judged.toFixed(2)} of its parse over ${m.starts.length} reloads from the call to the ` +
      `painted frame, above x${wholeGoal}`);
  }
} finally {
  await quiet.close();
  await browser.close();
}
console.log(`load average at the end: ${os.loadavg().map(l => l.toFixed(2)).join(' ')}`);
goal.end();
