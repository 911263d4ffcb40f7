// Held sales against a scripted bridge: the display record in local storage
// and its reference, the list with its counter and search, resuming (holding
// the screen's sale first) and deleting.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { identity } from './support/snapshots.mjs';
import { counterState, grace, line, product, saleDraft, settled, text, withCounter } from './support/counter.mjs';

const shared = sharedHostAndBrowser();

const bread = product(101, { name: 'Sourdough Loaf', unit_price_inc_tax: '12.0000' });
const cheese = product(102, { name: 'Cheddar', unit_price_inc_tax: '8.8000' });
// The paused test clock starts at 2031-05-03T10:00:01Z.
const holdTime = '2031-05-03T10:00:01.000Z';

function cards(page) {
  return page.evaluate(() => [...document.querySelectorAll('#heldList .held-card')].map(card => ({
    reference: card.querySelector('small').textContent,
    customer: card.querySelector('h3').textContent,
    lines: card.querySelectorAll('p')[0].textContent,
    total: card.querySelector('.held-total').textContent,
    held: card.querySelectorAll('p')[1].textContent,
    resume: card.querySelector('[data-resume]').dataset.resume,
    remove: card.querySelector('[data-delete]').dataset.delete,
  })));
}

function record(page, id) {
  return page.evaluate(key => localStorage.getItem(key), 'ledora:draft:' + id);
}

describe('holding', () => {
  test('a hold writes the display record once referenced; a later hold keeps the reference and updates the time', async () => {
    const held = saleDraft({ id: 'draft-7', lines: [line(bread, '1')], held: true, total: '12.0000' });
    const rules = { save_draft: { ok: held }, state: { ok: counterState() } };
    await withCounter(shared, rules, async ({ page }) => {
      await page.evaluate(item => { lines = [{ ...item, quantity: '1' }]; }, bread);
      await page.click('#hold');
      await settled(page);
      assert.deepEqual(JSON.parse(await record(page, 'draft-7')), { reference: 'HOLD-310503100001', at: holdTime, cashier: 'Amina Diallo' });
      assert.match(JSON.parse(await record(page, 'draft-7')).reference, /^HOLD-\d{12}$/);

      // Resumed and held again 90 s later by a cashier without a name.
      await page.clock.runFor(90000);
      await page.evaluate(d => { data = { ...data, identity: { ...data.identity, cashier: null } }; draft = d; lines = d.lines; }, held);
      await page.evaluate(() => action(() => save(true)));
      await settled(page);
      assert.deepEqual(JSON.parse(await record(page, 'draft-7')), { reference: 'HOLD-310503100001', at: '2031-05-03T10:01:31.000Z' });
    });
  });

  test('the reference is the UTC time as two-digit year, month, day, hour, minute, second', async () => {
    await withCounter(shared, {}, async ({ page }) => {
      const seen = await page.evaluate(() => ['2031-05-03T10:00:01.000Z', '2009-12-31T23:59:59.999Z', '2100-01-02T03:04:05.006Z'].map(holdReference));
      assert.deepEqual(seen, ['HOLD-310503100001', 'HOLD-091231235959', 'HOLD-000102030405']);
    });
  });

  test('a failed held save writes nothing; full storage is ignored', async () => {
    const rules = { save_draft: [{ error: 'Draft could not be saved.' }, { ok: saleDraft({ id: 'draft-8', lines: [line(bread, '1')], held: true }) }] };
    await withCounter(shared, rules, async ({ page }) => {
      await page.evaluate(item => { lines = [{ ...item, quantity: '1' }]; }, bread);
      await page.click('#hold');
      await settled(page);
      assert.equal(await text(page, '#message'), 'Draft could not be saved.');
      assert.equal(await page.evaluate(() => localStorage.length), 0);
      assert.equal(await page.evaluate(() => lines.length), 1);
      await page.evaluate(() => {
        Object.defineProperty(Storage.prototype, 'setItem', { value() { throw new DOMException('full', 'QuotaExceededError'); } });
      });
      await page.click('#hold');
      await settled(page);
      assert.equal(await text(page, '#message'), 'Sale held on this device.');
    });
  });
});

