// The sync center: summary, figures, the filtered queue, newest first.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, queued } from './support/snapshots.mjs';

const shared = sharedHostAndBrowser();

async function showCenter(commands, body, extra = {}) {
  const snapshot = authorized({ commands, ...extra });
  await withPage(shared.browser, shared.host.origin, { rules: { state: { ok: snapshot } }, clock: true }, async session => {
    await session.script.waitUntilSettled('state');
    await session.page.waitForFunction(() => data.authorized === true);
    await session.page.click('[data-page=center]');
    await body(session);
  });
}

function paint(page) {
  return page.evaluate(() => ({
    summary: document.getElementById('syncSummary').textContent,
    tiles: [...document.querySelectorAll('#syncMetrics .metric')].map(m => [m.firstElementChild.textContent, m.querySelector('b').textContent]),
    rows: [...document.querySelectorAll('#queue .queueItem')].map(row => ({
      reference: row.querySelector('div > b').textContent,
      type: row.querySelector('div > small').textContent,
      amount: row.querySelector(':scope > b') ? row.querySelector(':scope > b').textContent : null,
      badge: [row.querySelector('.badge').textContent, row.querySelector('.badge').className],
      review: row.querySelector('button[data-command-review]').dataset.commandReview,
      button: row.querySelector('button').textContent,
    })),
    empty: document.querySelector('#queue .empty') ? document.querySelector('#queue .empty').textContent : null,
  }));
}

describe('summary and figures', () => {
  test('an empty queue', async () => {
    await showCenter([], async ({ page }) => {
      const seen = await paint(page);
      const lastSync = await page.evaluate(() => when(data.last_sync));
      assert.equal(seen.summary, 'All changes synchronized');
      assert.deepEqual(seen.tiles, [['Waiting to sync', '0'], ['Needs attention', '0'], ['Synchronized', '0'], ['Last sync', lastSync]]);
      assert.notEqual(lastSync, 'Not yet');
      assert.deepEqual(seen.rows, []);
      assert.equal(seen.empty, 'No activity to showYour saved changes appear here.');
    });
  });

  test('without a synchronisation the last sync reads Not yet', async () => {
    await showCenter([], async ({ page }) => {
      assert.deepEqual((await paint(page)).tiles[3], ['Last sync', 'Not yet']);
    }, { last_sync: null });
  });

  const summaries = [
    [['CONFLICT'], '1 item need attention', [0, 1, 0]],
    [['CONFLICT', 'PENDING', 'PENDING'], '1 item need attention', [2, 1, 0]],
    [['FAILED_REVIEW', 'CONFLICT', 'SYNCED'], '2 items need attention', [0, 2, 1]],
    [['PENDING'], '1 changes waiting to sync', [1, 0, 0]],
    [['SYNCING', 'PENDING', 'SYNCED'], '2 changes waiting to sync', [2, 0, 1]],
    [['SYNCED', 'SYNCED'], 'All changes synchronized', [0, 0, 2]],
  ];
  for (const [statuses, summary, [waiting, attention, synced]] of summaries) {
    test(`${statuses.join(', ')}: ${summary}`, async () => {
      const commands = statuses.map(status => queued('CREATE_CASH_SALE', status, { offline_reference: 'S' + status, total: '1.0000' }));
      await showCenter(commands, async ({ page }) => {
        const seen = await paint(page);
        assert.equal(seen.summary, summary);
        assert.deepEqual(seen.tiles.slice(0, 3).map(t => t[1]), [waiting, attention, synced].map(String));
      });
    });
  }
});

describe('queue list', () => {
  const commands = [
    queued('CREATE_CASH_SALE', 'SYNCED', { offline_reference: 'SALE1', total: '12.5000', register_session_uuid: 'r' }),
    queued('REGISTER_CLOSE_REQUEST', 'PENDING', { register_session_uuid: 'r', counted_cash: '100.0000' }),
    queued('CREATE_SALE_RETURN', 'CONFLICT', { offline_reference: 'RET1' }),
    queued('CREATE_CASH_PURCHASE', 'SYNCING', { offline_reference: 'PUR1', total: '40' }),
    queued('STOCK_MOVE', 'FAILED_REVIEW', { offline_reference: 'X1', total: '' }),
  ];

  test('newest first, each with its label, amount, status and review button', async () => {
    await showCenter(commands, async ({ page }) => {
      const seen = await paint(page);
      const money = await page.evaluate(() => [money('40'), money('12.5000')]);
      assert.deepEqual(seen.rows, [
        { reference: 'X1', type: 'Operation', amount: null, badge: ['Failed review', 'badge attention'], review: commands[4].command.command_uuid, button: 'Review' },
        { reference: 'PUR1', type: 'Cash purchase', amount: money[0], badge: ['Syncing', 'badge syncing'], review: commands[3].command.command_uuid, button: 'Review' },
        { reference: 'RET1', type: 'Sale return', amount: null, badge: ['Conflict', 'badge attention'], review: commands[2].command.command_uuid, button: 'Review' },
        { reference: 'Register close', type: 'Register close', amount: null, badge: ['Waiting to sync', 'badge offline'], review: commands[1].command.command_uuid, button: 'Review' },
        { reference: 'SALE1', type: 'Cash sale', amount: money[1], badge: ['Synchronized', 'badge online'], review: commands[0].command.command_uuid, button: 'Review' },
      ]);
      assert.equal(seen.empty, null);
    });
  });

  test('the filter, and it stays through refreshes', async () => {
    await showCenter(commands, async ({ page }) => {
      const references = async () => (await paint(page)).rows.map(r => r.reference);
      const expected = [
        ['PENDING', ['PUR1', 'Register close']],
        ['SYNCED', ['SALE1']],
        ['CONFLICT', ['RET1']],
        ['FAILED_REVIEW', ['X1']],
        ['', ['X1', 'PUR1', 'RET1', 'Register close', 'SALE1']],
      ];
      for (const [value, refs] of expected) {
        await page.selectOption('#syncFilter', value);
        assert.deepEqual(await references(), refs, value);
      }
      await page.selectOption('#syncFilter', 'CONFLICT');
      await page.evaluate(() => refresh());
      assert.equal(await page.inputValue('#syncFilter'), 'CONFLICT');
      assert.deepEqual(await references(), ['RET1']);
      await page.selectOption('#syncFilter', 'SYNCED');
      await page.evaluate(() => { data = { ...data, commands: [] }; renderQueue(); });
      assert.equal((await paint(page)).empty, 'No activity to showYour saved changes appear here.');
    });
  });

  test('Sync now on the page starts a pass', async () => {
    await showCenter([], async ({ page, script }) => {
      await script.rule('sync', { ok: { status: 'ONLINE' } });
      await page.click('#syncPage');
      await script.waitForCalls('sync');
      await script.waitForCalls('state', 2);
    });
  });
});
