// The back office's operation dialog on the scripted bridge: the fields of
// each kind, the look-ups and their late answers, lines and the count's
// variance, the request bodies, the review and confirmation, the offline
// save and the count drafts.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, policy } from './support/snapshots.mjs';
import { product, searchAnswer, settled } from './support/counter.mjs';
import { bootstrapData, capabilities, live, officeRules, reads, show, withOffice } from './support/office.mjs';

const shared = sharedHostAndBrowser();

// Opens the dialog of a kind through an operation button, as the views do,
// and waits until the opening has run.
async function operation(session, kind) {
  const { page } = session;
  await page.evaluate(k => {
    document.querySelector('button.test-opener')?.remove();
    document.getElementById('workspace').insertAdjacentHTML('beforeend', '<button class="test-opener" data-operation="' + k + '">Open</button>');
  }, kind);
  await page.click('button.test-opener');
  await settled(page);
  await page.waitForFunction(() => document.getElementById('erpDialog').open);
}

// A committed edit: the field's new text and its change event.
async function edit(page, selector, value) {
  await page.fill(selector, value);
  await page.dispatchEvent(selector, 'change');
}

async function choose(page, selector, value) {
  await page.selectOption(selector, value);
}

const shownOf = (page, id) => page.evaluate(i => {
  const element = document.getElementById(i);
  return element !== null && !element.hidden;
}, id);

const parties = live({ data: [{ id: 12, name: 'Grace Okafor', mobile: '0712' }, { id: 13, name: 'Ade Bello', mobile: null }], next_cursor: null });
const invoices = live({ data: [{ id: 501, name: 'INV-501', due: '24.0000' }, { id: 502, name: 'INV-502', due: '6.0000' }] });
const source = (id, lines) => live({ id, invoice_no: 'INV-' + id, lines });
const sourceLine = (id, name, eligible) => ({ id, name, variation_id: id * 10, eligible_quantity: eligible });

function readCases(extra = {}) {
  return { customers: parties, suppliers: parties, invoices, ...extra };
}

