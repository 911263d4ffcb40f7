// A counter's day with the real engine (page host) and the simulated
// continuity server, through the page as a cashier and a manager work it:
// the register opened, a sale added from its card and paid in cash, the
// server refusing that sale, the close refused while the refusal stands, the
// refusal reviewed and acknowledged from the sync center, and the close then
// accepted. Every way the server may refuse a command ends the same way: a
// CONFLICT or FAILED_REVIEW answer, a NEEDS_ATTENTION answer, a 409, 422 or
// 404, and a 409 for a sale the server had decided to accept.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { alertOf, launchBrowser, textOf } from './support/browser.mjs';
import { settled } from './support/counter.mjs';
import { answerOf as ok, withEnrolledCounter } from './support/engine.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The engine and the server answer within a few seconds, also on a loaded
// machine.
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 45000 });

// A fresh engine and server, the device enrolled and its first pass made,
// the page on the point of sale.
function withEnrolled(body) {
  return withEnrolledCounter(browser, body);
}

// One synchronisation pass from the page's Sync button, waited for.
async function synchronise(page) {
  await until(page, () => !syncing);
  await page.click('#sync');
  await until(page, () => !syncing);
}

// The register's close from its page: the counted cash, the review, the
// confirmation. Answers the dialog's alert ('' when the close was saved).
async function closeRegister(page) {
  await page.click('#navigation [data-page=reports]');
  await page.click('#registerPageAction');
  await until(page, () => document.getElementById('registerDialog').open);
  assert.equal(await textOf(page, '#registerTitle'), 'Close Register');
  await page.fill('#registerCash', '100');
  await page.fill('#closeNote', 'The refused sale is counted out');
  await page.click('#registerSubmit');
  await until(page, () => !document.getElementById('registerConfirm').hidden);
  await page.click('#registerConfirm');
  await until(page, () => !document.getElementById('registerDialog').open ||
    document.querySelector('#registerDialog > .modal-message:not([hidden])') !== null);
  await settled(page);
  const alert = await alertOf(page, 'registerDialog');
  if (alert) await page.click('#registerCancel');
  return alert;
}

// How the server refuses the day's sale: a control call scripting it, and
// the status the queue then keeps.
const refusals = [
  ['a FAILED_REVIEW answer', ['command-answer', { word: 'FAILED_REVIEW', command_type: 'CREATE_CASH_SALE' }], 'FAILED_REVIEW'],
  ['a CONFLICT answer', ['command-answer', { word: 'CONFLICT', command_type: 'CREATE_CASH_SALE' }], 'CONFLICT'],
  ['a NEEDS_ATTENTION answer', ['command-answer', { word: 'NEEDS_ATTENTION', command_type: 'CREATE_CASH_SALE' }], 'CONFLICT'],
  ['a 409', ['command-fault', { kind: 'status', status: 409, body: '{"message":"Duplicate."}', command_type: 'CREATE_CASH_SALE' }], 'CONFLICT'],
  ['a 422', ['command-fault', { kind: 'status', status: 422, body: '{"message":"Refused."}', command_type: 'CREATE_CASH_SALE' }], 'FAILED_REVIEW'],
  ['a 404', ['command-fault', { kind: 'status', status: 404, command_type: 'CREATE_CASH_SALE' }], 'FAILED_REVIEW'],
  ['a 409 for a sale the server had accepted', ['command-fault', { kind: 'status', status: 409, processed: true, command_type: 'CREATE_CASH_SALE' }], 'CONFLICT'],
];

describe('a day at the counter with a refused sale', () => {
  for (const [name, [control, script], status] of refusals) {
    test(`a sale refused with ${name}: the close is refused until the refusal is acknowledged`, async () => {
      await withEnrolled(async ({ page, sim }) => {
        // Morning: the register opens with the server, from the strip.
        await page.click('#openRegister');
        await until(page, () => document.getElementById('registerDialog').open);
        await page.fill('#registerCash', '100');
        await page.click('#registerSubmit');
        await until(page, () => data.register && data.register.local_status === 'open');
        await settled(page);
        await until(page, () => !syncing);

        // A sale: a card clicked, paid in cash. The server refuses it.
        await sim.control(control, script);
        await until(page, () => results.length > 0);
        await page.click('#products [data-product="0"]');
        await until(page, () => lines.length === 1 && draft !== null);
        await settled(page);
        await page.fill('#cash', '1000');
        await page.click('#pay');
        await until(page, () => document.getElementById('receiptDialog').open);
        const sale = await page.evaluate(() => data.sales.at(-1));
        await page.click('#receiptClose');
        await synchronise(page);
        await until(page, id => ['CONFLICT', 'FAILED_REVIEW', 'SYNCED'].includes(
          data.commands.find(r => r.command.payload.sale_uuid === id)?.status), sale.sale_uuid);
        const row = await page.evaluate(id => data.commands.find(r => r.command.payload.sale_uuid === id), sale.sale_uuid);
        assert.equal(row.status, status);
        const uuid = row.command.command_uuid;

        // Evening: the close is refused while the refusal stands.
        assert.equal(await closeRegister(page), 'Synchronize and resolve every saved operation before closing the register.');
        assert.equal(await page.evaluate(() => data.register.local_status), 'open');

        // The manager reviews the refused sale and acknowledges it.
        await page.click('#navigation [data-page=center]');
        await page.click(`#queue [data-command-review="${uuid}"]`);
        await until(page, () => document.getElementById('erpDialog').open);
        assert.equal(await page.evaluate(() => document.getElementById('ackReason') !== null), true,
          'the review offers the reason field');
        await page.fill('#ackReason', 'Refused sale reviewed with the manager');
        await page.click('#erpDialog [data-acknowledge]');
        await until(page, () => document.querySelector('#erpDialog [data-acknowledge]').disabled);
        assert.equal(await textOf(page, '#erpDialog [data-acknowledge]'), 'Rejected intent acknowledged; evidence retained');
        const acknowledgements = await sim.read('acknowledgements');
        assert.deepEqual(acknowledgements.map(a => [a.command_id, a.reason]), [[uuid, 'Refused sale reviewed with the manager']]);
        // The evidence stays as it was.
        assert.deepEqual(await page.evaluate(id => data.commands.find(r => r.command.command_uuid === id), uuid), row);
        await page.click('#erpDialog [data-dismiss]');

        // The close is now accepted, and the server closes the session.
        assert.equal(await closeRegister(page), '');
        await until(page, () => !syncing);
        if ((await sim.read('registers'))[0].status !== 'closed') await synchronise(page);
        const [session] = await sim.read('registers');
        assert.equal(session.status, 'closed');
        await until(page, () => data.commands.some(r => r.command.command_type === 'REGISTER_CLOSE_REQUEST' && r.status === 'SYNCED'));
      });
    });
  }
});