describe('the list', () => {
  // Held sales (a draft not held at start is the screen's sale).
  const first = saleDraft({ id: 'draft-a', lines: [line(bread, '1'), line(cheese, '2')], customer_id: 12, total: '29.6000', held: true });
  const second = saleDraft({ id: 'draft-b', lines: [line(bread, '1')], customer_id: 1, total: '12.0000', held: true });
  const third = saleDraft({ id: 'draft-c', lines: [line(cheese, '1')], customer_id: 1, total: '8.8000', held: true });

  test('cards, oldest first, with their records; missing or damaged records read as numbered sales', async () => {
    const state = counterState({ drafts: [first, second, third] });
    await withCounter(shared, { state: { ok: state } }, async ({ page }) => {
      await page.evaluate(() => {
        localStorage.setItem('ledora:draft:draft-a', JSON.stringify({ reference: 'HOLD-310503090000', at: '2031-05-03T09:00:00.000Z', cashier: 'Ben Novak' }));
        localStorage.setItem('ledora:draft:draft-b', '{not json');
        localStorage.setItem('ledora:draft:draft-c', '[1,2]');
      });
      await page.evaluate(() => showPage('held'));
      const m = await page.evaluate(() => [money('29.6000'), money('12.0000'), money('8.8000'), when('2031-05-03T09:00:00.000Z')]);
      assert.deepEqual(await cards(page), [
        { reference: 'HOLD-310503090000', customer: 'Grace Okafor', lines: '2 items · Ben Novak', total: m[0], held: 'Held ' + m[3], resume: 'draft-a', remove: 'draft-a' },
        { reference: 'Held sale 2', customer: 'Walk-In Customer', lines: '1 items · Amina Diallo', total: m[1], held: 'time not recorded', resume: 'draft-b', remove: 'draft-b' },
        { reference: 'Held sale 3', customer: 'Walk-In Customer', lines: '1 items · Amina Diallo', total: m[2], held: 'time not recorded', resume: 'draft-c', remove: 'draft-c' },
      ]);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('heldCount').textContent, document.getElementById('heldCount').hidden]), ['3', false]);
    });
  });

  test('the search finds reference or customer in any case; cards keep their numbers', async () => {
    const state = counterState({ drafts: [first, second, third] });
    await withCounter(shared, { state: { ok: state } }, async ({ page }) => {
      await page.evaluate(() => showPage('held'));
      const cases = [['GRACE', ['Held sale 1']], ['held sale 3', ['Held sale 3']], ['walk-in', ['Held sale 2', 'Held sale 3']], ['  grace', []]];
      for (const [query, expected] of cases) {
        await page.fill('#heldSearch', query);
        assert.deepEqual((await cards(page)).map(c => c.reference), expected, query);
      }
      await page.fill('#heldSearch', 'nobody');
      assert.equal(await page.evaluate(() => document.querySelector('#heldList .empty').innerText.replace(/\n+/g, ' | ')),
        '▤ | No held sales | Hold a sale from POS and return to it here.');
    });
  });

  test('the sale on the screen is not listed; without drafts the counter hides; without a cashier "This counter"', async () => {
    const state = counterState({ drafts: [first], identity: identity({ cashier: '' }) });
    await withCounter(shared, { state: { ok: state } }, async ({ page }) => {
      assert.equal((await cards(page)).length, 1);
      assert.equal((await cards(page))[0].lines, '2 items · This counter');
      await page.evaluate(d => { draft = d; renderHeld(); }, first);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('heldCount').textContent, document.getElementById('heldCount').hidden]), ['0', true]);
      assert.equal(await text(page, '#heldList .empty strong'), 'No held sales');
    });
  });

  test('values from the engine and from local storage stay text', async () => {
    const hostile = saleDraft({ id: '"><img id=injected>', lines: [], customer_id: 1, total: '1', held: true });
    await withCounter(shared, { state: { ok: counterState({ drafts: [hostile] }) } }, async ({ page }) => {
      await page.evaluate(() => {
        localStorage.setItem('ledora:draft:"><img id=injected>', JSON.stringify({ reference: '<img id=injected2>', cashier: '<b id=injected3>', at: '<i>' }));
        renderHeld();
      });
      const card = (await cards(page))[0];
      assert.deepEqual([card.reference, card.lines, card.resume], ['<img id=injected2>', '0 items · <b id=injected3>', '"><img id=injected>']);
      assert.equal(await page.locator('#injected, #injected2, #injected3').count(), 0);
    });
  });
});

