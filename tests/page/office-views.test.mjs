// The back office's navigation and views on the scripted bridge: the rail,
// the start-up switch to Home, the Home figures, lists with their pages,
// parties, inventory, reports, and the generic renderers of server answers.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, queued } from './support/snapshots.mjs';
import { bootstrapData, cached, capabilities, live, officeRules, reads, show, texts, withOffice } from './support/office.mjs';
import { product, searchAnswer } from './support/counter.mjs';

const shared = sharedHostAndBrowser();

describe('rail, pages and start-up', () => {
  test('the rail, six hidden pages and the shared dialog', async () => {
    await withOffice(shared, officeRules(), async ({ page }) => {
      const seen = await page.evaluate(() => ({
        rail: [...document.querySelectorAll('#navigation > button')].map(b => [b.dataset.page || b.id, b.textContent]),
        held: [document.getElementById('heldCount').parentElement.id, document.getElementById('heldCount').hidden],
        ask: document.getElementById('askLedora').hidden,
        pages: [...document.querySelectorAll('#workspace > section.page.list-page')].slice(-6).map(p => [p.id, p.hidden]),
        dialog: document.body.lastElementChild.id,
        dialogTag: document.getElementById('erpDialog').tagName,
      }));
      assert.deepEqual(seen.rail, [['home', '⌂Home'], ['sell', '▦Sell'], ['buy', '▤Buy'], ['reports', '▣Register'],
        ['inventory', '▧Inventory'], ['parties', '♧Parties'], ['analytics', '▥Reports'], ['center', '↻Sync 0'],
        ['askLedora', '✧ Ask Ledora']]);
      assert.deepEqual(seen.held, ['navigation', true]);
      assert.equal(seen.ask, true);
      assert.deepEqual(seen.pages, [['home', true], ['sell', true], ['buy', true], ['inventory', true], ['parties', true], ['analytics', true]]);
      assert.equal(seen.dialogTag, 'DIALOG');
    });
  });

  test('the first authorized snapshot opens Home once, within 250 ms', async () => {
    await withOffice(shared, officeRules(), async ({ page, script }) => {
      assert.equal(await page.evaluate(() => currentPage), 'pos');
      await page.clock.runFor(250);
      await script.waitUntilSettled('workspace_read');
      assert.equal(await page.evaluate(() => currentPage), 'home');
      await page.click('#navigation [data-page=sell]');
      await page.clock.runFor(2000);
      assert.equal(await page.evaluate(() => currentPage), 'sell');
    });
  });

  test('nothing loads while the device is not authorized', async () => {
    await withOffice(shared, officeRules({ state: { ok: authorized({ authorized: false }) } }), async ({ page, script }) => {
      await page.clock.runFor(1000);
      await page.evaluate(() => showPage('home'));
      assert.deepEqual((await script.commands()).filter(c => c.startsWith('workspace')), []);
      assert.equal(await page.evaluate(() => document.getElementById('home').innerHTML), '');
    });
  });

  test('a bootstrap decides the operation buttons and the assistant button', async () => {
    const limited = bootstrapData({ capabilities: { ...capabilities, PAYMENT_IN: 'UNAVAILABLE', AI: 'AVAILABLE' } });
    await withOffice(shared, officeRules({}, { bootstrap: live(limited) }), async session => {
      await show(session, 'sell');
      const buttons = await session.page.evaluate(() =>
        [...document.querySelectorAll('#sell [data-operation]')].map(b => [b.dataset.operation, b.textContent, b.disabled]));
      assert.deepEqual(buttons, [['customer_receive_money', 'Customer receipt', true], ['sale_return', 'Sale return', false],
        ['customer_refund', 'Customer refund', true]]);
      assert.equal(await session.page.evaluate(() => document.getElementById('askLedora').hidden), false);
      await show(session, 'inventory');
      assert.deepEqual(await texts(session.page, '#inventory [data-operation]:not(:disabled)'),
        ['Stock transfer', 'Stock adjustment', 'Inventory count']);
    });
  });

  test('before any bootstrap every operation button is enabled', async () => {
    await withOffice(shared, officeRules({}, { bootstrap: { error: 'Offline: no cached result for this view.' } }), async session => {
      await show(session, 'buy');
      assert.deepEqual(await session.page.evaluate(() => [...document.querySelectorAll('#buy [data-operation]')].map(b => b.disabled)),
        [false, false, false, false, false]);
      assert.equal(await session.page.evaluate(() => document.getElementById('message').textContent),
        'Offline: no cached result for this view.');
    });
  });
});

