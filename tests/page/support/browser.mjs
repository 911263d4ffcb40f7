// Chromium for page tests, and the bridge a test page gets: the shipped
// bridge script over the page host's transport, reaching the page host's
// real engine or a scripted stand-in whose answers the test decides. Every
// page also records policy violations and script errors, which `finish`
// checks together with the uniqueness of element ids and the serious and
// critical accessibility violations of the screen it ends on.
import assert from 'node:assert/strict';
import { mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { accessibilityOfNewScreen } from './accessibility.mjs';
import { repoRoot, tempDir } from './processes.mjs';

export const screenshotDir = path.join(repoRoot, 'tests', 'page', 'screenshots');

export async function launchBrowser() {
  const profile = await tempDir('ledora-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1366, height: 768 },
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// The bridge a page test runs: the very script the window runs, over the page
// host's transport (POST /invoke, the event streams GET /channel/<id>), as
// the page host serves it. A page gets it before any of its own scripts.
const bridgeScripts = new Map();
export async function bridgeScript(origin) {
  if (!bridgeScripts.has(origin)) {
    bridgeScripts.set(origin, fetch(origin + '/bridge.js').then(response => {
      if (!response.ok) throw new Error('the page host served no bridge script: ' + response.status);
      return response.text();
    }).catch(error => {
      bridgeScripts.delete(origin);
      throw error;
    }));
  }
  return bridgeScripts.get(origin);
}

// A stand-in for the page host beneath that bridge, whose answers the test
// decides: the bridge's post function reaches it instead of the engine. Each
// call is recorded as the bridge sent it; a rule per command answers it at
// once ({ok}, {error}), or leaves it waiting ('hold') until the test settles
// it. A list of rules is used one by one, its last rule staying in force.
// A rule {by: argument, cases: {value: rule}, otherwise: rule} picks the rule
// by the text of one argument of the call (such as a read's `resource`).
// The message channels passed to a waiting call receive what the test sends.
// Answers come as a response of the page host would, without the network's
// tasks in between: what a test settles has reached the page when the
// settling returns.
function scriptedHost(initialRules) {
  const rules = JSON.parse(JSON.stringify(initialRules || {}));
  const calls = [];
  const hostFetch = window.fetch;
  // The streams of channel messages the bridge has opened for the call it is
  // about to post: channel id -> streams.
  const opening = new Map();
  const encoder = new TextEncoder();

  // The product search that every refresh starts beside the operator's
  // actions finds nothing unless the test scripts it; so do the back office's
  // reads that every page switch may start.
  const quietByDefault = {
    search_products: { ok: { items: [], exact: [], elapsed_ms: 0 } },
    workspace_read: { ok: { data: {}, cached: false, as_of: null } },
    workspace_local: { ok: { drafts: [], operations: [] } },
  };

  function nextRule(cmd, args) {
    let rule = Object.prototype.hasOwnProperty.call(rules, cmd) ? rules[cmd] : quietByDefault[cmd];
    if (rule && typeof rule === 'object' && !Array.isArray(rule) && typeof rule.by === 'string') {
      const key = String(args && typeof args === 'object' ? args[rule.by] : undefined);
      rule = rule.cases && Object.prototype.hasOwnProperty.call(rule.cases, key) ? rule.cases[key] : rule.otherwise;
    }
    if (Array.isArray(rule)) return rule.length > 1 ? rule.shift() : rule[0];
    return rule;
  }

  // One channel's event stream; `delivered()` waits until the bridge has
  // read everything sent so far (it then asks for more).
  function channelStream() {
    let controller;
    let readers = [];
    const body = new ReadableStream({
      start(c) {
        controller = c;
      },
      pull() {
        const waiting = readers;
        readers = [];
        for (const resolve of waiting) resolve();
      },
    }, { highWaterMark: 0 });
    let closed = false;
    return {
      response: { ok: true, status: 200, body },
      send(messages) {
        if (closed) return Promise.resolve();
        const read = new Promise(resolve => readers.push(resolve));
        controller.enqueue(encoder.encode(messages.map(message => 'data: ' + JSON.stringify(message) + '\n\n').join('')));
        return read;
      },
      close() {
        closed = true;
        controller.close();
        for (const resolve of readers) resolve();
        readers = [];
      },
    };
  }

  function settle(call, outcome) {
    if (call.settled) return false;
    call.settled = true;
    for (const stream of call.streams) stream.close();
    const envelope = outcome && Object.prototype.hasOwnProperty.call(outcome, 'error')
      ? { error: outcome.error }
      : { ok: outcome && outcome.ok !== undefined ? outcome.ok : null };
    const text = JSON.stringify(envelope);
    call.answer({ ok: true, status: 200, text: async () => text });
    return true;
  }

  function posted(body) {
    const message = JSON.parse(body);
    return new Promise(answer => {
      const channels = message.channels || [];
      const streams = channels.flatMap(id => {
        const open = opening.get(id) || [];
        opening.delete(id);
        return open;
      });
      const call = { cmd: message.cmd, args: message.args, channels, streams, settled: false, answer };
      calls.push(call);
      const rule = nextRule(call.cmd, call.args);
      if (rule && typeof rule === 'object') settle(call, rule);
      else if (rule === undefined) settle(call, { error: 'No scripted answer for ' + call.cmd + '.' });
    });
  }

  window.fetch = function fetch(input, init) {
    const url = new URL(input instanceof Request ? input.url : String(input), location.href);
    if (url.origin === location.origin && url.pathname === '/invoke') return posted(init && init.body);
    const channel = url.origin === location.origin && /^\/channel\/(-?\d+)$/.exec(url.pathname);
    if (channel) {
      const stream = channelStream();
      const id = Number(channel[1]);
      opening.set(id, [...(opening.get(id) || []), stream]);
      return Promise.resolve(stream.response);
    }
    return hostFetch.apply(this, arguments);
  };

  window.__script = {
    calls: () => calls.map(({ cmd, args, settled }) => ({ cmd, args, settled })),
    rule(cmd, rule) {
      rules[cmd] = rule;
    },
    // Settles the oldest waiting call of `cmd` (whose arguments hold the
    // members of `match`, when given).
    settle(cmd, outcome, match) {
      const call = waiting(cmd, match);
      return call ? settle(call, outcome) : false;
    },
    // Sends each message in turn on the channels passed to the oldest
    // waiting call of `cmd`, as the engine sends them while it runs; done
    // once the page has had them.
    async send(cmd, messages, match) {
      const call = waiting(cmd, match);
      if (!call) return false;
      await Promise.all(call.streams.map(stream => stream.send(messages)));
      return true;
    },
  };

  function waiting(cmd, match) {
    const fits = c => !match || Object.entries(match).every(([k, v]) => c.args && JSON.stringify(c.args[k]) === JSON.stringify(v));
    return calls.find(c => c.cmd === cmd && !c.settled && fits(c));
  }
}

function recordProblems() {
  window.__problems = [];
  document.addEventListener('securitypolicyviolation', event => {
    window.__problems.push('policy violation: ' + event.violatedDirective + ' ' + event.blockedURI);
  }, true);
}

// The test's handle on a scripted bridge.
export class Script {
  constructor(page) {
    this.page = page;
  }
  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__script.calls());
    return cmd ? all.filter(call => call.cmd === cmd) : all;
  }
  // The commands called, in order, without the product searches that every
  // refresh starts and the back office's reads that page switches start (ask
  // for those with calls('search_products'), calls('workspace_read')).
  async commands() {
    const background = ['search_products', 'workspace_read', 'workspace_local'];
    return (await this.calls()).map(call => call.cmd).filter(cmd => !background.includes(cmd));
  }
  async rule(cmd, rule) {
    await this.page.evaluate(([c, r]) => window.__script.rule(c, r), [cmd, rule]);
  }
  async settle(cmd, outcome, match) {
    const done = await this.page.evaluate(([c, o, m]) => window.__script.settle(c, o, m), [cmd, outcome, match]);
    assert.ok(done, `no waiting ${cmd} call to settle`);
  }
  async send(cmd, messages, match) {
    const done = await this.page.evaluate(([c, m, w]) => window.__script.send(c, m, w), [cmd, messages, match]);
    assert.ok(done, `no waiting ${cmd} call to send messages to`);
  }
  // The waits keep the page's own time limit, which guards against a hang
  // only: a page on a loaded machine can stand still for several seconds
  // before it makes a call that is due at once.
  async waitForCalls(cmd, count = 1) {
    await this.page.waitForFunction(([c, n]) => window.__script.calls().filter(call => call.cmd === c).length >= n,
      [cmd, count]);
  }
  async waitUntilSettled(cmd) {
    await this.page.waitForFunction(c => window.__script.calls().filter(call => call.cmd === c).every(call => call.settled),
      cmd);
  }
}

// Opens the page of `origin` in a new tab. `rules` selects the scripted
// stand-in (otherwise the page host's engine answers); `clock` installs a paused fake clock.
export async function openPage(browser, origin, { rules, clock = false, colorScheme = 'light', viewport } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', error => problems.push('page error: ' + error.message));
  page.on('console', entry => {
    if (/Content Security Policy/i.test(entry.text())) problems.push('console: ' + entry.text());
  });
  if (viewport) await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme });
  if (clock) {
    // Paused: timers fire only when the test runs the clock. The installed
    // clock runs until the pause, which must lie ahead of it: a minute of
    // room for a loaded machine (no page has a timer yet to fire).
    const start = new Date('2031-05-03T10:00:00Z').getTime();
    await page.clock.install({ time: start - 60000 });
    await page.clock.pauseAt(start + 1000);
  }
  await page.addInitScript(recordProblems);
  if (rules) await page.addInitScript(scriptedHost, rules);
  await page.addInitScript({ content: await bridgeScript(origin) });
  await page.goto(origin + '/index.html');
  return {
    page,
    script: rules ? new Script(page) : null,
    problems,
    // No policy violation, no script error, no id twice, no serious or
    // critical accessibility violation on a screen not checked before; then
    // the tab closes.
    async finish() {
      const found = [...problems, ...await page.evaluate(() => window.__problems || [])];
      const duplicates = await page.evaluate(() => {
        const seen = new Set();
        const twice = new Set();
        for (const element of document.querySelectorAll('[id]')) {
          if (seen.has(element.id)) twice.add(element.id);
          seen.add(element.id);
        }
        return [...twice];
      });
      const inaccessible = await accessibilityOfNewScreen(page);
      await page.close();
      assert.deepEqual(found, [], 'the page reported problems');
      assert.deepEqual(duplicates, [], 'element ids are not unique');
      assert.deepEqual(inaccessible, [], 'serious or critical accessibility violations');
    },
  };
}

export async function screenshot(page, name) {
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, name + '.png') });
}

// Runs `body` with a fresh tab and checks the tab afterwards, also when the
// body fails (the body's failure is the one reported).
export async function withPage(browser, origin, options, body) {
  const session = await openPage(browser, origin, options);
  try {
    await body(session);
  } catch (error) {
    await session.page.close().catch(() => undefined);
    throw error;
  }
  await session.finish();
}

// The text of the first element the selector finds.
export function textOf(page, selector) {
  return page.evaluate(s => document.querySelector(s).textContent, selector);
}

// The alert a dialog shows ('' when it shows none).
export function alertOf(page, dialog) {
  return page.evaluate(id => {
    const alert = document.querySelector('#' + id + ' > .modal-message');
    return alert && !alert.hidden ? alert.textContent : '';
  }, dialog);
}