describe('resume and delete', () => {
  const waiting = saleDraft({
    id: 'draft-w', lines: [line(cheese, '2')], customer_id: 77, total: '15.6000',
    notes: 'Call when ready', discount_type: 'percentage', discount_amount: '5', held: true,
  });

  test('resuming takes up the draft, its notes, discount and customer; the screen sale is held first', async () => {
    const screen = saleDraft({ id: 'draft-s', lines: [line(bread, '1')], total: '12.0000' });
    const rules = {
      state: { ok: counterState({ drafts: [waiting] }) },
      save_draft: [{ ok: screen }, { ok: { ...screen, held: true } }, { ok: { ...waiting, held: false } }],
    };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.evaluate(item => action(async () => { lines = [{ ...item, quantity: '1' }]; await save(); }), bread);
      await settled(page);
      await page.evaluate(() => showPage('held'));
      await page.keyboard.press('F9');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.resume), 'draft-w');
      await page.keyboard.press('Enter');
      await settled(page);
      const saves = (await script.calls('save_draft')).map(c => c.args);
      assert.deepEqual([saves[1].id, saves[1].held], ['draft-s', true]);
      assert.ok(JSON.parse(await record(page, 'draft-s')).reference.startsWith('HOLD-'));
      const seen = await page.evaluate(() => ({
        draft: draft.id, lines: lines.map(l => l.quantity), notes: document.getElementById('saleNotes').value, saleDiscount, currentPage,
        customer: [...document.getElementById('customer').options].map(o => [o.value, o.textContent]), focus: document.activeElement.id,
      }));
      assert.deepEqual(seen, {
        draft: 'draft-w', lines: ['2'], notes: 'Call when ready', saleDiscount: { discount_type: 'percentage', discount_amount: '5' },
        currentPage: 'pos', customer: [['77', 'Customer 77']], focus: 'search',
      });
      // The rail no longer counts it; the sale held first counts after the next refresh.
      const counter = () => page.evaluate(() => [document.getElementById('heldCount').textContent, document.getElementById('heldCount').hidden]);
      assert.deepEqual(await counter(), ['0', true]);
      // The resumed draft keeps its id and is no longer held at its next save.
      await page.evaluate(() => action(() => save()));
      await settled(page);
      const next = (await script.calls('save_draft')).at(-1).args;
      assert.deepEqual([next.id, next.held, next.customer, next.discount], ['draft-w', false, 77,
        { discount_type: 'percentage', discount_amount: '5', notes: 'Call when ready' }]);
    });
  });

  test('a failed hold before a resume ends the resume', async () => {
    const rules = { state: { ok: counterState({ drafts: [waiting] }) }, save_draft: { error: 'Storage busy.' } };
    await withCounter(shared, rules, async ({ page }) => {
      await page.evaluate(item => { lines = [{ ...item, quantity: '1' }]; }, bread);
      await page.evaluate(() => showPage('held'));
      await page.click('#heldList [data-resume]');
      await settled(page);
      assert.equal(await text(page, '#message'), 'Storage busy.');
      assert.deepEqual(await page.evaluate(() => [draft, lines.map(l => l.variation_id), currentPage]), [null, [101], 'held']);
    });
  });

  test('a resumed draft without discount fields starts with a fixed 0', async () => {
    const bare = { id: 'draft-x', lines: [line(bread, '1')], customer_id: null, total: '12.0000', held: true };
    await withCounter(shared, { state: { ok: counterState({ drafts: [bare] }) } }, async ({ page }) => {
      await page.evaluate(() => showPage('held'));
      await page.click('#heldList [data-resume]');
      await settled(page);
      assert.deepEqual(await page.evaluate(() => [saleDiscount, document.getElementById('saleNotes').value]), [{ discount_type: 'fixed', discount_amount: '0' }, '']);
    });
  });

  test('delete cancels the draft without asking and refreshes; the record stays; a refusal is shown', async () => {
    const rules = { state: { ok: counterState({ drafts: [waiting] }) }, cancel_draft: [{ error: 'Draft could not be cancelled.' }, { ok: null }] };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.evaluate(() => localStorage.setItem('ledora:draft:draft-w', JSON.stringify({ reference: 'HOLD-310503090000' })));
      await page.evaluate(() => showPage('held'));
      await page.click('#heldList [data-delete]');
      await settled(page);
      assert.equal(await text(page, '#message'), 'Draft could not be cancelled.');
      assert.equal((await cards(page)).length, 1);
      const states = (await script.calls('state')).length;
      await script.rule('state', { ok: counterState({ drafts: [] }) });
      await page.click('#heldList [data-delete]');
      await settled(page);
      assert.deepEqual((await script.calls('cancel_draft')).map(c => c.args), [{ id: 'draft-w' }, { id: 'draft-w' }]);
      assert.equal((await script.calls('state')).length, states + 1);
      assert.equal((await cards(page)).length, 0);
      assert.notEqual(await record(page, 'draft-w'), null);
    });
  });
});

