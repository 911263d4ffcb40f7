// Payment, the provisional receipt, printing, the receipts list and final
// invoices against a scripted bridge.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { policy } from './support/snapshots.mjs';
import { counterState, grace, line, product, sale, saleDraft, settled, text, withCounter } from './support/counter.mjs';

const shared = sharedHostAndBrowser();

const bread = product(101, { name: 'Sourdough Loaf', unit_price_inc_tax: '12.0000' });
const priced = saleDraft({ lines: [line(bread, '2')], total: '24.0000' });

async function basket(page) {
  await page.evaluate(item => action(async () => { lines = [{ ...item, quantity: '2' }]; await save(); }), bread);
  await settled(page);
}

function receiptText(page) {
  return page.evaluate(() => [...document.querySelectorAll('#receipt > *')].map(e => e.innerText));
}

describe('paying cash', () => {
  test('an empty basket: "Add products first." and nothing sent', async () => {
    await withCounter(shared, {}, async ({ page, script }) => {
      await page.click('#pay');
      await settled(page);
      assert.equal(await text(page, '#message'), 'Add products first.');
      assert.deepEqual(await script.commands(), ['state', 'state']);
    });
  });

  test('a paid sale: the basket empties, the receipt opens, the message confirms, a pass starts', async () => {
    const paid = sale({ customer_id: 12, cash_received: '50.0000', change: '26.0000' });
    const rules = { save_draft: { ok: priced }, pay: { ok: paid }, sync: 'hold' };
    await withCounter(shared, rules, async ({ page, script }) => {
      await basket(page);
      await page.fill('#cash', '50');
      assert.equal(await text(page, '#change'), await page.evaluate(() => money('26')));
      await page.keyboard.press('Enter');
      await script.waitForCalls('sync');
      await settled(page);
      const commands = await script.commands();
      assert.deepEqual(commands.slice(-5), ['save_draft', 'save_draft', 'pay', 'state', 'sync']);
      assert.deepEqual((await script.calls('pay'))[0].args, { draftId: 'draft-1', cash: '50' });
      assert.deepEqual(await page.evaluate(() => [draft, lines.length, document.getElementById('cash').value]), [null, 0, '']);
      assert.equal(await page.evaluate(() => document.getElementById('receiptDialog').open), true);
      assert.equal(await text(page, '#message'), 'Cash sale saved. Provisional receipt ready.');
      assert.equal(await page.evaluate(() => document.getElementById('message').classList.contains('success')), true);
      assert.equal(await page.evaluate(() => document.querySelector('#receiptDialog > .modal-message').textContent),
        'Cash sale saved. Provisional receipt ready.');
      assert.equal(await text(page, '#print'), 'Print provisional');
      await script.settle('sync', { ok: { status: 'ONLINE' } });
    });
  });

  const refusals = ['Enter enough cash for this sale.', 'Enter a valid amount.', 'Choose a customer.', 'Offline cash sales are not authorized.'];
  for (const refusal of refusals) {
    test(`a refused payment keeps the sale and the cash: ${refusal}`, async () => {
      await withCounter(shared, { save_draft: { ok: priced }, pay: { error: refusal } }, async ({ page, script }) => {
        await basket(page);
        await page.fill('#cash', '10');
        await page.click('#pay');
        await settled(page);
        assert.equal(await text(page, '#message'), refusal);
        assert.deepEqual(await page.evaluate(() => [draft.id, lines.length, document.getElementById('cash').value]), ['draft-1', 1, '10']);
        assert.equal(await page.evaluate(() => document.getElementById('receiptDialog').open), false);
        assert.equal((await script.calls('sync')).length, 0);
      });
    });
  }

  test('when the refresh after payment fails the receipt stays shut and the sentence shows', async () => {
    const rules = { save_draft: { ok: priced }, pay: { ok: sale() } };
    await withCounter(shared, rules, async ({ page, script }) => {
      await basket(page);
      await script.rule('state', { error: 'Local storage busy.' });
      await page.fill('#cash', '');
      await page.click('#pay');
      await settled(page);
      assert.deepEqual((await script.calls('pay'))[0].args.cash, '');
      assert.equal(await text(page, '#message'), 'Local storage busy.');
      assert.equal(await page.evaluate(() => document.getElementById('receiptDialog').open), false);
    });
  });

  const changes = [['', '0'], ['10', '0'], ['24', '0'], ['24.01', '0.01'], ['100.1', '76.1'], ['1e2', '76']];
  test('the change never goes below zero and is exact', async () => {
    await withCounter(shared, { save_draft: { ok: priced } }, async ({ page }) => {
      await basket(page);
      for (const [cash, change] of changes) {
        await page.fill('#cash', cash);
        assert.equal(await text(page, '#change'), await page.evaluate(c => money(c), change), cash);
      }
    });
  });

  test('the card status follows the connection', async () => {
    await withCounter(shared, { state: { ok: counterState({ connection: 'OFFLINE' }) } }, async ({ page, script }) => {
      assert.equal(await text(page, '#cardStatus'), 'Card unavailable offline · No certified terminal flow');
      await script.rule('state', { ok: counterState({ connection: 'ONLINE' }) });
      await page.evaluate(() => refresh());
      assert.equal(await text(page, '#cardStatus'), 'External Card Terminal · No certified integration');
    });
  });
});

