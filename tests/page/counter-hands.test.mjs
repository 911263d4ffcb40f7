// A cashier's fast hands at the counter with the real engine: scans typed
// at a scanner's speed back to back, the sale on the screen across a reload,
// and held sales taken up after changes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './support/browser.mjs';
import { answerOf, withEnrolledCounter } from './support/engine.mjs';
import { settled } from './support/counter.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 45000 });

// A fresh enrolled engine with its register open, the counter on screen and
// three products of the demo shop.
async function withOpenCounter(body) {
  await withEnrolledCounter(browser, async session => {
    const { page, host, sim } = session;
    const state = answerOf(await host.invoke('state'));
    const account = state.policy.cash_accounts[0].id;
    answerOf(await host.invoke('open_register', { opening: '100', account }));
    const products = [];
    for (const id of [3, 5, 7]) products.push((await sim.read('item?group=products&id=' + id)).item);
    await page.evaluate(() => refresh());
    await page.focus('#search');
    await until(page, () => currentPage === 'pos' && document.activeElement.id === 'search');
    await body({ ...session, products });
  });
}

// A scanner: the code at 8 ms a key, then Enter.
async function scan(page, code) {
  await page.keyboard.type(code, { delay: 8 });
  await page.keyboard.press('Enter');
}

const basket = page => page.evaluate(() => ({ ids: lines.map(l => l.variation_id), draft: draft && draft.id, total: draft && draft.total }));

describe('fast hands with the engine', () => {
  test('three codes scanned back to back give three lines, and nothing typed is lost', async () => {
    await withOpenCounter(async ({ page, products }) => {
      for (const item of products) await scan(page, item.barcode);
      await settled(page);
      assert.deepEqual((await basket(page)).ids, products.map(p => p.variation_id));
      assert.deepEqual(await page.evaluate(() => [document.getElementById('search').value, document.getElementById('message').textContent]), ['', '']);
    });
  });

  test('the sale on the screen comes back after a reload and is not offered as a held sale', async () => {
    await withOpenCounter(async ({ page, products }) => {
      await scan(page, products[0].barcode);
      await scan(page, products[1].barcode);
      await settled(page);
      const before = await basket(page);
      assert.equal(before.ids.length, 2);
      await page.reload();
      await until(page, () => data.authorized === true && lines.length > 0);
      assert.deepEqual(await basket(page), before);
      assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#heldList .held-card').length,
        document.getElementById('heldCount').hidden]), [0, true]);
    });
  });

  test('a held sale taken up again after a change holds the change: nothing sells twice or short', async () => {
    await withOpenCounter(async ({ page, products }) => {
      const [y, z, third] = products;
      for (const item of [y, z]) {
        await scan(page, item.barcode);
        await settled(page);
        await page.keyboard.press('F8');
        await settled(page);
      }
      const take = async () => {
        await page.keyboard.press('F9');
        await page.keyboard.press('Enter');
        await settled(page);
      };
      await take();
      assert.deepEqual((await basket(page)).ids, [y.variation_id]);
      await scan(page, third.barcode);
      await settled(page);
      const changed = await basket(page);
      await take();
      assert.deepEqual((await basket(page)).ids, [z.variation_id]);
      await take();
      assert.deepEqual(await basket(page), changed);
      await page.keyboard.press('F4');
      await page.keyboard.type('1000', { delay: 8 });
      await page.keyboard.press('Enter');
      await settled(page);
      await until(page, () => document.getElementById('receiptDialog').open);
      const paid = await page.evaluate(() => data.sales.at(-1));
      assert.deepEqual([paid.total, paid.lines.map(l => l.variation_id)], [changed.total, changed.ids]);
    });
  });
});
