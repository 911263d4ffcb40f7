// The page with the real engine (page host) and the simulated continuity
// server, for tests and benches that need an enrolled device: the server
// approves every pairing at once, so enrolling is the two buttons of the
// enrollment card and the first synchronisation behind the second.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHost, startSimServer } from './processes.mjs';
import { launchBrowser, openPage, withPage } from './browser.mjs';

export const readyText = 'Counter connected. Your workspace is ready.';

// Sign In and Register Device & Initial Sync in an open tab of the page host;
// `timeout` bounds the first synchronisation (a large catalogue takes long).
export async function enrollApproved(page, sim, { name = 'Counter 01', timeout = 60000 } = {}) {
  await sim.control('approve-all', { on: true });
  await page.waitForFunction(() => data.authorized === false, null, { timeout: 45000 });
  await page.fill('#server', sim.origin);
  await page.fill('#deviceName', name);
  await page.click('#enroll');
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Sign in and register'), null,
    { timeout: 45000 });
  await page.click('#finish');
  await page.waitForFunction(ready => {
    const text = document.getElementById('message').textContent;
    return text === ready || /unavailable|failed|could not/i.test(text);
  }, readyText, { timeout });
  const said = await page.evaluate(() => document.getElementById('message').textContent);
  if (said !== readyText) throw new Error('enrollment failed: ' + said);
}

// One page host, one simulated server, one browser and one device enrolled
// through them, shared by the tests of a file; each test opens its own tab
// (openPage / withPage with `shared.host.origin`).
export function enrolledDevice({ name = 'Counter 01' } = {}) {
  const shared = { host: null, sim: null, browser: null };
  before(async () => {
    shared.sim = await startSimServer();
    shared.host = await startPageHost();
    shared.browser = await launchBrowser();
    const session = await openPage(shared.browser, shared.host.origin);
    try {
      await enrollApproved(session.page, shared.sim, { name });
    } finally {
      await session.page.close();
    }
  });
  after(async () => {
    await shared.browser?.close();
    await shared.host?.stop();
    await shared.sim?.stop();
  });
  return shared;
}

// The value of an engine's answer through the page host, or the test fails
// with the engine's sentence.
export function answerOf(answer) {
  assert.ok(answer && !Object.prototype.hasOwnProperty.call(answer, 'error'), JSON.stringify(answer));
  return answer.ok;
}

// A fresh page host and simulated server, the device enrolled through the
// engine (the server approves every pairing) and its first pass made (the
// catalog and the policy), and a tab of `browser` showing Home; `body` gets
// that tab's session with `host` and `sim`.
export async function withEnrolledEngine(browser, body) {
  const host = await startPageHost();
  const sim = await startSimServer();
  try {
    await sim.control('approve-all', {});
    answerOf(await host.invoke('enroll', { server: sim.origin, name: 'Counter 01' }));
    answerOf(await host.invoke('finish_enrollment'));
    answerOf(await host.invoke('sync'));
    await withPage(browser, host.origin, {}, async session => {
      await session.page.waitForFunction(() => data.authorized === true && currentPage === 'home', null,
        { timeout: 45000 });
      await body({ ...session, host, sim });
    });
  } finally {
    await sim.stop();
    await host.stop();
  }
}

// The same, with the page on the point of sale.
export async function withEnrolledCounter(browser, body) {
  await withEnrolledEngine(browser, async session => {
    const { page } = session;
    await page.waitForFunction(() => document.querySelector('#home [data-go=pos]') !== null, null, { timeout: 45000 });
    await page.click('#home [data-go=pos]');
    await body(session);
  });
}
