// The page with the real engine (page host) and the simulated continuity
// server, for tests and benches that need an enrolled device: the server
// approves every pairing at once, so enrolling is the two buttons of the
// enrollment card and the first synchronisation behind the second.
import { after, before } from 'node:test';
import { startPageHost, startSimServer } from './processes.mjs';
import { launchBrowser, openPage } from './browser.mjs';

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
