// The shared page runtime against a scripted bridge: formatting, the message
// line, the action chain, refresh, connection indicators, background
// synchronisation and its timer, page switching, function keys and escaping.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, identity, notEnrolled, queued } from './support/snapshots.mjs';

const shared = sharedHostAndBrowser();

const online = { state: { ok: authorized() }, sync: { ok: { status: 'ONLINE' } } };

// A tab on the scripted bridge with the paused clock: on an authorized
// device the 15-second timer would otherwise start passes of its own beside
// what a test does once the test runs long on a loaded machine. The timer's
// own test runs the clock.
const open = (options, body) => withPage(shared.browser, shared.host.origin, { clock: true, ...options }, body);

async function ready(page, script) {
  await script.waitUntilSettled('state');
  await page.waitForFunction(() => data.authorized !== undefined);
}

describe('formatting', () => {
  test('escape, label, badge, money and when', async () => {
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      const seen = await page.evaluate(() => ({
        escape: [escape('<a href="x">Tom & Jerry\'s</a>'), escape(null), escape(undefined), escape(0), escape(12.5), escape(false)],
        labels: ['PENDING', 'SYNCING', 'SYNCED', 'CONFLICT', 'FAILED_REVIEW', 'ONLINE', 'OFFLINE', 'NEEDS_ATTENTION', undefined, null]
          .map(word => label(word)),
        badges: ['CONFLICT', 'FAILED_REVIEW', 'PENDING', 'OFFLINE', 'SYNCING', 'SYNCED', 'ONLINE', '<b>x</b>'].map(word => badge(word)),
        money: [money('12.5000'), money(3), money(null), money(undefined), money('0.12345'), money('1234.5')],
        expected: [12.5, 3, 0, 0, 0.12345, 1234.5].map(n => 'EUR ' + n.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 4 })),
        when: [when(''), when(null), when(undefined), when('2031-05-03T09:15:00+00:00')],
        whenExpected: new Date('2031-05-03T09:15:00+00:00').toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
      }));
      assert.deepEqual(seen.escape, ['&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;', '', '', '0', '12.5', 'false']);
      assert.deepEqual(seen.labels, ['Waiting to sync', 'Syncing', 'Synchronized', 'Conflict', 'Failed review', 'Online',
        'Offline', 'NEEDS_ATTENTION', 'Offline', 'Offline']);
      assert.deepEqual(seen.badges, [
        '<span class="badge attention">Conflict</span>',
        '<span class="badge attention">Failed review</span>',
        '<span class="badge offline">Waiting to sync</span>',
        '<span class="badge offline">Offline</span>',
        '<span class="badge syncing">Syncing</span>',
        '<span class="badge online">Synchronized</span>',
        '<span class="badge online">Online</span>',
        '<span class="badge online">&lt;b&gt;x&lt;/b&gt;</span>',
      ]);
      assert.deepEqual(seen.money.slice(0, 4), seen.expected.slice(0, 4));
      assert.equal(seen.money[4], 'EUR ' + (0.1235).toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 4 }));
      assert.equal(seen.money[5], seen.expected[5]);
      assert.deepEqual(seen.when, ['Not yet', 'Not yet', 'Not yet', seen.whenExpected]);
    });
  });
});