describe('Home', () => {
  test('four reads at once, a failed one captioned, then the dashboard', async () => {
    const rules = officeRules({
      state: { ok: authorized({ commands: [queued('CREATE_CASH_SALE', 'PENDING'), queued('CREATE_CASH_SALE', 'CONFLICT'), queued('CREATE_SALE_RETURN', 'CONFLICT')] }) },
    }, {
      receivables: 'hold', payables: 'hold', cash_total: 'hold', low_stock: 'hold', dashboard: 'hold',
    });
    await withOffice(shared, rules, async ({ page, script }) => {
      await page.evaluate(() => showPage('home'));
      await page.waitForFunction(() => window.__script.calls().filter(c => c.cmd === 'workspace_read').length === 5);
      const asked = (await script.calls('workspace_read')).map(c => [c.args.resource, c.args.params]);
      assert.deepEqual(asked, [['bootstrap', {}], ['receivables', {}], ['payables', {}], ['cash_total', {}], ['low_stock', {}]]);
      assert.equal(await page.evaluate(() => document.getElementById('homeMetrics').innerHTML), '');
      await script.settle('workspace_read', live({ label: 'Receivables', value: '1,250.00' }), { resource: 'receivables' });
      await script.settle('workspace_read', cached({ label: 'Cash on hand', value: '412.50' }), { resource: 'cash_total' });
      await script.settle('workspace_read', { error: 'Server rejected this read (404 Not Found).' }, { resource: 'payables' });
      assert.equal(await page.evaluate(() => document.getElementById('homeMetrics').innerHTML), '');
      await script.settle('workspace_read', live({ label: 'Low stock', value: 7 }), { resource: 'low_stock' });
      await script.waitForCalls('workspace_read', 6);
      const tiles = await page.evaluate(() => [...document.querySelectorAll('#homeMetrics .metric')].map(m =>
        [m.querySelector('span').textContent, m.querySelector('b').textContent, m.querySelector('.data-stamp') ? m.querySelector('.data-stamp').className : null]));
      assert.deepEqual(tiles, [
        ['Receivables', '1,250.00', 'data-stamp'],
        ['Payables', 'Unavailable for this session', null],
        ['Cash on hand', '412.50', 'data-stamp cached'],
        ['Low stock', '7', 'data-stamp'],
        ['Pending sync', '1', null],
        ['Conflicts / review', '2', null],
      ]);
      const stamps = await page.evaluate(() => [...document.querySelectorAll('#homeMetrics .data-stamp')].map(p => p.textContent));
      const times = await page.evaluate(() => [when('2031-05-03T09:40:00+00:00'), when('2031-05-02T17:05:00+00:00')]);
      assert.deepEqual(stamps, ['Server response · ' + times[0], 'Cached snapshot · not current server truth · ' + times[1],
        'Server response · ' + times[0]]);
      assert.equal(await page.evaluate(() => document.getElementById('homeDashboard').innerHTML), '');
      await script.settle('workspace_read', live({ kpis: [{ label: 'Sales today', value: '1530.5', format: 'money' }, { label: 'Invoices', value: 14 }] }));
      await page.waitForFunction(() => document.querySelector('#homeDashboard h2'));
      const dashboard = await page.evaluate(() => ({
        heading: document.querySelector('#homeDashboard h2').textContent,
        stamp: document.querySelector('#homeDashboard .data-stamp').textContent,
        tiles: [...document.querySelectorAll('#homeDashboard .metric')].map(m => [m.querySelector('span').textContent, m.querySelector('b').textContent]),
        money: money('1530.5'),
      }));
      assert.deepEqual(dashboard.tiles, [['Sales today', dashboard.money], ['Invoices', '14']]);
      assert.equal(dashboard.heading, 'Today at this location');
      assert.match(dashboard.stamp, /^Server response · /);
    });
  });

  test('identity card and action row', async () => {
    await withOffice(shared, officeRules(), async session => {
      await show(session, 'home');
      const seen = await session.page.evaluate(() => ({
        heading: [document.querySelector('#home .eyebrow').textContent, document.querySelector('#home h1').textContent,
          document.querySelector('#home [data-reload]').textContent],
        card: [...document.querySelector('#home .identity-card > div').children].map(e => e.textContent),
        actions: [...document.querySelectorAll('#home .erp-actions button')].map(b => b.dataset.go || b.dataset.operation),
      }));
      assert.deepEqual(seen.heading, ['YOUR WORKSPACE', 'Home', 'Refresh']);
      assert.deepEqual(seen.card, ['Harbor Fresh Market', 'https://ledora.example.com · Dockside Store · Online', 'Register not opened']);
      assert.deepEqual(seen.actions, ['pos', 'purchase_create', 'sale_return', 'customer_receive_money', 'cash_in', 'cash_out', 'count']);
      await session.page.click('#home [data-go=pos]');
      assert.equal(await session.page.evaluate(() => currentPage), 'pos');
    });
  });

  test('a failed dashboard read shows its text; a page switch before the reads settle paints nothing', async () => {
    const rules = officeRules({}, { dashboard: { error: 'Server rejected this read (404 Not Found).' }, low_stock: 'hold' });
    await withOffice(shared, rules, async ({ page, script }) => {
      await page.evaluate(() => showPage('home'));
      await script.waitForCalls('workspace_read', 5);
      await page.evaluate(() => showPage('parties'));
      await script.waitForCalls('workspace_read', 6);
      await script.settle('workspace_read', live({ label: 'Low stock', value: 7 }), { resource: 'low_stock' });
      await script.waitUntilSettled('workspace_read');
      assert.equal(await page.evaluate(() => document.getElementById('homeMetrics').innerHTML), '');
      assert.equal((await script.calls('workspace_read')).filter(c => c.args.resource === 'dashboard').length, 0);
      await script.rule('workspace_read', reads({ dashboard: { error: 'Server rejected this read (404 Not Found).' } }));
      await show({ page, script }, 'home');
      assert.equal(await page.evaluate(() => document.getElementById('homeDashboard').textContent), 'Server rejected this read (404 Not Found).');
    });
  });
});

