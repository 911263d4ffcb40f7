// What the page benchmarks share: the processes, the page host's bridge for
// a bench page, the enrollment of that page with the simulated server, and
// the tables.
import { startPageHost, startSimServer } from '../support/processes.mjs';
import { launchBrowser } from '../support/browser.mjs';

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

// window.ledoraBridge over the page host. A bench may answer a command in
// the page itself: `window.benchAnswer(cmd, args)`, when it is defined and
// answers something other than undefined, is the command's answer.
// `window.benchArrival(cmd, args)`, when defined, is told of each answer
// from the page host as it arrives, before the page's own code sees it.
export function hostBridge() {
  async function invoke(cmd, args) {
    if (typeof window.benchAnswer === 'function') {
      const answer = window.benchAnswer(cmd, args);
      if (answer !== undefined) return answer;
    }
    const response = await fetch('/invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ cmd, args: args === undefined ? {} : args }),
    });
    const envelope = await response.json();
    if (typeof window.benchArrival === 'function') window.benchArrival(cmd, args);
    if (Object.prototype.hasOwnProperty.call(envelope, 'error')) throw String(envelope.error);
    return envelope.ok;
  }
  Object.defineProperty(window, 'ledoraBridge', { value: Object.freeze({ invoke, Channel: class {} }), enumerable: true });
}

// Enrolls the page (on the page host, with hostBridge) with the simulated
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

const fmt = v => v.toFixed(1).padStart(7);

// A table of figures whose first column is `width` wide: header and rows.
export function table(width) {
  return {
    header: title => `${title.padEnd(width)} ${'n'.padStart(4)} ${'median'.padStart(7)} ${'p90'.padStart(7)} ${'worst'.padStart(7)} ${'best'.padStart(7)} ${'mean'.padStart(7)}`,
    row: (name, s) => `${name.padEnd(width)} ${String(s.n).padStart(4)} ${fmt(s.median)} ${fmt(s.p90)} ${fmt(s.worst)} ${fmt(s.best)} ${fmt(s.mean)}`,
  };
}
