// The register strip, the register dialog with its two-step close, the
// Register page and the expected-cash rule, against a scripted bridge.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { identity, policy, queued } from './support/snapshots.mjs';
import { counterState, openRegister, sale, settled, text, withCounter } from './support/counter.mjs';

const shared = sharedHostAndBrowser();

const session = openRegister().register_session_uuid;
const otherSession = '11111111-2222-4333-8444-555555555555';

function cashSale(status, total, extra = {}) {
  return queued('CREATE_CASH_SALE', status, { offline_reference: 'S' + total, register_session_uuid: session, total, ...extra });
}

function serverRead(rows, accepted = []) {
  return { ok: { data: { data: rows, accepted_commands: accepted }, cached: false, as_of: '2031-05-03T09:59:00+00:00' } };
}

async function expected(page) {
  return page.evaluate(() => amountText(registerTotals().expected));
}

describe('expected cash', () => {
  const paidSale = cashSale('PENDING', '10.0000');
  const cases = [
    // name, register, commands, server read (or null: none yet), expected
    ['opening only', openRegister(), [], null, '100'],
    ['a waiting sale adds its total', openRegister(), [paidSale], null, '110'],
    ['the server row replaces the opening, its accepted commands are not added twice',
      openRegister(), [paidSale], serverRead([{ id: 40, expected: '999' }, { id: '41', expected: '110.0000' }], [paidSale.command.command_uuid]), '110'],
    ['a sale accepted after the server figure was read is added', openRegister(), [cashSale('SYNCED', '10.0000')],
      serverRead([{ id: 41, expected: 100 }]), '110'],
    ['a read for another shift has no matching row', openRegister(), [paidSale], serverRead([{ id: 40, expected: '500' }]), '110'],
    ['conflicts and failed reviews are left out; purchases subtract; other types and registers change nothing', openRegister(), [
      cashSale('CONFLICT', '5.0000'), cashSale('FAILED_REVIEW', '6.0000'), cashSale('SYNCING', '0.1000'), cashSale('PENDING', '0.2000'),
      queued('CREATE_CASH_PURCHASE', 'PENDING', { register_session_uuid: session, total: '30.0000' }),
      queued('CREATE_SALE_RETURN', 'PENDING', { register_session_uuid: session, total: '7.0000' }),
      queued('REGISTER_CLOSE_REQUEST', 'PENDING', { register_session_uuid: session }),
      cashSale('PENDING', '50.0000', { register_session_uuid: otherSession }),
    ], null, '70.3'],
    ['no register: nothing', null, [paidSale], null, '0'],
  ];
  for (const [name, register, commands, read, figure] of cases) {
    test(name, async () => {
      const rules = { state: { ok: counterState({ register, commands }) }, workspace_read: read || { error: 'Offline: no cached result for this view.' } };
      await withCounter(shared, rules, async ({ page }) => {
        if (read) await page.evaluate(() => invoke('workspace_read', { resource: 'register', params: {} }).then(r => { window.ledoraRegisterSnapshot = r; }));
        assert.equal(await expected(page), figure);
      });
    });
  }

  test('pending and confirmed follow the sales of this register by their own status, rounded to four decimals', async () => {
    const sales = [
      sale({ status: 'PENDING', total: '10.00005' }), sale({ status: 'SYNCING', total: '0.1' }), sale({ status: 'SYNCED', total: '0.2' }),
      sale({ status: 'SYNCED', total: '0.1' }), sale({ status: 'CONFLICT', total: '4' }), sale({ status: 'PENDING', total: '9', register_session_uuid: otherSession }),
    ];
    await withCounter(shared, { state: { ok: counterState({ sales }) } }, async ({ page }) => {
      const totals = await page.evaluate(() => {
        const t = registerTotals();
        return [t.sales.length, amountText(t.pending), amountText(t.confirmed), amountText(t.opening)];
      });
      assert.deepEqual(totals, [5, '10.1001', '0.3', '100']);
    });
  });
});

