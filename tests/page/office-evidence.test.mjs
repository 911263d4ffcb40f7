// The back office's evidence and reviews on the scripted bridge: the sync
// center's list of saved operations with its review and retry, the register
// page's shift history and its prints, the review of a queued command with
// the acknowledgement of a rejected one and the server's current values,
// the party and statement dialogs, the server receipt, the print of an
// operation's result and the evidence of a submitted count.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, policy, queued } from './support/snapshots.mjs';
import { openRegister, settled } from './support/counter.mjs';
import { bootstrapData, capabilities, live, officeRules, show, texts, withOffice } from './support/office.mjs';
import { clickPainted } from './support/evidence.mjs';

const shared = sharedHostAndBrowser();

function operation(id, kind, status, extra = {}) {
  return {
    created_at: '2031-05-03T09:1' + id.slice(-1) + ':00+00:00',
    id,
    kind,
    payload: { amount: '150.0000', location_id: 3, money_account_id: 1, notes: 'Float', quote_fingerprint: 'f0e1d2' },
    result: null,
    status,
    ...extra,
  };
}

const ids = n => `9a0c3a52-8d2e-4a55-9d57-0b8a4f7e2c1${n}`;

const saved = [
  operation(ids(1), 'inventory_count', 'PENDING'),
  operation(ids(2), 'cash_in', 'SYNCING'),
  operation(ids(3), 'cash_out', 'SYNCED', { result: { operation_id: 88, status: 'APPLIED' } }),
  operation(ids(4), 'supplier_refund', 'CONFLICT', { result: { message: 'Already refunded.' } }),
  operation(ids(5), 'mystery_kind', 'FAILED_REVIEW', { result: { message: 'No such kind.' } }),
];

const localOf = (operations, drafts = []) => ({ ok: { drafts, operations } });

// What the evidence panel shows, row by row.
function evidenceRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#erpSync .sale')].map(row => ({
    title: row.querySelector('div > b').textContent,
    small: row.querySelector('div > small').textContent,
    badge: row.querySelector('.badge').textContent,
    buttons: [...row.querySelectorAll('button')].map(b => [b.textContent, b.dataset.review ?? b.dataset.retry]),
  })));
}

const dialogOpen = (page, id) => page.evaluate(d => document.getElementById(d).open, id);
const messageText = page => page.evaluate(() => (document.getElementById('message').hidden ? '' : document.getElementById('message').textContent));
const messageIsFailure = page => page.evaluate(() => !document.getElementById('message').classList.contains('success'));

