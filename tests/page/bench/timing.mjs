// What the page benchmarks share: the processes, a bench page on the shipped
// bridge with a hook beneath it, the enrollment of that page with the
// simulated server, and the tables.
import { readFile, readdir } from 'node:fs/promises';
import { startPageHost, startSimServer } from '../support/processes.mjs';
import { bridgeScript, launchBrowser } from '../support/browser.mjs';

// Runs `body` with the simulated server, the page host and Chromium, stops
// them again, and ends the process with status 1 when anything fails.
export function runBench(body) {
  (async () => {
    const sim = await startSimServer();
    const host = await startPageHost();
    const browser = await launchBrowser();
    try {
      await body({ sim, host, browser });
    } finally {
      await browser.close();
      await host.stop();
      await sim.stop();
    }
  })().catch(error => {
    console.error(error);
    process.exit(1);
  });
}

// A bench wait that ends the bench with a clear failure when its bound
// passes, instead of waiting for ever.
export function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`bench stopped: ${what} did not happen within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Runs in a bench page before the shipped bridge script, beneath its
// transport (POST /invoke on the page host), so that a bench may answer a
// command in the page itself. `window.benchReply(cmd, args)`, when it is
// defined and answers a text, is the reply to that call as the page host
// would send it; the bridge reads and parses it as it reads the page host's,
// and its parse of that text is timed into `window.benchParseMs`.
// `window.benchArrival(cmd, args)`, when defined, is told of each reply from
// the page host as it arrives, before the bridge reads it.
export function benchTransport() {
  const hostFetch = window.fetch;
  const parse = JSON.parse;
  let given = null;
  JSON.parse = function timedParse(text, reviver) {
    if (given === null || text !== given) return parse(text, reviver);
    given = null;
    const start = performance.now();
    try {
      return parse(text, reviver);
    } finally {
      window.benchParseMs = performance.now() - start;
    }
  };
  window.fetch = async function fetch(input, init) {
    const url = new URL(input instanceof Request ? input.url : String(input), location.href);
    if (url.origin !== location.origin || url.pathname !== '/invoke') return hostFetch.apply(this, arguments);
    const { cmd, args } = parse(init.body);
    const reply = typeof window.benchReply === 'function' ? window.benchReply(cmd, args) : undefined;
    if (typeof reply === 'string') {
      given = reply;
      return { ok: true, status: 200, text: async () => reply };
    }
    const response = await hostFetch.apply(this, arguments);
    return {
      ok: response.ok,
      status: response.status,
      async text() {
        const text = await response.text();
        if (typeof window.benchArrival === 'function') window.benchArrival(cmd, args);
        return text;
      },
    };
  };
}

// A new tab for a bench: the bench's transport above, the bench's own init
// `scripts`, then the shipped bridge script as the page host serves it.
export async function benchPage(browser, host, ...scripts) {
  const page = await browser.context.newPage();
  await page.addInitScript(benchTransport);
  for (const script of scripts) await page.addInitScript(script);
  await page.addInitScript({ content: await bridgeScript(host.origin) });
  return page;
}

// Enrolls the page (a bench page on the page host) with the simulated
// server, which approves every device, and waits for the first
// synchronisation that enrollment runs.
export async function enroll(page, host, sim, timeout) {
  await sim.control('approve-all', { on: true });
  await page.goto(host.origin + '/index.html');
  await page.waitForFunction(() => data.authorized === false);
  await page.fill('#server', sim.origin);
  await page.fill('#deviceName', 'Bench counter');
  await page.click('#enroll');
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Sign in and register'));
  await page.click('#finish');
  await page.waitForFunction(() => document.getElementById('message').textContent === 'Counter connected. Your workspace is ready.'
    || /unavailable|failed|could not/i.test(document.getElementById('message').textContent), null, { timeout });
  const ready = await page.evaluate(() => document.getElementById('message').textContent);
  if (!ready.startsWith('Counter connected')) throw new Error('enrollment failed: ' + ready);
}

export function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = q => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = sorted.reduce((a, b) => a + b, 0) / sorted.length;
  return { n: sorted.length, median: at(0.5), p90: at(0.9), worst: sorted.at(-1), best: sorted[0], mean };
}

// A figure that swings from one run to the next on the same build fails the
// bench on the median of several samples: this many are taken (BENCH_STARTUPS,
// five), fewer (but `least`, three) once they have taken longer than their
// `softMs` together. The samples `given` already are among them.
export const sampleCount = Math.max(3, Number(process.env.BENCH_STARTUPS || 5));

// Takes samples of a figure: `take(i)` answers the i-th. When `least` are
// not taken within `hardMs` the bench stops and says so, instead of waiting
// for ever.
export async function samples(take, { given = [], count = sampleCount, least = 3, softMs, hardMs, what }) {
  const taken = [...given];
  const begin = Date.now();
  while (taken.length < Math.max(count, least) && (taken.length < least || Date.now() - begin < softMs)) {
    const left = hardMs - (Date.now() - begin);
    if (left <= 0) throw new Error(`bench stopped: only ${taken.length} of at least ${least} ${what} within ${hardMs / 1000} s`);
    taken.push(await within(left, `${least} ${what}`, take(taken.length)));
  }
  return taken;
}

// Says a sampled figure (each sample, shown by `show`, and how many) and
// answers their median, which its goal is judged on.
export function sampledMedian(what, values, show) {
  const { n, median } = stats(values);
  console.log(`${what} over ${n} samples: median ${show(median)} (${values.map(show).join(', ')})`);
  return median;
}

// The goals of a bench: each one missed is said at once, and the bench
// fails once everything has run.
export function goals() {
  let missed = false;
  return {
    // Says `text` unless the goal is `met`.
    check(met, text) {
      if (met) return;
      console.log(`GOAL MISSED: ${text}`);
      missed = true;
    },
    // A history of `count` sales that gave no figures.
    size(count, text) {
      console.log(`\n${count} sales: GOAL MISSED: ${text}`);
      missed = true;
    },
    // The refresh after a one-sale pass: its median within `goalMs`.
    refresh(refreshMs, goalMs) {
      const median = stats(refreshMs).median;
      this.check(median <= goalMs, `the refresh's median ${median.toFixed(1)} ms is above ${goalMs} ms`);
    },
    end() {
      if (missed) process.exit(1);
    },
  };
}

