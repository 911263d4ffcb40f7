// Forms and dialogs by keyboard, against a scripted bridge: Enter in a
// dialog's field does what its primary button does; after each action the
// focus lands on the control the operator needs next, inside the dialog
// that is open; a form that cannot be sent names the field it needs and
// marks its required fields; a refusal brings its field into view and a
// success clears it; an acknowledgement the device keeps shows as done and
// is not sent again; a successful synchronisation ends a view's offline
// failure.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, identity, notEnrolled, queued } from './support/snapshots.mjs';
import { openRegister, product, searchAnswer, settled } from './support/counter.mjs';
import { live, officeRules, show, withOffice } from './support/office.mjs';

const shared = sharedHostAndBrowser();

// A cashier's typing speed, and a key pressed as the keyboard does.
const typing = { delay: 15 };
const type = (page, text) => page.keyboard.type(text, typing);
const press = (page, key) => page.keyboard.press(key);

const offline = 'Offline: no cached result for this view.';
const refused = { ...queued('CREATE_CASH_SALE', 'CONFLICT', { offline_reference: 'S7Q2M4', total: '24.0000' }), server_result: { status: 'NEEDS_ATTENTION', message: 'Price changed.' } };
const refusedId = refused.command.command_uuid;
const shifts = live({ data: [{ id: 41, expected: '100.0000' }], accepted_commands: [] });
const acknowledged = { ok: { acknowledged: true, command_uuid: refusedId } };

const focused = page => page.evaluate(() => {
  const e = document.activeElement;
  return e === document.body || !e ? 'body' : e.id || e.dataset.operation || Object.keys(e.dataset).join(',') || e.textContent.trim();
});
const alertText = page => page.evaluate(() => {
  const alert = document.querySelector('dialog[open] > .modal-message');
  return alert && !alert.hidden ? alert.textContent : '';
});
const lineText = page => page.evaluate(() => (document.getElementById('message').hidden ? '' : document.getElementById('message').textContent));
const dialogOpen = (page, id) => page.evaluate(d => document.getElementById(d).open, id);
const args = async (script, cmd) => (await script.calls(cmd)).map(call => call.args);

async function openReview(session) {
  await show(session, 'center');
  await session.page.click(`#queue [data-command-review="${refusedId}"]`);
  await session.page.focus('#ackReason');
}

// Opens an operation dialog from a painted button, as the views do.
async function operation(session, kind) {
  const { page } = session;
  await page.evaluate(k => {
    document.getElementById('workspace').insertAdjacentHTML('beforeend', '<button class="test-opener" data-operation="' + k + '">Open</button>');
  }, kind);
  await page.click('button.test-opener');
  await settled(page);
  await page.waitForFunction(() => document.getElementById('erpDialog').open);
}

// A cash in of 150 with its reason, typed.
async function fillCashIn(page) {
  await page.focus('#erpAmount');
  await type(page, '150');
  await page.focus('#erpReason');
  await type(page, 'Float top-up');
}

// A purchase bill of one product found by its name, at this price, with
// its reason, typed.
async function fillPurchase(page, price) {
  await page.focus('#erpProductSearch');
  await type(page, 'Sourdough');
  await page.waitForSelector('[data-add-erp="0"]');
  await page.click('[data-add-erp="0"]');
  await page.focus('[data-erp-price="0"]');
  await type(page, price);
  await page.focus('#erpReason');
  await type(page, 'Weekly delivery');
}

// The register dialog from the strip's button, pressed by its key.
async function registerFromStrip(page, button) {
  await page.focus('#' + button);
  await press(page, 'Enter');
  await page.waitForFunction(() => document.getElementById('registerDialog').open && document.activeElement.id === 'registerCash');
}