describe('fields by kind', () => {
  const kinds = [
    // kind, party caption, destination, invoice caption, amount, reference caption, product search, count button, offline button
    ['purchase_create', 'Supplier', false, null, false, 'Reference', true, false, 'Save offline cash purchase'],
    ['purchase_order', 'Supplier', false, null, false, 'Reference', true, false, null],
    ['purchase_return', 'Supplier', false, 'Original invoice', false, 'Reference', false, false, null],
    ['sale_return', 'Customer', false, 'Original invoice', false, 'Reference', false, false, 'Save offline return intent'],
    ['customer_receive_money', 'Customer', false, 'Original invoice', true, 'Reference', false, false, null],
    ['supplier_make_payment', 'Supplier', false, 'Original invoice', true, 'Reference', false, false, null],
    ['customer_refund', 'Customer', false, 'Return to settle', true, null, false, false, null],
    ['supplier_refund', 'Supplier', false, 'Return to settle', true, null, false, false, null],
    ['cash_in', null, false, null, true, 'Reference', false, false, null],
    ['cash_out', null, false, null, true, 'Reference', false, false, null],
    ['stock_transfer', null, true, null, false, 'Reference', true, false, null],
    ['stock_adjustment', null, false, null, false, 'Reference', true, false, null],
    ['count', null, false, null, false, 'Acquisition cost reference (surplus)', true, true, null],
  ];
  test('each kind shows its fields, title, boundary and buttons', async () => {
    const rules = officeRules({ state: { ok: authorized({ policy: policy({ offline_purchase: 'AVAILABLE', offline_return: 'AVAILABLE' }) }) } }, readCases());
    await withOffice(shared, rules, async session => {
      const { page } = session;
      for (const [kind, party, destination, invoice, amount, reference, search, countButton, offline] of kinds) {
        await operation(session, kind);
        const seen = await page.evaluate(() => {
          const visible = id => !document.getElementById(id).hidden;
          return {
            party: visible('partyLabel') ? document.querySelector('#partyLabel > span').textContent : null,
            destination: visible('destinationLabel'),
            invoice: visible('invoiceLabel') ? document.getElementById('invoiceText').textContent : null,
            amount: [visible('amountLabel'), visible('moneyLabel')],
            reference: visible('referenceLabel') ? document.getElementById('referenceText').textContent : null,
            search: visible('erpProductLookup'),
            count: visible('saveCount'),
            offline: visible('queueOffline') ? document.getElementById('queueOffline').textContent : null,
            title: document.querySelector('#erpDialog h2').textContent,
            always: [document.getElementById('erpDate').required, document.getElementById('erpReason').required,
              document.getElementById('erpReason').maxLength, document.getElementById('erpReference').maxLength],
            lines: document.querySelectorAll('#erpLines th').length,
          };
        });
        const label = `${kind}: ${JSON.stringify(seen)}`;
        assert.equal(seen.party, party, label);
        assert.equal(seen.destination, destination, label);
        assert.equal(seen.invoice, invoice, label);
        // The purchase bill shows its payment only while "Pay with this bill" is ticked.
        assert.deepEqual(seen.amount, [amount, amount], label);
        assert.equal(seen.reference, reference, label);
        assert.equal(seen.search, search, label);
        assert.equal(seen.count, countButton, label);
        assert.equal(seen.offline, offline, label);
        assert.deepEqual(seen.always, [true, true, 2000, 200], label);
        assert.ok(seen.lines >= 4, label);
        await page.click('#erpDialog [data-dismiss]');
      }
    });
  });

  test('boundary texts, the purchase bill payment toggle and the destinations', async () => {
    const rules = officeRules({}, readCases({ bootstrap: live(bootstrapData({ capabilities: { ...capabilities, PAYMENT_OUT: 'UNAVAILABLE' } })) }));
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await operation(session, 'purchase_create');
      assert.equal(await page.textContent('#erpBoundary'), 'Review the server total before posting. Bills support input tax and an optional cash or bank payment. Purchase orders reserve no stock and post no payable.');
      assert.equal(await page.evaluate(() => document.getElementById('erpBoundary').nextElementSibling.textContent),
        'Offline purchases require tax-free lines and pay the full bill from the register account.');
      assert.equal(await page.evaluate(() => document.getElementById('erpPayNow').disabled), true);
      // Without PAYMENT_OUT no accounts are read for the bill.
      assert.equal((await script.calls('workspace_read')).filter(c => c.args.resource === 'money_accounts').length, 0);
      // The offline button needs the policy's word.
      assert.equal(await shownOf(page, 'queueOffline'), false);
      await page.click('#erpDialog [data-dismiss]');

      await script.rule('workspace_read', reads(readCases()));
      await operation(session, 'purchase_create');
      await page.check('#erpPayNow');
      assert.deepEqual(await page.evaluate(() => ['amountLabel', 'moneyLabel'].map(id => !document.getElementById(id).hidden)
        .concat(['erpAmount', 'erpMoney'].map(id => document.getElementById(id).required))), [true, true, true, true]);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpMoney option')].map(o => [o.value, o.textContent])),
        [['1', 'Front drawer · cash'], ['2', 'Harbor Bank · bank']]);
      await page.uncheck('#erpPayNow');
      assert.deepEqual(await page.evaluate(() => [document.getElementById('amountLabel').hidden, document.getElementById('erpAmount').disabled,
        document.getElementById('erpAmount').required]), [true, true, false]);
      await page.click('#erpDialog [data-dismiss]');

      const boundaries = [
        ['count', 'Counting does not change stock. Save offline, then review a canonical adjustment online. Surpluses require reviewed unit cost and an acquisition cost reference.'],
        ['sale_return', 'Choose an original canonical invoice. Eligible sellable quantities are validated by the server. Refund settlement is separate.'],
        ['cash_out', 'Online invoice-linked settlement. Offline receipts are NOT_CERTIFIED.'],
        ['stock_transfer', 'Server validates permissions, quantities, stock and acquisition cost before execution.'],
      ];
      for (const [kind, text] of boundaries) {
        await operation(session, kind);
        assert.equal(await page.textContent('#erpBoundary'), text, kind);
        if (kind === 'stock_transfer') {
          assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpDestination option')].map(o => [o.value, o.textContent])),
            [['4', 'Hill Street'], ['5', 'Central Warehouse']]);
        }
        await page.click('#erpDialog [data-dismiss]');
      }
    });
  });

  test('opening reads the bootstrap, the parties and the accounts; cash in reads no parties', async () => {
    await withOffice(shared, officeRules({}, readCases()), async session => {
      const { page, script } = session;
      const reads = async () => (await script.calls('workspace_read')).map(c => [c.args.resource, c.args.params]);
      await operation(session, 'cash_in');
      assert.deepEqual(await reads(), [['bootstrap', {}], ['money_accounts', {}]]);
      await page.click('#erpDialog [data-dismiss]');
      await operation(session, 'supplier_make_payment');
      assert.deepEqual((await reads()).slice(2), [['bootstrap', {}], ['suppliers', { q: '' }], ['money_accounts', {}]]);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpParty option')].map(o => [o.value, o.textContent])),
        [['', 'Select party'], ['12', 'Grace Okafor · 0712'], ['13', 'Ade Bello · ']]);
      await page.click('#erpDialog [data-dismiss]');
      await operation(session, 'sale_return');
      assert.deepEqual((await reads()).slice(5), [['bootstrap', {}], ['customers', { q: '' }]]);
    });
  });
});