describe('lists', () => {
  const salesRow = id => ({ id, invoice_no: 'INV-' + id, customer: 'Grace Okafor', total: '24.0000', status: 'final' });

  test('history params, next page, search from the first page again', async () => {
    const rules = officeRules({}, {
      sales: [live({ data: [salesRow(1), salesRow(2)], next_cursor: 25 }), live({ data: [salesRow(26)], next_cursor: null })],
    });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await show(session, 'sell');
      const first = (await script.calls('workspace_read')).filter(c => c.args.resource === 'sales');
      assert.deepEqual(first.map(c => c.args.params), [{ q: '', kind: 'invoice', start_date: null, end_date: null, amount: null }]);
      const paint = () => page.evaluate(() => ({
        rows: [...document.querySelectorAll('#sell .erp-list tbody tr')].map(r => r.firstElementChild.textContent),
        heads: [...document.querySelectorAll('#sell .erp-list th')].map(h => h.textContent),
        actions: [...document.querySelectorAll('#sell .erp-list [data-canonical-print]')].map(b => [b.dataset.canonicalPrint, b.textContent]),
        next: document.querySelector('#sell .next-page').hidden,
        stamp: document.querySelector('#sell .erp-list .data-stamp').textContent,
      }));
      let seen = await paint();
      assert.deepEqual(seen.heads, ['id', 'invoice no', 'customer', 'total', 'status', 'Actions']);
      assert.deepEqual(seen.rows, ['1', '2']);
      assert.deepEqual(seen.actions, [['1', 'View / print'], ['2', 'View / print']]);
      assert.equal(seen.next, false);
      assert.match(seen.stamp, /^Server response/);

      await page.selectOption('#sell .history-kind', 'return');
      await page.fill('#sell .history-start', '2031-05-01');
      await page.click('#sell .next-page');
      await script.waitUntilSettled('workspace_read');
      seen = await paint();
      assert.deepEqual(seen.rows, ['26']);
      assert.equal(seen.next, true);
      await script.rule('workspace_read', reads({ sales: live({ data: [], next_cursor: null }) }));
      await page.fill('#sell .list-search', ' Grace ');
      await page.press('#sell .list-search', 'Enter');
      await script.waitUntilSettled('workspace_read');
      const params = (await script.calls('workspace_read')).filter(c => c.args.resource === 'sales').map(c => c.args.params);
      assert.deepEqual(params.slice(1), [
        { q: '', kind: 'return', start_date: '2031-05-01', end_date: null, amount: null, after: 25 },
        { q: ' Grace ', kind: 'return', start_date: '2031-05-01', end_date: null, amount: null },
      ]);
      assert.deepEqual(await page.evaluate(() => [...document.querySelector('#sell .erp-list').children].map(e => e.className || e.tagName)),
        ['data-stamp', 'muted']);
      assert.equal(await page.evaluate(() => document.querySelector('#sell .erp-list .muted').textContent), 'No records in this view.');
    });
  });

  test('parties: customers with their summary, then suppliers', async () => {
    const rules = officeRules({}, {
      customers: live({ data: [{ id: 12, name: 'Grace Okafor', mobile: '0712', balance: '40.0000' }], next_cursor: null }),
      suppliers: cached({ data: [{ id: 4, name: 'Mill & Co', mobile: null }], next_cursor: null }, null),
    });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await show(session, 'parties');
      const party = () => page.evaluate(() => [...document.querySelectorAll('#partyList [data-party]')].map(b => [b.dataset.party, b.dataset.role, b.textContent]));
      assert.deepEqual(await party(), [['12', 'customer', 'View / statement']]);
      await page.click('#parties [data-list=suppliers]');
      await script.waitUntilSettled('workspace_read');
      assert.deepEqual(await party(), [['4', 'supplier', 'View / statement']]);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#partyList .panel').length), 1);
      assert.equal(await page.evaluate(() => document.querySelector('#partyList .data-stamp').textContent),
        'Cached snapshot · not current server truth · Not yet');
      const params = (await script.calls('workspace_read')).filter(c => ['customers', 'suppliers'].includes(c.args.resource))
        .map(c => [c.args.resource, c.args.params]);
      assert.deepEqual(params, [['customers', { summary: 1, q: '' }], ['suppliers', { summary: 1, q: '' }]]);
    });
  });
});