describe('Enter in a dialog\'s field does what its primary button does', () => {
  const cases = [
    // name, rules, keys that open the dialog and fill it ending in the field, the command and arguments Enter sends
    ['Open Register: the opening cash', { state: { ok: authorized() } }, async ({ page }) => {
      await registerFromStrip(page, 'openRegister');
      await type(page, '150');
    }, 'open_register', { opening: '150', account: 1 }],
    ['Open Register: the cash account after the cash', { state: { ok: authorized() } }, async ({ page }) => {
      await registerFromStrip(page, 'openRegister');
      await type(page, '80.5');
      await press(page, 'Tab');
      assert.equal(await focused(page), 'accountId');
    }, 'open_register', { opening: '80.5', account: 1 }],
    // The first Enter reviews the count, the second confirms it.
    ['Close Register: the counted cash, reviewed, then confirmed', { state: { ok: authorized({ register: openRegister() }) } }, async ({ page, script }) => {
      await registerFromStrip(page, 'closeRegister');
      await type(page, '100');
      await press(page, 'Enter');
      await settled(page);
      assert.equal(await page.isVisible('#registerConfirm'), true);
      assert.deepEqual(await args(script, 'close_register'), []);
    }, 'close_register', { counted: '100', note: '' }],
    ['the count explanation, after a count with a difference', { state: { ok: authorized({ register: openRegister() }) } }, async ({ page }) => {
      await registerFromStrip(page, 'closeRegister');
      await type(page, '98');
      await press(page, 'Tab');
      await type(page, 'Two coins short');
      await press(page, 'Enter');
      await settled(page);
      assert.equal(await page.isVisible('#registerConfirm'), true);
    }, 'close_register', { counted: '98', note: 'Two coins short' }],
    ['the manager review reason', { state: { ok: authorized({ commands: [refused] }) }, workspace_acknowledge: acknowledged }, async session => {
      await openReview(session);
      await type(session.page, 'Price rise approved');
    }, 'workspace_acknowledge', { id: refusedId, reason: 'Price rise approved' }],
    ['the second profile\'s address', { state: { ok: authorized() }, workspace_profile: { ok: null } }, async ({ page }) => {
      await page.click('#settingsButton');
      await page.focus('#profileServer');
      await type(page, 'https://north.ledora.example.com');
    }, 'workspace_profile', { server: 'https://north.ledora.example.com' }],
  ];
  for (const [name, rules, fill, cmd, sent] of cases) {
    test(name, async () => {
      const all = officeRules({ open_register: { ok: openRegister() }, close_register: { ok: null }, ...rules }, { register: shifts });
      await withOffice(shared, all, async session => {
        await fill(session);
        await press(session.page, 'Enter');
        await settled(session.page);
        assert.deepEqual(await args(session.script, cmd), [sent]);
      });
    });
  }
});