describe('look-ups', () => {
  test('a product search supersedes the first party look-up', async () => {
    const rules = officeRules({ search_products: searchAnswer([product(1)]) }, readCases({ suppliers: 'hold' }));
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await page.evaluate(() => {
        document.getElementById('workspace').insertAdjacentHTML('beforeend', '<button class="test-opener" data-operation="purchase_create">Open</button>');
      });
      await page.click('button.test-opener');
      await script.waitForCalls('workspace_read', 2);
      await page.fill('#erpProductSearch', 'P');
      await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 1);
      await script.settle('workspace_read', parties, { resource: 'suppliers' });
      await settled(page);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpParty option')].map(o => o.textContent)), ['Select party']);
      assert.equal(await page.textContent('#erpProductResults button'), 'Product 1 · SKU-000001 · 12.0000 cached');
      // Using the party search again fills the choice.
      await script.rule('workspace_read', reads(readCases()));
      await page.fill('#erpPartySearch', 'Gr');
      await page.waitForFunction(() => document.querySelectorAll('#erpParty option').length === 3);
      const asked = (await script.calls('workspace_read')).filter(c => c.args.resource === 'suppliers').map(c => c.args.params);
      assert.deepEqual(asked, [{ q: '' }, { q: 'Gr' }]);
    });
  });

  test('invoices by role and purpose; a late answer or another dialog drops it', async () => {
    const rules = officeRules({}, readCases({ invoices: 'hold' }));
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      const purposes = [['customer_refund', 'customer', 'refund'], ['supplier_refund', 'supplier', 'refund'], ['purchase_return', 'supplier', 'return'],
        ['customer_receive_money', 'customer', 'payment']];
      for (const [kind, role, purpose] of purposes) {
        await operation(session, kind);
        await choose(page, '#erpParty', '13');
        await script.settle('workspace_read', invoices, { resource: 'invoices' });
        await page.waitForFunction(() => document.querySelectorAll('#erpInvoice option').length === 3);
        const last = (await script.calls('workspace_read')).filter(c => c.args.resource === 'invoices').at(-1);
        assert.deepEqual(last.args.params, { role, purpose, contact_id: 13 }, kind);
        assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpInvoice option')].map(o => [o.value, o.textContent])),
          [['', 'Select invoice'], ['501', 'INV-501 · Due 24.0000'], ['502', 'INV-502 · Due 6.0000']]);
        await page.click('#erpDialog [data-dismiss]');
      }
      // Two look-ups: only the newer one paints.
      await operation(session, 'customer_receive_money');
      await choose(page, '#erpParty', '12');
      await choose(page, '#erpParty', '13');
      await script.settle('workspace_read', live({ data: [{ id: 777, name: 'NEW', due: '1' }] }), { resource: 'invoices', params: { role: 'customer', purpose: 'payment', contact_id: 13 } });
      await script.settle('workspace_read', live({ data: [{ id: 666, name: 'OLD', due: '1' }] }), { resource: 'invoices' });
      await settled(page);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpInvoice option')].map(o => o.value)), ['', '777']);
      // Choosing "Select party" reads nothing.
      const before = (await script.calls('workspace_read')).length;
      await choose(page, '#erpParty', '');
      assert.equal((await script.calls('workspace_read')).length, before);
      // An answer for a dialog that was replaced does not paint into the new one.
      await choose(page, '#erpParty', '12');
      await page.click('#erpDialog [data-dismiss]');
      await operation(session, 'customer_receive_money');
      await script.settle('workspace_read', invoices, { resource: 'invoices' });
      await settled(page);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpInvoice option')].map(o => o.textContent)), ['Select original invoice']);
    });
  });

  test('a return takes the lines of the invoice still chosen, not the last answer', async () => {
    const rules = officeRules({}, readCases({ sale_source: 'hold' }));
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      const lines = () => page.evaluate(() => [...document.querySelectorAll('#erpLines tbody tr')].map(r => r.firstElementChild.textContent));
      await operation(session, 'sale_return');
      await choose(page, '#erpParty', '12');
      await page.waitForFunction(() => document.querySelectorAll('#erpInvoice option').length === 3);
      await choose(page, '#erpInvoice', '501');
      await choose(page, '#erpInvoice', '502');
      const asked = (await script.calls('workspace_read')).filter(c => c.args.resource === 'sale_source').map(c => c.args.params);
      assert.deepEqual(asked, [{ id: 501 }, { id: 502 }]);
      await script.settle('workspace_read', source(502, [sourceLine(1, 'Milk', '2'), sourceLine(2, 'Bread', '1')]), { resource: 'sale_source', params: { id: 502 } });
      await page.waitForFunction(() => document.querySelectorAll('#erpLines tbody tr').length === 2);
      await script.settle('workspace_read', source(501, [sourceLine(9, 'Cheese', '5')]), { resource: 'sale_source' });
      await settled(page);
      assert.deepEqual(await lines(), ['Milk', 'Bread']);
      // A failed read for a newly chosen invoice leaves none of the earlier invoice's lines.
      await choose(page, '#erpInvoice', '501');
      await script.settle('workspace_read', { error: 'Offline: no cached result for this view.' }, { resource: 'sale_source' });
      await settled(page);
      assert.deepEqual(await lines(), []);
      assert.equal(await page.textContent('#erpDialog .modal-message'), 'Offline: no cached result for this view.');
      await script.rule('workspace_read', reads(readCases({ sale_source: source(501, [sourceLine(9, 'Cheese', '5')]) })));
      await choose(page, '#erpInvoice', '502');
      await choose(page, '#erpInvoice', '501');
      await page.waitForFunction(() => document.querySelectorAll('#erpLines tbody tr').length === 1);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpLines tbody tr td')].slice(0, 3).map(c => c.querySelector('input') ? c.querySelector('input').value : c.textContent)),
        ['Cheese', '5', '0']);
    });
  });
});

