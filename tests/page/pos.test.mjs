// The point-of-sale screen against a scripted bridge: the mode and its
// stored choice, the product search with its delay and generations, the
// cards, the keyboard and the scan, the basket with exact quantity steps,
// refusals undone, removing, holding and clearing, and the totals.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { identity, policy } from './support/snapshots.mjs';
import {
  counterState, line, product, saleDraft, searchAnswer, settled, text, withCounter,
} from './support/counter.mjs';

const shared = sharedHostAndBrowser();

const bread = product(101, { name: 'Sourdough Loaf', sku: 'SKU-000101', unit_price: '10.0000', item_tax: '2.0000', unit_price_inc_tax: '12.0000' });
const cheese = product(102, { name: 'Cheddar', sku: 'SKU-000102', variation: 'Large', unit: 'kg', allow_decimal: true, stock: '2.5000',
  unit_price: '8.0000', item_tax: '0.8000', unit_price_inc_tax: '8.8000' });
const soap = product(103, { name: 'Dish Soap', enable_stock: false });

function posPolicy(pos) {
  return policy({ pos: { allow_mode_switch: true, default_mode: 'touch', price_edit: true, discount_edit: true, max_discount_percent: '10', ...pos } });
}

function modeKey(id = identity()) {
  return 'ledora:pos-mode:' + id.device_uuid + ':' + id.user_id;
}

async function modeSeen(page) {
  return page.evaluate(() => ({
    mode,
    fast: document.getElementById('pos').classList.contains('fast'),
    touchPressed: document.getElementById('touchMode').getAttribute('aria-pressed'),
    fastPressed: document.getElementById('fastMode').getAttribute('aria-pressed'),
    touchDisabled: document.getElementById('touchMode').disabled,
    fastDisabled: document.getElementById('fastMode').disabled,
    categoryHidden: document.getElementById('category').hidden,
  }));
}

// Types into the search field and lets the delayed search start.
async function type(page, value) {
  await page.fill('#search', value);
  await page.clock.runFor(100);
}

async function basket(page) {
  return page.evaluate(() => ({
    quantities: lines.map(l => l.quantity),
    inputs: [...document.querySelectorAll('#lines [data-qty]')].map(i => i.value),
    count: document.getElementById('itemCount').textContent,
    selected: selectedLine,
  }));
}

describe('mode', () => {
  const cases = [
    // name, pos policy, stored mode, expected mode, touch disabled, fast disabled
    ['policy default', { default_mode: 'touch' }, null, 'touch', false, false],
    ['policy default fast', { default_mode: 'fast' }, null, 'fast', false, false],
    ['stored choice wins over the default', { default_mode: 'touch' }, 'fast', 'fast', false, false],
    ['a stored word that is no mode', { default_mode: 'fast' }, 'grid', 'touch', false, false],
    ['locked to fast whatever is stored', { allow_mode_switch: false, default_mode: 'fast' }, 'touch', 'fast', true, false],
    ['locked without a default', { allow_mode_switch: false, default_mode: undefined }, 'fast', 'touch', false, true],
    ['no pos record at all', null, null, 'touch', false, false],
  ];
  for (const [name, pos, stored, expected, touchDisabled, fastDisabled] of cases) {
    test(name, async () => {
      const state = counterState({ policy: pos === null ? policy({ pos: undefined }) : posPolicy(pos) });
      await withCounter(shared, { state: { ok: state } }, async ({ page }) => {
        if (stored !== null) {
          await page.evaluate(([key, value]) => localStorage.setItem(key, value), [modeKey(), stored]);
          await page.evaluate(() => refresh());
        }
        const seen = await modeSeen(page);
        assert.deepEqual(seen, {
          mode: expected, fast: expected === 'fast', touchPressed: String(expected === 'touch'), fastPressed: String(expected === 'fast'),
          touchDisabled, fastDisabled, categoryHidden: expected === 'fast',
        });
      });
    });
  }

  test('the mode buttons store the choice per device and user; a locked policy still stores its mode', async () => {
    await withCounter(shared, { state: { ok: counterState({ policy: posPolicy({}) }) } }, async ({ page, script }) => {
      await page.click('#fastMode');
      assert.equal(await page.evaluate(k => localStorage.getItem(k), modeKey()), 'fast');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
      const search = (await script.calls('search_products')).at(-1).args;
      assert.deepEqual(search, { query: '', category: null, browse: false });
      await page.click('#touchMode');
      assert.equal(await page.evaluate(k => localStorage.getItem(k), modeKey()), 'touch');
      // A scanner types into the focused field: the search, after either button.
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
      assert.deepEqual((await script.calls('search_products')).at(-1).args, { query: '', category: '', browse: true });
      // Another user on the same device keeps a mode of their own.
      await script.rule('state', { ok: counterState({ policy: posPolicy({}), identity: identity({ user_id: 8 }) }) });
      await page.evaluate(k => localStorage.setItem(k, 'fast'), modeKey(identity({ user_id: 8 })));
      await page.evaluate(() => refresh());
      assert.equal(await page.evaluate(() => mode), 'fast');

      await script.rule('state', { ok: counterState({ policy: posPolicy({ allow_mode_switch: false, default_mode: 'fast' }) }) });
      await page.evaluate(() => refresh());
      await page.click('#fastMode');
      assert.equal(await page.evaluate(k => localStorage.getItem(k), modeKey()), 'fast');
    });
  });

  // A scanner types where the focus is: after a mode button its digits and
  // its Enter must reach the search field, not press the button again.
  for (const [button, from] of [['touchMode', 'fast'], ['fastMode', 'touch'], ['touchMode', 'touch']]) {
    test(`after ${button} (from ${from} mode) a scan goes to the search field`, async () => {
      const rules = { search_products: searchAnswer([bread], [bread]), save_draft: { ok: saleDraft({ lines: [line(bread, '1')], total: '12.0000' }) } };
      await withCounter(shared, rules, async ({ page, script }) => {
        await page.evaluate(m => applyMode(m), from);
        await page.click('#' + button);
        await page.keyboard.type('2000000000101');
        await page.keyboard.press('Enter');
        await settled(page);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
        assert.deepEqual((await script.calls('search_products')).at(-1).args, { query: '2000000000101', category: null, browse: false });
        assert.deepEqual((await script.calls('save_draft')).map(c => c.args.lines), [[{ variation_id: 101, quantity: '1' }]]);
        assert.equal(await page.evaluate(() => mode), button === 'fastMode' ? 'fast' : 'touch');
      });
    });
  }

  test('local storage that refuses every call is ignored', async () => {
    await withCounter(shared, {}, async ({ page }) => {
      await page.evaluate(() => {
        for (const name of ['getItem', 'setItem']) {
          Object.defineProperty(Storage.prototype, name, { value() { throw new DOMException('full', 'QuotaExceededError'); } });
        }
      });
      await page.click('#fastMode');
      await page.evaluate(() => refresh());
      assert.equal((await modeSeen(page)).mode, 'touch');
      await page.click('#fastMode');
      assert.equal((await modeSeen(page)).mode, 'fast');
    });
  });

  test('an empty field: touch lists the catalog, fast waits for a scan', async () => {
    const rules = { search_products: searchAnswer([bread, cheese]) };
    await withCounter(shared, rules, async ({ page, script }) => {
      assert.equal(await text(page, '#productCount'), '2 results · up to 50');
      assert.equal(await page.locator('#products .product').count(), 2);
      await script.rule('search_products', searchAnswer([]));
      await page.click('#fastMode');
      await script.waitUntilSettled('search_products');
      assert.equal(await text(page, '#productCount'), 'Search by SKU, barcode or name');
      assert.equal(await text(page, '#products .empty strong'), 'Ready to scan');
      await page.click('#touchMode');
      await script.waitUntilSettled('search_products');
      assert.equal(await text(page, '#productCount'), '0 results · up to 50');
      assert.equal(await text(page, '#products .empty strong'), 'No products found');
      assert.equal(await text(page, '#products .empty p'), 'Search product or scan barcode. Use ↑ ↓ then Enter to select.');
    });
  });
});