describe('after an action the focus lands on the next control, inside the open dialog', () => {
  test('Register Device & Initial Sync: on Open Register of the workspace it opened', async () => {
    const rules = {
      state: [{ ok: notEnrolled({ server: 'https://ledora.example.com' }) }, { ok: authorized() }],
      finish_enrollment: { ok: identity() },
      sync: { ok: { status: 'ONLINE' } },
    };
    await withPage(shared.browser, shared.host.origin, { rules, clock: true }, async ({ page, script }) => {
      await script.waitUntilSettled('state');
      await page.focus('#finish');
      await press(page, 'Enter');
      await page.waitForFunction(() => document.getElementById('message').textContent !== '');
      await settled(page);
      assert.equal(await page.isVisible('#workspace'), true);
      assert.equal(await focused(page), 'openRegister');
    });
  });

  // Opened from the strip on the home page, whose strip button hides once
  // the register's state changes: the focus goes on to the page's first
  // action, "New sale".
  const register = [
    ['Open Register', [{ ok: authorized() }, { ok: authorized({ register: openRegister() }) }], 'openRegister', async page => {
      await type(page, '150');
      await press(page, 'Enter');
    }],
    ['the register\'s close', [{ ok: authorized({ register: openRegister() }) }, { ok: authorized({ register: openRegister({ local_status: 'closed_locally', counted_cash: '100.0000' }) }) }],
      'closeRegister', async (page, script) => {
        await type(page, '100');
        await press(page, 'Enter');
        await page.waitForSelector('#registerConfirm', { state: 'visible' });
        await press(page, 'Enter');
        await script.waitForCalls('sync');
      }],
  ];
  for (const [name, states, button, keys] of register) {
    test(`${name} from the home page: on its first action`, async () => {
      const rules = officeRules({ state: states, open_register: { ok: openRegister() }, close_register: { ok: null } }, { register: shifts });
      await withOffice(shared, rules, async session => {
        const { page, script } = session;
        await show(session, 'home');
        await registerFromStrip(page, button);
        await keys(page, script);
        await settled(page);
        await script.waitUntilSettled('sync');
        assert.equal(await dialogOpen(page, 'registerDialog'), false);
        assert.equal(await page.isVisible('#' + button), false);
        assert.equal(await page.evaluate(() => document.activeElement.dataset.go), 'pos');
      });
    });
  }

  test('Acknowledge: on the review\'s next control, the dialog still open', async () => {
    const rules = officeRules({ state: { ok: authorized({ commands: [refused] }) }, workspace_acknowledge: acknowledged });
    await withOffice(shared, rules, async session => {
      const { page } = session;
      await openReview(session);
      await type(page, 'Price rise approved');
      await press(page, 'Tab');
      assert.equal(await focused(page), 'acknowledge');
      await press(page, 'Enter');
      await settled(page);
      assert.equal(await dialogOpen(page, 'erpDialog'), true);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Compare current server values');
    });
  });

  const reviewed = { ok: { preview: { fingerprint: 'f1', total: '150.0000' }, decision: 'ALLOWED' } };
  const confirms = [
    // name, kind, keys that fill the form (the focus in its last field), the confirmation's answer, where the focus lands
    ['cash in, confirmed: on its receipt\'s print', 'cash_in', fillCashIn, { ok: { operation_id: 88, status: 'APPLIED' } }, 'printEvidence'],
    ['a purchase bill, confirmed: on its receipt\'s print', 'purchase_create', page => fillPurchase(page, '2.5'), { ok: { operation_id: 89, status: 'APPLIED' } }, 'printEvidence'],
    ['cash in, refused on confirmation: on the dialog\'s Close', 'cash_in', fillCashIn, { error: 'The period is closed.' }, 'dismiss'],
  ];
  for (const [name, kind, fill, answer, target] of confirms) {
    test(`Confirm operation, ${name}`, async () => {
      const rules = officeRules({
        workspace_action: [reviewed, answer],
        search_products: searchAnswer([product(101, { name: 'Golden Sourdough Loaf' })]),
      });
      await withOffice(shared, rules, async session => {
        const { page, script } = session;
        await operation(session, kind);
        await fill(page);
        await press(page, 'Enter');
        await settled(page);
        await page.waitForSelector('#erpConfirm');
        await page.focus('#erpConfirm');
        await press(page, 'Enter');
        await settled(page);
        assert.deepEqual((await args(script, 'workspace_action')).map(a => a.preview), [true, false]);
        assert.equal(await dialogOpen(page, 'erpDialog'), true);
        assert.equal(await page.evaluate(() => document.getElementById('erpDialog').contains(document.activeElement)), true);
        assert.equal(await focused(page), target);
      });
    });
  }

  test('a list\'s Next page to its last page: on the first row of that page', async () => {
    const row = id => ({ id, invoice_no: 'INV-' + id, final_total: '12.0000' });
    const sales = [live({ data: [row(901), row(902)], next_cursor: 902 }), live({ data: [row(903)], next_cursor: null })];
    await withOffice(shared, officeRules({}, { sales }), async session => {
      const { page, script } = session;
      await show(session, 'sell');
      await page.focus('#sell .next-page');
      await press(page, 'Enter');
      await script.waitUntilSettled('workspace_read');
      await page.waitForFunction(() => document.querySelector('#sell .next-page').hidden);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.canonicalPrint), '903');
    });
  });
});