describe('lines and the count variance', () => {
  test('adding, refusing a duplicate and a 101st, removing', async () => {
    const items = Array.from({ length: 101 }, (_, i) => product(i + 1));
    await withOffice(shared, officeRules({ search_products: searchAnswer(items) }), async session => {
      const { page } = session;
      await operation(session, 'stock_adjustment');
      await page.fill('#erpProductSearch', 'Product');
      await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 101);
      await page.click('#erpProductResults [data-add-erp="0"]');
      await page.click('#erpProductResults [data-add-erp="0"]');
      assert.equal(await page.textContent('#erpDialog .modal-message'), 'Product already selected. Edit its quantity.');
      assert.equal(await page.evaluate(() => document.getElementById('message').classList.contains('success')), false);
      await page.evaluate(() => { for (let i = 1; i < 100; i += 1) document.querySelector(`#erpProductResults [data-add-erp="${i}"]`).click(); });
      assert.equal(await page.evaluate(() => document.querySelectorAll('#erpLines tbody tr').length), 100);
      await page.click('#erpProductResults [data-add-erp="100"]');
      assert.equal(await page.textContent('#erpDialog .modal-message'), 'Maximum 100 lines.');
      assert.equal(await page.evaluate(() => document.querySelectorAll('#erpLines tbody tr').length), 100);
      await page.click('#erpLines [data-erp-remove="0"]');
      assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#erpLines tbody tr').length,
        document.querySelector('#erpLines tbody tr td').textContent]), [99, 'Product 2']);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpLines th')].map(h => h.textContent)),
        ['Product', 'Eligible / cached', 'Quantity', '']);
    });
  });

  const variances = [
    ['12.5', '10', '2.5000', true],
    ['3', '3.25', '-0.2500', false],
    ['7', '7', '0.0000', false],
    ['1.23456', '7', 'Enter a quantity with up to four decimals', false],
    ['1e2', '7', 'Enter a quantity with up to four decimals', false],
    ['.5', '0', 'Enter a quantity with up to four decimals', false],
    ['0.0001', '0', '0.0001', true],
    ['99999999999999.9999', '-99999999999999.9999', '199999999999999.9998', true],
  ];
  test('count variance, exactly, with the surplus fields only above expected', async () => {
    // One product a case, its cached stock being the expected quantity.
    const items = variances.map(([, expected], i) => product(i + 1, { stock: expected })).concat([product(99, { stock: null })]);
    await withOffice(shared, officeRules({ search_products: searchAnswer(items) }), async session => {
      const { page } = session;
      await operation(session, 'count');
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpLines th')].map(h => h.textContent)),
        ['Product', 'Expected', 'Counted', 'Surplus acquisition evidence', 'Variance', '']);
      await page.fill('#erpProductSearch', 'Product');
      await page.waitForFunction(n => document.querySelectorAll('#erpProductResults button').length === n, items.length);
      await page.evaluate(() => { for (const b of document.querySelectorAll('#erpProductResults button')) b.click(); });
      const row = i => page.evaluate(index => {
        const cells = [...document.querySelectorAll('#erpLines tbody tr')[index].children];
        return { expected: cells[1].textContent, surplus: cells[3].querySelector('[data-erp-cost]') !== null, cell: cells[3].textContent, variance: cells[4].textContent };
      }, i);
      // A line starts at counted 0; a product without stock expects 0.
      assert.deepEqual(await row(0), { expected: '10', surplus: false, cell: '—', variance: '-10.0000' });
      assert.deepEqual(await row(variances.length), { expected: '0', surplus: false, cell: '—', variance: '0.0000' });
      for (const [i, [counted, expected, text, positive]] of variances.entries()) {
        await edit(page, `[data-erp-qty="${i}"]`, counted);
        const seen = await row(i);
        assert.equal(seen.variance, text, counted + ' against ' + expected);
        assert.equal(seen.surplus, positive, counted + ' against ' + expected);
      }
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#erpLines tbody tr:first-child td:nth-child(4) input')]
        .map(i => [i.dataset.erpCost !== undefined ? 'cost' : i.dataset.field, i.type, i.getAttribute('aria-label') || i.placeholder])), [
        ['cost', 'number', 'Reviewed unit cost'], ['lot_number', 'text', 'Batch (optional)'], ['mfg_date', 'date', 'Manufacture date'], ['exp_date', 'date', 'Expiry date'],
      ]);
    });
  });
});