describe('product search', () => {
  test('typing waits 100 ms; a late answer of an older search is dropped, also its failure', async () => {
    await withCounter(shared, { search_products: searchAnswer([bread]) }, async ({ page, script }) => {
      await page.evaluate(() => refresh());
      await script.waitUntilSettled('search_products');
      const before = (await script.calls('search_products')).length;
      await script.rule('search_products', 'hold');
      await page.fill('#search', 'ch');
      await page.clock.runFor(99);
      assert.equal((await script.calls('search_products')).length, before);
      // The cards stay until the answer; a click on one adds nothing.
      assert.equal(await page.locator('#products .product').count(), 1);
      await page.click('#products .product');
      await page.clock.runFor(1);
      await script.waitForCalls('search_products', before + 1);
      await type(page, 'che');
      await script.waitForCalls('search_products', before + 2);
      const calls = (await script.calls('search_products')).slice(before);
      assert.deepEqual(calls.map(c => c.args), [
        { query: 'ch', category: '', browse: true },
        { query: 'che', category: '', browse: true },
      ]);
      await script.settle('search_products', { error: 'Catalog busy.' });
      await script.settle('search_products', searchAnswer([cheese]));
      await page.waitForFunction(() => results.length === 1 && results[0].variation_id === 102);
      assert.equal(await page.isVisible('#message'), false);
      assert.equal(await text(page, '#productCount'), '1 results · up to 50');
      assert.equal((await script.calls('save_draft')).length, 0);

      // A failure of the latest search is shown.
      await type(page, 'x');
      await script.settle('search_products', { error: 'Search unavailable. Try a shorter product name.' });
      await page.waitForFunction(() => document.getElementById('message').textContent !== '');
      assert.equal(await text(page, '#message'), 'Search unavailable. Try a shorter product name.');
      // The cards of the last answer stay on screen.
      assert.equal(await page.locator('#products .product').count(), 1);
    });
  });

  test('the category goes with touch searches at once; the list keeps the choice while offered', async () => {
    await withCounter(shared, { search_products: searchAnswer([bread]) }, async ({ page, script }) => {
      assert.deepEqual(await page.evaluate(() => [...document.getElementById('category').options].map(o => [o.value, o.textContent])),
        [['', 'All products'], ['Bakery', 'Bakery'], ['Dairy', 'Dairy']]);
      await page.selectOption('#category', 'Dairy');
      assert.deepEqual((await script.calls('search_products')).at(-1).args, { query: '', category: 'Dairy', browse: true });
      await script.rule('state', { ok: counterState({ categories: ['Dairy', 'Produce'] }) });
      await page.evaluate(() => refresh());
      assert.equal(await page.inputValue('#category'), 'Dairy');
      await script.rule('state', { ok: counterState({ categories: ['Produce'] }) });
      await page.evaluate(() => refresh());
      assert.equal(await page.inputValue('#category'), '');
      await script.rule('state', { ok: counterState({ categories: [] }) });
      await page.evaluate(() => refresh());
      assert.equal(await page.evaluate(() => document.getElementById('category').disabled), true);
    });
  });

  test('cards: SKU, name with its variation, price, stock; engine text stays text', async () => {
    const hostile = product(104, { name: '<img src=x id=injected>', sku: '"><b id=injected2>', variation: '<i>', stock: '3.2500' });
    await withCounter(shared, { search_products: searchAnswer([bread, cheese, soap, hostile]) }, async ({ page }) => {
      await page.evaluate(() => refresh());
      const cards = await page.evaluate(() => [...document.querySelectorAll('#products .product')].map(card => ({
        index: card.dataset.product,
        sku: card.querySelector('.sku').textContent,
        name: card.querySelector('b').textContent,
        price: card.querySelector('.price').textContent,
        stock: card.querySelector('.stock').textContent,
        selected: card.getAttribute('aria-selected'),
      })));
      const price = await page.evaluate(() => [money('12.0000'), money('8.8000')]);
      assert.deepEqual(cards.slice(0, 3), [
        { index: '0', sku: 'SKU-000101', name: 'Sourdough Loaf', price: price[0], stock: 'pcs · 12 cached', selected: 'false' },
        { index: '1', sku: 'SKU-000102', name: 'Cheddar · Large', price: price[1], stock: 'kg · 2.5 cached', selected: 'false' },
        { index: '2', sku: 'SKU-000103', name: 'Dish Soap', price: price[0], stock: 'pcs · Untracked', selected: 'false' },
      ]);
      assert.deepEqual([cards[3].sku, cards[3].name, cards[3].stock], ['"><b id=injected2>', '<img src=x id=injected> · <i>', 'pcs · 3.25 cached']);
      assert.equal(await page.locator('#injected, #injected2').count(), 0);
    });
  });
});