describe('message line', () => {
  const cases = [
    // text, failure, shown on the line, success style, renewal banner
    ['Cash sale saved. Provisional receipt ready.', false, true, true, false],
    ['Sale held on this device.', false, true, true, false],
    ['Register open', false, true, true, false],
    ['Counter connected. Your workspace is ready.', false, true, true, false],
    ['Draft could not be saved.', true, true, false, false],
    ['Add products first.', false, true, false, false],
    ['Offline access has expired. Sign in again while connected.', true, false, false, true],
    ['Sign in while connected to unlock this workspace.', false, false, false, true],
  ];
  test('styles and the renewal banner', async () => {
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      for (const [text, failure, shown, success, renewal] of cases) {
        const seen = await page.evaluate(([t, f]) => {
          document.getElementById('renewal').hidden = true;
          message('');
          message(t, f);
          const line = document.getElementById('message');
          return {
            shown: !line.hidden,
            text: line.textContent,
            success: line.classList.contains('success'),
            renewal: !document.getElementById('renewal').hidden,
            color: getComputedStyle(line).color,
          };
        }, [text, failure]);
        assert.equal(seen.shown, shown, text);
        if (shown) assert.equal(seen.text, text);
        assert.equal(seen.success, success, text);
        assert.equal(seen.renewal, renewal, text);
        if (shown) assert.equal(seen.color, success ? 'rgb(22, 112, 77)' : 'rgb(120, 82, 24)', text);
      }
      const cleared = await page.evaluate(() => {
        message('Something');
        message('');
        const line = document.getElementById('message');
        return [line.hidden, line.textContent];
      });
      assert.deepEqual(cleared, [true, '']);
      // Not hidden but empty: it takes no space.
      const box = await page.evaluate(() => {
        const line = document.getElementById('message');
        line.hidden = false;
        return line.getBoundingClientRect().height;
      });
      assert.equal(box, 0);
    });
  });

  test('an open dialog shows the text in its alert, also an expiry text', async () => {
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      await page.click('#settingsButton');
      const seen = await page.evaluate(() => {
        message('Server profile could not be opened.', true);
        const dialog = document.getElementById('settingsDialog');
        const alert = dialog.firstElementChild;
        const first = [alert.className, alert.getAttribute('role'), alert.textContent, alert.hidden,
          document.getElementById('message').textContent];
        message('Offline access has expired. Sign in again while connected.', true);
        const second = [alert.textContent, document.getElementById('message').hidden, !document.getElementById('renewal').hidden];
        message('');
        return { first, second, emptied: [alert.hidden, alert.textContent], alerts: dialog.querySelectorAll('.modal-message').length };
      });
      assert.deepEqual(seen.first, ['modal-message', 'alert', 'Server profile could not be opened.', false, 'Server profile could not be opened.']);
      assert.deepEqual(seen.second, ['Offline access has expired. Sign in again while connected.', true, true]);
      assert.deepEqual(seen.emptied, [true, '']);
      assert.equal(seen.alerts, 1);
    });
  });
});

describe('action chain', () => {
  test('runs actions strictly in order; a failure is shown and the chain goes on', async () => {
    const rules = { ...online, first: 'hold', second: { ok: 2 }, third: { error: 'Storage busy.' }, fourth: { ok: 4 } };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await page.evaluate(() => {
        window.order = [];
        action(async () => { order.push('1 start'); await invoke('first'); order.push('1 end'); });
        action(async () => { order.push('2 start'); await invoke('second'); order.push('2 end'); });
        action(async () => { order.push('3 start'); await invoke('third'); order.push('3 never'); });
        window.lastTail = action(async () => { order.push('4 start'); await invoke('fourth'); order.push('4 end'); });
      });
      await script.waitForCalls('first');
      assert.deepEqual(await page.evaluate(() => order), ['1 start']);
      assert.deepEqual((await script.commands()).filter(c => c !== 'state'), ['first']);
      await script.settle('first', { error: 'Draft could not be saved.' });
      const settled = await page.evaluate(async () => {
        const value = await window.lastTail;
        return { value, order };
      });
      assert.equal(settled.value, undefined);
      assert.deepEqual(settled.order, ['1 start', '2 start', '2 end', '3 start', '4 start', '4 end']);
      assert.deepEqual((await script.commands()).filter(c => c !== 'state'), ['first', 'second', 'third', 'fourth']);
      // The last failure stands on the line, in the ordinary style.
      const line = await page.evaluate(() => [document.getElementById('message').textContent,
        document.getElementById('message').classList.contains('success')]);
      assert.deepEqual(line, ['Storage busy.', false]);
    });
  });

  test('a thrown text and a synchronous throw are shown as failures', async () => {
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      const seen = await page.evaluate(async () => {
        await action(() => { throw 'Add products first.'; });
        const first = document.getElementById('message').textContent;
        await action(async () => { throw new Error('Draft could not be saved.'); });
        return [first, document.getElementById('message').textContent, document.getElementById('message').classList.contains('success')];
      });
      assert.deepEqual(seen, ['Add products first.', 'Draft could not be saved.', false]);
    });
  });
});