describe('request bodies', () => {
  // The page's own date (its clock is the test's).
  const today = page => page.evaluate(() => { const d = new Date(); return [d.getFullYear(), String(d.getMonth() + 1).padStart(2, '0'), String(d.getDate()).padStart(2, '0')].join('-'); });
  const preview = { ok: { preview: { total: '30.0000', fingerprint: 'fp-1' }, decision: 'ALLOWED' } };

  // Fills a dialog, asks for the review and answers the body it sent.
  async function reviewed(session, fill) {
    const { page, script } = session;
    await fill(page);
    const before = (await script.calls('workspace_action')).length;
    await page.click('#erpForm button[type=submit]');
    await settled(page);
    const calls = await script.calls('workspace_action');
    return calls.length > before ? calls.at(-1).args : null;
  }

  test('purchases: the payment only while ticked, input tax only when chosen, no tax on an order', async () => {
    const items = [product(1), product(2)];
    const rules = officeRules({ search_products: searchAnswer(items), workspace_action: preview }, readCases());
    await withOffice(shared, rules, async session => {
      const { page } = session;
      const fill = async (kind, pay) => {
        await operation(session, kind);
        await choose(page, '#erpParty', '12');
        await page.fill('#erpReference', 'BILL-9');
        await page.fill('#erpReason', 'Weekly delivery');
        await page.fill('#erpProductSearch', 'Product');
        await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 2);
        await page.click('[data-add-erp="0"]');
        await page.click('[data-add-erp="1"]');
        await edit(page, '[data-erp-qty="1"]', '2.5');
        await edit(page, '[data-erp-price="0"]', '4.2');
        await edit(page, '[data-erp-price="1"]', '1.1');
        if (kind === 'purchase_create') await choose(page, '[data-erp-tax="1"]', '2');
        if (pay) {
          await page.check('#erpPayNow');
          await page.fill('#erpAmount', '6.95');
          await choose(page, '#erpMoney', '2');
        }
      };
      let sent = await reviewed(session, () => fill('purchase_create', false));
      assert.equal(sent.kind, 'purchase_create');
      assert.equal(sent.preview, true);
      assert.deepEqual(sent.payload, {
        location_id: 3, date: await today(page), supplier_id: 12, reference: 'BILL-9', notes: 'Weekly delivery',
        lines: [{ variation_id: 1, quantity: '1', price: '4.2' }, { variation_id: 2, quantity: '2.5', price: '1.1', tax_id: 2 }],
      });
      assert.deepEqual(Object.keys(sent.payload), ['location_id', 'date', 'supplier_id', 'reference', 'notes', 'lines']);
      await page.click('#erpDialog [data-dismiss]');
      sent = await reviewed(session, () => fill('purchase_create', true));
      assert.deepEqual(sent.payload.payment, { amount: '6.95', money_account_id: 2 });
      assert.deepEqual(Object.keys(sent.payload), ['location_id', 'date', 'payment', 'supplier_id', 'reference', 'notes', 'lines']);
      await page.click('#erpDialog [data-dismiss]');
      sent = await reviewed(session, () => fill('purchase_order', false));
      assert.equal(sent.kind, 'purchase_order');
      assert.deepEqual(sent.payload.lines, [{ variation_id: 1, quantity: '1', price: '4.2' }, { variation_id: 2, quantity: '2.5', price: '1.1' }]);
      assert.equal(await page.evaluate(() => document.querySelectorAll('[data-erp-tax]').length), 0);
    });
  });

  test('a paying purchase bill needs its amount before the review', async () => {
    const rules = officeRules({ search_products: searchAnswer([product(1)]), workspace_action: preview }, readCases());
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await operation(session, 'purchase_create');
      await page.fill('#erpReason', 'Delivery');
      await page.check('#erpPayNow');
      await page.click('#erpForm button[type=submit]');
      await settled(page);
      assert.deepEqual(await script.calls('workspace_action'), []);
      assert.equal(await page.evaluate(() => document.getElementById('erpAmount').validity.valueMissing), true);
    });
  });

  test('settlements, returns, stock and count bodies', async () => {
    const returnSource = source(501, [sourceLine(1, 'Milk', '2'), sourceLine(2, 'Bread', '1'), sourceLine(3, 'Eggs', '6')]);
    const items = [product(1, { stock: '4' }), product(2, { stock: '10' })];
    const rules = officeRules({ search_products: searchAnswer(items), workspace_action: preview, workspace_draft: { ok: {} } },
      readCases({ sale_source: returnSource }));
    await withOffice(shared, rules, async session => {
      const { page } = session;
      const base = { location_id: 3, date: '2031-05-02' };
      const cases = [
        ['customer_receive_money', async () => {
          await choose(page, '#erpParty', '12');
          await page.waitForFunction(() => document.querySelectorAll('#erpInvoice option').length === 3);
          await choose(page, '#erpInvoice', '502');
          await page.fill('#erpAmount', '6');
          await page.fill('#erpReference', 'R-1');
        }, { ...base, contact_id: 12, amount: '6', money_account_id: 1, allocation: 'selected', invoice_ids: [502], reference: 'R-1', notes: 'why' }],
        ['supplier_refund', async () => {
          await choose(page, '#erpParty', '13');
          await page.waitForFunction(() => document.querySelectorAll('#erpInvoice option').length === 3);
          await choose(page, '#erpInvoice', '501');
          await page.fill('#erpAmount', '24');
          await choose(page, '#erpMoney', '2');
        }, { ...base, transaction_id: 501, amount: '24', money_account_id: 2, notes: 'why' }],
        ['cash_out', async () => {
          await page.fill('#erpAmount', '12.5');
        }, { ...base, amount: '12.5', money_account_id: 1, reference: '', notes: 'why' }],
        ['sale_return', async () => {
          await choose(page, '#erpParty', '12');
          await page.waitForFunction(() => document.querySelectorAll('#erpInvoice option').length === 3);
          await choose(page, '#erpInvoice', '501');
          await page.waitForFunction(() => document.querySelectorAll('#erpLines tbody tr').length === 3);
          await edit(page, '[data-erp-qty="1"]', '2');
        }, { ...base, transaction_id: 501, reason: 'why', lines: [{ id: 2, quantity: '2' }] }],
        ['stock_transfer', async () => {
          await choose(page, '#erpDestination', '5');
          await page.fill('#erpProductSearch', 'P');
          await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 2);
          await page.click('[data-add-erp="1"]');
        }, { ...base, reason: 'why', destination_id: 5, lines: [{ variation_id: 2, quantity: '1' }] }],
        ['stock_adjustment', async () => {
          await page.fill('#erpProductSearch', 'P');
          await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 2);
          await page.click('[data-add-erp="0"]');
          await edit(page, '[data-erp-qty="0"]', '3.25');
        }, { ...base, reason: 'why', lines: [{ variation_id: 1, quantity: '3.25' }] }],
        ['count', async () => {
          await page.fill('#erpReference', 'GRN-7');
          await page.fill('#erpProductSearch', 'P');
          await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 2);
          await page.click('[data-add-erp="0"]');
          await page.click('[data-add-erp="1"]');
          await edit(page, '[data-erp-qty="0"]', '6');
          await edit(page, '[data-erp-cost="0"]', '1.25');
          await page.click('#erpLines tbody tr:first-child summary');
          await edit(page, '[data-erp-batch="0"][data-field="exp_date"]', '2032-01-31');
          await edit(page, '[data-erp-qty="1"]', '9');
        }, { ...base, reason: 'why', cost_reference: 'GRN-7', lines: [
          { variation_id: 1, expected: '4', counted: '6', unit_cost: '1.25', exp_date: '2032-01-31' },
          { variation_id: 2, expected: '10', counted: '9' },
        ] }],
      ];
      for (const [kind, fill, body] of cases) {
        const sent = await reviewed(session, async () => {
          await operation(session, kind);
          await page.fill('#erpDate', '2031-05-02');
          await page.fill('#erpReason', 'why');
          await fill();
        });
        assert.ok(sent, kind + ' sent nothing: ' + await page.evaluate(() => document.getElementById('message').textContent));
        assert.equal(sent.kind, kind === 'count' ? 'inventory_count' : kind);
        assert.deepEqual(sent.payload, body, kind);
        assert.deepEqual(Object.keys(sent.payload), Object.keys(body), kind);
        await page.click('#erpDialog [data-dismiss]');
      }
    });
  });

  test('a review without a line to send is refused', async () => {
    const returnSource = source(501, [sourceLine(1, 'Milk', '2')]);
    const rules = officeRules({ workspace_action: preview }, readCases({ sale_source: returnSource }));
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      for (const kind of ['stock_adjustment', 'sale_return']) {
        await operation(session, kind);
        await page.fill('#erpReason', 'why');
        if (kind === 'sale_return') {
          await choose(page, '#erpParty', '12');
          await page.waitForFunction(() => document.querySelectorAll('#erpInvoice option').length === 3);
          await choose(page, '#erpInvoice', '501');
          await page.waitForFunction(() => document.querySelectorAll('#erpLines tbody tr').length === 1);
        }
        await page.click('#erpForm button[type=submit]');
        await settled(page);
        assert.equal(await page.textContent('#erpDialog .modal-message'), 'Add at least one nonzero line.', kind);
        await page.click('#erpDialog [data-dismiss]');
      }
      assert.deepEqual(await script.calls('workspace_action'), []);
    });
  });
});

