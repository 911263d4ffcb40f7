// The page with the real engine (page host) and the simulated continuity
// server: enrollment through the browser sign-in, the first synchronisation,
// settings, renewal after the offline period, the sync center's queue, and
// one cash sale from the product search to the final invoice and the close
// of its register.
// A test whose engine commands are not built yet is skipped, naming them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHost, startSimServer } from './support/processes.mjs';
import { alertOf, launchBrowser, textOf, withPage } from './support/browser.mjs';
import { settled } from './support/counter.mjs';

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

const known = ['state', 'enroll', 'finish_enrollment', 'sync', 'workspace_profile', 'open_register', 'save_draft', 'pay',
  'cancel_draft', 'search_products', 'search_customers', 'print_receipt', 'final_invoice', 'close_register', 'workspace_read',
  'ask_ledora'];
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
  await page.waitForFunction(t => document.getElementById('message').textContent === t, text, { timeout: 45000 });
}

// Sign In, approval at the simulated sign-in page, then Register Device &
// Initial Sync.
async function enroll(page, host, sim, name = 'Counter 01', { home = true } = {}) {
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
  if (!home) return;
  // The first authorized snapshot opens Home within 250 ms, once: a test that
  // went on to another page before that would see it hidden under it.
  await page.waitForFunction(() => currentPage === 'home', null, { timeout: 45000 });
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
      // A slow machine can take longer than the period to finish enrolling,
      // so the access may run out before Home is ever shown.
      await enroll(page, host, sim, 'Counter 01', { home: false });
      // Wait for the offline period to pass, refreshing as the operator's
      // next action would.
      // (waitForFunction does not wait for an async predicate's answer.)
      const deadline = Date.now() + 45000;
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
      // A pass of the interval timer may be running (its upload dropped as
      // well): the queue is read once it has ended and repainted.
      await page.waitForFunction(() => !syncing && document.querySelector('#queue .queueItem .badge')?.textContent === 'Waiting to sync',
        null, { timeout: 45000 });
      const row = () => page.evaluate(() => {
        const item = document.querySelector('#queue .queueItem');
        return item && [item.querySelector('div > b').textContent, item.querySelector('div > small').textContent,
          item.querySelector('.badge').textContent];
      });
      assert.deepEqual(await row(), [paid.ok.offline_reference, 'Cash sale', 'Waiting to sync']);
      assert.equal(await page.textContent('#syncSummary'), '1 changes waiting to sync');
      assert.equal(await page.textContent('#pendingCount'), '1 change waiting');

      await sim.control('clear-faults', {});
      // A pass still running met the fault; the one Sync starts does not.
      await page.waitForFunction(() => !syncing, null, { timeout: 45000 });
      await page.click('#syncPage');
      await page.waitForFunction(() => !syncing && document.querySelector('#queue .queueItem .badge').textContent === 'Synchronized',
        null, { timeout: 45000 });
      assert.equal(await page.textContent('#syncSummary'), 'All changes synchronized');
      assert.equal(await page.textContent('#pendingCount'), 'All changes saved');
    });
  });
});