describe('the evidence list on the sync center', () => {
  test('each saved operation with its title, id, time and status; Retry only while it waits', async () => {
    await withOffice(shared, officeRules({ workspace_local: localOf(saved) }), async session => {
      const { page } = session;
      await show(session, 'center');
      const panel = await page.evaluate(() => {
        const element = document.getElementById('erpSync');
        return {
          last: element.parentElement.id === 'center' && element === element.parentElement.lastElementChild,
          className: element.className,
          heading: element.querySelector('h2').textContent,
          note: element.querySelector('p').textContent,
        };
      });
      assert.deepEqual(panel, {
        last: true,
        className: 'panel',
        heading: 'ERP operation evidence',
        note: 'Interrupted online submissions retain their UUID. Retry the saved request to recover its canonical result.',
      });
      const times = await page.evaluate(rows => rows.map(row => when(row.created_at)), saved);
      const review = id => ['Review', id];
      const retry = id => ['Retry saved request', id];
      assert.deepEqual(await evidenceRows(page), [
        { title: 'Inventory count', small: `${ids(1)} · ${times[0]}`, badge: await page.evaluate(() => label('PENDING')), buttons: [review(ids(1)), retry(ids(1))] },
        { title: 'Cash in', small: `${ids(2)} · ${times[1]}`, badge: await page.evaluate(() => label('SYNCING')), buttons: [review(ids(2)), retry(ids(2))] },
        { title: 'Cash out', small: `${ids(3)} · ${times[2]}`, badge: await page.evaluate(() => label('SYNCED')), buttons: [review(ids(3))] },
        { title: 'Supplier refund receipt', small: `${ids(4)} · ${times[3]}`, badge: await page.evaluate(() => label('CONFLICT')), buttons: [review(ids(4))] },
        { title: 'mystery_kind', small: `${ids(5)} · ${times[4]}`, badge: await page.evaluate(() => label('FAILED_REVIEW')), buttons: [review(ids(5))] },
      ]);

      // Shown again: the same panel, painted anew, once.
      await session.script.rule('workspace_local', localOf([]));
      await page.evaluate(() => { window.__panel = document.getElementById('erpSync'); });
      await show(session, 'center');
      assert.deepEqual(await page.evaluate(() => ({
        same: window.__panel === document.getElementById('erpSync'),
        count: document.querySelectorAll('#erpSync').length,
        children: [...document.getElementById('erpSync').children].map(e => e.tagName),
      })), { same: true, count: 1, children: ['H2', 'P'] });
    });
  });

  test('a failed local read goes to the message line and the panel keeps its contents', async () => {
    await withOffice(shared, officeRules({ workspace_local: [localOf(saved.slice(0, 1)), { error: 'Operations unavailable.' }] }), async session => {
      const { page } = session;
      await show(session, 'center');
      await show(session, 'center');
      assert.equal(await messageText(page), 'Operations unavailable.');
      assert.equal(await messageIsFailure(page), true);
      assert.deepEqual((await evidenceRows(page)).map(row => row.title), ['Inventory count']);
    });
  });

  test('Review shows the stored operation: its fields, the request as sent and the server answer', async () => {
    await withOffice(shared, officeRules({ workspace_local: localOf(saved) }), async session => {
      const { page } = session;
      await show(session, 'center');
      await page.click(`#erpSync [data-review="${ids(3)}"]`);
      assert.equal(await dialogOpen(page, 'erpDialog'), true);
      const seen = await page.evaluate(() => {
        const dialog = document.getElementById('erpDialog');
        return {
          first: dialog.querySelector('button').matches('[data-dismiss]') && dialog.querySelector('button').textContent,
          heading: dialog.querySelector('h2').textContent,
          labelled: document.getElementById(dialog.getAttribute('aria-labelledby')).textContent,
          columns: [...dialog.querySelector('.erp-table').querySelectorAll('th')].map(th => th.textContent),
          cells: [...dialog.querySelector('.erp-table tbody').querySelectorAll('td')].map(td => td.textContent),
          sections: [...dialog.querySelectorAll('.erp-result > h3')].map(h => h.textContent),
          sent: [...dialog.querySelectorAll('.erp-result')][0].querySelector('tbody').textContent,
        };
      });
      const time = saved[2].created_at;
      assert.deepEqual(seen, {
        first: 'Close',
        heading: 'Saved operation evidence',
        labelled: 'Saved operation evidence',
        columns: ['created at', 'id', 'kind', 'status'],
        cells: [time, ids(3), 'cash_out', 'SYNCED'],
        sections: ['payload', 'result'],
        sent: '150.000031Float',
      });
      await page.click('#erpDialog [data-dismiss]');
      assert.equal(await dialogOpen(page, 'erpDialog'), false);
      // An operation that was never answered has no result section.
      await page.click(`#erpSync [data-review="${ids(1)}"]`);
      assert.deepEqual(await texts(page, '#erpDialog .erp-result > h3'), ['payload']);
    });
  });

  test('Retry sends the stored request unchanged, then the list shows the new status', async () => {
    const answered = { ...saved[0], status: 'SYNCED', result: { status: 'APPLIED' } };
    const rules = officeRules({
      workspace_local: [localOf(saved), localOf([answered, ...saved.slice(1)])],
      workspace_action: 'hold',
    });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await show(session, 'center');
      await page.click(`#erpSync [data-retry="${ids(1)}"]`);
      await script.waitForCalls('workspace_action');
      assert.equal(await page.evaluate(id => document.querySelector(`[data-retry="${id}"]`).disabled, ids(1)), true);
      const [call] = await script.calls('workspace_action');
      assert.deepEqual(call.args, { kind: 'inventory_count', id: ids(1), payload: saved[0].payload, preview: false });
      assert.equal(call.args.payload.quote_fingerprint, 'f0e1d2');
      await script.settle('workspace_action', { ok: { status: 'APPLIED' } });
      await settled(page);
      const rows = await evidenceRows(page);
      assert.equal(rows[0].badge, await page.evaluate(() => label('SYNCED')));
      assert.deepEqual(rows[0].buttons, [['Review', ids(1)]]);
      assert.equal((await script.calls('workspace_action')).length, 1);
    });
  });

  test('a failed retry goes to the message line, enables the button again and keeps the list', async () => {
    const failure = 'Connection interrupted. The saved operation may have reached the server. Retry this same operation from Sync; do not create a replacement.';
    const rules = officeRules({ workspace_local: localOf(saved), workspace_action: { error: failure } });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await show(session, 'center');
      await page.click(`#erpSync [data-retry="${ids(2)}"]`);
      await settled(page);
      assert.equal(await messageText(page), failure);
      assert.equal(await messageIsFailure(page), true);
      assert.equal(await page.evaluate(id => document.querySelector(`[data-retry="${id}"]`).disabled, ids(2)), false);
      assert.equal((await script.calls('workspace_local')).length, 1, 'the list is not read again');
      assert.equal((await evidenceRows(page))[1].badge, await page.evaluate(() => label('SYNCING')));
    });
  });
});