// Keys pressed in order act in order, and the focus lands on the control
// the cashier needs next, also when a repaint replaces the one it was on.
describe('by keyboard', () => {
  const screen = saleDraft({ id: 'draft-s', lines: [line(bread, '1')], total: '12.0000' });
  const focused = page => page.evaluate(() => {
    const a = document.activeElement;
    return a.dataset.resume ? 'resume ' + a.dataset.resume : a.dataset.delete ? 'delete ' + a.dataset.delete : a.id || a.tagName;
  });

  test('F8 then F9 and Enter at once: the sale just held is taken up again, and F4 Enter pays it', async () => {
    const rules = { save_draft: [{ ok: screen }, 'hold'], pay: { ok: { lines: [], total: '12.0000' } } };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.evaluate(item => action(async () => { lines = [{ ...item, quantity: '1' }]; await save(); }), bread);
      await settled(page);
      await page.focus('#search');
      await page.keyboard.press('F8');
      await page.keyboard.press('F9');
      await page.keyboard.press('Enter');
      // The hold answers only now; the keys were pressed before.
      await script.rule('state', { ok: counterState({ drafts: [{ ...screen, held: true }] }) });
      await script.rule('save_draft', { ok: screen });
      await script.settle('save_draft', { ok: { ...screen, held: true } });
      await settled(page);
      assert.deepEqual(await page.evaluate(() => [currentPage, draft && draft.id, lines.length, document.activeElement.id]),
        ['pos', 'draft-s', 1, 'search']);
      await page.keyboard.press('F4');
      await page.keyboard.type('20', { delay: 8 });
      await page.keyboard.press('Enter');
      await settled(page);
      assert.deepEqual((await script.calls('pay')).map(c => c.args), [{ draftId: 'draft-s', cash: '20' }]);
    });
  });

  test('a scan right after F9 Enter lands in the product search once the sale is taken up', async () => {
    const waiting = saleDraft({ id: 'draft-w', lines: [line(cheese, '1')], total: '8.8000', held: true });
    const rules = {
      state: { ok: counterState({ drafts: [waiting] }) },
      search_products: { by: 'query', cases: { [bread.barcode]: { ok: { items: [bread], exact: [bread], elapsed_ms: 1 } } },
        otherwise: { ok: { items: [], exact: [], elapsed_ms: 0 } } },
      save_draft: { ok: { ...waiting, lines: [line(cheese, '1'), line(bread, '1')], held: false } },
    };
    await withCounter(shared, rules, async ({ page, script }) => {
      await script.rule('state', 'hold');
      await page.keyboard.press('F9');
      await page.keyboard.press('Enter');
      // The resume reads the drafts again; the scanner types meanwhile.
      await page.keyboard.type(bread.barcode, { delay: 8 });
      await page.keyboard.press('Enter');
      await script.settle('state', { ok: counterState({ drafts: [waiting] }) });
      await settled(page);
      await settled(page);
      assert.deepEqual((await script.calls('save_draft')).map(c => [c.args.id, c.args.lines.map(l => l.variation_id)]),
        [['draft-w', [102, 101]]]);
      assert.deepEqual(await page.evaluate(() => [currentPage, document.activeElement.id, document.getElementById('search').value]),
        ['pos', 'search', '']);
    });
  });

  test('a repaint of the list keeps the focus on the same card; Delete draft hands it to the card in its place', async () => {
    const drafts = ['draft-a', 'draft-b', 'draft-c'].map(id => saleDraft({ id, lines: [line(bread, '1')], total: '12.0000', held: true }));
    const rules = { state: { ok: counterState({ drafts }) }, cancel_draft: { ok: null } };
    await withCounter(shared, rules, async ({ page, script }) => {
      await page.focus('#search');
      await page.keyboard.press('F9');
      assert.equal(await focused(page), 'resume draft-a');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'resume draft-b');
      // A refresh that changes a card repaints the list.
      await script.rule('state', { ok: counterState({ drafts: [drafts[0], { ...drafts[1], total: '24.0000' }, drafts[2]] }) });
      await page.evaluate(() => refresh());
      assert.equal(await focused(page), 'resume draft-b');
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'delete draft-b');
      await script.rule('state', { ok: counterState({ drafts: [drafts[0], drafts[2]] }) });
      await page.keyboard.press('Enter');
      await settled(page);
      assert.equal(await focused(page), 'resume draft-c');
      // The last card's delete: the card before it; none left: the list's search.
      await page.keyboard.press('Tab');
      await script.rule('state', { ok: counterState({ drafts: [drafts[0]] }) });
      await page.keyboard.press('Enter');
      await settled(page);
      assert.equal(await focused(page), 'resume draft-a');
      await page.keyboard.press('Tab');
      await script.rule('state', { ok: counterState({ drafts: [] }) });
      await page.keyboard.press('Enter');
      await settled(page);
      assert.equal(await focused(page), 'heldSearch');
      assert.deepEqual((await script.calls('cancel_draft')).map(c => c.args.id), ['draft-b', 'draft-c', 'draft-a']);
    });
  });
});

