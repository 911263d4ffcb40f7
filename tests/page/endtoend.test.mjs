// The page with the real engine (page host) and the simulated continuity
// server: enrollment through the browser sign-in, the first synchronisation,
// settings, renewal after the offline period and the sync center's queue.
// A test whose engine commands are not built yet is skipped, naming them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHost, startSimServer } from './support/processes.mjs';
import { launchBrowser, withPage } from './support/browser.mjs';

const signInText = 'Sign in and register this device in your browser, then select Register Device & Initial Sync.';
const readyText = 'Counter connected. Your workspace is ready.';

// Which commands the engine knows: an unknown name is refused in the
// bridge's own words.
async function missing(names) {
  const host = await startPageHost();
  try {
    const absent = [];
    for (const name of names) {
      const answer = await host.invoke(name, {});
      if (answer.error === `command ${name} not found`) absent.push(name);
    }
    return absent;
  } finally {
    await host.stop();
  }
}

const known = ['state', 'enroll', 'finish_enrollment', 'sync', 'workspace_profile', 'open_register', 'save_draft', 'pay', 'ask_ledora'];
const absent = new Set(await missing(known));
function needs(...names) {
  const lacking = names.filter(name => absent.has(name));
  return lacking.length ? { skip: `engine command not built yet: ${lacking.join(', ')}` } : {};
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A fresh engine and server for each test.
async function withCounter(body, { sim: withSim = true } = {}) {
  const host = await startPageHost();
  const sim = withSim ? await startSimServer() : null;
  try {
    await withPage(browser, host.origin, {}, session => body({ ...session, host, sim }));
  } finally {
    await sim?.stop();
    await host.stop();
  }
}

async function messageIs(page, text) {
  await page.waitForFunction(t => document.getElementById('message').textContent === t, text, { timeout: 15000 });
}

// Sign In, approval at the simulated sign-in page, then Register Device &
// Initial Sync.
async function enroll(page, host, sim, name = 'Counter 01') {
  await page.fill('#server', sim.origin);
  await page.fill('#deviceName', name);
  await page.click('#enroll');
  await messageIs(page, signInText);
  const opened = await host.opened();
  const signIn = opened.at(-1);
  assert.ok(signIn.startsWith(sim.origin + '/continuity/enroll/'), signIn);
  const browserTab = await browser.context.newPage();
  try {
    await browserTab.goto(signIn);
    await browserTab.click('#approve');
    await browserTab.waitForSelector('#status');
    assert.match(await browserTab.textContent('#status'), /approved/);
  } finally {
    await browserTab.close();
  }
  await page.click('#finish');
  await messageIs(page, readyText);
}

describe('enrollment with the engine', () => {
  test('first start shows the enrollment card', needs('state'), async () => {
    await withCounter(async ({ page }) => {
      await page.waitForFunction(() => data.authorized === false);
      assert.equal(await page.isVisible('#enrollment'), true);
      assert.equal(await page.isVisible('#workspace'), false);
      assert.equal(await page.isVisible('#renewal'), false);
      assert.equal(await page.isVisible('#message'), false);
      assert.equal(await page.textContent('#connection'), 'Offline');
    }, { sim: false });
  });

  test('sign in, approve, register and sync: the workspace is ready', needs('state', 'enroll', 'finish_enrollment', 'sync'), async () => {
    await withCounter(async ({ page, host, sim }) => {
      await enroll(page, host, sim);
      assert.equal(await page.evaluate(() => document.getElementById('message').classList.contains('success')), true);
      assert.equal(await page.isVisible('#workspace'), true);
      assert.equal(await page.isVisible('#enrollment'), false);
      assert.equal(await page.textContent('#deviceLabel'), 'Counter 01');
      assert.equal(await page.inputValue('#server'), sim.origin);

      await page.click('#settingsButton');
      const seen = await page.evaluate(() => ({
        values: [...document.querySelectorAll('#deviceSettings dd')].map(e => e.textContent),
        until: when(data.identity.offline_until),
        location: data.policy && data.policy.location ? data.policy.location.name : '—',
      }));
      assert.deepEqual(seen.values, ['Counter 01', sim.origin, seen.location, seen.until]);
      assert.notEqual(seen.until, 'Not yet');
    });
  });

  test('Register Device & Initial Sync before approval is refused', needs('enroll', 'finish_enrollment'), async () => {
    await withCounter(async ({ page, sim }) => {
      await page.click('#finish');
      await messageIs(page, 'Register this device to continue.');
      await page.fill('#server', sim.origin);
      await page.fill('#deviceName', 'Counter 01');
      await page.click('#enroll');
      await messageIs(page, signInText);
      await page.click('#finish');
      await messageIs(page, 'Complete device registration in your browser first.');
      assert.equal(await page.isVisible('#enrollment'), true);
      // The server field keeps what the engine stored.
      assert.equal(await page.inputValue('#server'), sim.origin);
    });
  });

  test('refused server addresses and device names', needs('enroll'), async () => {
    await withCounter(async ({ page }) => {
      const cases = [
        ['http://ledora.example.com', 'Counter 01', 'Use HTTPS. HTTP is supported only for local loopback deployments.'],
        ['https://user:pw@ledora.example.com', 'Counter 01', 'Enter the server URL without credentials or query parameters.'],
        ['https://ledora.example.com/?a=1', 'Counter 01', 'Enter the server URL without credentials or query parameters.'],
        ['https://ledora.example.com', '   ', 'Enter a device name of up to 80 characters.'],
      ];
      for (const [server, name, text] of cases) {
        await page.fill('#server', server);
        await page.fill('#deviceName', name);
        await page.click('#enroll');
        await messageIs(page, text);
        await page.evaluate(() => message(''));
      }
    }, { sim: false });
  });

  test('the renewal banner after offline access runs out, and renewing', needs('state', 'enroll', 'finish_enrollment', 'sync'), async () => {
    await withCounter(async ({ page, host, sim }) => {
      await sim.control('offline-period', { seconds: 3 });
      await enroll(page, host, sim);
      // Wait for the offline period to pass, refreshing as the operator's
      // next action would.
      // (waitForFunction does not wait for an async predicate's answer.)
      const deadline = Date.now() + 15000;
      while (await page.evaluate(async () => { await refresh(); return data.authorized; }) !== false) {
        assert.ok(Date.now() < deadline, 'offline access ran out');
        await new Promise(resolve => setTimeout(resolve, 500));
      }
      assert.equal(await page.isVisible('#renewal'), true);
      assert.equal(await page.isVisible('#enrollment'), true);
      assert.equal(await page.isVisible('#workspace'), false);
      assert.deepEqual([await page.inputValue('#server'), await page.inputValue('#deviceName')], [sim.origin, 'Counter 01']);

      await page.click('#renewAccess');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'server');
      await sim.control('offline-period', { seconds: 86400 });
      await page.click('#enroll');
      await messageIs(page, signInText);
      // The server still knows the device and its secret: it keeps the
      // approval, so no second sign-in is needed.
      await page.click('#finish');
      await messageIs(page, readyText);
      assert.equal(await page.isVisible('#renewal'), false);
      assert.equal(await page.isVisible('#workspace'), true);
    });
  });
});