describe('the shift history on the register page', () => {
  const shifts = {
    data: [
      { id: 7, expected: '162.5000', register_session_uuid: 'b0000000-0000-4000-8000-000000000001', opening_cash: '100.0000', status: 'open', counted_cash: null },
      { id: 6, expected: '80.0000', register_session_uuid: 'b0000000-0000-4000-8000-000000000000', opening_cash: '50.0000', status: 'closed', counted_cash: '80.0000' },
    ],
    accepted_commands: [],
  };
  const state = authorized({ register: openRegister({ register_session_uuid: 'b0000000-0000-4000-8000-000000000001', server_register_id: 7 }) });

  test('the server\'s shifts with their prints; the register page takes its expected cash from them', async () => {
    await withOffice(shared, officeRules({ state: { ok: state } }, { register: live(shifts) }), async session => {
      const { page, script } = session;
      await show(session, 'reports');
      const reads = (await script.calls('workspace_read')).filter(c => c.args.resource === 'register');
      assert.deepEqual(reads.map(c => c.args), [{ resource: 'register', params: {} }]);
      const seen = await page.evaluate(() => {
        const panel = document.getElementById('erpRegister');
        return {
          last: panel.parentElement.id === 'reports' && panel === panel.parentElement.lastElementChild,
          className: panel.className,
          heading: panel.querySelector('h2').textContent,
          actions: [...panel.querySelectorAll('.erp-actions button')].map(b => [b.dataset.operation, b.textContent, b.disabled]),
          stamp: panel.querySelector('.data-stamp').textContent,
          prints: [...panel.querySelectorAll('tbody tr')].map(tr => {
            const b = tr.lastElementChild.querySelector('button');
            return [b.textContent, b.dataset.registerPrint];
          }),
          snapshot: window.ledoraRegisterSnapshot.data.data.length,
          expected: [...document.querySelectorAll('#summary .metric')].find(m => m.querySelector('span').textContent === 'Expected cash').querySelector('b').textContent,
        };
      });
      assert.deepEqual(seen, {
        last: true,
        className: 'panel',
        heading: 'Canonical shift history',
        actions: [['cash_in', 'Cash in', false], ['cash_out', 'Cash out', false]],
        stamp: await page.evaluate(() => 'Server response · ' + when('2031-05-03T09:40:00+00:00')),
        prints: [['Print shift', '7'], ['Print shift', '6']],
        snapshot: 2,
        expected: await page.evaluate(() => money('162.5000')),
      });
    });
  });

  for (const word of ['UNAVAILABLE', 'DENIED', undefined]) {
    test(`Cash in and Cash out are disabled when CASH_BANK is ${word ?? 'absent'}`, async () => {
      const limited = { ...capabilities, CASH_BANK: word };
      if (word === undefined) delete limited.CASH_BANK;
      const rules = officeRules({ state: { ok: state } }, { bootstrap: live(bootstrapData({ capabilities: limited })), register: live(shifts) });
      await withOffice(shared, rules, async session => {
        await show(session, 'reports');
        assert.deepEqual(await session.page.evaluate(() => [...document.querySelectorAll('#erpRegister .erp-actions button')].map(b => b.disabled)), [true, true]);
      });
    });
  }

  test('a failed read shows its text alone and keeps the last snapshot', async () => {
    const rules = officeRules({ state: { ok: state } }, { register: [live(shifts), { error: 'Offline: no cached result for this view.' }] });
    await withOffice(shared, rules, async session => {
      const { page } = session;
      await show(session, 'reports');
      await show(session, 'reports');
      assert.deepEqual(await page.evaluate(() => [...document.getElementById('erpRegister').children].map(e => [e.tagName, e.textContent])),
        [['P', 'Offline: no cached result for this view.']]);
      assert.equal(await page.evaluate(() => window.ledoraRegisterSnapshot.data.data[0].id), 7);
      // A print uses the snapshot that was kept.
      await clickPainted(page, '<button data-register-print="7">Print</button>');
      assert.equal(await dialogOpen(page, 'receiptDialog'), true);
    });
  });

  test('Print shift paints the shift into the receipt dialog; an unknown shift does nothing', async () => {
    await withOffice(shared, officeRules({ state: { ok: state } }, { register: live(shifts) }), async session => {
      const { page } = session;
      await show(session, 'reports');
      // A counter sale's receipt set its own button text before.
      await page.evaluate(() => {
        document.getElementById('print').textContent = 'Print provisional';
        document.getElementById('receipt').innerHTML = '<p>earlier</p>';
      });
      await clickPainted(page, '<button data-register-print="99">Print</button>');
      assert.equal(await dialogOpen(page, 'receiptDialog'), false);
      assert.equal(await page.textContent('#receipt'), 'earlier');

      await page.click('#erpRegister [data-register-print="6"]');
      const seen = await page.evaluate(() => ({
        headings: [...document.querySelectorAll('#receipt > h2')].map(h => h.textContent),
        stamp: document.querySelector('#receipt > .data-stamp').textContent,
        cells: [...document.querySelectorAll('#receipt tbody td')].map(td => td.textContent),
        print: document.getElementById('print').textContent,
        open: document.getElementById('receiptDialog').open,
      }));
      assert.deepEqual(seen.headings, ['Harbor Fresh Market', 'Register shift']);
      assert.match(seen.stamp, /^Server response · /);
      assert.deepEqual(seen.cells, ['6', '80.0000', 'b0000000-0000-4000-8000-000000000000', '50.0000', 'closed', '80.0000']);
      assert.equal(seen.print, 'Print');
      assert.equal(seen.open, true);
    });
  });
});

