// Server answers whose keys and values hold mark-up and quotes: every view,
// list, report, look-up, preview and result shows them as text, and nothing
// from them becomes an element, an attribute or running code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, policy } from './support/snapshots.mjs';
import { settled } from './support/counter.mjs';
import { bootstrapData, live, officeRules, show, withOffice } from './support/office.mjs';

const shared = sharedHostAndBrowser();

const evil = '<img src=x onerror="window.__pwned=1">"\'&amp;';
const evilKey = 'k<b onclick="window.__pwned=2">"\'';
const row = { id: '1" data-go="pos', [evilKey]: evil, name: evil, mobile: evil, due: evil, total: evil };
const answer = data => ({ ok: { data, cached: true, as_of: evil } });

const cases = {
  bootstrap: live(bootstrapData({
    locations: [{ id: 3, name: evil }, { id: '4"><b id="x', name: evil }],
    tax_rates: [{ id: '1" selected data-x="', name: evil, amount: evil }],
  })),
  receivables: answer({ label: evil, value: evil }),
  payables: answer({ label: evil, value: evil }),
  cash_total: answer({ label: evil, value: evil }),
  low_stock: answer({ label: evil, value: evil }),
  dashboard: answer({ kpis: [{ label: evil, value: evil }, { label: evil, value: evil, format: 'money' }] }),
  sales: answer({ data: [row], next_cursor: evil }),
  purchases: answer({ data: [row], next_cursor: null }),
  customers: answer({ data: [{ ...row, id: 12 }], next_cursor: null }),
  suppliers: answer({ data: [row], next_cursor: null }),
  report: answer({ [evilKey]: evil, [evilKey + 'list']: [row], [evilKey + 'object']: { [evilKey]: evil } }),
  money_accounts: answer({ data: [{ id: '1"><b>', name: evil, kind: evil }] }),
  invoices: answer({ data: [{ id: 501, name: evil, due: evil }] }),
  sale_source: answer({ [evilKey]: evil, lines: [{ id: 1, name: evil, variation_id: 9, eligible_quantity: evil }] }),
};

// Nothing of the answers became an element or an attribute of the page.
async function clean(page, where) {
  const seen = await page.evaluate(() => ({
    pwned: window.__pwned,
    images: document.querySelectorAll('img:not(.brand-mark)').length,
    handlers: [...document.querySelectorAll('*')].filter(e => [...e.attributes].some(a => a.name.startsWith('on'))).length,
    bold: [...document.querySelectorAll('b')].filter(b => b.id === 'x' || b.hasAttribute('onclick')).length,
    stray: document.querySelectorAll('[data-x], option[selected]').length,
    goButtons: document.querySelectorAll('[data-canonical-print][data-go], [data-party][data-go], [data-count-evidence] img').length,
  }));
  assert.deepEqual(seen, { pwned: undefined, images: 0, handlers: 0, bold: 0, stray: 0, goButtons: 0 }, where);
}

test('hostile keys and values render as text everywhere', async () => {
  const rules = officeRules({
    state: { ok: authorized({ policy: policy({ offline_return: 'AVAILABLE', location: { name: evil }, business: { name: evil } }), server: evil }) },
    search_products: { ok: { items: [{ variation_id: 9, name: evil, sku: evil, stock: evil }], exact: [], elapsed_ms: 0 } },
    workspace_action: [
      { ok: { preview: { [evilKey]: evil, fingerprint: evil, nested: [row] }, decision: evil } },
      { ok: { [evilKey]: evil, status: evil } },
    ],
    workspace_queue: { ok: { command_uuid: 'x', payload: { offline_reference: evil } } },
    workspace_local: { ok: { drafts: [{ id: '1"><img src=x>', payload: { kind: 'count', date: evil, lines: [] }, operation_status: evil }], operations: [] } },
  }, cases);
  await withOffice(shared, rules, async session => {
    const { page } = session;
    for (const id of ['home', 'sell', 'buy', 'parties', 'inventory', 'analytics']) {
      await show(session, id);
      await clean(page, id);
    }
    // The texts stand as they came.
    await show(session, 'home');
    assert.equal(await page.textContent('#homeMetrics .metric span'), evil);
    assert.equal(await page.textContent('#home .identity-card b'), evil);
    await show(session, 'sell');
    assert.ok((await page.evaluate(() => [...document.querySelectorAll('#sell th')].map(h => h.textContent))).includes(evilKey.replace(/_/g, ' ')));
    assert.equal(await page.evaluate(() => document.querySelector('#sell [data-canonical-print]').dataset.canonicalPrint), '1" data-go="pos');
    assert.ok((await page.textContent('#sell .data-stamp')).endsWith(evil));
    await show(session, 'inventory');
    assert.equal(await page.evaluate(() => document.querySelector('#countDrafts button').dataset.countEvidence), '1"><img src=x>');
    await page.fill('#inventorySearch', 'x');
    await page.waitForFunction(() => document.querySelector('#inventoryResults tbody'));
    await clean(page, 'inventory search');
    await show(session, 'analytics');
    await page.click('#runReport');
    await settled(page);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#reportResult h3')].map(h => h.textContent)),
      [evilKey + 'list', evilKey + 'object'].map(key => key.replace(/_/g, ' ')));
    await clean(page, 'report');

    // The dialog: look-ups, destinations, tax rates, lines, preview, result.
    await page.evaluate(() => document.getElementById('workspace').insertAdjacentHTML('beforeend', '<button class="test-opener" data-operation="sale_return">Open</button>'));
    await page.click('button.test-opener');
    await settled(page);
    await page.selectOption('#erpParty', { index: 1 });
    await page.waitForFunction(() => document.querySelectorAll('#erpInvoice option').length === 2);
    assert.equal(await page.textContent('#erpInvoice option:last-child'), evil + ' · Due ' + evil);
    await page.selectOption('#erpInvoice', '501');
    await page.waitForFunction(() => document.querySelectorAll('#erpLines tbody tr').length === 1);
    assert.equal(await page.textContent('#erpLines tbody td'), evil);
    await page.fill('[data-erp-qty="0"]', '1');
    await page.dispatchEvent('[data-erp-qty="0"]', 'change');
    await page.fill('#erpReason', 'why');
    await page.click('#erpForm button[type=submit]');
    await settled(page);
    assert.equal(await page.evaluate(() => document.querySelector('#erpPreview > p:last-of-type').textContent), evil);
    await clean(page, 'preview');
    await page.click('#erpConfirm');
    await settled(page);
    await clean(page, 'result');
    await page.click('#erpDialog [data-dismiss]');
    for (const kind of ['purchase_create', 'stock_transfer', 'cash_in']) {
      await page.evaluate(k => { document.querySelector('button.test-opener').dataset.operation = k; }, kind);
      await page.click('button.test-opener');
      await settled(page);
      if (kind === 'purchase_create') {
        await page.fill('#erpProductSearch', 'x');
        await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 1);
        assert.equal(await page.textContent('#erpProductResults button'), evil + ' · ' + evil + ' · ' + evil + ' cached');
        await page.click('[data-add-erp="0"]');
        assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('[data-erp-tax] option')].map(o => [o.value, o.textContent, o.selected])),
          [['', 'None', true], ['1" selected data-x="', evil + ' · ' + evil + '%', false]]);
      }
      await clean(page, kind);
      await page.click('#erpDialog [data-dismiss]');
    }
  });
});