describe('refresh', () => {
  const screens = [
    ['authorized', authorized(), { workspace: true, enrollment: false, renewal: false }],
    ['never enrolled', notEnrolled(), { workspace: false, enrollment: true, renewal: false }],
    ['pairing started', notEnrolled({ server: 'https://ledora.example.com' }), { workspace: false, enrollment: true, renewal: false }],
    ['access lost', notEnrolled({ identity: identity(), server: 'https://ledora.example.com' }), { workspace: false, enrollment: true, renewal: true }],
    ['identity without a business', notEnrolled({ identity: identity({ business_id: '' }) }), { workspace: false, enrollment: true, renewal: false }],
  ];
  for (const [name, snapshot, expected] of screens) {
    test(`which screen shows: ${name}`, async () => {
      await open({ rules: { state: { ok: snapshot } } }, async ({ page, script }) => {
        await ready(page, script);
        const seen = await page.evaluate(() => Object.fromEntries(['workspace', 'enrollment', 'renewal']
          .map(id => [id, !document.getElementById(id).hidden])));
        assert.deepEqual(seen, expected);
      });
    });
  }

  test('shell labels and the enrollment fields', async () => {
    const rules = { state: [{ ok: notEnrolled() }, { ok: authorized() }, { ok: notEnrolled({ server: 'https://other.example.com', identity: identity({ friendly_name: 'Back Counter' }) }) }] };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      const labels = () => page.evaluate(() => ['deviceLabel', 'businessLabel', 'locationLabel', 'cashierLabel', 'server', 'deviceName']
        .map(id => document.getElementById(id).value ?? document.getElementById(id).textContent));
      assert.deepEqual(await labels(), ['Not connected', 'Ledora Desktop', 'Your counter, ready for the day', 'Cashier workspace', '', '']);
      // What stands in a field is never overwritten; an empty field is filled.
      await page.fill('#deviceName', 'Typed by hand');
      await page.evaluate(() => refresh());
      assert.deepEqual(await labels(), ['Counter 01', 'Harbor Fresh Market', 'Dockside Store', 'Amina Diallo', 'https://ledora.example.com', 'Typed by hand']);
      await page.evaluate(() => { document.getElementById('deviceName').value = ''; });
      await page.evaluate(() => refresh());
      assert.deepEqual(await labels(), ['Back Counter', 'Ledora Desktop', 'Your counter, ready for the day', 'Amina Diallo', 'https://ledora.example.com', 'Back Counter']);
    });
  });

  test('a failed refresh keeps the last paint; the first one shows its text', async () => {
    const rules = { state: [{ error: 'Local storage could not be opened.' }, { ok: authorized() }, { error: 'Local storage busy.' }] };
    await open({ rules }, async ({ page, script }) => {
      await script.waitUntilSettled('state');
      await page.waitForFunction(() => document.getElementById('message').textContent !== '');
      assert.equal(await page.textContent('#message'), 'Local storage could not be opened.');
      assert.equal(await page.isVisible('#enrollment'), true);
      await page.evaluate(() => refresh());
      const failed = await page.evaluate(() => refresh().then(() => 'resolved', error => error));
      assert.equal(failed, 'Local storage busy.');
      assert.equal(await page.isVisible('#workspace'), true);
      assert.equal(await page.textContent('#deviceLabel'), 'Counter 01');
    });
  });
});

