// The price, discount and customer dialogs of the point-of-sale screen
// against a scripted bridge: their guards, what each change sends with one
// save, refusals undone with the dialog left open, and the customer cache.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { alertOf } from './support/browser.mjs';
import { policy } from './support/snapshots.mjs';
import { counterState, grace, line, product, saleDraft, settled, text, walkIn, withCounter } from './support/counter.mjs';

const shared = sharedHostAndBrowser();

const bread = product(101, { name: 'Sourdough Loaf', unit_price: '10.0000', item_tax: '2.0000', unit_price_inc_tax: '12.0000' });
const cheese = product(102, { name: 'Cheddar', unit_price: '8.0000', item_tax: '0.8000', unit_price_inc_tax: '8.8000' });
const twoLines = saleDraft({ lines: [line(bread, '1'), line(cheese, '1')], total: '20.8000' });

function withPos(pos) {
  return counterState({ policy: policy({ pos: { allow_mode_switch: true, default_mode: 'touch', price_edit: true, discount_edit: true,
    price_reason_required: true, max_discount_percent: '10', ...pos } }) });
}

// Puts two lines in the basket through one save.
async function basketOfTwo(page) {
  await page.evaluate(([a, b]) => action(async () => { lines = [{ ...a, quantity: '1' }, { ...b, quantity: '1' }]; await save(); }), [bread, cheese]);
  await settled(page);
}

function dialogOpen(page, id) {
  return page.evaluate(d => document.getElementById(d).open, id);
}

describe('guards and enabling', () => {
  const guards = [
    // name, pos policy, lines in the basket, key, message
    ['F7 with an empty basket', {}, false, 'F7', 'Select a line. Price adjustment must be permitted by your administrator.'],
    ['F7 without price_edit', { price_edit: false }, true, 'F7', 'Select a line. Price adjustment must be permitted by your administrator.'],
    ['F6 with an empty basket', {}, false, 'F6', 'Discount adjustment is not available for this sale.'],
    ['F6 without discount_edit', { discount_edit: false }, true, 'F6', 'Discount adjustment is not available for this sale.'],
  ];
  for (const [name, pos, filled, key, sentence] of guards) {
    test(name, async () => {
      await withCounter(shared, { state: { ok: withPos(pos) }, save_draft: { ok: twoLines } }, async ({ page }) => {
        if (filled) await basketOfTwo(page);
        await page.focus('#search');
        await page.keyboard.press(key);
        assert.equal(await text(page, '#message'), sentence);
        assert.equal(await page.evaluate(() => document.querySelectorAll('dialog[open]').length), 0);
      });
    });
  }

  test('the tool buttons and the policy tag follow the policy at every refresh', async () => {
    await withCounter(shared, { state: { ok: withPos({ price_edit: false, discount_edit: false }) } }, async ({ page, script }) => {
      const seen = () => page.evaluate(() => [document.getElementById('editPrice').disabled, document.getElementById('editDiscount').disabled,
        document.getElementById('discountPolicy').textContent]);
      assert.deepEqual(await seen(), [true, true, 'Not permitted']);
      await script.rule('state', { ok: withPos({}) });
      await page.evaluate(() => refresh());
      assert.deepEqual(await seen(), [false, false, '']);
    });
  });
});