describe('late answers', () => {
  // A list search and "Run report" each asked twice; the later request is
  // answered first, then the earlier one: the earlier answer is dropped,
  // and so is its failure.
  const screens = [
    ['a list search', 'sell', 'sales',
      (page, n) => page.fill('#sell .list-search', 'query ' + n).then(() => page.press('#sell .list-search', 'Enter')),
      n => live({ data: [{ id: n, invoice_no: 'INV-' + n }], next_cursor: null }),
      page => texts(page, '#sell .erp-list tbody td:first-child'), n => [String(n)]],
    ['Run report', 'analytics', 'report',
      (page, n) => page.selectOption('#reportKind', ['sales_summary', 'payables', 'receivables', 'profit_loss'][n - 1])
        .then(() => page.click('#runReport')),
      n => live({ name: 'report ' + n }),
      page => texts(page, '#reportResult td'), n => ['report ' + n]],
  ];
  for (const [name, view, resource, ask, answer, painted, paintOf] of screens) {
    test(`${name}: an earlier answer or failure arriving last is dropped`, async () => {
      await withOffice(shared, officeRules(), async session => {
        const { page, script } = session;
        await show(session, view);
        await script.rule('workspace_read', reads({ [resource]: 'hold' }));
        const asked = async (older, newer) => {
          const before = (await script.calls('workspace_read')).length;
          await ask(page, older);
          await ask(page, newer);
          await script.waitForCalls('workspace_read', before + 2);
          return (await script.calls('workspace_read')).slice(before).map(call => call.args.params);
        };
        for (const [older, newer, lateOutcome] of [[1, 2, answer(1)], [3, 4, { error: 'Server rejected this read (500 Internal Server Error).' }]]) {
          const [olderParams, newerParams] = await asked(older, newer);
          await script.settle('workspace_read', answer(newer), { resource, params: newerParams });
          await script.settle('workspace_read', lateOutcome, { resource, params: olderParams });
          await script.waitUntilSettled('workspace_read');
          assert.deepEqual(await painted(page), paintOf(newer));
          assert.equal(await page.evaluate(() => document.getElementById('message').textContent), '');
        }
      });
    });
  }
});