describe('a form that cannot be sent names the field it needs', () => {
  const cases = [
    // name, kind, keys that fill it, the alert, the field that takes the focus
    ['a purchase bill without its reason', 'purchase_create', async () => {}, 'Notes / reason is required.', 'erpReason'],
    ['cash in below the least amount', 'cash_in', async page => {
      await page.focus('#erpAmount');
      await type(page, '0.00001');
      await page.focus('#erpReason');
      await type(page, 'Float top-up');
    }, 'Amount must be at least 0.0001.', 'erpAmount'],
    ['a purchase bill line without its price', 'purchase_create', page => fillPurchase(page, '0'), 'Net purchase price for Golden Sourdough Loaf must be at least 0.0001.', 'price'],
  ];
  for (const [name, kind, fill, text, field] of cases) {
    test(name, async () => {
      const rules = officeRules({ search_products: searchAnswer([product(101, { name: 'Golden Sourdough Loaf' })]) });
      await withOffice(shared, rules, async session => {
        const { page, script } = session;
        await operation(session, kind);
        await fill(page);
        await page.click('#erpForm button[type=submit]');
        await settled(page);
        assert.equal(await alertText(page), text);
        assert.deepEqual(await args(script, 'workspace_action'), []);
        const at = await page.evaluate(() => {
          const e = document.activeElement;
          return e.id || (e.dataset.erpPrice !== undefined ? 'price' : e.tagName);
        });
        assert.equal(at, field);
      });
    });
  }

  test('required fields are marked, also those that a choice makes required', async () => {
    await withOffice(shared, officeRules(), async session => {
      const { page } = session;
      await operation(session, 'purchase_create');
      const marked = () => page.evaluate(() => ['erpDate', 'erpReason', 'erpReference', 'erpAmount', 'erpMoney'].filter(id => {
        const label = document.getElementById(id).closest('label');
        return getComputedStyle(label, '::after').content === '"Required"';
      }));
      assert.deepEqual(await marked(), ['erpDate', 'erpReason']);
      await page.focus('#erpPayNow');
      await press(page, 'Space');
      assert.deepEqual(await marked(), ['erpDate', 'erpReason', 'erpAmount', 'erpMoney']);
    });
  });
});

describe('a refusal brings its field into view; a success clears it', () => {
  // A review taller than the window: the reason field lies below its top.
  const long = { ...refused, command: { ...refused.command, payload: { ...refused.command.payload, lines: Array.from({ length: 40 }, (_, i) => ({ name: 'Line ' + i, quantity: '1' })) } } };
  const inView = (page, id) => page.evaluate(i => {
    const field = document.getElementById(i).getBoundingClientRect();
    const dialog = document.querySelector('dialog[open]').getBoundingClientRect();
    return field.top >= Math.max(dialog.top, 0) && field.bottom <= Math.min(dialog.bottom, innerHeight);
  }, id);

  test('the manager review reason: refused without one, then acknowledged', async () => {
    const rules = officeRules({ state: { ok: authorized({ commands: [long] }) }, workspace_acknowledge: acknowledged });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await show(session, 'center');
      await page.click(`#queue [data-command-review="${refusedId}"]`);
      await page.focus('[data-acknowledge]');
      await press(page, 'Enter');
      await settled(page);
      const refusal = 'Enter a manager review reason of at least 5 characters.';
      assert.equal(await alertText(page), refusal);
      assert.equal(await focused(page), 'ackReason');
      assert.equal(await inView(page, 'ackReason'), true);
      await type(page, 'Price rise approved');
      await press(page, 'Enter');
      await settled(page);
      assert.equal((await script.calls('workspace_acknowledge')).length, 1);
      assert.equal(await page.textContent('[data-acknowledge]'), 'Rejected intent acknowledged; evidence retained');
      assert.equal(await alertText(page), '');
      assert.equal(await lineText(page), '');
    });
  });

  const register = [
    // name, keys in the close dialog, the refusal, its field
    ['no counted cash', async () => {}, 'Enter counted cash.', 'registerCash'],
    ['a difference without its explanation', async page => {
      await type(page, '90');
      await press(page, 'Enter');
      await page.waitForSelector('#registerConfirm', { state: 'visible' });
      await page.focus('#registerConfirm');
    }, 'Explain the cash count difference.', 'closeNote'],
  ];
  for (const [name, keys, refusal, field] of register) {
    test(`the register's close: ${name}`, async () => {
      const rules = officeRules({ state: { ok: authorized({ register: openRegister() }) } }, { register: shifts });
      await withOffice(shared, rules, async session => {
        const { page, script } = session;
        await page.setViewportSize({ width: 960, height: 640 });
        await registerFromStrip(page, 'closeRegister');
        await keys(page);
        await press(page, 'Enter');
        await settled(page);
        assert.equal(await alertText(page), refusal);
        assert.equal(await focused(page), field);
        assert.equal(await inView(page, field), true);
        assert.deepEqual(await args(script, 'close_register'), []);
      });
    });
  }
});