describe('the review of a queued command', () => {
  const rejected = { ...queued('CREATE_CASH_SALE', 'CONFLICT', { offline_reference: 'S7Q2M4', total: '24.0000' }), server_result: { status: 'NEEDS_ATTENTION', message: 'Price changed.' } };
  // Every refusal the queue keeps blocks the register's close, so each one
  // is offered the acknowledgement, whatever the server answered: a
  // CONFLICT answer, a 409 (no stored result), a FAILED_REVIEW answer, a 422
  // or 404 (no stored result).
  const refusals = [
    ['a conflict answer', { ...queued('CREATE_CASH_SALE', 'CONFLICT', { offline_reference: 'K9X1P4' }), server_result: { status: 'CONFLICT', message: 'Duplicate sale.' } }],
    ['a 409 answer', queued('REGISTER_CLOSE_REQUEST', 'CONFLICT', { counted_cash: '90.0000' })],
    ['a FAILED_REVIEW answer', { ...queued('CREATE_CASH_SALE', 'FAILED_REVIEW', { offline_reference: 'K9X1P6' }), server_result: { status: 'FAILED_REVIEW', message: 'Refused after review.' } }],
    ['a 422 or 404 answer', queued('CREATE_CASH_SALE', 'FAILED_REVIEW', { offline_reference: 'K9X1P7' })],
  ];
  const others = [
    ['an accepted command', { ...queued('CREATE_CASH_SALE', 'SYNCED', { offline_reference: 'K9X1P5' }), server_result: { status: 'SYNCED', result: { transaction_id: 5 } } }],
    ['a command not answered yet', queued('REGISTER_CLOSE_REQUEST', 'PENDING', { counted_cash: '100.0000' })],
    ['a command on its way', queued('CREATE_CASH_SALE', 'SYNCING', { offline_reference: 'K9X1P8' })],
  ];
  const commands = [rejected, ...refusals.map(([, row]) => row), ...others.map(([, row]) => row)];
  const uuid = row => row.command.command_uuid;

  function reviewOf(page) {
    return page.evaluate(() => {
      const dialog = document.getElementById('erpDialog');
      return {
        open: dialog.open,
        heading: dialog.querySelector('h2').textContent,
        order: [...dialog.querySelectorAll('[data-dismiss], h2, :scope > .table-scroll > .erp-table, #ackReason, [data-acknowledge], [data-current-command], #currentCommand, p.muted')]
          .map(e => e.id || e.dataset.acknowledge && 'acknowledge' || e.dataset.currentCommand && 'compare' || e.className || e.tagName),
        sections: [...dialog.querySelectorAll('.erp-result > h3')].map(h => h.textContent),
        note: dialog.lastElementChild.textContent,
      };
    });
  }

  test('a rejected command (NEEDS_ATTENTION) offers the acknowledgement with its reason field', async () => {
    await withOffice(shared, officeRules({ state: { ok: authorized({ commands }) } }), async session => {
      const { page } = session;
      await show(session, 'center');
      await page.click(`#queue [data-command-review="${uuid(rejected)}"]`);
      const seen = await reviewOf(page);
      assert.equal(seen.open, true);
      assert.equal(seen.heading, 'Command review');
      assert.deepEqual(seen.order, ['BUTTON', 'erpTitle', 'erp-table', 'ackReason', 'acknowledge', 'compare', 'currentCommand', 'muted'],
        seen.order.join());
      assert.deepEqual(seen.sections.slice(0, 2), ['command', 'payload']);
      assert.equal(seen.sections.at(-1), 'server result');
      assert.equal(seen.note, 'Keep this saved request unchanged. Refresh the original invoice for a changed return; ask an authorized manager to review price, stock, disabled party, period, or permission changes before entering a replacement.');
      const field = await page.evaluate(() => {
        const input = document.getElementById('ackReason');
        return { label: input.labels[0].textContent, max: input.maxLength, min: input.minLength,
          button: document.querySelector('[data-acknowledge]').textContent, compare: document.querySelector('[data-current-command]').textContent };
      });
      assert.deepEqual(field, { label: 'Manager review reason', max: 500, min: 5,
        button: 'Acknowledge rejected intent; retain evidence', compare: 'Compare current server values' });
    });
  });

  for (const [name, row] of refusals) {
    test(`a refused command (${row.status}, ${name}) offers the acknowledgement too`, async () => {
      const answer = { ok: { acknowledged: true, command_uuid: uuid(row), reason: 'Refusal reviewed' } };
      const rules = officeRules({ state: { ok: authorized({ commands }) }, workspace_acknowledge: answer });
      await withOffice(shared, rules, async session => {
        const { page, script } = session;
        await show(session, 'center');
        await page.click(`#queue [data-command-review="${uuid(row)}"]`);
        const seen = await reviewOf(page);
        assert.deepEqual(seen.order, ['BUTTON', 'erpTitle', 'erp-table', 'ackReason', 'acknowledge', 'compare', 'currentCommand', 'muted'],
          seen.order.join());
        assert.equal(seen.sections.includes('server result'), row.server_result !== null);
        await page.fill('#ackReason', 'Refusal reviewed');
        await page.click('[data-acknowledge]');
        await settled(page);
        assert.deepEqual((await script.calls('workspace_acknowledge')).map(c => c.args), [{ id: uuid(row), reason: 'Refusal reviewed' }]);
        assert.equal(await page.textContent('[data-acknowledge]'), 'Rejected intent acknowledged; evidence retained');
      });
    });
  }

  for (const [name, row] of others) {
    test(`${name} offers no acknowledgement, only the comparison`, async () => {
      await withOffice(shared, officeRules({ state: { ok: authorized({ commands }) } }), async session => {
        const { page } = session;
        await show(session, 'center');
        await page.click(`#queue [data-command-review="${uuid(row)}"]`);
        const seen = await reviewOf(page);
        assert.deepEqual(seen.order, ['BUTTON', 'erpTitle', 'erp-table', 'compare', 'currentCommand', 'muted'], seen.order.join());
        assert.equal(seen.sections.includes('server result'), row.server_result !== null);
      });
    });
  }

  test('an acknowledgement sends the reason as typed; the button then says so and the dialog stays', async () => {
    const answer = { ok: { acknowledged: true, command_uuid: uuid(rejected), reason: '  Price rise approved  ' } };
    const rules = officeRules({ state: { ok: authorized({ commands }) }, workspace_acknowledge: answer });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await show(session, 'center');
      await page.click(`#queue [data-command-review="${uuid(rejected)}"]`);
      await page.fill('#ackReason', '  Price rise approved  ');
      const before = (await script.calls('state')).length;
      await page.click('[data-acknowledge]');
      await settled(page);
      assert.deepEqual((await script.calls('workspace_acknowledge')).map(c => c.args), [{ id: uuid(rejected), reason: '  Price rise approved  ' }]);
      assert.deepEqual(await page.evaluate(() => {
        const button = document.querySelector('[data-acknowledge]');
        return [button.textContent, button.disabled, document.getElementById('erpDialog').open];
      }), ['Rejected intent acknowledged; evidence retained', true, true]);
      assert.ok((await script.calls('state')).length > before, 'the page refreshed');
    });
  });

  test('a failed acknowledgement keeps the button; a reason under 5 characters is not sent', async () => {
    const failure = 'An authorized manager must review this confirmed rejection online.';
    const rules = officeRules({ state: { ok: authorized({ commands }) }, workspace_acknowledge: { error: failure } });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await show(session, 'center');
      await page.click(`#queue [data-command-review="${uuid(rejected)}"]`);
      const button = () => page.evaluate(() => {
        const b = document.querySelector('[data-acknowledge]');
        return [b.textContent, b.disabled];
      });
      const alert = () => page.evaluate(() => document.querySelector('#erpDialog > .modal-message').textContent);

      await page.fill('#ackReason', ' ok  ');
      await page.click('[data-acknowledge]');
      await settled(page);
      assert.equal(await messageText(page), 'Enter a manager review reason of at least 5 characters.');
      assert.equal((await script.calls('workspace_acknowledge')).length, 0);

      await page.fill('#ackReason', 'Price rise approved');
      await page.click('[data-acknowledge]');
      await settled(page);
      assert.equal(await messageText(page), failure);
      assert.equal(await messageIsFailure(page), true);
      assert.equal(await alert(), failure);
      assert.deepEqual(await button(), ['Acknowledge rejected intent; retain evidence', false]);
      assert.equal((await script.calls('workspace_acknowledge')).length, 1);
      // Typing stops at 500 characters.
      await page.fill('#ackReason', 'x'.repeat(600));
      assert.equal((await page.inputValue('#ackReason')).length, 500);
    });
  });

  test('the comparison shows the server\'s current values with their stamp; a failure keeps the block', async () => {
    const current = live({ answer: { status: 'NEEDS_ATTENTION' }, command_type: 'CREATE_CASH_SALE', command_uuid: uuid(rejected), status: 'NEEDS_ATTENTION' });
    const rules = officeRules({ state: { ok: authorized({ commands }) } }, { command_review: [current, { error: 'Offline: no cached result for this view.' }] });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await show(session, 'center');
      await page.click(`#queue [data-command-review="${uuid(rejected)}"]`);
      await page.click('[data-current-command]');
      await settled(page);
      const reads = (await script.calls('workspace_read')).filter(c => c.args.resource === 'command_review');
      assert.deepEqual(reads.map(c => c.args.params), [{ id: uuid(rejected) }]);
      const block = () => page.evaluate(() => document.getElementById('currentCommand').innerHTML);
      const shownBlock = await page.evaluate(() => ({
        stamp: document.querySelector('#currentCommand > .data-stamp').textContent,
        columns: [...document.querySelectorAll('#currentCommand > .table-scroll th')].map(th => th.textContent),
        sections: [...document.querySelectorAll('#currentCommand .erp-result > h3')].map(h => h.textContent),
      }));
      assert.match(shownBlock.stamp, /^Server response · /);
      assert.deepEqual(shownBlock.columns, ['command type', 'command uuid', 'status']);
      assert.deepEqual(shownBlock.sections, ['answer']);
      const painted = await block();
      await page.click('[data-current-command]');
      await settled(page);
      assert.equal(await messageText(page), 'Offline: no cached result for this view.');
      assert.equal(await block(), painted);
    });
  });
});