describe('keyboard and scan', () => {
  test('arrows move the highlight, clamped; Enter adds the highlighted result without a lookup', async () => {
    const rules = {
      search_products: searchAnswer([bread, cheese, soap]),
      save_draft: { ok: saleDraft({ lines: [line(cheese, '1')], total: '8.8000' }) },
    };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.evaluate(() => refresh());
      await page.focus('#search');
      const highlight = () => page.evaluate(() => [selectedResult,
        [...document.querySelectorAll('#products .product')].map(c => c.classList.contains('selected'))]);
      await page.keyboard.press('ArrowUp');
      assert.deepEqual(await highlight(), [0, [true, false, false]]);
      for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown']) await page.keyboard.press(key);
      assert.deepEqual(await highlight(), [2, [false, false, true]]);
      await page.keyboard.press('ArrowUp');
      assert.equal(await page.getAttribute('#products [data-product="1"]', 'aria-selected'), 'true');
      const searches = (await script.calls('search_products')).length;
      await page.keyboard.press('Enter');
      await settled(page);
      assert.equal((await script.calls('search_products')).length, searches);
      assert.deepEqual((await script.calls('save_draft'))[0].args.lines, [{ variation_id: 102, quantity: '1' }]);
      assert.equal(await text(page, '#products .empty strong'), 'No products found');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    });
  });

  test('on the cards, arrows move the focus and Enter clicks the focused card', async () => {
    const rules = {
      search_products: searchAnswer([bread, cheese, soap]),
      save_draft: { ok: saleDraft({ lines: [line(cheese, '1')], total: '8.8000' }) },
    };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.evaluate(() => refresh());
      await page.focus('#products [data-product="0"]');
      await page.keyboard.press('ArrowUp');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.product), '0');
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.product), '1');
      assert.equal(await page.evaluate(() => selectedResult), -1);
      // A refresh leaves the grid alone while the focus is on a card.
      const searches = (await script.calls('search_products')).length;
      await page.evaluate(() => refresh());
      assert.equal((await script.calls('search_products')).length, searches);
      await page.keyboard.press('Enter');
      await settled(page);
      assert.deepEqual((await script.calls('save_draft'))[0].args.lines, [{ variation_id: 102, quantity: '1' }]);
    });
  });

  // The count line follows the list left on screen: the emptied list after
  // an added product, the candidates of a lookup.
  const scans = [
    // name, mode, exact matches, added variation or null, message, count line
    ['one exact match is added', 'touch', [bread], 101, '', '0 results · up to 50'],
    ['one exact match is added in fast mode', 'fast', [bread], 101, '', 'Search by SKU, barcode or name'],
    ['two exact matches list the candidates', 'touch', [bread, cheese], null, 'Multiple exact matches. Use ↑ ↓ and Enter to choose.',
      '3 results · up to 50'],
    ['no exact match lists the ranked results in fast mode', 'fast', [], null, 'Choose a search result with ↑ ↓ and Enter.',
      '3 results · up to 50'],
  ];
  for (const [name, chosenMode, exact, added, text_, countLine] of scans) {
    test(`scan: ${name}`, async () => {
      const rules = {
        search_products: searchAnswer([cheese, bread]),
        save_draft: { ok: saleDraft({ lines: [line(bread, '1')], total: '12.0000' }) },
      };
      await withCounter(shared, rules, async ({ page, script }) => {
        // The start-up switch to the back office's Home comes first.
        await page.clock.runFor(300);
        await page.evaluate(() => showPage('pos'));
        await page.click(chosenMode === 'fast' ? '#fastMode' : '#touchMode');
        // The count of a typed search's list, then the scan's own answer.
        await type(page, 'sourdough');
        await script.waitUntilSettled('search_products');
        assert.equal(await text(page, '#productCount'), '2 results · up to 50');
        await script.rule('search_products', searchAnswer([cheese, bread, soap], exact));
        const before = (await script.calls('search_products')).length;
        await page.fill('#search', '  2000000000101 ');
        await page.keyboard.press('Enter');
        assert.equal(await page.inputValue('#search'), '');
        await settled(page);
        // The typed search never ran: Enter cancelled it.
        await page.clock.runFor(200);
        const calls = (await script.calls('search_products')).slice(before);
        assert.deepEqual(calls.map(c => c.args), [{ query: '2000000000101', category: null, browse: false }]);
        const saves = await script.calls('save_draft');
        if (added === null) {
          assert.equal(saves.length, 0);
          assert.equal(await page.locator('#products .product').count(), 3);
          assert.equal(await page.evaluate(() => selectedResult), -1);
        } else {
          assert.deepEqual(saves[0].args.lines, [{ variation_id: added, quantity: '1' }]);
          assert.equal(await text(page, '#products .empty strong'), chosenMode === 'fast' ? 'Ready to scan' : 'No products found');
        }
        assert.equal(await text(page, '#message'), text_);
        assert.equal(await text(page, '#productCount'), countLine);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
      });
    });
  }

  // A card click hands the focus back to the search field with its text
  // selected: the scanner's digits that follow replace the typed words, and
  // its Enter finds the product, while the cards stay until then.
  for (const chosenMode of ['touch', 'fast']) {
    test(`a scan right after a card click replaces the typed text (${chosenMode} mode)`, async () => {
      const rules = {
        search_products: searchAnswer([bread, cheese]),
        save_draft: { ok: saleDraft({ lines: [line(bread, '1')], total: '12.0000' }) },
      };
      await withCounter(shared, rules, async ({ page, script }) => {
        await page.clock.runFor(300);
        await page.evaluate(() => showPage('pos'));
        await page.click(chosenMode === 'fast' ? '#fastMode' : '#touchMode');
        await type(page, 'loaf');
        await script.waitUntilSettled('search_products');
        await page.click('#products [data-product="0"]');
        await settled(page);
        const field = () => page.evaluate(() => {
          const search = document.getElementById('search');
          return { focus: document.activeElement.id, value: search.value, from: search.selectionStart, to: search.selectionEnd,
            cards: [...document.querySelectorAll('#products [data-product]')].map(c => c.querySelector('.sku').textContent) };
        });
        assert.deepEqual(await field(), { focus: 'search', value: 'loaf', from: 0, to: 4, cards: [bread.sku, cheese.sku] });

        await script.rule('search_products', searchAnswer([cheese], [cheese]));
        await script.rule('save_draft', { ok: saleDraft({ lines: [line(bread, '1'), line(cheese, '1')], total: '20.8000' }) });
        const before = (await script.calls('search_products')).length;
        await page.keyboard.type(cheese.barcode);
        assert.equal(await page.inputValue('#search'), cheese.barcode);
        await page.keyboard.press('Enter');
        await settled(page);
        await page.clock.runFor(200);
        const calls = (await script.calls('search_products')).slice(before);
        assert.deepEqual(calls.map(c => c.args), [{ query: cheese.barcode, category: null, browse: false }]);
        assert.deepEqual((await script.calls('save_draft')).map(c => c.args.lines),
          [[{ variation_id: 101, quantity: '1' }], [{ variation_id: 101, quantity: '1' }, { variation_id: 102, quantity: '1' }]]);
        assert.equal(await text(page, '#message'), '');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
      });
    });
  }

  test('Enter with an empty field does nothing; a scan while the register is closed opens the register dialog', async () => {
    const rules = { state: { ok: counterState({ register: null }) }, search_products: searchAnswer([bread], [bread]) };
    await withCounter(shared, rules, async ({ page, script }) => {
      const before = (await script.calls('search_products')).length;
      await page.focus('#search');
      await page.keyboard.press('Enter');
      await settled(page);
      assert.equal((await script.calls('search_products')).length, before);
      await page.fill('#search', 'SKU-000101');
      await page.keyboard.press('Enter');
      await settled(page);
      assert.equal(await page.evaluate(() => document.getElementById('registerDialog').open), true);
      assert.equal(await text(page, '#registerTitle'), 'Open Register');
      assert.equal((await script.calls('save_draft')).length, 0);
      assert.deepEqual(await page.evaluate(() => lines), []);
    });
  });
});