describe('price dialog', () => {
  test('opens on the selected line; the change travels with one save only', async () => {
    const changed = saleDraft({ lines: [line(bread, '1'), line(cheese, '1', { unit_price: '7.5000', price_audit: { reason: 'Damaged box' } })], total: '20.2500' });
    const rules = { state: { ok: withPos({ price_reason_required: true }) }, save_draft: [{ ok: twoLines }, { ok: changed }] };
    await withCounter(shared, rules, async ({ page, script }) => {
      await basketOfTwo(page);
      await page.click('#lines [data-line="1"] .line-name');
      await page.click('#editPrice');
      assert.equal(await dialogOpen(page, 'priceDialog'), true);
      const current = await page.evaluate(() => 'Cheddar · Current price ' + money('8.0000'));
      assert.equal(await text(page, '#currentPrice'), current);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('newPrice').value, document.getElementById('priceReason').value,
        document.getElementById('priceReason').required, document.activeElement.id]), ['8.0000', '', true, 'newPrice']);
      await page.fill('#newPrice', '7.5');
      await page.fill('#priceReason', 'Damaged box');
      await page.keyboard.press('Enter');
      await settled(page);
      assert.equal(await dialogOpen(page, 'priceDialog'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
      const sent = (await script.calls('save_draft'))[1].args.lines;
      assert.deepEqual(sent, [{ variation_id: 101, quantity: '1' }, { variation_id: 102, quantity: '1', edit_price: { amount: '7.5', reason: 'Damaged box' } }]);
      // The next save sends the line as the engine answered it.
      await page.evaluate(() => action(() => save()));
      await settled(page);
      assert.deepEqual((await script.calls('save_draft'))[2].args.lines, [{ variation_id: 101, quantity: '1' }, { variation_id: 102, quantity: '1' }]);
    });
  });

  test('a refused price is undone and the dialog stays open with the sentence', async () => {
    const rules = { state: { ok: withPos({}) }, save_draft: [{ ok: twoLines }, { error: 'Enter a reason for this price change.' }, { ok: twoLines }] };
    await withCounter(shared, rules, async ({ page, script }) => {
      await basketOfTwo(page);
      await page.keyboard.press('F7');
      await page.fill('#newPrice', '9');
      await page.click('#savePrice');
      await settled(page);
      assert.equal(await dialogOpen(page, 'priceDialog'), true);
      assert.equal(await alertOf(page, 'priceDialog'), 'Enter a reason for this price change.');
      assert.equal(await text(page, '#message'), 'Enter a reason for this price change.');
      assert.deepEqual(await page.evaluate(() => lines.map(l => l.edit_price === undefined)), [true, true]);
      // Reopened, the dialog no longer shows the old alert.
      await page.click('#priceDialog [data-close]');
      await page.keyboard.press('F7');
      assert.equal(await alertOf(page, 'priceDialog'), '');
      await page.click('#priceDialog [data-close]');
      await page.evaluate(() => action(() => save()));
      await settled(page);
      assert.deepEqual((await script.calls('save_draft'))[2].args.lines.map(l => Object.keys(l)), [['variation_id', 'quantity'], ['variation_id', 'quantity']]);
    });
  });

  test('in fast mode a row price button selects its line and opens the dialog', async () => {
    const rules = { state: { ok: withPos({ default_mode: 'fast' }) }, save_draft: { ok: twoLines } };
    await withCounter(shared, rules, async ({ page }) => {
      await basketOfTwo(page);
      await page.click('#lines [data-price="1"]');
      assert.equal(await page.evaluate(() => selectedLine), 1);
      assert.equal(await dialogOpen(page, 'priceDialog'), true);
      assert.match(await text(page, '#currentPrice'), /^Cheddar · Current price /);
      await page.click('#priceDialog [data-close]');
      await page.click('#lines [data-discount="0"]');
      assert.equal(await page.evaluate(() => selectedLine), 0);
      assert.equal(await dialogOpen(page, 'discountDialog'), true);
    });
  });
});

describe('discount dialog', () => {
  test('a line discount goes on the selected line; a refusal keeps the previous one', async () => {
    const discounted = saleDraft({ lines: [line(bread, '1', { line_discount_type: 'percentage', line_discount_amount: '5' }), line(cheese, '1')], total: '20.3000' });
    const rules = {
      state: { ok: withPos({}) },
      save_draft: [{ ok: twoLines }, { ok: discounted }, { error: 'Discount exceeds your permitted limit.' }],
    };
    await withCounter(shared, rules, async ({ page, script }) => {
      await basketOfTwo(page);
      await page.click('#lines [data-line="0"] .line-name');
      await page.keyboard.press('F6');
      assert.equal(await text(page, '#discountLimit'), 'Maximum permitted discount: 10%');
      assert.deepEqual(await page.evaluate(() => ['discountTarget', 'discountType', 'discountAmount'].map(id => document.getElementById(id).value)),
        ['line', 'fixed', '0']);
      await page.selectOption('#discountType', 'percentage');
      await page.fill('#discountAmount', '5');
      await page.keyboard.press('Enter');
      await settled(page);
      assert.deepEqual((await script.calls('save_draft'))[1].args.lines[0], { variation_id: 101, quantity: '1', edit_discount: { type: 'percentage', amount: '5' } });
      assert.equal(await dialogOpen(page, 'discountDialog'), false);

      await page.keyboard.press('F6');
      assert.deepEqual(await page.evaluate(() => [document.getElementById('discountType').value, document.getElementById('discountAmount').value]), ['percentage', '5']);
      await page.fill('#discountAmount', '50');
      await page.click('#saveDiscount');
      await settled(page);
      assert.equal(await dialogOpen(page, 'discountDialog'), true);
      assert.equal(await alertOf(page, 'discountDialog'), 'Discount exceeds your permitted limit.');
      assert.deepEqual(await page.evaluate(() => [lines[0].line_discount_amount, lines[0].edit_discount]), ['5', undefined]);
    });
  });

  test('the sale target sets the sale discount; a refusal puts the previous one back; the target is remembered', async () => {
    const rules = {
      state: { ok: withPos({}) },
      save_draft: [{ ok: twoLines }, { ok: { ...twoLines, discount_type: 'fixed', discount_amount: '2', total: '18.8000' } },
        { error: 'Discount exceeds your permitted limit.' }],
    };
    await withCounter(shared, rules, async ({ page, script }) => {
      await basketOfTwo(page);
      await page.keyboard.press('F6');
      await page.selectOption('#discountTarget', 'sale');
      assert.deepEqual(await page.evaluate(() => [document.getElementById('discountType').value, document.getElementById('discountAmount').value]), ['fixed', '0']);
      await page.fill('#discountAmount', '2');
      await page.click('#saveDiscount');
      await settled(page);
      assert.deepEqual((await script.calls('save_draft'))[1].args.discount, { discount_type: 'fixed', discount_amount: '2', notes: '' });
      assert.equal(await text(page, '#discount'), await page.evaluate(() => money('2')));

      await page.keyboard.press('F6');
      assert.deepEqual(await page.evaluate(() => ['discountTarget', 'discountType', 'discountAmount'].map(id => document.getElementById(id).value)),
        ['sale', 'fixed', '2']);
      await page.selectOption('#discountType', 'percentage');
      await page.fill('#discountAmount', '90');
      await page.click('#saveDiscount');
      await settled(page);
      assert.deepEqual((await script.calls('save_draft'))[2].args.discount, { discount_type: 'percentage', discount_amount: '90', notes: '' });
      assert.deepEqual(await page.evaluate(() => saleDiscount), { discount_type: 'fixed', discount_amount: '2' });
      assert.equal(await dialogOpen(page, 'discountDialog'), true);
    });
  });
});