// Says a reload's first painted state stage by stage and answers its time
// from the call to the painted frame. `marks` are the page's start-up marks
// (ms from the start of its load); the bridge's wait for the answer is split
// by the whole answer's own figures from the same run: the first answer
// since the history grew (`grown`: the wait beyond a second reload's; the
// engine's first reads of a file just grown, its first sight of the new
// rows), writing it (`writing`), the rest of its way
// to the page (`carrying`, what that is called in `carried`), its `parse`,
// and what is left of the wait, the bridge joining the parts.
export function startupSplit(marks, { grown, writing, carrying, carried, parse }) {
  const callToPaint = marks.painted - marks.call;
  const split = [
    ['the page loaded, to its first call', marks.call],
    ['first answer since the history grew, beyond a later', grown],
    ['the engine writing the whole answer', writing],
    [`${carried}, beyond the writing`, carrying - writing],
    ['JSON.parse of its parts', parse],
    ['the bridge joining the parts (the wait left)', marks.answered - marks.call - grown - carrying - parse],
    ['the page\'s work on the value', marks.repainted - marks.answered],
    ['the frame', marks.painted - marks.repainted],
    ['call to the painted frame', callToPaint],
  ];
  console.log('start-up split (ms):');
  for (const [what, ms] of split) console.log(`  ${what.padEnd(52)} ${ms.toFixed(0).padStart(7)}`);
  console.log(`  the call to the painted frame takes x${(callToPaint / parse).toFixed(2)} of the parse`);
  return callToPaint;
}

// The page's start-up marks (see `startupSplit`), once the first painted
// state is there; null before.
export const startupMarks = `
  const at = stage => (performance.getEntriesByName('ledora:state-' + stage)[0] || {}).startTime;
  return at('painted') === undefined ? null
    : { call: at('call'), answered: at('answered'), repainted: at('repainted'), painted: at('painted') };`;

const fmt = v => v.toFixed(1).padStart(7);

// A table of figures whose first column is `width` wide: header and rows.
export function table(width) {
  return {
    header: title => `${title.padEnd(width)} ${'n'.padStart(4)} ${'median'.padStart(7)} ${'p90'.padStart(7)} ${'worst'.padStart(7)} ${'best'.padStart(7)} ${'mean'.padStart(7)}`,
    row: (name, s) => `${name.padEnd(width)} ${String(s.n).padStart(4)} ${fmt(s.median)} ${fmt(s.p90)} ${fmt(s.worst)} ${fmt(s.best)} ${fmt(s.mean)}`,
  };
}

// The browser's page (renderer) processes' resident sizes, in MiB, by
// process id.
export async function rendererMiB() {
  const found = new Map();
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmdline = await readFile(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmdline.includes('--type=renderer')) continue;
      const status = await readFile(`/proc/${pid}/status`, 'utf8');
      found.set(pid, Number((status.match(/VmRSS:\s+(\d+)/) || [])[1] || 0) / 1024);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}