describe('basket', () => {
  test('adding the same product raises its quantity and selects its line', async () => {
    const rules = {
      search_products: searchAnswer([bread, cheese]),
      save_draft: [
        { ok: saleDraft({ lines: [line(bread, '1')], total: '12.0000' }) },
        { ok: saleDraft({ lines: [line(bread, '1'), line(cheese, '1')], total: '20.8000' }) },
        { ok: saleDraft({ lines: [line(bread, '2'), line(cheese, '1')], total: '32.8000' }) },
      ],
    };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.evaluate(() => refresh());
      await page.click('#products [data-product="0"]');
      await page.click('#products [data-product="1"]');
      await settled(page);
      assert.equal(await page.evaluate(() => selectedLine), 1);
      await page.click('#products [data-product="0"]');
      await settled(page);
      const saves = (await script.calls('save_draft')).map(c => c.args);
      assert.deepEqual(saves.map(s => s.id), [null, 'draft-1', 'draft-1']);
      assert.deepEqual(saves[2].lines, [{ variation_id: 101, quantity: '2' }, { variation_id: 102, quantity: '1' }]);
      assert.deepEqual(saves[0], {
        id: null, lines: [{ variation_id: 101, quantity: '1' }], customer: 1, held: false,
        discount: { discount_type: 'fixed', discount_amount: '0', notes: '' },
      });
      assert.deepEqual(await basket(page), { quantities: ['2', '1'], inputs: ['2', '1'], count: '2 items', selected: 0 });
      assert.equal(await page.evaluate(() => document.querySelector('#lines [data-line="0"]').classList.contains('selected')), true);
    });
  });

  test('the line just added stays in view in a long basket, in both modes', async () => {
    const many = Array.from({ length: 14 }, (_, i) => product(201 + i, { name: 'Item ' + (i + 1) }));
    const rules = {
      search_products: searchAnswer([many[13], many[0]]),
      save_draft: [
        { ok: saleDraft({ lines: many.map(item => line(item, '1')), total: '168.0000' }) },
        { ok: saleDraft({ lines: many.map((item, i) => line(item, i === 0 ? '2' : '1')), total: '180.0000' }) },
      ],
    };
    await withCounter(shared, rules, async ({ page }) => {
      const inView = () => page.evaluate(() => {
        const list = document.getElementById('lines').getBoundingClientRect();
        const chosen = document.querySelector('#lines [data-line="' + selectedLine + '"]').getBoundingClientRect();
        return { selected: selectedLine, visible: chosen.top >= list.top - 0.5 && chosen.bottom <= list.bottom + 0.5 };
      });
      await page.evaluate(items => { lines = items.slice(0, 13).map(item => ({ ...item, quantity: '1' })); }, many);
      await page.click('#products [data-product="0"]');
      await settled(page);
      assert.deepEqual(await inView(), { selected: 13, visible: true });
      assert.ok(await page.evaluate(() => document.getElementById('lines').scrollTop > 0), 'the list scrolled down');

      // Back at the top for the first line, below the sticky table head in fast mode.
      await page.click('#fastMode');
      await page.evaluate(() => { document.getElementById('lines').scrollTop = 10000; });
      await page.evaluate(() => { results = [lines[0]]; paintProducts(); });
      await page.click('#products [data-product="0"]');
      await settled(page);
      assert.deepEqual(await inView(), { selected: 0, visible: true });
      const covered = await page.evaluate(() => {
        const head = document.querySelector('#lines thead').getBoundingClientRect();
        return document.querySelector('#lines [data-line="0"]').getBoundingClientRect().top < head.bottom - 0.5;
      });
      assert.equal(covered, false, 'the first row is not under the table head');
    });
  });

  // Steps run on exact decimals: binary floating point would give 1.2999999999999998 for 2.3 - 1.
  const steps = [
    ['2.3', 1, '3.3'], ['2.3', -1, '1.3'], ['2.5', -1, '1.5'], ['0.1', 1, '1.1'], ['1', -1, null], ['0.5', -1, null],
    ['9.9999', 1, '10.9999'], ['1.10', 1, '2.1'],
  ];
  test('quantity steps are exact; a step to zero or below does nothing', async () => {
    await withCounter(shared, { save_draft: 'hold' }, async ({ page, script }) => {
      for (const [start, delta, expected] of steps) {
        await page.evaluate(q => {
          draft = null;
          lines = [{ variation_id: 102, name: 'Cheddar', unit: 'kg', allow_decimal: true, quantity: q, unit_price_inc_tax: '8.8000' }];
          renderLines();
        }, start);
        const before = (await script.calls('save_draft')).length;
        await page.click(`#lines [data-step="0"][data-delta="${delta}"]`);
        if (expected === null) {
          await settled(page);
          assert.equal((await script.calls('save_draft')).length, before, `${start} ${delta}`);
          continue;
        }
        await script.waitForCalls('save_draft', before + 1);
        assert.deepEqual((await script.calls('save_draft')).at(-1).args.lines, [{ variation_id: 102, quantity: expected }], `${start} ${delta}`);
        await script.settle('save_draft', { ok: saleDraft({ lines: [line(cheese, expected)] }) });
        await settled(page);
      }
    });
  });

  const refusals = [
    // typed text, the engine's refusal
    ['', 'Enter a valid amount.'],
    ['1.5', 'This unit requires whole quantities.'],
    ['0', 'Quantity must be positive.'],
  ];
  for (const [typed, refusal] of refusals) {
    test(`a refused quantity (${JSON.stringify(typed)}) is restored and the sentence shown`, async () => {
      const rules = { save_draft: [{ ok: saleDraft({ lines: [line(bread, '3')], total: '36.0000' }) }, { error: refusal }] };
      await withCounter(shared, rules, async ({ page, script }) => {
        await page.evaluate(item => action(async () => { lines = [{ ...item, quantity: '3' }]; await save(); }), bread);
        await settled(page);
        await page.fill('#lines [data-qty="0"]', typed);
        await page.keyboard.press('Enter');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
        await settled(page);
        assert.deepEqual((await script.calls('save_draft'))[1].args.lines, [{ variation_id: 101, quantity: typed }]);
        assert.deepEqual(await basket(page), { quantities: ['3'], inputs: ['3'], count: '1 items', selected: 0 });
        assert.equal(await text(page, '#message'), refusal);
        assert.equal(await page.evaluate(() => [draft.id, draft.total]).then(v => v.join()), 'draft-1,36.0000');
        assert.equal(await page.evaluate(() => document.getElementById('message').classList.contains('success')), false);
      });
    });
  }

  test('a refused add leaves the basket as the engine last accepted it', async () => {
    const rules = {
      search_products: searchAnswer([bread, cheese]),
      save_draft: [{ ok: saleDraft({ lines: [line(bread, '1')], total: '12.0000' }) }, { error: 'This product is not cached.' }],
    };
    await withCounter(shared, rules, async ({ page }) => {
      await page.evaluate(() => refresh());
      await page.click('#products [data-product="0"]');
      await page.click('#products [data-product="1"]');
      await settled(page);
      assert.deepEqual(await basket(page), { quantities: ['1'], inputs: ['1'], count: '1 items', selected: 0 });
      assert.equal(await text(page, '#message'), 'This product is not cached.');
    });
  });

  test('removing lines; removing the last one deletes the draft; a refused removal comes back', async () => {
    const two = saleDraft({ lines: [line(bread, '1'), line(cheese, '2')], total: '29.6000' });
    const rules = {
      save_draft: [{ ok: two }, { ok: saleDraft({ lines: [line(cheese, '2')], total: '17.6000' }) }],
      cancel_draft: [{ error: 'Draft could not be cancelled.' }, { ok: null }],
    };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.evaluate(([a, b]) => action(async () => { lines = [{ ...a, quantity: '1' }, { ...b, quantity: '2' }]; await save(); }), [bread, cheese]);
      await settled(page);
      await page.click('#lines [data-remove="0"]');
      await settled(page);
      assert.deepEqual((await script.calls('save_draft'))[1].args.lines, [{ variation_id: 102, quantity: '2' }]);
      await page.click('#lines [data-remove="0"]');
      await settled(page);
      assert.equal(await text(page, '#message'), 'Draft could not be cancelled.');
      assert.deepEqual((await basket(page)).quantities, ['2']);
      await page.click('#lines [data-remove="0"]');
      await settled(page);
      assert.deepEqual((await script.calls('cancel_draft')).map(c => c.args), [{ id: 'draft-1' }, { id: 'draft-1' }]);
      assert.equal(await page.evaluate(() => draft), null);
      const zero = await page.evaluate(() => money(0));
      assert.deepEqual(await page.evaluate(() => ['itemCount', 'subtotal', 'discount', 'tax', 'total'].map(id => document.getElementById(id).textContent)),
        ['0 items', zero, zero, zero, zero]);
      assert.equal(await text(page, '#lines .empty strong'), 'Your next sale starts here');
    });
  });

  test('totals: subtotal before tax, the discount as the difference to the engine total, tax per unit times quantity', async () => {
    const priced = saleDraft({
      lines: [line(bread, '3'), line(cheese, '0.25')],
      total: '36.0000', discount_type: 'fixed', discount_amount: '2.2',
    });
    await withCounter(shared, { save_draft: { ok: priced } }, async ({ page }) => {
      await page.evaluate(([a, b]) => action(async () => { lines = [{ ...a, quantity: '3' }, { ...b, quantity: '0.25' }]; await save(); }), [bread, cheese]);
      await settled(page);
      // base 3 × 12 + 0.25 × 8.8 = 38.2; tax 3 × 2 + 0.25 × 0.8 = 6.2
      const expected = await page.evaluate(() => [money('32'), money('2.2'), money('6.2'), money('36')]);
      assert.deepEqual(await page.evaluate(() => ['subtotal', 'discount', 'tax', 'total'].map(id => document.getElementById(id).textContent)), expected);
      const cardTotals = await page.evaluate(() => [...document.querySelectorAll('#lines .line .line-price')].map(b => b.textContent));
      assert.deepEqual(cardTotals, await page.evaluate(() => [money('36'), money('2.2')]));
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#lines .line small')].map(s => s.textContent)),
        await page.evaluate(() => [money('12.0000') + ' / pcs', money('8.8000') + ' / kg']));
      assert.equal(await page.getAttribute('#lines [data-qty="1"]', 'step'), '0.0001');
      assert.equal(await page.getAttribute('#lines [data-qty="0"]', 'step'), '1');
      assert.equal(await page.getAttribute('#lines [data-qty="0"]', 'aria-label'), 'Quantity for Sourdough Loaf');
    });
  });

  test('fast mode shows a table with price and discount buttons that follow the policy', async () => {
    const discounted = line(cheese, '2', { line_discount_type: 'percentage', line_discount_amount: '5' });
    const priced = saleDraft({ lines: [line(bread, '1', { line_discount_amount: '1.5' }), discounted], total: '29.6000' });
    const state = counterState({ policy: posPolicy({ default_mode: 'fast', price_edit: false, discount_edit: true }) });
    await withCounter(shared, { state: { ok: state }, save_draft: { ok: priced } }, async ({ page, script }) => {
      await page.evaluate(([a, b]) => action(async () => { lines = [{ ...a, quantity: '1' }, { ...b, quantity: '2' }]; await save(); }), [bread, cheese]);
      await settled(page);
      const table = await page.evaluate(() => ({
        head: [...document.querySelectorAll('#lines .sale-table th')].map(th => th.textContent),
        rows: [...document.querySelectorAll('#lines .sale-table tbody tr')].map(tr => ({
          cells: [...tr.children].map(td => td.textContent),
          price: tr.querySelector('[data-price]').disabled,
          discount: tr.querySelector('[data-discount]').disabled,
          remove: tr.querySelector('[data-remove]').getAttribute('aria-label'),
        })),
      }));
      assert.deepEqual(table.head, ['SKU', 'Product', 'Unit', 'Qty', 'Price', 'Discount', 'Tax', 'Line total', '']);
      const m = await page.evaluate(() => [money('10.0000'), money('1.5'), money('2.0000'), money('12'), money('8.0000'), money('0.8000'), money('17.6')]);
      assert.deepEqual(table.rows.map(r => r.cells), [
        ['SKU-000101', 'Sourdough Loaf', 'pcs', '−+', m[0], m[1], m[2], m[3], '×'],
        ['SKU-000102', 'Cheddar', 'kg', '−+', m[4], '5%', m[5], m[6], '×'],
      ]);
      assert.deepEqual(table.rows.map(r => [r.price, r.discount, r.remove]), [[true, false, 'Remove Sourdough Loaf'], [true, false, 'Remove Cheddar']]);
      // A refresh with a changed policy updates the row buttons.
      await script.rule('state', { ok: counterState({ policy: posPolicy({ default_mode: 'fast', price_edit: true, discount_edit: false }) }) });
      await page.evaluate(() => refresh());
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#lines tbody tr')].map(tr =>
        [tr.querySelector('[data-price]').disabled, tr.querySelector('[data-discount]').disabled])), [[false, true], [false, true]]);
    });
  });

  test('Hold saves the sale as held and starts the next one; Clear deletes the draft; both end notes and discount', async () => {
    const priced = saleDraft({ lines: [line(bread, '1')], total: '12.0000' });
    const rules = { save_draft: { ok: priced }, cancel_draft: { ok: null } };
    await withCounter(shared, rules, async ({ page, script }) => {
      const fill = () => page.evaluate(item => action(async () => {
        saleDiscount = { discount_type: 'percentage', discount_amount: '5' };
        document.getElementById('saleNotes').value = 'Deliver Friday';
        lines = [{ ...item, quantity: '1' }];
        await save();
      }), bread);
      await fill();
      await settled(page);
      const states = (await script.calls('state')).length;
      await page.click('#hold');
      await settled(page);
      const held = (await script.calls('save_draft')).at(-1).args;
      assert.equal(held.held, true);
      assert.deepEqual(held.discount, { discount_type: 'percentage', discount_amount: '5', notes: 'Deliver Friday' });
      assert.equal((await script.calls('state')).length, states + 1);
      assert.deepEqual(await page.evaluate(() => [draft, lines.length, document.getElementById('saleNotes').value, saleDiscount]),
        [null, 0, '', { discount_type: 'fixed', discount_amount: '0' }]);
      assert.equal(await text(page, '#message'), 'Sale held on this device.');
      assert.equal(await page.evaluate(() => document.getElementById('message').classList.contains('success')), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'search');

      await fill();
      await settled(page);
      await page.click('#cancel');
      await settled(page);
      assert.deepEqual((await script.calls('cancel_draft')).map(c => c.args), [{ id: 'draft-1' }]);
      assert.deepEqual(await page.evaluate(() => [draft, lines.length, document.getElementById('saleNotes').value, saleDiscount]),
        [null, 0, '', { discount_type: 'fixed', discount_amount: '0' }]);
      // Clear says nothing of its own.
      assert.equal(await text(page, '#message'), 'Sale held on this device.');
      // Hold with an empty basket does nothing.
      const saves = (await script.calls('save_draft')).length;
      await page.click('#hold');
      await settled(page);
      assert.equal((await script.calls('save_draft')).length, saves);
    });
  });

  test('Pay and Hold wait for an open register; the stock notice follows the connection', async () => {
    await withCounter(shared, { state: { ok: counterState({ register: null, connection: 'OFFLINE' }) } }, async ({ page, script }) => {
      assert.deepEqual(await page.evaluate(() => [document.getElementById('pay').disabled, document.getElementById('hold').disabled]), [true, true]);
      const lastSync = await page.evaluate(() => when(data.last_sync));
      assert.equal(await text(page, '#stockNotice'), 'Cached stock · Updated ' + lastSync);
      await script.rule('state', { ok: counterState({ connection: 'ONLINE' }) });
      await page.evaluate(() => refresh());
      assert.deepEqual(await page.evaluate(() => [document.getElementById('pay').disabled, document.getElementById('hold').disabled]), [false, false]);
      assert.equal(await text(page, '#stockNotice'), 'Stock snapshot · Updated ' + lastSync);
    });
  });
});