describe('review and confirmation', () => {
  async function reviewCashIn(session) {
    const { page } = session;
    await operation(session, 'cash_in');
    await page.fill('#erpAmount', '20');
    await page.fill('#erpReason', 'Float top-up');
    await page.click('#erpForm button[type=submit]');
    await settled(page);
  }

  const decisions = [
    ['DENIED', 'Confirm operation', true],
    ['REQUIRES_APPROVAL', 'Confirm approval request', false],
    ['ALLOWED', 'Confirm operation', false],
  ];
  test('the decision words and arms the confirm button', async () => {
    const rules = officeRules({ workspace_action: decisions.map(([decision]) => ({ ok: { preview: { total: '20.0000', fingerprint: 'fp' }, decision } })) }, readCases());
    await withOffice(shared, rules, async session => {
      const { page } = session;
      for (const [decision, text, disabled] of decisions) {
        await reviewCashIn(session);
        const seen = await page.evaluate(() => ({
          heading: document.querySelector('#erpPreview h3').textContent,
          decision: document.querySelector('#erpPreview > p:last-of-type').textContent,
          button: [document.getElementById('erpConfirm').textContent, document.getElementById('erpConfirm').disabled],
          shown: !document.getElementById('erpPreview').hidden,
          table: [...document.querySelectorAll('#erpPreview th')].map(h => h.textContent),
        }));
        assert.deepEqual(seen, { heading: 'Review before confirming', decision, button: [text, disabled], shown: true, table: ['total'] }, decision);
        await page.click('#erpDialog [data-dismiss]');
      }
    });
  });

  test('a change hides the preview; the confirmation sends the reviewed body with its fingerprint under the same id', async () => {
    const rules = officeRules({
      workspace_action: [{ ok: { preview: { total: '20.0000', fingerprint: 'fp-8' }, decision: 'ALLOWED' } },
        { ok: { preview: { total: '25.0000', fingerprint: 'fp-9' }, decision: 'ALLOWED' } },
        { ok: { status: 'SYNCED', transaction_id: 88, receipt_no: 'CI-88' } }],
      workspace_local: { ok: { drafts: [], operations: [] } },
    }, readCases());
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await reviewCashIn(session);
      await edit(page, '#erpAmount', '25');
      assert.equal(await shownOf(page, 'erpPreview'), false);
      await page.click('#erpForm button[type=submit]');
      await settled(page);
      // A field changed without a committed edit: the reviewed body is what goes.
      await page.evaluate(() => { document.getElementById('erpReference').value = 'not reviewed'; });
      await page.click('#erpConfirm');
      await settled(page);
      const [first, second, third] = (await script.calls('workspace_action')).map(c => c.args);
      assert.equal(first.payload.amount, '20');
      assert.equal(second.payload.amount, '25');
      assert.deepEqual(third, { kind: 'cash_in', id: second.id, payload: { ...second.payload, quote_fingerprint: 'fp-9' }, preview: false });
      assert.equal(first.id, second.id);
      assert.match(first.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      const seen = await page.evaluate(() => ({
        form: document.getElementById('erpForm').hidden,
        heading: document.querySelector('#erpPreview h3').textContent,
        print: document.querySelector('#erpPreview [data-print-evidence]').textContent,
        line: [document.getElementById('message').textContent, document.getElementById('message').classList.contains('success')],
      }));
      assert.deepEqual(seen, { form: true, heading: 'Server result', print: 'Print operation receipt', line: ['Server result saved.', true] });
      assert.equal((await script.calls('workspace_local')).length >= 1, true);
    });
  });

  test('a failed confirmation asks for a review in Sync; a preview without a fingerprint sends none', async () => {
    const rules = officeRules({
      workspace_action: [{ ok: { preview: { total: '20.0000' }, decision: 'ALLOWED' } }, { error: 'Server did not answer; the operation is saved for retry.' }],
    }, readCases());
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await reviewCashIn(session);
      await page.click('#erpConfirm');
      await settled(page);
      const sent = (await script.calls('workspace_action')).at(-1).args;
      assert.equal(Object.hasOwn(sent.payload, 'quote_fingerprint'), false);
      const seen = await page.evaluate(() => ({
        form: document.getElementById('erpForm').hidden,
        preview: [...document.getElementById('erpPreview').children].map(e => e.textContent),
        alert: document.querySelector('#erpDialog .modal-message').textContent,
        confirm: document.getElementById('erpConfirm'),
      }));
      assert.deepEqual(seen, {
        form: true,
        preview: ['Submission needs review', 'Server did not answer; the operation is saved for retry.', 'Open Sync to inspect and retry the saved operation.'],
        alert: 'Server did not answer; the operation is saved for retry.',
        confirm: null,
      });
    });
  });
});