describe('customer dialog', () => {
  const mei = { id: 31, name: 'Mei Tanaka', is_default: false, mobile: '07999', contact_id: 'CO0031' };

  test('the first sale starts with the walk-in customer; the selector holds only the chosen one', async () => {
    await withCounter(shared, {}, async ({ page }) => {
      assert.deepEqual(await page.evaluate(() => [...document.getElementById('customer').options].map(o => [o.value, o.textContent])),
        [['1', 'Walk-In Customer · Walk-In']]);
    });
  });

  test('search as typed, late answers dropped, arrows and Enter choose; the choice is saved with the sale', async () => {
    const rules = { search_customers: 'hold', save_draft: [{ ok: twoLines }, { ok: { ...twoLines, customer_id: 31 } }] };
    await withCounter(shared, rules, async ({ page, script }) => {
      await basketOfTwo(page);
      await page.keyboard.press('F3');
      assert.equal(await dialogOpen(page, 'customerDialog'), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'customerSearch');
      await page.keyboard.type('me');
      await script.waitForCalls('search_customers', 3);
      assert.deepEqual((await script.calls('search_customers')).map(c => c.args.query), ['', 'm', 'me']);
      await script.settle('search_customers', { ok: [walkIn, grace] });
      await script.settle('search_customers', { ok: [grace, mei] });
      await script.settle('search_customers', { ok: [mei, grace] });
      await page.waitForFunction(() => customerResults.length === 2 && customerResults[0].id === 31);
      const rows = () => page.evaluate(() => [...document.querySelectorAll('#customerResults [data-customer]')]
        .map(b => [b.firstChild.textContent, b.querySelector('small').textContent, b.classList.contains('selected')]));
      assert.deepEqual(await rows(), [['Mei Tanaka', '07999 · CO0031', true], ['Grace Okafor', '07123456789 · CO0012', false]]);
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.deepEqual((await rows()).map(r => r[2]), [false, true]);
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Enter');
      await settled(page);
      assert.equal((await script.calls('save_draft'))[1].args.customer, 31);
      assert.equal(await dialogOpen(page, 'customerDialog'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
      // Not among the snapshot's customers, the choice keeps its name after a refresh.
      await page.evaluate(() => refresh());
      assert.deepEqual(await page.evaluate(() => [...document.getElementById('customer').options].map(o => [o.value, o.textContent])), [['31', 'Mei Tanaka']]);
    });
  });

  test('a refused choice restores the selector and keeps the dialog open; no match reads a sentence', async () => {
    const rules = { search_customers: { ok: [grace] }, save_draft: [{ ok: twoLines }, { error: 'Choose an authorized cached customer.' }] };
    await withCounter(shared, rules, async ({ page, script }) => {
      await basketOfTwo(page);
      await page.click('#findCustomer');
      await script.waitUntilSettled('search_customers');
      await page.click('#customerResults [data-customer="0"]');
      await settled(page);
      assert.equal(await page.inputValue('#customer'), '1');
      assert.equal(await dialogOpen(page, 'customerDialog'), true);
      assert.equal(await alertOf(page, 'customerDialog'), 'Choose an authorized cached customer.');
      await script.rule('search_customers', { ok: [] });
      await page.fill('#customerSearch', 'zz');
      await script.waitUntilSettled('search_customers');
      assert.equal(await text(page, '#customerResults'), 'No matching customers.');
      await script.rule('search_customers', { error: 'Customers unavailable.' });
      await page.fill('#customerSearch', 'zzz');
      await script.waitUntilSettled('search_customers');
      assert.equal(await alertOf(page, 'customerDialog'), 'Customers unavailable.');
      assert.equal(await text(page, '#customerResults'), 'No matching customers.');
    });
  });

  test('with an empty basket a choice only changes the selector; the first product saves with it', async () => {
    const rules = { search_customers: { ok: [grace] }, save_draft: { ok: saleDraft({ lines: [line(bread, '1')], customer_id: 12 }) },
      search_products: { ok: { items: [bread], exact: [], elapsed_ms: 1 } } };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.evaluate(() => refresh());
      await page.click('#findCustomer');
      await script.waitUntilSettled('search_customers');
      await page.keyboard.press('Enter');
      await settled(page);
      assert.equal((await script.calls('save_draft')).length, 0);
      assert.equal(await page.inputValue('#customer'), '12');
      await page.click('#products [data-product="0"]');
      await settled(page);
      assert.equal((await script.calls('save_draft'))[0].args.customer, 12);
      assert.equal(await page.evaluate(() => customerName(12)), 'Grace Okafor');
      assert.equal(await page.evaluate(() => customerName(404)), 'Customer');
    });
  });

  // The list answers a few tens of milliseconds after each key; Enter must
  // not take the first row of a list for an earlier text. A card reader
  // sends its code and Enter in one burst; the scan that follows goes to the
  // product search once the choice is made.
  const maxim = { id: 44, name: 'Maxim Volkov', is_default: false, mobile: '07444', contact_id: 'CO0044' };
  for (const [name, typed] of [['a name', 'Maxim'], ['a customer code', 'CO0044']]) {
    test(`${name} and Enter at once choose from the results of what was typed`, async () => {
      const rules = {
        search_customers: 'hold',
        search_products: { by: 'query', cases: { [bread.barcode]: { ok: { items: [bread], exact: [bread], elapsed_ms: 1 } } },
          otherwise: { ok: { items: [], exact: [], elapsed_ms: 0 } } },
        save_draft: { ok: saleDraft({ lines: [line(bread, '1')], customer_id: 44 }) },
      };
      await withCounter(shared, rules, async ({ page, script }) => {
        await page.focus('#search');
        await page.keyboard.press('F3');
        await script.settle('search_customers', { ok: [walkIn, grace] });
        await page.keyboard.type(typed, { delay: 8 });
        await page.keyboard.press('Enter');
        await page.keyboard.type(bread.barcode, { delay: 8 });
        await page.keyboard.press('Enter');
        // The answers come in only now, in order.
        for (let i = 1; i <= typed.length; i += 1) {
          await script.settle('search_customers', { ok: i === typed.length ? [maxim] : [maxim, mei] });
        }
        await settled(page);
        await settled(page);
        assert.equal(await page.inputValue('#customer'), '44');
        assert.equal(await dialogOpen(page, 'customerDialog'), false);
        assert.deepEqual((await script.calls('save_draft')).map(c => [c.args.customer, c.args.lines]), [[44, [{ variation_id: 101, quantity: '1' }]]]);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
      });
    });
  }

  test('a refresh answering while the choice saves does not put the previous customer back', async () => {
    const rules = { search_customers: { ok: [grace] }, save_draft: [{ ok: twoLines }, 'hold'] };
    await withCounter(shared, rules, async ({ page, script }) => {
      await basketOfTwo(page);
      await page.keyboard.press('F3');
      await script.waitUntilSettled('search_customers');
      await page.keyboard.press('Enter');
      await script.waitForCalls('save_draft', 2);
      await page.evaluate(() => refresh());
      await script.settle('save_draft', { ok: { ...twoLines, customer_id: 12 } });
      await settled(page);
      assert.equal(await page.inputValue('#customer'), '12');
      await script.rule('save_draft', { ok: { ...twoLines, customer_id: 12 } });
      await page.evaluate(() => action(() => save()));
      await settled(page);
      assert.equal((await script.calls('save_draft')).at(-1).args.customer, 12);
    });
  });

  test('customer names from the engine stay text', async () => {
    const hostile = { id: 66, name: '<img src=x id=injected>', is_default: true, mobile: '<b id=injected2>', contact_id: '"' };
    await withCounter(shared, { state: { ok: counterState({ customers: [hostile] }) }, search_customers: { ok: [hostile] } }, async ({ page, script }) => {
      await page.click('#findCustomer');
      await script.waitUntilSettled('search_customers');
      assert.equal(await page.locator('#injected, #injected2').count(), 0);
      assert.equal(await page.evaluate(() => document.getElementById('customer').options[0].textContent), '<img src=x id=injected> · Walk-In');
    });
  });
});