describe('renderers', () => {
  // Each answer goes through a report, whose list answer is one table.
  async function rendered(session, answer) {
    await session.script.rule('workspace_read', reads({ report: live(answer) }));
    await session.page.click('#runReport');
    await session.script.waitUntilSettled('workspace_read');
    return session.page.evaluate(() => {
      const result = document.getElementById('reportResult');
      return {
        heads: [...result.querySelectorAll('th')].map(h => h.textContent),
        cells: [...result.querySelectorAll('tbody tr')].map(r => [...r.children].map(c => c.textContent)),
        html: result.innerHTML.replace(/^<p class="data-stamp">[^<]*<\/p>/, ''),
        wrapper: result.children[1] ? [result.children[1].className, result.children[1].firstElementChild?.className] : null,
      };
    });
  }

  test('table: columns by first occurrence, twelve at most, left-out keys', async () => {
    await withOffice(shared, officeRules(), async session => {
      await show(session, 'analytics');
      const wide = {};
      for (let i = 0; i < 20; i += 1) wide['k' + String(i).padStart(2, '0')] = i;
      assert.deepEqual((await rendered(session, [wide])).heads,
        ['k00', 'k01', 'k02', 'k03', 'k04', 'k05', 'k06', 'k07', 'k08', 'k09', 'k10', 'k11']);
      assert.deepEqual((await rendered(session, [
        { a: 1, payload: 'x', fingerprint: 'f', quote_fingerprint: 'q', nothing: null, nested: { x: 1 }, list_only: [1] },
        { b: true, nothing: null, nested: { y: 2 } },
      ])).heads, ['a', 'b']);
      const mixed = await rendered(session, [{ a: 1, n: null }, { b: false, a: [1, 2] }, { n: 'x' }]);
      assert.deepEqual(mixed.heads, ['a', 'n', 'b']);
      assert.deepEqual(mixed.cells, [['1', '—', '—'], ['1,2', '—', 'false'], ['—', 'x', '—']]);
      assert.deepEqual(mixed.wrapper, ['table-scroll', 'erp-table']);
      assert.equal((await rendered(session, [])).html, '<p class="muted">No records in this view.</p>');
      assert.equal((await rendered(session, 'plain text')).html, '<p>plain text</p>');
      assert.equal((await rendered(session, null)).html, '');
    });
  });

  test('a report: scalar entries as one row, then a section per nested value in key order', async () => {
    const report = { a_list: [{ day: '2031-05-01', total: '10.0000' }], name: 'Sales summary', rows: { count: 3 }, skipped: null };
    await withOffice(shared, officeRules({}, { report: live(report) }), async session => {
      const { page, script } = session;
      await show(session, 'analytics');
      const controls = await page.evaluate(() => ({
        kinds: [...document.querySelectorAll('#reportKind option')].map(o => [o.value, o.textContent]),
        dates: [document.getElementById('reportStart').value, document.getElementById('reportEnd').value],
      }));
      assert.equal(controls.kinds.length, 7);
      assert.deepEqual(controls.kinds[5], ['cash_bank', 'Cash movement']);
      const today = await page.evaluate(() => { const d = new Date(); return [d.getFullYear(), String(d.getMonth() + 1).padStart(2, '0'), String(d.getDate()).padStart(2, '0')].join('-'); });
      assert.deepEqual(controls.dates, [today, today]);
      await page.selectOption('#reportKind', 'profit_loss');
      await page.fill('#reportEnd', '');
      await page.click('#runReport');
      await script.waitUntilSettled('workspace_read');
      const call = (await script.calls('workspace_read')).find(c => c.args.resource === 'report');
      assert.deepEqual(call.args.params, { report: 'profit_loss', start_date: today, end_date: '' });
      const shown = await page.evaluate(() => [...document.getElementById('reportResult').children].map(e =>
        e.className + ':' + (e.tagName === 'SECTION' ? e.querySelector('h3').textContent : e.textContent)));
      assert.deepEqual(shown, ['data-stamp:' + (await page.evaluate(() => 'Server response · ' + when('2031-05-03T09:40:00+00:00'))),
        'table-scroll:nameSales summary', 'erp-result:a list', 'erp-result:rows']);
    });
  });
});