describe('the provisional receipt', () => {
  test('what it shows, in order', async () => {
    const record = sale({
      customer_id: 12, discount_type: 'percentage', discount_amount: '5',
      lines: [line(bread, '2'), line(product(102, { name: 'Cheddar', unit: 'kg', unit_price_inc_tax: '8.8000' }), '0.25')],
    });
    await withCounter(shared, { state: { ok: counterState({ sales: [record], customers: [grace] }) } }, async ({ page }) => {
      await page.evaluate(s => receipt(s), record);
      const m = await page.evaluate(s => [money('24'), money('2.2'), money(s.total), money(s.cash_received), money(s.change), when(s.created_at)], record);
      assert.deepEqual(await receiptText(page), [
        'Harbor Fresh Market',
        'Dockside Store',
        'OFFLINE SALE',
        `Reference: S7Q2M4\nCashier: Amina Diallo\nCustomer: Grace Okafor\n${m[5]}`,
        `Sourdough Loaf\n2 pcs × 12.0000\t${m[0]}\nCheddar\n0.25 kg × 8.8000\t${m[1]}`,
        'Tax: included in captured item prices\nSale discount: 5 %',
        `Total: ${m[2]}`,
        `Cash received: ${m[3]}\nChange: ${m[4]}`,
        'Pending synchronization',
      ]);
    });
  });

  const variants = [
    // name, sale overrides, index of the part, its text
    ['a fixed discount prints the amount and a blank', { discount_type: 'fixed', discount_amount: '2' }, 5, 'Tax: included in captured item pricesSale discount: 2 '],
    ['no discount amount reads 0', { discount_type: null, discount_amount: null }, 5, 'Tax: included in captured item pricesSale discount: 0 '],
    ['no business name is headed Ledora', { receipt_identity: { location: {} } }, 0, 'Ledora'],
    ['a synchronized sale says so', { status: 'SYNCED' }, 8, 'Synchronized — original provisional receipt'],
    ['an uncached customer reads Customer', { customer_id: 999 }, 3, null],
  ];
  for (const [name, overrides, index, expected] of variants) {
    test(name, async () => {
      await withCounter(shared, {}, async ({ page }) => {
        await page.evaluate(s => receipt(s), sale(overrides));
        // The text as written, trailing blank included (<br> adds nothing).
        const part = await page.evaluate(i => document.querySelectorAll('#receipt > *')[i].textContent, index);
        if (expected === null) assert.match(part, /Customer: Customer/);
        else assert.equal(part, expected);
      });
    });
  }

  test('a damaged record is shown without a script error and its values stay text', async () => {
    await withCounter(shared, {}, async ({ page }) => {
      await page.evaluate(() => receipt({ lines: 'x', receipt_identity: 7, offline_reference: '<img src=x id=injected>' }));
      const parts = await receiptText(page);
      assert.equal(parts[0], 'Ledora');
      assert.match(parts[3], /^Reference: <img src=x id=injected>\nCashier: ?\nCustomer: Customer\nNot yet$/);
      await page.evaluate(() => receipt(null));
      assert.equal((await receiptText(page)).at(-1), 'Pending synchronization');
      assert.equal(await page.locator('#injected').count(), 0);
    });
  });

  test('Print calls print_receipt through the hardware description; a failure is shown', async () => {
    await withCounter(shared, { print_receipt: [{ ok: null }, { error: 'Printer could not be opened.' }] }, async ({ page, script }) => {
      await page.evaluate(s => receipt(s), sale());
      await page.click('#print');
      await settled(page);
      assert.deepEqual((await script.calls('print_receipt')).map(c => c.args), [{}]);
      await page.click('#print');
      await settled(page);
      assert.equal(await page.evaluate(() => document.querySelector('#receiptDialog > .modal-message').textContent), 'Printer could not be opened.');
      await page.click('#receiptClose');
      // The dialog's close event, which moves the focus, comes as a task of its own.
      await page.waitForFunction(() => document.activeElement.id === 'search');
      assert.equal(await page.evaluate(() => [document.getElementById('receiptDialog').open, document.activeElement.id]).then(v => v.join()), 'false,search');
    });
  });

  test('printing shows the receipt dialog alone, 80 mm wide, without its buttons', async () => {
    await withCounter(shared, {}, async ({ page }) => {
      await page.evaluate(s => receipt(s), sale());
      await page.emulateMedia({ media: 'print' });
      const seen = await page.evaluate(() => ({
        shown: [...document.body.children].filter(e => getComputedStyle(e).display !== 'none').map(e => e.id),
        buttons: getComputedStyle(document.querySelector('#receiptDialog .actions')).display,
        width: document.getElementById('receiptDialog').getBoundingClientRect().width,
      }));
      assert.deepEqual(seen.shown, ['receiptDialog']);
      assert.equal(seen.buttons, 'none');
      assert.ok(Math.abs(seen.width - 80 * 96 / 25.4) < 1, String(seen.width));
    });
  });
});