describe('the sale on the screen at start', () => {
  test('the newest draft not held comes back to the basket and is not listed as held', async () => {
    const held = saleDraft({ id: 'draft-h', lines: [line(cheese, '1')], total: '8.8000', held: true });
    const older = saleDraft({ id: 'draft-o', lines: [line(cheese, '3')], total: '26.4000' });
    const open = saleDraft({ id: 'draft-n', lines: [line(bread, '2'), line(cheese, '1')], total: '30.8000', customer_id: 12,
      discount_type: 'percentage', discount_amount: '5', notes: 'Deliver Friday' });
    // The page starts with these drafts in the engine, oldest first.
    const rules = { state: { ok: counterState({ drafts: [older, held, open] }) } };
    await withCounter(shared, rules, async ({ page }) => {
      const seen = await page.evaluate(() => ({
        draft: draft.id, lines: lines.map(l => [l.variation_id, l.quantity]), notes: document.getElementById('saleNotes').value,
        saleDiscount, customer: document.getElementById('customer').value, items: document.getElementById('itemCount').textContent,
        held: [...document.querySelectorAll('#heldList [data-resume]')].map(b => b.dataset.resume),
      }));
      assert.deepEqual(seen, {
        draft: 'draft-n', lines: [[101, '2'], [102, '1']], notes: 'Deliver Friday', saleDiscount: { discount_type: 'percentage', discount_amount: '5' },
        customer: '12', items: '2 items', held: ['draft-o', 'draft-h'],
      });
    });
  });
});