describe('a dialog taller than the window', () => {
  // Twelve lines push the review button below the alert's place at the top;
  // the operator scrolled down to it. The refusal and the preview that
  // follow must be seen without scrolling, and the focus stays on the button.
  test('a refusal\'s alert and the opened preview come into view; the focus stays', async () => {
    const items = Array.from({ length: 12 }, (_, i) => product(i + 1));
    const rules = officeRules({
      search_products: searchAnswer(items),
      workspace_action: [{ error: 'Stock adjustment is not allowed for this location.' },
        { ok: { preview: { total: '0.0000', fingerprint: 'fp-1' }, decision: 'ALLOWED' } }],
    }, readCases());
    await withOffice(shared, rules, async session => {
      const { page } = session;
      await operation(session, 'stock_adjustment');
      await page.fill('#erpReason', 'Shelf count');
      await page.fill('#erpProductSearch', 'Product');
      await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 12);
      await page.evaluate(() => { for (let i = 0; i < 12; i += 1) document.querySelector(`#erpProductResults [data-add-erp="${i}"]`).click(); });
      const inView = selector => page.evaluate(s => {
        const dialog = document.getElementById('erpDialog').getBoundingClientRect();
        const element = document.querySelector(s).getBoundingClientRect();
        return element.height > 0 && element.top >= dialog.top - 0.5 && element.bottom <= dialog.bottom + 0.5;
      }, selector);
      const review = '#erpForm button[type=submit]';
      await page.locator(review).scrollIntoViewIfNeeded();
      assert.equal(await page.evaluate(() => document.getElementById('erpDialog').scrollTop > 0), true, 'the dialog scrolled down');
      for (const [shown, text_] of [['#erpDialog .modal-message', 'Stock adjustment is not allowed for this location.'], ['#erpConfirm', null]]) {
        await page.locator(review).scrollIntoViewIfNeeded();
        await page.click(review);
        await settled(page);
        if (text_ !== null) assert.equal(await page.textContent(shown), text_);
        assert.equal(await inView(shown), true, shown + ' is in view');
        assert.equal(await page.evaluate(() => document.activeElement.matches('#erpForm button[type=submit]')), true, 'the focus stays');
      }
    }, { viewport: { width: 960, height: 640 } });
  });
});