describe('strip and top bar', () => {
  const views = [
    // name, register, status, details, top bar, open shown, close shown, page button
    ['no register', null, 'Counter not opened', 'Open your register while connected to begin.', 'Register not opened', true, false, 'Open Register'],
    ['open', openRegister(), 'Counter 01 · Open', null, 'Register open', false, true, 'Close Register'],
    ['closed locally', openRegister({ local_status: 'closed_locally', counted_cash: '95.0000' }), 'Counter 01 · Closed locally — waiting to synchronize',
      'Open your register while connected to begin.', 'Register not opened', true, false, 'Open Register'],
    ['closed', openRegister({ local_status: 'closed' }), 'Counter 01 · Closed', 'Open your register while connected to begin.', 'Register not opened', true, false, 'Open Register'],
  ];
  for (const [name, register, status, details, top, openShown, closeShown, pageButton] of views) {
    test(name, async () => {
      await withCounter(shared, { state: { ok: counterState({ register }) } }, async ({ page }) => {
        const seen = await page.evaluate(() => ['registerStatus', 'registerDetails', 'topRegister'].map(id => document.getElementById(id).textContent)
          .concat([!document.getElementById('openRegister').hidden, !document.getElementById('closeRegister').hidden,
            document.getElementById('registerPageAction').textContent]));
        const openDetails = await page.evaluate(() => 'Opening ' + money('100.0000') + ' · Expected ' + money('100') + ' · Amina Diallo');
        assert.deepEqual(seen, [status, details === null ? openDetails : details, top, openShown, closeShown, pageButton]);
      });
    });
  }

  test('a device without a name reads "Counter"; accounts keep the previous choice', async () => {
    const accounts = [{ id: 1, name: 'Front drawer' }, { id: 2, name: 'Back safe' }];
    const state = counterState({ identity: identity({ friendly_name: null }), policy: policy({ cash_accounts: accounts }) });
    await withCounter(shared, { state: { ok: state } }, async ({ page, script }) => {
      assert.equal(await text(page, '#registerStatus'), 'Counter · Open');
      assert.deepEqual(await page.evaluate(() => [...document.getElementById('accountId').options].map(o => [o.value, o.textContent])),
        [['1', 'Front drawer'], ['2', 'Back safe']]);
      await page.evaluate(() => { document.getElementById('accountId').value = '2'; });
      await script.rule('state', { ok: counterState({ policy: policy({ cash_accounts: [{ id: 3, name: 'Till' }, ...accounts] }) }) });
      await page.evaluate(() => refresh());
      assert.equal(await page.inputValue('#accountId'), '2');
      await script.rule('state', { ok: counterState({ policy: policy({ cash_accounts: [{ id: 3, name: 'Till' }] }) }) });
      await page.evaluate(() => refresh());
      assert.equal(await page.inputValue('#accountId'), '3');
    });
  });
});