// A cashier's fast hands: a scanner types a code in a few tens of
// milliseconds, and the next one starts while the last line still saves.
describe('fast hands', () => {
  const codes = [bread, cheese, soap];
  const drafts = codes.map((item, i) => saleDraft({ lines: codes.slice(0, i + 1).map(c => line(c, '1')), total: '1.0000' }));
  const scanRules = {
    search_products: { by: 'query', cases: Object.fromEntries(codes.map(c => [c.barcode, searchAnswer([c], [c])])), otherwise: searchAnswer([]) },
    save_draft: 'hold',
  };

  test('three codes scanned back to back while each line saves give three lines', async () => {
    await withCounter(shared, scanRules, async ({ page, script }) => {
      await page.focus('#search');
      await page.keyboard.type(codes[0].barcode, { delay: 8 });
      await page.keyboard.press('Enter');
      for (let i = 1; i < codes.length; i += 1) {
        await script.waitForCalls('save_draft', i);
        // The line's save ends while the next code is half typed.
        await page.keyboard.type(codes[i].barcode.slice(0, 6), { delay: 8 });
        await script.settle('save_draft', { ok: drafts[i - 1] });
        await page.keyboard.type(codes[i].barcode.slice(6), { delay: 8 });
        await page.keyboard.press('Enter');
      }
      await script.waitForCalls('save_draft', codes.length);
      await script.settle('save_draft', { ok: drafts.at(-1) });
      await settled(page);
      const lookups = (await script.calls('search_products')).filter(c => c.args.browse === false && c.args.query !== '');
      assert.deepEqual(lookups.map(c => c.args.query), codes.map(c => c.barcode));
      assert.deepEqual((await script.calls('save_draft')).at(-1).args.lines.map(l => l.variation_id), [101, 102, 103]);
      assert.deepEqual(await page.evaluate(() => [lines.length, document.getElementById('search').value, document.activeElement.id]),
        [3, '', 'search']);
      assert.equal(await text(page, '#message'), '');
    });
  });

  // A click into a quantity puts the caret where it lands, before the old
  // text here; the field selects its text, so what is typed replaces it.
  const typedQuantities = [
    // name, keys after the click, quantity saved
    ['a digit', ['3'], '3'],
    ['Backspace then a decimal', ['Backspace', '1', '2', '.', '5'], '12.5'],
  ];
  for (const [name, keys, saved] of typedQuantities) {
    test(`a quantity typed into a clicked field replaces the old one: ${name}`, async () => {
      const rules = { save_draft: { ok: saleDraft({ lines: [line(cheese, '1')], total: '8.8000' }) } };
      await withCounter(shared, rules, async ({ page, script }) => {
        await page.evaluate(item => action(async () => { lines = [{ ...item, quantity: '1' }]; await save(); }), cheese);
        await settled(page);
        await page.click('#lines [data-qty="0"]', { position: { x: 2, y: 8 } });
        for (const key of keys) await page.keyboard.press(key, { delay: 8 });
        await page.keyboard.press('Enter');
        await settled(page);
        assert.equal((await script.calls('save_draft')).at(-1).args.lines[0].quantity, saved);
      });
    });
  }

  // Leaving a quantity saves its line and repaints the basket: the control
  // the Tab moved to must keep the focus, and the next Tab go on from it.
  const tabOrders = [
    ['touch', ['+ 0', 'Remove 0', 'line 1', '− 1', 'qty 1', '+ 1', 'Remove 1', 'saleNotes', 'Cash', 'cash', 'hold', 'pay', 'cancel']],
    // The table shows no steps.
    ['fast', ['price 0', 'discount 0', 'Remove 0', 'line 1', 'qty 1', 'price 1', 'discount 1', 'Remove 1',
      'saleNotes', 'Cash', 'cash', 'hold', 'pay', 'cancel']],
  ];
  for (const [chosenMode, order] of tabOrders) {
    test(`Tab goes through every control of the sale while the lines save (${chosenMode} mode)`, async () => {
      const state = counterState({ policy: posPolicy({ default_mode: chosenMode }) });
      const rules = { state: { ok: state }, save_draft: { ok: saleDraft({ lines: [line(bread, '1'), line(cheese, '1')], total: '20.8000' }) } };
      await withCounter(shared, rules, async ({ page, script }) => {
        await page.evaluate(([a, b]) => action(async () => { lines = [{ ...a, quantity: '1' }, { ...b, quantity: '1' }]; await save(); }),
          [bread, cheese]);
        await settled(page);
        await page.focus('#lines [data-qty="0"]');
        const seen = [];
        for (let i = 0; i < order.length; i += 1) {
          await page.keyboard.press('Tab');
          // Each line's save and repaint lands before the next Tab.
          await settled(page);
          seen.push(await page.evaluate(() => {
            const a = document.activeElement;
            if (!a || a === document.body) return 'nothing';
            const d = a.dataset;
            if (d.step !== undefined) return (d.delta === '1' ? '+ ' : '− ') + d.step;
            if (d.qty !== undefined) return 'qty ' + d.qty;
            if (d.remove !== undefined) return 'Remove ' + d.remove;
            if (d.price !== undefined) return 'price ' + d.price;
            if (d.discount !== undefined) return 'discount ' + d.discount;
            if (d.line !== undefined) return 'line ' + d.line;
            return a.id || a.textContent.trim() || a.tagName;
          }));
        }
        assert.deepEqual(seen, order);
        // Leaving each quantity saved its line.
        assert.equal((await script.calls('save_draft')).length, 3);
      });
    });
  }

  test('a quantity typed while another line saves keeps its text and caret', async () => {
    const rules = { save_draft: [{ ok: saleDraft({ lines: [line(bread, '1'), line(cheese, '1')], total: '20.8000' }) }, 'hold'] };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.evaluate(([a, b]) => action(async () => { lines = [{ ...a, quantity: '1' }, { ...b, quantity: '1' }]; await save(); }),
        [bread, cheese]);
      await settled(page);
      await page.focus('#lines [data-qty="0"]');
      await page.keyboard.type('2', { delay: 8 });
      // To line 2's quantity; line 1 saves meanwhile.
      for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab']) await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.qty), '1');
      await page.keyboard.type('3', { delay: 8 });
      await script.settle('save_draft', { ok: saleDraft({ lines: [line(bread, '2'), line(cheese, '1')], total: '32.8000' }) });
      await page.keyboard.type('.5', { delay: 8 });
      await script.rule('save_draft', { ok: saleDraft({ lines: [line(bread, '2'), line(cheese, '3.5')], total: '54.8000' }) });
      await page.keyboard.press('Enter');
      await settled(page);
      assert.deepEqual((await script.calls('save_draft')).slice(1).map(c => c.args.lines.map(l => l.quantity)), [['2', '1'], ['2', '3.5']]);
    });
  });
});