describe('a cash sale with the engine', () => {
  // Waits for a condition in the page; the engine and the server answer
  // within a few seconds.
  const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 45000 });
  const basket = page => page.evaluate(() => ({
    ids: lines.map(l => l.variation_id),
    quantities: lines.map(l => l.quantity),
    draft: draft && draft.id,
    total: draft && draft.total,
  }));

  // The index of a product among the cards on screen, once it shows.
  async function cardOf(page, id) {
    await until(page, v => results.some(r => r.variation_id === v), id);
    return page.evaluate(v => results.findIndex(r => r.variation_id === v), id);
  }

  const saleSteps = needs('state', 'enroll', 'finish_enrollment', 'sync', 'open_register', 'search_products', 'save_draft',
    'search_customers', 'cancel_draft', 'pay', 'print_receipt', 'final_invoice');

  test('open, search, build, hold, resume, pay, print, synchronise, final invoice, close', saleSteps, async t => {
    // Each step builds on the ones before it: after a failure the rest are
    // skipped rather than failing for the same reason.
    let failed = null;
    const step = async (name, options, body) => {
      if (typeof options === 'function') [options, body] = [{}, options];
      const skip = options.skip || (failed ? `after the failed step "${failed}"` : false);
      await t.test(name, { skip }, async () => {
        try {
          await body();
        } catch (error) {
          failed = name;
          throw error;
        }
      });
    };
    await withCounter(async ({ page, host, sim }) => {
      const bread = (await sim.read('item?group=products&id=3')).item;
      const scanned = (await sim.read('item?group=products&id=5')).item;
      const customer = (await sim.read('item?group=customers&id=2')).item;
      await enroll(page, host, sim);
      await until(page, () => !syncing);
      // The workspace opens on Home; the counter is one button away.
      await until(page, () => currentPage === 'home' && document.querySelector('#home [data-go=pos]') !== null);
      await page.click('#home [data-go=pos]');

      await step('adding a product before the register is open asks to open it', async () => {
        await page.fill('#search', scanned.barcode);
        await page.press('#search', 'Enter');
        await until(page, () => document.getElementById('registerDialog').open);
        assert.equal(await textOf(page, '#registerTitle'), 'Open Register');
        assert.deepEqual((await basket(page)).ids, []);
      });

      await step('the register opens with the server', async () => {
        await page.fill('#registerCash', '100');
        assert.equal(await page.inputValue('#accountId'), '1');
        await page.click('#registerSubmit');
        await messageIs(page, 'Register open');
        assert.equal(await page.evaluate(() => document.getElementById('registerDialog').open), false);
        assert.equal(await textOf(page, '#topRegister'), 'Register open');
        assert.equal(await textOf(page, '#registerStatus'), 'Counter 01 · Open');
        assert.equal(await page.isEnabled('#pay'), true);
        assert.equal(await page.isEnabled('#hold'), true);
        const register = await page.evaluate(() => data.register);
        assert.equal(register.local_status, 'open');
        assert.equal(register.opening_cash, '100.0000');
      });

      await step('a product found by its name, another by its barcode', async () => {
        await page.fill('#search', bread.name);
        const index = await cardOf(page, bread.variation_id);
        await page.click(`#products [data-product="${index}"]`);
        await until(page, () => lines.length === 1 && draft !== null);

        await page.fill('#search', scanned.barcode);
        await page.press('#search', 'Enter');
        await until(page, () => lines.length === 2);
        await settled(page);
        const seen = await basket(page);
        assert.deepEqual(seen.ids, [bread.variation_id, scanned.variation_id]);
        assert.deepEqual(seen.quantities, ['1', '1']);
        assert.equal(await page.inputValue('#search'), '');
        assert.equal(await textOf(page, '#itemCount'), '2 items');
        assert.equal(await textOf(page, '#total'), await page.evaluate(() => money(draft.total)));
      });

      await step('quantities: a step and a typed one', async () => {
        await page.click('#lines [data-step="0"][data-delta="1"]');
        await until(page, () => lines[0].quantity === '2');
        // The step's quantity stands in `lines` before its save answers; the
        // basket is painted anew after the answer, and a field typed into
        // before then would be replaced with its text.
        await settled(page);
        await page.fill('#lines [data-qty="1"]', '3');
        await page.press('#lines [data-qty="1"]', 'Enter');
        await until(page, () => lines[1].quantity === '3');
        await settled(page);
        const seen = await page.evaluate(() => ({
          quantities: lines.map(l => l.quantity),
          inputs: [...document.querySelectorAll('#lines [data-qty]')].map(i => i.value),
          focus: document.activeElement.id,
        }));
        assert.deepEqual(seen, { quantities: ['2', '3'], inputs: ['2', '3'], focus: 'search' });
      });

      await step('a price change needs its reason; then the line keeps it with an audit', async () => {
        await page.click('#lines [data-line="0"] .line-name');
        await page.click('#editPrice');
        assert.equal(await textOf(page, '#currentPrice'), await page.evaluate(() => lines[0].name + ' · Current price ' + money(lines[0].unit_price)));
        const lowered = (Number(bread.unit_price) * 0.9).toFixed(2);
        await page.fill('#newPrice', lowered);
        await page.click('#savePrice');
        await until(page, () => document.querySelector('#priceDialog > .modal-message:not([hidden])'));
        assert.equal(await alertOf(page, 'priceDialog'), 'Enter a reason for this price change.');
        assert.notEqual(await page.evaluate(() => lines[0].unit_price), Number(lowered).toFixed(4));

        await page.fill('#priceReason', 'Damaged packaging');
        await page.click('#savePrice');
        await until(page, () => !document.getElementById('priceDialog').open);
        const edited = await page.evaluate(() => lines[0]);
        assert.equal(edited.unit_price, Number(lowered).toFixed(4));
        assert.equal(edited.catalog_unit_price, bread.unit_price);
        assert.ok(edited.price_audit, 'the price change is audited');
        assert.equal(edited.edit_price, undefined);
      });

      await step('a sale discount within the limit', async () => {
        const before = await basket(page);
        await page.click('#editDiscount');
        await page.selectOption('#discountTarget', 'sale');
        await page.selectOption('#discountType', 'percentage');
        assert.equal(await textOf(page, '#discountLimit'), 'Maximum permitted discount: 20%');
        await page.fill('#discountAmount', '25');
        await page.click('#saveDiscount');
        await until(page, () => document.querySelector('#discountDialog > .modal-message:not([hidden])'));
        assert.equal(await alertOf(page, 'discountDialog'), 'Discount exceeds your permitted limit.');
        assert.equal((await basket(page)).total, before.total);

        await page.fill('#discountAmount', '10');
        await page.click('#saveDiscount');
        await until(page, () => !document.getElementById('discountDialog').open);
        const seen = await page.evaluate(() => ({ type: draft.discount_type, amount: draft.discount_amount, total: draft.total, saleDiscount }));
        assert.equal(seen.type, 'percentage');
        assert.equal(Number(seen.amount), 10);
        assert.ok(Math.abs(Number(seen.total) - Number(before.total) * 0.9) < 0.0001, `${seen.total} is 90% of ${before.total}`);
        assert.deepEqual(seen.saleDiscount, { discount_type: 'percentage', discount_amount: '10' });
      });

      await step('a customer picked from the cached customers', async () => {
        assert.match(await textOf(page, '#customer'), / · Walk-In$/);
        await page.click('#findCustomer');
        await page.fill('#customerSearch', customer.name);
        // The list the dialog opened with (every customer) may answer before
        // the typed search does and then be replaced by it: a search run once
        // more and awaited drops both and leaves the typed query's list.
        await page.evaluate(() => searchCustomers());
        const index = await page.evaluate(id => customerResults.findIndex(c => c.id === id), customer.id);
        assert.notEqual(index, -1, 'the customer is found by name');
        await page.click(`#customerResults [data-customer="${index}"]`);
        await until(page, () => !document.getElementById('customerDialog').open);
        await settled(page);
        assert.equal(await textOf(page, '#customer'), customer.name);
        assert.equal(await page.evaluate(() => draft.customer_id), customer.id);
      });

      let sale;
      await step('hold the sale and resume it', async () => {
        const before = await basket(page);
        const totalText = await textOf(page, '#total');
        await page.click('#hold');
        await messageIs(page, 'Sale held on this device.');
        assert.deepEqual((await basket(page)).ids, []);
        assert.equal(await textOf(page, '#heldCount'), '1');
        assert.equal(await page.evaluate(() => saleDiscount.discount_amount), '0');

        await page.evaluate(() => showPage('held'));
        const card = await page.evaluate(() => {
          const article = document.querySelector('#heldList .held-card');
          return { reference: article.querySelector('small').textContent, customer: article.querySelector('h3').textContent,
            items: article.querySelector('p').textContent, total: article.querySelector('.held-total').textContent };
        });
        assert.match(card.reference, /^HOLD-\d{12}$/);
        assert.equal(card.customer, customer.name);
        assert.match(card.items, /^2 items · /);
        assert.equal(card.total, totalText);

        await page.click('#heldList [data-resume]');
        await until(page, () => currentPage === 'pos' && lines.length === 2);
        await settled(page);
        const after = await basket(page);
        assert.deepEqual(after, before);
        assert.equal(await textOf(page, '#total'), totalText);
        assert.equal(await textOf(page, '#customer'), customer.name);
        const discount = await page.evaluate(() => saleDiscount);
        assert.equal(discount.discount_type, 'percentage');
        assert.equal(Number(discount.discount_amount), 10);
        assert.equal(await page.evaluate(() => document.getElementById('heldCount').hidden), true);
      });

      await step('pay cash: the change and the provisional receipt', async () => {
        const total = await page.evaluate(() => draft.total);
        const cash = String(Math.ceil(Number(total)) + 20);
        await page.fill('#cash', cash);
        const change = (Number(cash) - Number(total)).toFixed(4);
        assert.equal(await textOf(page, '#change'), await page.evaluate(c => money(c), change));
        await page.click('#pay');
        await until(page, () => document.getElementById('receiptDialog').open);
        await messageIs(page, 'Cash sale saved. Provisional receipt ready.');
        sale = await page.evaluate(() => data.sales.at(-1));
        assert.equal(sale.total, total);
        assert.equal(sale.change, change);
        assert.equal(sale.customer_id, customer.id);
        const receipt = await page.evaluate(() => document.getElementById('receipt').innerText);
        const expected = await page.evaluate(s => [
          'Harbour Street Market', 'Main Counter', 'OFFLINE SALE', 'Reference: ' + s.offline_reference,
          'Customer: ' + customerName(s.customer_id), 'Total: ' + money(s.total), 'Cash received: ' + money(s.cash_received),
          'Change: ' + money(s.change), 'Sale discount: ' + s.discount_amount + ' %', 'Pending synchronization',
        ], sale);
        for (const part of expected) assert.ok(receipt.includes(part), `the receipt shows "${part}":\n${receipt}`);
        assert.equal(await textOf(page, '#print'), 'Print provisional');
        assert.deepEqual((await basket(page)).ids, []);
        assert.equal(await page.inputValue('#cash'), '');
      });

      await step('print the receipt', async () => {
        assert.equal(await host.printed(), 0);
        await page.click('#print');
        await until(page, async () => (await fetch('/printed').then(r => r.json())) === 1);
        await page.click('#receiptClose');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
      });

      await step('synchronise: the server accepts the sale', async () => {
        await until(page, () => !syncing);
        await page.click('#sync');
        await until(page, id => !syncing && data.sales.find(s => s.sale_uuid === id).status === 'SYNCED', sale.sale_uuid);
        const decided = await sim.read('commands?command_type=CREATE_CASH_SALE');
        assert.equal(decided.length, 1, 'one sale reached the server');
        assert.equal(decided[0].envelope.payload.sale_uuid, sale.sale_uuid);
        assert.equal(decided[0].envelope.payload.total, sale.total);
        assert.equal(decided[0].answer.status, 'SYNCED');
        await page.click('#navigation [data-page=center]');
        assert.equal(await textOf(page, '#syncSummary'), 'All changes synchronized');
        assert.equal(await textOf(page, '#queue .queueItem .badge'), 'Synchronized');
      });

      await step('the final invoice of the accepted sale opens in the browser', async () => {
        await page.evaluate(() => showPage('receipts'));
        const address = await page.evaluate(id => data.sales.find(s => s.sale_uuid === id).canonical.final_invoice_url, sale.sale_uuid);
        assert.ok(address.startsWith(sim.origin + '/'), address);
        const before = (await host.opened()).length;
        await page.click(`#sales [data-final="${sale.sale_uuid}"]`);
        await until(page, n => fetch('/opened').then(r => r.json()).then(list => list.length > n), before);
        assert.equal((await host.opened()).at(-1), address);
        assert.equal(await page.isVisible('#message'), false);
      });

      await step('close the register with a counted difference and a note', needs('close_register', 'workspace_read'), async () => {
        await page.click('#navigation [data-page=reports]');
        await page.click('#registerPageAction');
        await until(page, () => document.getElementById('registerDialog').open);
        assert.equal(await textOf(page, '#registerTitle'), 'Close Register');
        const expected = await page.evaluate(() => amountText(registerTotals().expected));
        assert.equal(Number(expected), 100 + Number(sale.total), 'the opening cash and the sale');
        const counted = (Number(expected) - 2.5).toFixed(2);
        await page.fill('#registerCash', counted);
        await page.click('#registerSubmit');
        await until(page, () => !document.getElementById('registerConfirm').hidden);
        assert.match(await textOf(page, '#registerReview'), / · Variance /);
        await page.click('#registerConfirm');
        await until(page, () => document.querySelector('#registerDialog > .modal-message:not([hidden])'));
        assert.equal(await alertOf(page, 'registerDialog'), 'Explain the cash count difference.');

        await page.fill('#closeNote', 'Two coins and a note short');
        await page.click('#registerConfirm');
        await messageIs(page, 'Close request saved. Check Sync for the canonical result.');
        // The close waits for its own pass only when none was running; a pass
        // the interval had started before the close was saved may have left it
        // in the queue, and then Sync sends it (as the message asks).
        await until(page, () => !syncing);
        if ((await sim.read('registers'))[0].status !== 'closed') {
          await page.click('#sync');
          await until(page, () => !syncing);
        }
        const close = await page.evaluate(() => data.commands.map(row => row.command).find(c => c.command_type === 'REGISTER_CLOSE_REQUEST'));
        assert.equal(close.payload.counted_cash, Number(counted).toFixed(4));
        assert.equal(close.payload.closing_note, 'Two coins and a note short');
        assert.deepEqual(close.payload.sale_uuids, [sale.sale_uuid]);
        const tiles = await page.evaluate(() => [...document.querySelectorAll('#summary .metric')].map(m => m.querySelector('span').textContent));
        assert.deepEqual(tiles.slice(-2), ['Counted cash', 'Difference']);
        assert.match(await textOf(page, '#registerStatus'), /^Counter 01 · Closed/);
        const [session] = await sim.read('registers');
        assert.equal(session.status, 'closed', 'the close request was accepted by the synchronisation after it');
        assert.equal(session.closing_note, 'Two coins and a note short');
        assert.equal(Number(session.counted_cash), Number(counted));
        assert.equal(await textOf(page, '#topRegister'), 'Register not opened');
        assert.equal(await page.isEnabled('#pay'), false);
      });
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

describe('the page host reads a request by its length', () => {
  test('text after a NUL makes the body unreadable: the draft is not cancelled', needs('state', 'enroll', 'finish_enrollment', 'sync', 'open_register', 'search_products', 'save_draft', 'cancel_draft'), async () => {
    await withCounter(async ({ page, host, sim }) => {
      await enroll(page, host, sim);
      const state = (await host.invoke('state')).ok;
      const account = state.policy && state.policy.cash_accounts && state.policy.cash_accounts[0] ? state.policy.cash_accounts[0].id : 0;
      assert.ok(!(await host.invoke('open_register', { opening: '100', account })).error);
      const products = (await host.invoke('search_products', { query: '', category: null, browse: true })).ok.items;
      const saved = await host.invoke('save_draft', {
        id: 'nul', lines: [{ variation_id: products[0].variation_id, quantity: '1' }], customer: null, held: false, discount: null,
      });
      assert.ok(!saved.error, saved.error);
      const drafts = async () => (await host.invoke('state')).ok.drafts.map(d => d.id);
      assert.deepEqual(await drafts(), ['nul']);

      const post = async body => (await fetch(host.origin + '/invoke', {
        method: 'POST', headers: { 'content-type': 'application/json' }, body,
      })).json();
      const call = '{"cmd":"cancel_draft","args":{"id":"nul"}}';
      assert.deepEqual(await post(call + '\u0000this is not json {{{'),
        { error: 'The request must be {"cmd": name, "args": {...}}.' });
      assert.deepEqual(await drafts(), ['nul']);
      assert.deepEqual(await post(call), { ok: null });
      assert.deepEqual(await drafts(), []);
    });
  });
});