describe('opening', () => {
  test('the dialog for opening; success closes it, refreshes, confirms and starts a pass', async () => {
    const rules = { state: { ok: counterState({ register: null }) }, open_register: { ok: openRegister() }, sync: 'hold' };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.click('#openRegister');
      const seen = await page.evaluate(() => ({
        title: document.getElementById('registerTitle').textContent,
        hint: document.getElementById('registerHint').textContent,
        label: document.getElementById('registerCashLabel').textContent,
        submit: document.getElementById('registerSubmit').textContent,
        account: !document.getElementById('accountLabel').hidden,
        note: !document.getElementById('closeNoteLabel').hidden,
        confirm: !document.getElementById('registerConfirm').hidden,
        focus: document.activeElement.id,
      }));
      assert.deepEqual(seen, { title: 'Open Register', hint: 'Enter the cash in your drawer at the start of this session.', label: 'Opening cash',
        submit: 'Open Register', account: true, note: false, confirm: false, focus: 'registerCash' });
      await page.fill('#registerCash', '150.5');
      await script.rule('state', { ok: counterState() });
      await page.click('#registerSubmit');
      await script.waitForCalls('sync');
      assert.deepEqual((await script.calls('open_register'))[0].args, { opening: '150.5', account: 1 });
      assert.equal(await page.evaluate(() => document.getElementById('registerDialog').open), false);
      assert.equal(await text(page, '#message'), 'Register open');
      assert.equal(await page.evaluate(() => document.getElementById('message').classList.contains('success')), true);
      assert.equal(await text(page, '#topRegister'), 'Register open');
      await script.settle('sync', { ok: { status: 'ONLINE' } });
    });
  });

  test('a refused opening keeps the dialog and its fields; no accounts send 0', async () => {
    const rules = {
      state: { ok: counterState({ register: null, policy: policy({ cash_accounts: [] }) }) },
      open_register: { error: 'Connect to open the register. The same request will be retried safely.' },
    };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.click('#navigation [data-page=reports]');
      await page.click('#registerPageAction');
      await page.fill('#registerCash', '80');
      await page.keyboard.press('Tab');
      await page.click('#registerSubmit');
      await settled(page);
      assert.deepEqual((await script.calls('open_register'))[0].args, { opening: '80', account: 0 });
      assert.equal(await page.evaluate(() => document.getElementById('registerDialog').open), true);
      assert.equal(await page.evaluate(() => document.querySelector('#registerDialog > .modal-message').textContent),
        'Connect to open the register. The same request will be retried safely.');
      assert.equal(await page.inputValue('#registerCash'), '80');
      await page.click('#registerCancel');
      assert.equal(await page.evaluate(() => document.getElementById('registerDialog').open), false);
    });
  });
});