describe('connection indicators', () => {
  const counts = [
    [[], 'All changes saved', true],
    [[queued('CREATE_CASH_SALE', 'PENDING')], '1 change waiting', false],
    [[queued('CREATE_CASH_SALE', 'PENDING'), queued('CREATE_CASH_SALE', 'SYNCING'), queued('CREATE_CASH_SALE', 'SYNCED'), queued('CREATE_CASH_SALE', 'CONFLICT')], '2 changes waiting', false],
  ];
  for (const [commands, text, counterHidden] of counts) {
    test(`pending count: ${text}`, async () => {
      await open({ rules: { state: { ok: authorized({ commands }) } } }, async ({ page, script }) => {
        await ready(page, script);
        const seen = await page.evaluate(() => [pending(), document.getElementById('pendingCount').textContent,
          document.getElementById('navPending').hidden, document.getElementById('navPending').textContent]);
        assert.deepEqual(seen, [commands.filter(c => c.status === 'PENDING' || c.status === 'SYNCING').length, text, counterHidden, String(seen[0])]);
      });
    });
  }

  const statuses = [['ONLINE', 'Online', 'online'], ['OFFLINE', 'Offline', 'offline'], ['CONFLICT', 'Conflict', 'attention'],
    ['SYNCING', 'Syncing', 'syncing'], [null, 'Offline', 'offline']];
  test('the badge follows the stored connection status', async () => {
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      for (const [status, text, cls] of statuses) {
        const seen = await page.evaluate(s => {
          data = { ...data, connection: s };
          connection();
          const badge = document.getElementById('connection');
          return [badge.textContent, badge.className, document.getElementById('railConnection').textContent];
        }, status);
        assert.deepEqual(seen, [text, 'badge ' + cls, text], String(status));
      }
    });
  });
});

describe('background synchronisation', () => {
  test('one pass at a time; the badge reads Syncing until its refresh is done', async () => {
    const rules = { state: { ok: authorized({ connection: 'OFFLINE' }) }, sync: 'hold' };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await page.click('#sync');
      await script.waitForCalls('sync');
      assert.equal(await page.textContent('#connection'), 'Syncing');
      assert.equal(await page.getAttribute('#connection', 'class'), 'badge syncing');
      await page.click('#sync');
      await page.click('[data-page=center]');
      await page.click('#syncPage');
      assert.equal((await script.calls('sync')).length, 1);
      await script.rule('state', 'hold');
      await script.settle('sync', { ok: { status: 'ONLINE' } });
      await script.waitForCalls('state', 2);
      assert.equal(await page.textContent('#connection'), 'Syncing');
      assert.equal(await page.evaluate(() => syncing), true);
      await script.settle('state', { ok: authorized({ connection: 'ONLINE' }) });
      await page.waitForFunction(() => !syncing);
      assert.equal(await page.textContent('#connection'), 'Online');
      // Once finished, the next click runs a new pass.
      await script.rule('sync', { ok: { status: 'ONLINE' } });
      await script.rule('state', { ok: authorized() });
      await page.click('#sync');
      await script.waitForCalls('sync', 2);
    });
  });

  test('a failed pass is shown and the page refreshes anyway', async () => {
    const rules = { state: { ok: authorized({ connection: 'ONLINE' }) }, sync: { error: 'This device is no longer authorized. Contact an administrator.' } };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await script.rule('state', { ok: authorized({ connection: 'OFFLINE' }) });
      await page.evaluate(() => backgroundSync());
      assert.deepEqual(await script.commands(), ['state', 'sync', 'state']);
      const seen = await page.evaluate(() => [document.getElementById('message').textContent,
        document.getElementById('message').classList.contains('success'), document.getElementById('connection').textContent, syncing]);
      assert.deepEqual(seen, ['This device is no longer authorized. Contact an administrator.', false, 'Offline', false]);
    });
  });

  test('a failed refresh after the pass is shown; a second failure is ignored', async () => {
    const rules = { state: [{ ok: authorized() }, { error: 'Queue unavailable.' }, { error: 'Local storage busy.' }], sync: { ok: { status: 'ONLINE' } } };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      const result = await page.evaluate(() => backgroundSync().then(() => 'resolved', () => 'rejected'));
      assert.equal(result, 'resolved');
      assert.deepEqual(await script.commands(), ['state', 'sync', 'state', 'state']);
      assert.equal(await page.textContent('#message'), 'Queue unavailable.');
      assert.equal(await page.evaluate(() => syncing), false);
    });
  });

  test('the timer synchronises every 15 seconds, only while authorized', async () => {
    const rules = { state: { ok: notEnrolled() }, sync: { ok: { status: 'ONLINE' } } };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      // Ticks at 15 s and 30 s find no authorized device.
      await page.clock.runFor(31000);
      assert.equal((await script.calls('sync')).length, 0);
      await script.rule('state', { ok: authorized() });
      await page.evaluate(() => refresh());
      await page.clock.runFor(13000);
      assert.equal((await script.calls('sync')).length, 0);
      await page.clock.runFor(1500);
      await script.waitForCalls('sync', 1);
      await page.clock.runFor(15000);
      await script.waitForCalls('sync', 2);
      // A pass still running at the next tick is not doubled.
      await script.rule('sync', 'hold');
      await page.clock.runFor(15000);
      await script.waitForCalls('sync', 3);
      await page.clock.runFor(30000);
      assert.equal((await script.calls('sync')).length, 3);
      // Losing access stops the passes.
      await script.rule('state', { ok: notEnrolled({ identity: identity() }) });
      await script.settle('sync', { ok: { status: 'ONLINE' } });
      await page.waitForFunction(() => !syncing && data.authorized === false);
      await page.clock.runFor(45000);
      assert.equal((await script.calls('sync')).length, 3);
    });
  });
});