describe('an acknowledgement the device keeps', () => {
  const cleared = { ok: { drafts: [], operations: [], acknowledged: [refusedId] } };

  test('shows as done in the review, and nothing is sent again', async () => {
    const rules = officeRules({ state: { ok: authorized({ commands: [refused] }) }, workspace_local: cleared, workspace_acknowledge: acknowledged });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await show(session, 'center');
      await page.click(`#queue [data-command-review="${refusedId}"]`);
      assert.deepEqual(await page.evaluate(() => {
        const button = document.querySelector('[data-acknowledge]');
        return [button.textContent, button.disabled, document.getElementById('ackReason').disabled];
      }), ['Rejected intent acknowledged; evidence retained', true, true]);
      await page.click('[data-acknowledge]', { force: true });
      await settled(page);
      assert.deepEqual(await args(script, 'workspace_acknowledge'), []);
    });
  });

  test('a second press queued behind the first sends nothing; the review opened again shows it done', async () => {
    const rules = officeRules({ state: { ok: authorized({ commands: [refused] }) }, workspace_acknowledge: 'hold' });
    await withOffice(shared, rules, async session => {
      const { page, script } = session;
      await openReview(session);
      await type(page, 'Price rise approved');
      await press(page, 'Enter');
      await press(page, 'Enter');
      await script.waitForCalls('workspace_acknowledge');
      await page.evaluate(answer => window.__script.settle('workspace_acknowledge', answer), acknowledged);
      await settled(page);
      await press(page, 'Escape');
      await page.click(`#queue [data-command-review="${refusedId}"]`);
      assert.equal(await page.evaluate(() => document.querySelector('[data-acknowledge]').disabled), true);
      assert.equal((await script.calls('workspace_acknowledge')).length, 1);
    });
  });
});

describe('a successful synchronisation ends a view\'s offline failure', () => {
  const row = { id: 901, invoice_no: 'INV-901', final_total: '12.0000' };
  const cases = [
    // name, the pass's answer, the message line after it, the rows shown after it
    ['the pass reaches the server', { ok: { status: 'ONLINE' } }, '', ['INV-901']],
    ['the pass stays offline', { ok: { status: 'OFFLINE' } }, offline, []],
  ];
  for (const [name, pass, after, rows] of cases) {
    test(name, async () => {
      const rules = officeRules({ sync: pass }, { sales: [{ error: offline }, live({ data: [row], next_cursor: null })] });
      await withOffice(shared, rules, async session => {
        const { page, script } = session;
        await show(session, 'sell');
        assert.equal(await lineText(page), offline);
        await page.click('#sync');
        await script.waitUntilSettled('sync');
        await page.waitForFunction(() => !syncing);
        await script.waitUntilSettled('workspace_read');
        assert.equal(await lineText(page), after);
        assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#sell .erp-list td')].map(td => td.textContent)
          .filter(text => text.startsWith('INV-'))), rows);
      });
    });
  }
});