describe('closing', () => {
  const paid = cashSale('PENDING', '10.0000');

  test('the register read comes first; its failure keeps the dialog shut', async () => {
    await withCounter(shared, { workspace_read: { error: 'Offline: no cached result for this view.' } }, async ({ page, script }) => {
      await page.click('#closeRegister');
      await settled(page);
      await script.waitUntilSettled('workspace_read');
      assert.deepEqual((await script.calls('workspace_read'))[0].args, { resource: 'register', params: {} });
      await page.waitForFunction(() => document.getElementById('message').textContent !== '');
      assert.equal(await text(page, '#message'), 'Offline: no cached result for this view.');
      assert.equal(await page.evaluate(() => document.getElementById('registerDialog').open), false);
    });
  });

  test('review, re-review after a change, the explanation rule, then the close request', async () => {
    const rules = {
      state: { ok: counterState({ commands: [paid] }) },
      workspace_read: serverRead([{ id: 41, expected: '100.0000' }]),
      close_register: { ok: openRegister({ local_status: 'closed_locally' }) },
      sync: 'hold',
    };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.click('#closeRegister');
      await page.waitForFunction(() => document.getElementById('registerDialog').open);
      const m = await page.evaluate(() => [money('110'), money('109.9999'), money('-0.0001'), money('110.00005'), money('0.00005')]);
      assert.deepEqual(await page.evaluate(() => ['registerTitle', 'registerHint', 'registerCashLabel', 'registerSubmit']
        .map(id => document.getElementById(id).textContent).concat([document.getElementById('accountLabel').hidden, document.getElementById('closeNoteLabel').hidden])),
      ['Close Register', `Expected cash ${m[0]}. Enter the cash counted in your drawer.`, 'Counted cash', 'Close locally', true, false]);

      for (const bad of ['', '-1']) {
        await page.fill('#registerCash', bad);
        await page.click('#registerSubmit');
        await settled(page);
        assert.equal(await page.evaluate(() => document.querySelector('#registerDialog > .modal-message').textContent), 'Enter counted cash.');
        assert.equal(await page.isVisible('#registerConfirm'), false);
      }

      await page.fill('#registerCash', '109.9999');
      await page.click('#registerSubmit');
      await settled(page);
      assert.equal(await text(page, '#registerReview'),
        `Expected ${m[0]} · Counted ${m[1]} · Variance ${m[2]}. Confirm to save the close request for canonical server validation.`);
      assert.equal(await page.isVisible('#registerConfirm'), true);
      assert.equal((await script.calls('close_register')).length, 0);
      // A changed count must be reviewed again.
      await page.fill('#registerCash', '109.9998');
      assert.equal(await page.isVisible('#registerConfirm'), false);
      await page.fill('#registerCash', '109.9999');
      await page.click('#registerSubmit');
      await settled(page);
      await page.fill('#closeNote', '   ');
      await page.click('#registerConfirm');
      await settled(page);
      assert.equal(await page.evaluate(() => document.querySelector('#registerDialog > .modal-message').textContent), 'Explain the cash count difference.');
      assert.equal((await script.calls('close_register')).length, 0);

      await page.fill('#closeNote', 'One coin short');
      await script.rule('state', { ok: counterState({ commands: [paid], register: openRegister({ local_status: 'closed_locally', counted_cash: '109.9999' }) }) });
      await page.click('#registerConfirm');
      await script.waitForCalls('sync');
      assert.deepEqual((await script.calls('close_register'))[0].args, { counted: '109.9999', note: 'One coin short' });
      assert.equal(await page.evaluate(() => document.getElementById('registerConfirm').disabled), true);
      // The confirmation waits for the pass.
      assert.equal(await text(page, '#message'), 'Explain the cash count difference.');
      await script.settle('sync', { ok: { status: 'ONLINE' } });
      await settled(page);
      assert.equal(await text(page, '#message'), 'Close request saved. Check Sync for the canonical result.');
      assert.equal(await page.evaluate(() => [document.getElementById('registerDialog').open, document.getElementById('registerConfirm').disabled]).then(v => v.join()), 'false,false');
      assert.equal(await text(page, '#registerStatus'), 'Counter 01 · Closed locally — waiting to synchronize');
    });
  });

  const tolerances = [['110', true], ['110.00005', true], ['109.99995', true], ['110.0001', false], ['109.9999', false]];
  for (const [counted, silent] of tolerances) {
    test(`counted ${counted} against 110 ${silent ? 'needs no' : 'needs an'} explanation`, async () => {
      const rules = {
        state: { ok: counterState({ commands: [paid] }) },
        workspace_read: serverRead([]),
        close_register: { error: 'Synchronize and resolve every saved operation before closing the register.' },
      };
      await withCounter(shared, rules, async ({ page, script }) => {
        await page.click('#closeRegister');
        await page.waitForFunction(() => document.getElementById('registerDialog').open);
        await page.fill('#registerCash', counted);
        await page.click('#registerSubmit');
        await page.click('#registerConfirm');
        await settled(page);
        const alert = await page.evaluate(() => document.querySelector('#registerDialog > .modal-message').textContent);
        assert.equal((await script.calls('close_register')).length, silent ? 1 : 0);
        assert.equal(alert, silent ? 'Synchronize and resolve every saved operation before closing the register.' : 'Explain the cash count difference.');
        assert.equal(await page.evaluate(() => document.getElementById('registerDialog').open), true);
        assert.equal(await page.evaluate(() => document.getElementById('registerConfirm').disabled), false);
      });
    });
  }
});