describe('page switching and function keys', () => {
  test('showPage hides the other pages, marks the rail and clears the line', async () => {
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      // The counter pages without a rail button of their own are reached
      // through showPage, as the back office's buttons do.
      for (const [id, railed] of [['held', false], ['reports', true], ['receipts', false], ['center', true], ['pos', false]]) {
        await page.evaluate(() => message('Something to clear'));
        if (railed) await page.click(`#navigation [data-page=${id}]`);
        else await page.evaluate(page => showPage(page), id);
        const seen = await page.evaluate(() => ({
          current: currentPage,
          visible: [...document.querySelectorAll('.page')].filter(p => !p.hidden).map(p => p.id),
          marked: [...document.querySelectorAll('#navigation button')].filter(b => b.getAttribute('aria-current') === 'page').map(b => b.dataset.page),
          message: document.getElementById('message').hidden,
          focus: document.activeElement.id,
        }));
        assert.deepEqual(seen.visible, [id]);
        assert.deepEqual(seen.marked, railed ? [id] : []);
        assert.equal(seen.current, id);
        assert.equal(seen.message, true);
        if (id === 'pos') assert.equal(seen.focus, 'search');
      }
      // The rail's handler also serves buttons put in later, and their inner elements.
      await page.evaluate(() => {
        document.getElementById('navigation').insertAdjacentHTML('beforeend', '<button data-page="center"><span id="later">↻</span>Later</button>');
      });
      await page.click('#later');
      assert.equal(await page.evaluate(() => currentPage), 'center');
    });
  });

  test('keys act only while authorized and while no dialog is open', async () => {
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      await page.evaluate(() => {
        window.called = [];
        findCustomer = () => called.push('F3');
        discountDialog = () => called.push('F6');
        priceDialog = () => called.push('F7');
        document.getElementById('hold').addEventListener('click', () => called.push('F8'));
        document.getElementById('hold').disabled = false;
      });
      await page.click('[data-page=center]');
      await page.keyboard.press('F2');
      assert.deepEqual(await page.evaluate(() => [currentPage, document.activeElement.id]), ['pos', 'search']);
      await page.click('[data-page=center]');
      await page.keyboard.press('F4');
      assert.deepEqual(await page.evaluate(() => [currentPage, document.activeElement.id]), ['pos', 'cash']);
      await page.keyboard.press('F9');
      assert.equal(await page.evaluate(() => currentPage), 'held');
      for (const key of ['F3', 'F6', 'F7', 'F8']) await page.keyboard.press(key);
      assert.deepEqual(await page.evaluate(() => called), ['F3', 'F6', 'F7', 'F8']);
      // F8 while Hold is disabled does nothing.
      await page.evaluate(() => { document.getElementById('hold').disabled = true; });
      await page.keyboard.press('F8');
      assert.deepEqual(await page.evaluate(() => called), ['F3', 'F6', 'F7', 'F8']);

      // A dialog open: no key acts, and F2 keeps its default.
      await page.evaluate(() => document.getElementById('priceDialog').showModal());
      for (const key of ['F2', 'F3', 'F4', 'F6', 'F7', 'F9']) await page.keyboard.press(key);
      assert.deepEqual(await page.evaluate(() => [called.length, currentPage]), [4, 'held']);
      await page.click('#priceDialog [data-close]');
      assert.equal(await page.evaluate(() => document.getElementById('priceDialog').open), false);
      await page.keyboard.press('F2');
      assert.equal(await page.evaluate(() => currentPage), 'pos');

      // Not authorized: nothing.
      await script.rule('state', { ok: notEnrolled() });
      await page.evaluate(() => refresh());
      await page.keyboard.press('F9');
      await page.keyboard.press('F3');
      assert.deepEqual(await page.evaluate(() => [called.length, currentPage]), [4, 'pos']);
    });
  });

  test('F9 focuses the first Resume button of the held list', async () => {
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      await page.evaluate(() => {
        renderHeld = () => {
          document.getElementById('heldList').innerHTML = '<article class="held-card"><button data-resume="a" id="resumeA">Resume</button></article><article class="held-card"><button data-resume="b">Resume</button></article>';
        };
      });
      await page.keyboard.press('F9');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'resumeA');
    });
  });

  // The close event comes a task after the click; the focus must not wait
  // for it on a button that is no longer shown.
  test('a close button returns the focus to the search at once', async () => {
    const buttons = [['receiptDialog', '#receiptClose'], ['registerDialog', '#registerCancel'], ['settingsDialog', '#settingsClose'],
      ['customerDialog', '[data-close=customerDialog]'], ['priceDialog', '[data-close=priceDialog]'], ['discountDialog', '[data-close=discountDialog]']];
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      for (const [id, button] of buttons) {
        await page.evaluate(d => { document.body.focus(); document.getElementById(d).showModal(); }, id);
        await page.click(`#${id} ${button}`);
        assert.deepEqual(await page.evaluate(d => [document.getElementById(d).open, document.activeElement.id], id), [false, 'search'], id);
      }
    });
  });

  test('closing a dialog returns the focus to the search on the point-of-sale page', async () => {
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      for (const id of ['receiptDialog', 'registerDialog', 'settingsDialog', 'customerDialog', 'priceDialog', 'discountDialog']) {
        await page.evaluate(d => { document.getElementById(d).showModal(); document.body.focus(); }, id);
        await page.keyboard.press('Escape');
        await page.waitForFunction(d => !document.getElementById(d).open, id);
        await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'search');
      }
      // Enter in the price and discount fields presses their apply buttons.
      await page.evaluate(() => {
        window.applied = [];
        document.getElementById('savePrice').addEventListener('click', () => applied.push('price'));
        document.getElementById('saveDiscount').addEventListener('click', () => applied.push('discount'));
        document.getElementById('priceDialog').showModal();
      });
      await page.focus('#newPrice');
      await page.keyboard.press('Enter');
      // Applying to an empty basket closes the dialog; open it again.
      await page.evaluate(() => document.getElementById('priceDialog').open || document.getElementById('priceDialog').showModal());
      await page.focus('#priceReason');
      await page.keyboard.press('Enter');
      await page.evaluate(() => { document.getElementById('priceDialog').close(); document.getElementById('discountDialog').showModal(); });
      await page.focus('#discountAmount');
      await page.keyboard.press('Enter');
      assert.deepEqual(await page.evaluate(() => applied), ['price', 'price', 'discount']);
    });
  });
});