// A sale's discount and notes end with the sale however it ends; the
// customer stays for the next one.
describe('the end of a sale', () => {
  const endings = [
    ['Pay', async page => {
      await page.fill('#cash', '50');
      await page.click('#pay');
      await page.waitForFunction(() => document.getElementById('receiptDialog').open);
      await page.keyboard.press('Escape');
    }],
    ['Clear uncommitted sale', page => page.click('#cancel')],
  ];
  for (const [name, end] of endings) {
    test(`after ${name} the next scan is saved without the last sale's discount and notes`, async () => {
      const rules = {
        search_products: searchAnswer([bread], [bread]),
        save_draft: { ok: saleDraft({ lines: [line(bread, '1')], total: '11.0000', customer_id: 12, discount_amount: '1', notes: 'Gift wrap' }) },
        cancel_draft: { ok: null },
        pay: { ok: { lines: [], total: '11.0000' } },
      };
      await withCounter(shared, rules, async ({ page, script }) => {
        await page.evaluate(item => action(async () => {
          customerCache.set(12, { id: 12, name: 'Grace Okafor' });
          setCustomer(12);
          saleDiscount = { discount_type: 'fixed', discount_amount: '1' };
          document.getElementById('saleNotes').value = 'Gift wrap';
          lines = [{ ...item, quantity: '1' }];
          await save();
        }), bread);
        await settled(page);
        await end(page);
        await settled(page);
        assert.deepEqual(await page.evaluate(() => [document.getElementById('saleNotes').value, saleDiscount]),
          ['', { discount_type: 'fixed', discount_amount: '0' }]);
        await script.rule('save_draft', { ok: saleDraft({ lines: [line(bread, '1')], total: '12.0000', customer_id: 12 }) });
        await page.focus('#search');
        await page.keyboard.type(bread.barcode, { delay: 8 });
        await page.keyboard.press('Enter');
        await settled(page);
        const next = (await script.calls('save_draft')).at(-1).args;
        assert.deepEqual([next.id, next.lines, next.customer, next.discount],
          [null, [{ variation_id: 101, quantity: '1' }], 12, { discount_type: 'fixed', discount_amount: '0', notes: '' }]);
        assert.equal(await page.evaluate(() => lines.length), 1);
      });
    });
  }
});