describe('register page', () => {
  test('identity, figures and this register\'s cash sales; a local close adds counted cash and the difference', async () => {
    const sales = [
      sale({ offline_reference: 'S7Q2M4', status: 'SYNCED', total: '24.0000' }),
      sale({ offline_reference: 'K9X1P3', status: 'PENDING', total: '6.5000', created_at: '2031-05-03T09:45:00+00:00' }),
      sale({ offline_reference: 'ZZ0000', register_session_uuid: otherSession, status: 'PENDING', total: '99' }),
    ];
    const commands = [cashSale('PENDING', '6.5000')];
    const register = openRegister({ local_status: 'closed_locally', counted_cash: '105.0000' });
    await withCounter(shared, { state: { ok: counterState({ sales, commands, register }) } }, async ({ page }) => {
      await page.click('#navigation [data-page=reports]');
      const seen = await page.evaluate(() => ({
        lastSync: document.getElementById('lastSync').textContent,
        identity: [...document.querySelectorAll('#registerIdentity > div')].map(d => [d.querySelector('small').textContent, d.querySelector('b').textContent]),
        tiles: [...document.querySelectorAll('#summary .metric')].map(m => [m.firstElementChild.textContent, m.querySelector('b').textContent]),
        activity: [...document.querySelectorAll('#registerActivity .sale')].map(r => [r.querySelector('div > b').textContent, r.querySelector('small').textContent,
          r.querySelector(':scope > b').textContent, r.querySelector('.badge').textContent]),
      }));
      const m = await page.evaluate(() => [when(data.last_sync), when('2031-05-03T08:00:00+00:00'), money('100'), money('24'), money('6.5'),
        money('106.5'), money('105'), money('-1.5'), when('2031-05-03T09:30:00+00:00'), when('2031-05-03T09:45:00+00:00')]);
      assert.equal(seen.lastSync, 'Local operational view · Last server sync ' + m[0]);
      assert.deepEqual(seen.identity, [['Counter', 'Counter 01'], ['Cashier', 'Amina Diallo'], ['Opened', m[1]], ['Status', 'Closed']]);
      assert.deepEqual(seen.tiles, [['Opening cash', m[2]], ['Server-confirmed sales', m[3]], ['Pending offline', m[4]], ['Expected cash', m[5]],
        ['Counted cash', m[6]], ['Difference', m[7]]]);
      assert.deepEqual(seen.activity, [['S7Q2M4', m[8], m[3], 'Synchronized'], ['K9X1P3', m[9], m[4], 'Waiting to sync']]);
      // The receipts list, painted once its page is shown, holds every sale.
      await page.evaluate(() => showPage('receipts'));
      assert.equal(await page.locator('#sales .sale').count(), 3);
    });
  });

  // The page's figures read every sale, so they are painted when the page
  // is shown: each time from the snapshot of then, also after answers that
  // came while it was hidden, never shown or shown before.
  test('figures of answers that came while the page was hidden', async () => {
    const second = sale({ sale_uuid: 'c1a2b3c4-d5e6-4f70-8a91-b2c3d4e5f602', offline_reference: 'K9X1P3', total: '6.5000' });
    const histories = [
      // the snapshot's sales, commands and register; the tiles' amounts, the status block
      [[sale({ status: 'SYNCED' })], [], openRegister(), ['100', '24', '0', '100'], 'Open'],
      [[sale({ status: 'SYNCED' }), second], [cashSale('PENDING', '6.5000')], openRegister(), ['100', '24', '6.5', '106.5'], 'Open'],
      [[sale(), second], [], openRegister({ local_status: 'closed' }), ['100', '0', '30.5', '100'], 'Closed'],
      [[sale()], [], null, ['0', '0', '0', '0'], 'Not opened'],
    ];
    // No register read repaints the page when it is shown.
    const rules = { workspace_read: { error: 'Offline: no cached result for this view.' } };
    await withCounter(shared, rules, async ({ page, script }) => {
      for (const [sales, commands, register, amounts, status] of histories) {
        await script.rule('state', { ok: counterState({ sales, commands, register }) });
        await page.evaluate(() => refresh());
        await page.evaluate(() => showPage('reports'));
        const seen = await page.evaluate(() => ({
          tiles: [...document.querySelectorAll('#summary .metric b')].map(b => b.textContent),
          status: [...document.querySelectorAll('#registerIdentity b')].at(-1).textContent,
        }));
        assert.deepEqual(seen, { tiles: await page.evaluate(t => t.map(money), amounts), status });
        await page.evaluate(() => showPage('pos'));
      }
    });
  });

  test('without a register: "Not opened", all figures 0, no sales', async () => {
    const state = counterState({ register: null, identity: identity({ friendly_name: '', cashier: null }), sales: [sale()] });
    await withCounter(shared, { state: { ok: state } }, async ({ page }) => {
      await page.click('#navigation [data-page=reports]');
      const zero = await page.evaluate(() => money(0));
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#registerIdentity b')].map(b => b.textContent)),
        ['This counter', '—', 'Not yet', 'Not opened']);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#summary .metric b')].map(b => b.textContent)), [zero, zero, zero, zero]);
      assert.equal(await text(page, '#registerActivity'), 'No cash sales in this register');
    });
  });
});