describe('escaping', () => {
  // html`...` escapes what it is given as `escape` does, and takes in only
  // the mark-up it made itself as it is.
  test('html escapes every substitution but its own mark-up', async () => {
    const text = 'Tom &amp; Jerry&#39;s &lt;b&gt;&quot;best&quot;&lt;/b&gt;';
    const cases = [
      // case, mark-up made
      ['plain text', '<td>Tea</td>'],
      ['text', `<td>${text}</td>`],
      ['attributes', `<button data-id="${text}" title='${text}'>x</button>`],
      ['nested', `<tr><td>${text}</td></tr>`],
      ['lists, also of lists', '<ul>&lt;a&gt;<li>&amp;</li><li>1</li>2</ul>'],
      ['numbers', '<b>0</b><b>12.5</b><b>-3</b>'],
      ['null and undefined', '<i></i><i></i>'],
      ['false', '<i>false</i>'],
      ['line breaks of the template', '<p>a\nb</p><p>c</p>'],
      ['mark-up made text again', '&lt;b&gt;x&lt;/b&gt;|&lt;b&gt;x&lt;/b&gt;'],
      ['an object that reads as mark-up', '&lt;b&gt;'],
    ];
    await open({ rules: online }, async ({ page, script }) => {
      await ready(page, script);
      const seen = await page.evaluate(() => {
        const name = 'Tom & Jerry\'s <b>"best"</b>';
        const made = [
          html`<td>${'Tea'}</td>`,
          html`<td>${name}</td>`,
          html`<button data-id="${name}" title='${name}'>x</button>`,
          html`<tr>${html`<td>${name}</td>`}</tr>`,
          html`<ul>${['<a>', html`<li>${'&'}</li>`, [html`<li>1</li>`, 2]]}</ul>`,
          html`<b>${0}</b><b>${12.5}</b><b>${-3}</b>`,
          html`<i>${null}</i><i>${undefined}</i>`,
          html`<i>${false}</i>`,
          html`<p>
            ${'a\nb'}</p>
            <p>c</p>`,
          html`${String(html`<b>x</b>`)}|${html`<b>x</b>` + ''}`,
          html`${{ toString: () => '<b>' }}`,
        ];
        // Mark-up made again from the same values is not written again.
        const element = document.createElement('div');
        paintMarkup(element, html`<b>${'x'}</b>`);
        const first = element.firstChild;
        paintMarkup(element, html`<b>${'x'}</b>`);
        const kept = element.firstChild === first;
        paintMarkup(element, html`<b>${'y'}</b>`);
        return {
          texts: made.map(markup => String(markup)),
          frozen: made.every(markup => Object.isFrozen(markup)),
          json: JSON.stringify({ cell: made[1] }),
          kept,
          replaced: element.firstChild !== first && element.innerHTML === '<b>y</b>',
        };
      });
      assert.deepEqual(cases.map(([name], i) => [name, seen.texts[i]]), cases);
      assert.equal(seen.frozen, true);
      assert.equal(seen.json, JSON.stringify({ cell: cases[1][1] }));
      assert.equal(seen.kept, true);
      assert.equal(seen.replaced, true);
    });
  });

  test('hostile values from the engine stay text', async () => {
    const hostile = '<img src=x id=injected>"\'&';
    const snapshot = authorized({
      server: hostile,
      identity: identity({ friendly_name: hostile, cashier: hostile }),
      policy: { business: { name: hostile }, location: { name: hostile }, currency: '<b id=injected2>' },
      last_sync: hostile,
      commands: [
        queued(hostile, hostile, { offline_reference: hostile, total: '5' }),
        { command: { command_uuid: '"><img id=injected3>', command_type: 'CREATE_CASH_SALE', payload: { offline_reference: 'A' } }, status: 'PENDING', server_result: null },
      ],
    });
    await open({ rules: { state: { ok: snapshot } } }, async ({ page, script }) => {
      await ready(page, script);
      await page.click('[data-page=center]');
      await page.click('#settingsButton');
      const seen = await page.evaluate(() => ({
        injected: document.querySelectorAll('#injected, #injected2, #injected3, #queue img, #deviceSettings img').length,
        device: document.getElementById('deviceLabel').textContent,
        settings: [...document.querySelectorAll('#deviceSettings dd')].map(dd => dd.textContent),
        queue: document.getElementById('queue').textContent,
        review: [...document.querySelectorAll('[data-command-review]')].map(b => b.dataset.commandReview),
      }));
      assert.equal(seen.injected, 0);
      assert.equal(seen.device, hostile);
      assert.deepEqual(seen.settings.slice(0, 3), [hostile, hostile, hostile]);
      assert.ok(seen.queue.includes(hostile));
      assert.ok(seen.queue.includes('<b id=injected2> 5.00'));
      assert.deepEqual(seen.review, ['"><img id=injected3>', seen.review[1]]);
    });
  });
});
