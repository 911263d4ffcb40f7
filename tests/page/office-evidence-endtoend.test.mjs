// Evidence and reviews with the real engine (page host) and the simulated
// continuity server: a sale the server rejects is reviewed beside the
// server's current values and acknowledged, which the page shows again
// after it starts again and the engine does not send twice, after which
// the register closes; an operation whose answer was lost is retried from the sync
// center under its own key and carried out once; a server receipt prints.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { answerOf as ok, withEnrolledEngine } from './support/engine.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The engine and the server answer within a few seconds, also on a loaded
// machine.
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000 });


const withEnrolled = body => withEnrolledEngine(browser, body);

// Opens the register and pays one cash sale of the first product through the
// engine; answers the paid sale.
async function paidSale(host) {
  const state = ok(await host.invoke('state'));
  ok(await host.invoke('open_register', { opening: '100', account: state.policy.cash_accounts[0].id }));
  const products = ok(await host.invoke('search_products', { query: '', category: null, browse: true })).items;
  const customer = state.customers.find(c => c.is_default) || state.customers[0];
  const draft = ok(await host.invoke('save_draft', {
    id: null,
    lines: [{ variation_id: products[0].variation_id, quantity: '1' }],
    customer: customer.id,
    held: false,
    discount: { discount_type: 'fixed', discount_amount: '0', notes: '' },
  }));
  return ok(await host.invoke('pay', { draftId: draft.id, cash: '1000' }));
}

// One synchronisation pass from the page, waited for.
async function synchronise(page) {
  await until(page, () => !syncing);
  await page.evaluate(() => backgroundSync());
}