describe('parties and statements', () => {
  const party = (extra = {}) => live({ balance: '240.5000', party: { id: 12, name: 'Grace Okafor' }, role: 'customer', ...extra });

  for (const [name, answer, offered] of [
    ['a party whose ledger is authorized', party({ ledger_authorized: true }), true],
    ['a party whose ledger is not authorized', party({ ledger_authorized: false }), false],
    ['a party without the ledger flag', party(), false],
    ['a party whose flag is the text "true"', party({ ledger_authorized: 'true' }), false],
  ]) {
    test(`${name}: ${offered ? 'a Statement button' : 'no Statement'}`, async () => {
      await withOffice(shared, officeRules({}, { party: answer }), async session => {
        const { page, script } = session;
        await clickPainted(page, '<button data-party="12" data-role="customer">View / statement</button>');
        const reads = (await script.calls('workspace_read')).filter(c => c.args.resource === 'party');
        assert.deepEqual(reads.map(c => JSON.stringify(c.args.params)), ['{"role":"customer","id":12}']);
        const seen = await page.evaluate(() => {
          const dialog = document.getElementById('erpDialog');
          const statement = dialog.querySelector('[data-statement]');
          return {
            open: dialog.open,
            heading: dialog.querySelector('h2').textContent,
            stamp: !!dialog.querySelector('.data-stamp'),
            sections: [...dialog.querySelectorAll('.erp-result > h3')].map(h => h.textContent),
            statement: statement && [statement.textContent, statement.dataset.statement, statement.dataset.role],
          };
        });
        assert.deepEqual(seen, { open: true, heading: 'Party', stamp: true, sections: ['party'],
          statement: offered ? ['Statement', '12', 'customer'] : null });
      });
    });
  }

  test('on 2026-03-17 the statement covers 2026-03-01 to 2026-03-17', async () => {
    const statement = live({ balance: '240.5000', lines: [{ date: '2026-03-02', amount: '12.0000' }], start_date: '2026-03-01', end_date: '2026-03-17' });
    const rules = officeRules({}, { party: party({ ledger_authorized: true }), party_statement: statement });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await page.clock.setSystemTime(new Date(2026, 2, 17, 23, 30));
      await clickPainted(page, '<button data-party="13" data-role="supplier">View / statement</button>');
      await page.click('#erpDialog [data-statement]');
      await settled(page);
      const reads = (await script.calls('workspace_read')).filter(c => c.args.resource === 'party_statement');
      assert.deepEqual(reads.map(c => JSON.stringify(c.args.params)),
        ['{"role":"supplier","id":13,"start_date":"2026-03-01","end_date":"2026-03-17"}']);
      assert.deepEqual(await page.evaluate(() => ({
        open: document.getElementById('erpDialog').open,
        close: document.querySelector('#erpDialog button').textContent,
        heading: document.querySelector('#erpDialog h2').textContent,
        stamp: !!document.querySelector('#erpDialog .data-stamp'),
        sections: [...document.querySelectorAll('#erpDialog .erp-result > h3')].map(h => h.textContent),
      })), { open: true, close: 'Close', heading: 'Statement · this month', stamp: true, sections: ['lines'] });
    });
  });

  test('failures go to the message line: no party dialog opens, the open one stays as it was', async () => {
    const rules = officeRules({}, { party: [{ error: 'No such party.' }, party({ ledger_authorized: true })], party_statement: { error: 'Offline: no cached result for this view.' } });
    await withOffice(shared, rules, async session => {
      const { page } = session;
      await clickPainted(page, '<button data-party="12" data-role="customer">View / statement</button>');
      assert.equal(await messageText(page), 'No such party.');
      assert.equal(await dialogOpen(page, 'erpDialog'), false);

      await clickPainted(page, '<button data-party="12" data-role="customer">View / statement</button>');
      await page.click('#erpDialog [data-statement]');
      await settled(page);
      assert.equal(await messageText(page), 'Offline: no cached result for this view.');
      assert.equal(await messageIsFailure(page), true);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('erpDialog').open, document.querySelector('#erpDialog h2').textContent,
        !!document.querySelector('#erpDialog [data-statement]')]), [true, 'Party', true]);
    });
  });
});