describe('settings with the engine', () => {
  test('Open isolated profile starts the program for that server', needs('workspace_profile'), async () => {
    await withCounter(async ({ page, host }) => {
      await page.evaluate(() => message(''));
      await page.click('#settingsButton');
      await page.fill('#profileServer', 'https://Second.Example.com/');
      await page.click('#openProfile');
      await page.waitForFunction(async () => (await fetch('/spawned').then(r => r.json())).length === 1);
      const spawned = await host.spawned();
      assert.deepEqual(spawned[0].slice(-2), ['--server-profile', 'https://second.example.com']);
      assert.equal(await page.isVisible('#message'), false);

      await page.fill('#profileServer', 'http://second.example.com');
      await page.click('#openProfile');
      await page.waitForFunction(() => document.querySelector('#settingsDialog .modal-message:not([hidden])'));
      assert.equal(await page.textContent('#settingsDialog .modal-message'),
        'Use HTTPS. HTTP is supported only for local loopback deployments.');
      assert.equal(await page.textContent('#message'), 'Use HTTPS. HTTP is supported only for local loopback deployments.');
      assert.equal((await host.spawned()).length, 1);
    }, { sim: false });
  });
});

describe('sync center with the engine', () => {
  test('a paid cash sale waits in the queue, then is synchronized', needs('state', 'enroll', 'finish_enrollment', 'sync', 'open_register', 'save_draft', 'pay'), async () => {
    await withCounter(async ({ page, host, sim }) => {
      await enroll(page, host, sim);
      const state = (await host.invoke('state')).ok;
      const account = state.policy && state.policy.cash_accounts && state.policy.cash_accounts[0] ? state.policy.cash_accounts[0].id : 0;
      const opened = await host.invoke('open_register', { opening: '100', account });
      assert.ok(!opened.error, opened.error);
      const products = (await host.invoke('search_products', { query: '', category: null, browse: true })).ok.items;
      const customers = (await host.invoke('state')).ok.customers;
      const customer = customers.find(c => c.is_default) || customers[0];
      const saved = await host.invoke('save_draft', {
        id: null,
        lines: [{ variation_id: products[0].variation_id, quantity: '1' }],
        customer: customer.id,
        held: false,
        discount: { discount_type: 'fixed', discount_amount: '0', notes: '' },
      });
      assert.ok(!saved.error, saved.error);
      // The server cannot take the upload yet: the sale waits.
      await sim.control('fault', { path: '/continuity/api/v1/commands', kind: 'drop', count: 1000 });
      const paid = await host.invoke('pay', { draftId: saved.ok.id, cash: '1000' });
      assert.ok(!paid.error, paid.error);

      await page.evaluate(() => refresh());
      await page.click('#navigation [data-page=center]');
      const row = () => page.evaluate(() => {
        const item = document.querySelector('#queue .queueItem');
        return item && [item.querySelector('div > b').textContent, item.querySelector('div > small').textContent,
          item.querySelector('.badge').textContent];
      });
      assert.deepEqual(await row(), [paid.ok.offline_reference, 'Cash sale', 'Waiting to sync']);
      assert.equal(await page.textContent('#syncSummary'), '1 changes waiting to sync');
      assert.equal(await page.textContent('#pendingCount'), '1 change waiting');

      await sim.control('clear-faults', {});
      await page.click('#syncPage');
      await page.waitForFunction(() => !syncing && document.querySelector('#queue .queueItem .badge').textContent === 'Synchronized',
        null, { timeout: 15000 });
      assert.equal(await page.textContent('#syncSummary'), 'All changes synchronized');
      assert.equal(await page.textContent('#pendingCount'), 'All changes saved');
    });
  });
});

describe('the test bridge\'s channel', () => {
  test('every message reaches onmessage, in order, before the call settles', needs('state', 'enroll', 'finish_enrollment', 'sync', 'ask_ledora'), async () => {
    await withCounter(async ({ page, host, sim }) => {
      await enroll(page, host, sim);
      const seen = await page.evaluate(async () => {
        const events = [];
        const channel = new ledoraBridge.Channel();
        channel.onmessage = event => events.push(event);
        let outcome;
        try {
          await invoke('ask_ledora', { content: 'How were sales today?', requestId: crypto.randomUUID(), conversationId: null, onEvent: channel });
          outcome = 'answered';
        } catch (error) {
          outcome = typeof error === 'string' ? 'refused' : 'not a sentence';
        }
        const atSettle = events.length;
        await new Promise(resolve => setTimeout(resolve, 300));
        return { outcome, atSettle, later: events.length };
      });
      assert.notEqual(seen.outcome, 'not a sentence');
      assert.equal(seen.later, seen.atSettle, 'no message after the call settled');
      if (seen.outcome === 'answered') assert.ok(seen.atSettle > 0, 'an answered question streamed its events');
    });
  });
});