describe('inventory', () => {
  test('only the answer for the current text paints; count drafts resume or show evidence', async () => {
    const drafts = [
      { id: 'c2', payload: { kind: 'count', date: '2031-05-03', lines: [{}, {}, {}] }, operation_status: 'SYNCED', operation_result: {} },
      { id: 'c1', payload: { kind: 'count', date: '2031-05-01', lines: [{}] }, operation_status: null, operation_result: null },
      { id: 'x', payload: { kind: 'other' }, operation_status: null, operation_result: null },
    ];
    const rules = officeRules({ workspace_local: { ok: { drafts, operations: [] } }, search_products: 'hold' });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await script.waitForCalls('search_products');
      await script.settle('search_products', searchAnswer([]));
      await show(session, 'inventory');
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#countDrafts button')].map(b =>
        [b.textContent, b.dataset.countEvidence || null, b.dataset.resumeCount || null])), [
        ['2031-05-03 · 3 products · SYNCED', 'c2', null],
        ['2031-05-01 · 1 products', null, 'c1'],
      ]);
      assert.equal(await page.evaluate(() => document.querySelector('#countDrafts h2').textContent), 'Saved count sessions');
      await page.type('#inventorySearch', 'br');
      await page.waitForFunction(() => window.__script.calls().filter(c => c.cmd === 'search_products' && !c.settled).length === 2);
      const asked = (await script.calls('search_products')).filter(c => !c.settled).map(c => c.args);
      assert.deepEqual(asked, [{ query: 'b', category: null, browse: false }, { query: 'br', category: null, browse: false }]);
      await script.settle('search_products', searchAnswer([product(2), product(3)]), { query: 'br' });
      await script.settle('search_products', searchAnswer([product(1)]), { query: 'b' });
      await page.waitForFunction(() => document.querySelectorAll('#inventoryResults tbody tr').length > 0);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#inventoryResults tbody tr').length), 2);
    });
  });
});