describe('prints and the evidence of a count', () => {
  const receiptOf = page => page.evaluate(() => ({
    open: document.getElementById('receiptDialog').open,
    headings: [...document.querySelectorAll('#receipt > h2')].map(h => h.textContent),
    paragraphs: [...document.querySelectorAll('#receipt > p:not(.data-stamp)')].map(p => p.textContent),
    stamp: document.querySelector('#receipt > .data-stamp')?.textContent ?? null,
    print: document.getElementById('print').textContent,
  }));

  test('a server receipt: the transaction read by its number, its heading and stamp; Print', async () => {
    const transaction = live({ invoice_no: 'INV-2031-4100', transaction_id: 900, final_total: '24.5000', lines: [{ name: 'Loaf', quantity: '1.0000' }] });
    const rules = officeRules({}, { receipt: [transaction, { error: 'Offline: no cached result for this view.' }] });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await page.evaluate(() => { document.getElementById('print').textContent = 'Print provisional'; });
      await clickPainted(page, '<button data-canonical-print="900">View / print</button>');
      const reads = (await script.calls('workspace_read')).filter(c => c.args.resource === 'receipt');
      assert.deepEqual(reads.map(c => c.args.params), [{ id: 900 }]);
      const seen = await receiptOf(page);
      assert.deepEqual(seen.headings, ['Ledora transaction receipt']);
      assert.match(seen.stamp, /^Server response · /);
      assert.equal(seen.print, 'Print');
      assert.equal(seen.open, true);
      assert.deepEqual(await texts(page, '#receipt .erp-result > h3'), ['lines']);
      await page.click('#receiptClose');

      await clickPainted(page, '<button data-canonical-print="900">View / print</button>');
      assert.equal(await messageText(page), 'Offline: no cached result for this view.');
      assert.equal(await dialogOpen(page, 'receiptDialog'), false);
    });
  });

  // A confirmed cash in, or an offline purchase, in the operation dialog.
  async function confirmedCashIn(page) {
    await clickPainted(page, '<button data-operation="cash_in">Cash in</button>');
    await page.fill('#erpAmount', '150');
    await page.fill('#erpReason', 'Float top-up');
    await page.click('#erpForm button[type=submit]');
    await settled(page);
    await page.click('#erpConfirm');
    await settled(page);
  }
  const applied = { applied_at: '2031-05-03T09:41:00+00:00', kind: 'cash_in', operation_id: 88, status: 'APPLIED' };
  const previewed = { ok: { preview: { amount: '150.0000', fingerprint: 'f0e1d2' }, decision: 'ALLOWED' } };

  for (const [name, snapshot, business, location] of [
    ['with the business and location of the policy', authorized(), 'Harbor Fresh Market', 'Dockside Store'],
    ['headed "Ledora" when the policy names no business', authorized({ policy: policy({ business: null, location: null }) }), 'Ledora', ''],
  ]) {
    test(`the print of a confirmed operation, ${name}`, async () => {
      const rules = officeRules({ state: { ok: snapshot }, workspace_action: [previewed, { ok: applied }] }, { money_accounts: live({ data: [{ id: 1, name: 'Front drawer', kind: 'cash' }] }) });
      await withOffice(shared, rules, async session => {
        const { page } = session;
        await confirmedCashIn(page);
        await page.click('#erpPreview [data-print-evidence]');
        const seen = await receiptOf(page);
        assert.deepEqual(seen.headings, [business, 'Cash in']);
        assert.deepEqual(seen.paragraphs.slice(0, 1), [location]);
        assert.equal(seen.print, 'Print');
        assert.equal(seen.open, true);
        assert.equal(await dialogOpen(page, 'erpDialog'), true, 'the receipt opens over the operation dialog');
        assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#receipt tbody td')].map(td => td.textContent)),
          ['2031-05-03T09:41:00+00:00', 'cash_in', '88', 'APPLIED']);
      });
    });
  }

  test('the print of a pending offline purchase shows the queued command', async () => {
    const queuedPurchase = { command_uuid: 'c0ffee00-0000-4000-8000-000000000001', command_type: 'CREATE_CASH_PURCHASE',
      payload: { offline_reference: 'OFF-C0FFEE00-0000-4000-8000-000000000001', total: '18.9000' } };
    const rules = officeRules({ state: { ok: authorized({ policy: policy({ offline_purchase: 'AVAILABLE' }) }) }, workspace_queue: { ok: queuedPurchase } });
    await withOffice(shared, rules, async session => {
      const { page } = session;
      await clickPainted(page, '<button data-operation="purchase_create">Purchase</button>');
      await page.click('#queueOffline');
      await settled(page);
      await page.click('#erpPreview [data-print-evidence]');
      const seen = await receiptOf(page);
      assert.deepEqual(seen.headings, ['Harbor Fresh Market', 'Purchase bill']);
      assert.equal(seen.print, 'Print');
      assert.deepEqual(await texts(page, '#receipt .erp-result > h3'), ['payload']);
    });
  });

  test('a print button without a printable operation does nothing', async () => {
    await withOffice(shared, officeRules(), async session => {
      const { page } = session;
      await clickPainted(page, '<button data-print-evidence>Print</button>');
      assert.equal(await dialogOpen(page, 'receiptDialog'), false);
    });
  });

  test('a submitted count shows its stored draft; an unknown draft opens nothing', async () => {
    const draft = {
      id: '6f1c7a52-8d2e-4a55-9d57-0b8a4f7e2c11',
      operation_result: { operation_id: 41, status: 'APPLIED' },
      operation_status: 'SYNCED',
      payload: { kind: 'count', date: '2031-05-03', reason: 'Shelf A', lines: [{ variation_id: 10, expected: '4', counted: '5' }] },
    };
    await withOffice(shared, officeRules({ workspace_local: localOf([], [draft]) }), async session => {
      const { page } = session;
      await clickPainted(page, '<button data-count-evidence="unknown">Count</button>');
      assert.equal(await dialogOpen(page, 'erpDialog'), false);
      await show(session, 'inventory');
      await page.click(`#countDrafts [data-count-evidence="${draft.id}"]`);
      assert.deepEqual(await page.evaluate(() => {
        const dialog = document.getElementById('erpDialog');
        return {
          open: dialog.open,
          heading: dialog.querySelector('h2').textContent,
          columns: [...dialog.querySelector(':scope > .table-scroll').querySelectorAll('th')].map(th => th.textContent),
          sections: [...dialog.querySelectorAll(':scope > .erp-result > h3')].map(h => h.textContent),
          note: dialog.lastElementChild.textContent,
        };
      }), {
        open: true,
        heading: 'Submitted count evidence',
        columns: ['id', 'operation status'],
        sections: ['operation result', 'payload'],
        note: 'This submitted count is retained unchanged. Use Sync to recover an interrupted request.',
      });
    });
  });
});