describe('saving on the device', () => {
  test('an offline purchase: saved, its reference shown, the page refreshed; a refusal enables the button again', async () => {
    const command = { command_uuid: 'x', command_type: 'CREATE_CASH_PURCHASE', payload: { offline_reference: 'OFF-X', total: '4.2000' } };
    const rules = officeRules({
      state: { ok: authorized({ policy: policy({ offline_purchase: 'AVAILABLE' }) }) },
      search_products: searchAnswer([product(1)]),
      workspace_queue: [{ error: 'Open a register online first.' }, { ok: command }],
    }, readCases());
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await operation(session, 'purchase_create');
      await choose(page, '#erpParty', '12');
      await page.fill('#erpProductSearch', 'P');
      await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 1);
      await page.click('[data-add-erp="0"]');
      await edit(page, '[data-erp-price="0"]', '4.2');
      await page.click('#queueOffline');
      await settled(page);
      assert.equal(await page.textContent('#erpDialog .modal-message'), 'Open a register online first.');
      assert.equal(await page.evaluate(() => document.getElementById('queueOffline').disabled), false);
      const states = (await script.calls('state')).length;
      await page.click('#queueOffline');
      await settled(page);
      const [first, second] = (await script.calls('workspace_queue')).map(c => c.args);
      assert.deepEqual(first, second);
      assert.deepEqual(Object.keys(first), ['kind', 'id', 'input', 'source']);
      assert.equal(first.kind, 'purchase_create');
      assert.equal(first.source, null);
      assert.deepEqual(first.input.lines, [{ variation_id: 1, quantity: '1', price: '4.2' }]);
      assert.deepEqual(await page.evaluate(() => [...document.getElementById('erpPreview').children].map(e => e.textContent)),
        ['Saved on this device', 'OFF-X', 'Pending server validation. No canonical invoice has been assigned.', 'Print pending receipt']);
      assert.equal(await page.evaluate(() => document.getElementById('erpForm').hidden), true);
      assert.equal((await script.calls('state')).length, states + 1);
    });
  });

  test('a sale return saved offline carries its source', async () => {
    const returnSource = source(501, [sourceLine(1, 'Milk', '2')]);
    const rules = officeRules({
      state: { ok: authorized({ policy: policy({ offline_return: 'AVAILABLE' }) }) },
      workspace_queue: { ok: { command_uuid: 'x', command_type: 'CREATE_SALE_RETURN', payload: { offline_reference: 'OFF-R' } } },
    }, readCases({ sale_source: returnSource }));
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await operation(session, 'sale_return');
      await choose(page, '#erpParty', '12');
      await page.waitForFunction(() => document.querySelectorAll('#erpInvoice option').length === 3);
      await choose(page, '#erpInvoice', '501');
      await page.waitForFunction(() => document.querySelectorAll('#erpLines tbody tr').length === 1);
      await edit(page, '[data-erp-qty="0"]', '1');
      await page.fill('#erpReason', 'Damaged');
      await page.click('#queueOffline');
      await settled(page);
      const sent = (await script.calls('workspace_queue'))[0].args;
      assert.deepEqual(sent.source, returnSource.ok.data);
      assert.deepEqual(sent.input, { location_id: 3, date: sent.input.date, transaction_id: 501, reason: 'Damaged', lines: [{ id: 1, quantity: '1' }] });
    });
  });

  test('a count draft: saved, listed, resumed with its id, fields and lines', async () => {
    const rules = officeRules({
      search_products: searchAnswer([product(1, { stock: '4' })]),
      workspace_draft: { ok: {} },
    }, readCases());
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await operation(session, 'count');
      await page.fill('#erpDate', '2031-05-01');
      await page.fill('#erpReason', 'Shelf A');
      await page.fill('#erpReference', 'GRN-7');
      await page.fill('#erpProductSearch', 'P');
      await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 1);
      await page.click('[data-add-erp="0"]');
      await edit(page, '[data-erp-qty="0"]', '5');
      await page.click('#saveCount');
      await settled(page);
      const saved = (await script.calls('workspace_draft'))[0].args;
      assert.deepEqual(Object.keys(saved.payload), ['kind', 'date', 'reason', 'cost_reference', 'location_id', 'lines']);
      assert.deepEqual({ ...saved.payload, lines: saved.payload.lines.map(l => [l.variation_id, l.expected, l.counted]) },
        { kind: 'count', date: '2031-05-01', reason: 'Shelf A', cost_reference: 'GRN-7', location_id: 3, lines: [[1, '4', '5']] });
      assert.deepEqual(await page.evaluate(() => [document.getElementById('message').textContent, document.getElementById('message').classList.contains('success')]),
        ['Inventory count saved on this device. Stock has not changed.', true]);
      await page.click('#erpDialog [data-dismiss]');

      await script.rule('workspace_local', { ok: { drafts: [{ id: saved.id, payload: saved.payload, operation_status: null, operation_result: null }], operations: [] } });
      await show(session, 'inventory');
      await page.click(`#countDrafts [data-resume-count="${saved.id}"]`);
      await settled(page);
      const seen = await page.evaluate(() => ({
        title: document.querySelector('#erpDialog h2').textContent,
        fields: ['erpDate', 'erpReason', 'erpReference'].map(id => document.getElementById(id).value),
        lines: [...document.querySelectorAll('#erpLines tbody tr')].map(r => [r.children[1].textContent, r.querySelector('[data-erp-qty]').value, r.children[4].textContent]),
      }));
      assert.deepEqual(seen, { title: 'Inventory count', fields: ['2031-05-01', 'Shelf A', 'GRN-7'], lines: [['4', '5', '1.0000']] });
      await page.click('#erpDialog [data-dismiss]');
      // The dialog's focus goes back to the button that opened it.
      assert.equal(await page.evaluate(() => document.activeElement.dataset.resumeCount), saved.id);
    });
  });
});