describe('evidence and reviews with the engine', () => {
  test('a rejected sale is reviewed beside the server\'s values, acknowledged, and no longer holds the register', async () => {
    await withEnrolled(async ({ page, host, sim }) => {
      await sim.control('command-answer', { word: 'NEEDS_ATTENTION', command_type: 'CREATE_CASH_SALE' });
      const sale = await paidSale(host);
      await synchronise(page);
      const row = await page.evaluate(() => data.commands.find(r => r.command.command_type === 'CREATE_CASH_SALE'));
      assert.equal(row.status, 'CONFLICT');
      assert.equal(row.server_result.status, 'NEEDS_ATTENTION');
      assert.equal(row.command.payload.sale_uuid, sale.sale_uuid);
      const uuid = row.command.command_uuid;
      assert.deepEqual(await host.invoke('close_register', { counted: '100', note: '' }),
        { error: 'Synchronize and resolve every saved operation before closing the register.' });

      await page.click('#navigation [data-page=center]');
      await page.click(`#queue [data-command-review="${uuid}"]`);
      await until(page, () => document.getElementById('erpDialog').open && document.getElementById('ackReason') !== null);
      await page.click('#erpDialog [data-current-command]');
      await until(page, () => document.querySelector('#currentCommand .data-stamp') !== null);
      const current = await page.evaluate(() => ({
        stamp: document.querySelector('#currentCommand .data-stamp').textContent,
        text: document.getElementById('currentCommand').textContent,
      }));
      assert.match(current.stamp, /^Server response · /);
      assert.ok(current.text.includes(uuid) && current.text.includes('NEEDS_ATTENTION'), current.text);

      await page.fill('#ackReason', 'Price rise approved by the manager');
      await page.click('#erpDialog [data-acknowledge]');
      await until(page, () => document.querySelector('#erpDialog [data-acknowledge]').disabled);
      assert.equal(await page.textContent('#erpDialog [data-acknowledge]'), 'Rejected intent acknowledged; evidence retained');
      assert.equal(await page.evaluate(() => document.getElementById('erpDialog').open), true);
      const [acknowledgement] = await sim.read('acknowledgements');
      assert.equal(acknowledgement.command_id, uuid);
      assert.equal(acknowledgement.reason, 'Price rise approved by the manager');

      // The page started again finds the acknowledgement the device keeps:
      // the review shows it done, and asking again records nothing more.
      await page.reload();
      await until(page, () => data.authorized === true && currentPage === 'home');
      await page.click('#navigation [data-page=center]');
      await until(page, () => document.getElementById('erpSync') !== null);
      await page.click(`#queue [data-command-review="${uuid}"]`);
      assert.deepEqual(await page.evaluate(() => {
        const button = document.querySelector('#erpDialog [data-acknowledge]');
        return [button.textContent, button.disabled, document.getElementById('ackReason').disabled];
      }), ['Rejected intent acknowledged; evidence retained', true, true]);
      assert.deepEqual(ok(await host.invoke('workspace_acknowledge', { id: uuid, reason: 'Asked once more' })), { acknowledged: true, command_uuid: uuid });
      assert.equal((await sim.read('acknowledgements')).length, 1);

      // The evidence stays as it was; only the hold on the close has ended.
      const kept = await page.evaluate(id => data.commands.find(r => r.command.command_uuid === id), uuid);
      assert.deepEqual(kept, row);
      ok(await host.invoke('close_register', { counted: '100', note: '' }));
      await synchronise(page);
      await until(page, () => data.commands.some(r => r.command.command_type === 'REGISTER_CLOSE_REQUEST' && r.status === 'SYNCED'));
      const [session] = await sim.read('registers');
      assert.equal(session.status, 'closed');
    });
  });

  test('an operation whose answer was lost is retried from Sync with the same key and body, and carried out once', async () => {
    await withEnrolled(async ({ page, sim }) => {
      await page.click('#home [data-operation=cash_in]');
      await until(page, () => document.getElementById('erpDialog').open && document.querySelectorAll('#erpMoney option').length > 0);
      await page.fill('#erpAmount', '25');
      await page.fill('#erpReason', 'Float top-up');
      await page.click('#erpForm button[type=submit]');
      await until(page, () => document.getElementById('erpConfirm') !== null && !document.getElementById('erpConfirm').disabled);
      await sim.control('operation-fault', { kind: 'drop', processed: true, endpoint: 'submit' });
      await page.click('#erpConfirm');
      await until(page, () => document.querySelector('#erpPreview h3')?.textContent === 'Submission needs review');
      await page.click('#erpDialog [data-dismiss]');

      await page.click('#navigation [data-page=center]');
      await until(page, () => document.querySelector('#erpSync [data-retry]') !== null);
      const waiting = await page.evaluate(() => [...document.querySelectorAll('#erpSync .sale')].map(r => r.querySelector('.badge').textContent));
      assert.deepEqual(waiting, [await page.evaluate(() => label('PENDING'))]);
      await page.click('#erpSync [data-retry]');
      await until(page, () => document.querySelector('#erpSync [data-retry]') === null &&
        document.querySelector('#erpSync .sale .badge').textContent === label('SYNCED'));

      const path = '/continuity/api/v1/workspace/actions/cash_in';
      const sent = await sim.read(`requests?path=${encodeURIComponent(path)}&method=POST`);
      assert.equal(sent.length, 2, 'the submission and its retry');
      const key = request => request.headers.find(([name]) => name.toLowerCase() === 'idempotency-key')[1];
      assert.equal(key(sent[1]), key(sent[0]));
      assert.equal(sent[1].body, sent[0].body);
      assert.ok(JSON.parse(sent[0].body).quote_fingerprint, 'the reviewed body carries its fingerprint');
      const records = (await sim.read(`operations?key=${encodeURIComponent(key(sent[0]))}`)).filter(r => !r.preview);
      assert.equal(records.length, 1);
      assert.equal(records[0].deliveries, 2);
      assert.notEqual(records[0].operation_id, null);
    });
  });

  test('a server receipt of an accepted sale prints', async () => {
    await withEnrolled(async ({ page, host, sim }) => {
      const sale = await paidSale(host);
      await synchronise(page);
      await until(page, id => data.sales.find(s => s.sale_uuid === id)?.status === 'SYNCED', sale.sale_uuid);
      const [canonical] = await sim.read('sales');
      await page.click('#navigation [data-page=sell]');
      await until(page, () => document.querySelector('#sell [data-canonical-print]') !== null);
      await page.click('#sell [data-canonical-print]');
      await until(page, () => document.getElementById('receiptDialog').open);
      const receipt = await page.evaluate(() => ({
        heading: document.querySelector('#receipt > h2').textContent,
        text: document.getElementById('receipt').textContent,
        print: document.getElementById('print').textContent,
      }));
      assert.equal(receipt.heading, 'Ledora transaction receipt');
      assert.ok(receipt.text.includes(canonical.invoice_no), receipt.text);
      assert.equal(receipt.print, 'Print');
      assert.equal(await host.printed(), 0);
      await page.click('#print');
      await until(page, async () => (await fetch('/printed').then(r => r.json())) === 1);
    });
  });

  test('a customer and this month\'s statement', async () => {
    await withEnrolled(async ({ page, sim }) => {
      await page.click('#navigation [data-page=parties]');
      await until(page, () => document.querySelector('#partyList [data-party]') !== null);
      const id = await page.getAttribute('#partyList [data-party]', 'data-party');
      await page.click('#partyList [data-party]');
      await until(page, () => document.getElementById('erpDialog').open && document.querySelector('#erpDialog [data-statement]') !== null);
      assert.equal(await page.textContent('#erpDialog h2'), 'Party');
      await page.click('#erpDialog [data-statement]');
      await until(page, () => document.querySelector('#erpDialog h2').textContent === 'Statement · this month');
      const [asked] = await sim.read(`requests?path=${encodeURIComponent('/continuity/api/v1/workspace/party_statement')}&method=GET`);
      const [start, end] = await page.evaluate(() => {
        const now = new Date();
        const day = String(now.getFullYear()) + '-' + String(now.getMonth() + 1).padStart(2, '0') + '-';
        return [day + '01', day + String(now.getDate()).padStart(2, '0')];
      });
      const query = new URLSearchParams(asked.query);
      assert.deepEqual([query.get('role'), query.get('id'), query.get('start_date'), query.get('end_date')], ['customer', id, start, end]);
    });
  });
});