describe('receipts list', () => {
  const older = sale({ sale_uuid: 'a0000000-0000-4000-8000-000000000001', offline_reference: 'S7Q2M4', status: 'SYNCED', total: '24.0000', customer_id: 12 });
  const newer = sale({ sale_uuid: 'a0000000-0000-4000-8000-000000000002', offline_reference: 'K9X1P3', status: 'PENDING', total: '6.5000' });
  const conflict = sale({ sale_uuid: 'a0000000-0000-4000-8000-000000000003', offline_reference: 'K9X1P4', status: 'CONFLICT', total: '3.0000' });

  function rows(page) {
    return page.evaluate(() => [...document.querySelectorAll('#sales .sale')].map(row => ({
      reference: row.querySelector('div > b').textContent,
      detail: row.querySelector('small').textContent,
      total: row.querySelector(':scope > b').textContent,
      badge: row.querySelector('.badge').textContent,
      buttons: [...row.querySelectorAll('button')].map(b => [b.textContent, b.dataset.receipt || b.dataset.final]),
    })));
  }

  test('newest first, final invoice only for synchronized sales', async () => {
    const state = counterState({ sales: [older, newer, conflict], customers: [grace] });
    await withCounter(shared, { state: { ok: state }, final_invoice: [{ ok: null }, { error: 'This sale is waiting to synchronize.' }] }, async ({ page, script }) => {
      await page.evaluate(() => showPage('receipts'));
      const seen = await rows(page);
      const w = await page.evaluate(s => when(s), older.created_at);
      assert.deepEqual(seen.map(r => [r.reference, r.badge, r.buttons.map(b => b[0])]), [
        ['K9X1P4', 'Conflict', ['View / Print']],
        ['K9X1P3', 'Waiting to sync', ['View / Print']],
        ['S7Q2M4', 'Synchronized', ['View / Print', 'Print final']],
      ]);
      assert.equal(seen[2].detail, 'Grace Okafor · ' + w);
      assert.equal(seen[2].total, await page.evaluate(() => money('24.0000')));
      await page.click('#sales [data-final]');
      await settled(page);
      assert.deepEqual((await script.calls('final_invoice')).map(c => c.args), [{ saleId: older.sale_uuid }]);
      assert.equal(await page.isVisible('#message'), false);
      await page.click('#sales [data-final]');
      await settled(page);
      assert.equal(await text(page, '#message'), 'This sale is waiting to synchronize.');
      // View / Print opens the receipt as the snapshot holds it.
      await page.click(`#sales [data-receipt="${older.sale_uuid}"]`);
      assert.equal((await receiptText(page)).at(-1), 'Synchronized — original provisional receipt');
    });
  });

  const searches = [['k9x1', ['K9X1P4', 'K9X1P3']], ['S7Q', ['S7Q2M4']], ['k9x1p3 ', []], ['', ['K9X1P4', 'K9X1P3', 'S7Q2M4']]];
  test('the search ignores case and is not trimmed; no rows read a sentence', async () => {
    await withCounter(shared, { state: { ok: counterState({ sales: [older, newer, conflict] }) } }, async ({ page }) => {
      await page.evaluate(() => showPage('receipts'));
      for (const [query, expected] of searches) {
        await page.fill('#receiptSearch', query);
        assert.deepEqual((await rows(page)).map(r => r.reference), expected, query);
      }
      await page.fill('#receiptSearch', 'nothing');
      assert.equal(await page.evaluate(() => document.querySelector('#sales .empty').innerText.replace(/\n+/g, ' | ')),
        '▧ | No receipts yet | Completed cash sales appear here.');
    });
  });
});

describe('money and policy', () => {
  test('amounts carry the policy currency', async () => {
    await withCounter(shared, { state: { ok: counterState({ policy: policy({ currency: 'TZS' }), sales: [sale()] }) } }, async ({ page }) => {
      await page.evaluate(() => showPage('receipts'));
      assert.match(await text(page, '#sales .sale > b'), /^TZS 24/);
    });
  });
});