test('server values with mark-up in them show as text in every evidence screen', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">"\'&amp;';
  const evilOperation = { ...operation(ids(1), evil, 'PENDING'), id: evil + ids(1), payload: { [evil]: evil } };
  const evilCommand = { command: { command_uuid: evil, command_type: evil, payload: { offline_reference: evil } }, status: evil, server_result: { status: 'NEEDS_ATTENTION', message: evil } };
  const answer = data => ({ ok: { data, cached: true, as_of: evil } });
  const rules = officeRules({
    state: { ok: authorized({ commands: [evilCommand], policy: policy({ business: { name: evil }, location: { name: evil } }) }) },
    workspace_local: localOf([evilOperation]),
  }, {
    register: answer({ data: [{ id: 5, [evil]: evil }] }),
    party: answer({ ledger_authorized: true, [evil]: evil }),
    command_review: answer({ [evil]: { [evil]: evil } }),
    receipt: answer({ [evil]: [{ [evil]: evil }] }),
  });
  await withOffice(shared, rules, async session => {
    const { page } = session;
    const clean = () => page.evaluate(() => ({
      pwned: window.__pwned ?? null,
      images: document.querySelectorAll('img[src=x]').length,
    }));
    await show(session, 'center');
    await page.click('#erpSync [data-review]');
    await page.click('#erpDialog [data-dismiss]');
    await page.click('#queue [data-command-review]');
    await page.click('#erpDialog [data-current-command]');
    await settled(page);
    assert.deepEqual(await clean(), { pwned: null, images: 0 });
    assert.equal(await page.evaluate(() => document.querySelector('#erpDialog [data-acknowledge]').dataset.acknowledge.startsWith('<img')), true);
    await page.click('#erpDialog [data-dismiss]');
    await show(session, 'reports');
    await page.click('#erpRegister [data-register-print]');
    assert.equal(await page.evaluate(() => document.querySelector('#receipt > h2').textContent), evil);
    await page.click('#receiptClose');
    await clickPainted(page, '<button data-canonical-print="1">Print</button>');
    await page.click('#receiptClose');
    await clickPainted(page, '<button data-party="1" data-role="customer">Party</button>');
    assert.deepEqual(await clean(), { pwned: null, images: 0 });
    await page.click('#erpDialog [data-dismiss]');
  });
});
