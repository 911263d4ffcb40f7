// Enrollment card, renewal and settings against a scripted bridge.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, identity, notEnrolled } from './support/snapshots.mjs';

const shared = sharedHostAndBrowser();
// With the paused clock: on an authorized device the 15-second timer would
// otherwise start passes of its own beside what a test does once the test
// runs long on a loaded machine.
const open = (options, body) => withPage(shared.browser, shared.host.origin, { clock: true, ...options }, body);

const signInText = 'Sign in and register this device in your browser, then select Register Device & Initial Sync.';

async function ready(page, script) {
  await script.waitUntilSettled('state');
  await page.waitForFunction(() => data.authorized !== undefined);
}

function line(page) {
  return page.evaluate(() => {
    const m = document.getElementById('message');
    return { text: m.textContent, shown: !m.hidden, success: m.classList.contains('success') };
  });
}

describe('Sign In', () => {
  test('sends both fields as typed and shows the engine\'s instruction', async () => {
    const rules = { state: { ok: notEnrolled() }, enroll: { ok: { message: signInText } } };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await page.fill('#server', '  https://Ledora.Example.com/ ');
      await page.fill('#deviceName', ' Front Counter ');
      await page.click('#enroll');
      await script.waitUntilSettled('enroll');
      assert.deepEqual((await script.calls('enroll')).map(c => c.args),
        [{ server: '  https://Ledora.Example.com/ ', name: ' Front Counter ' }]);
      await page.waitForFunction(() => document.getElementById('message').textContent !== '');
      assert.deepEqual(await line(page), { text: signInText, shown: true, success: false });
    });
  });

  for (const refusal of ['Use HTTPS. HTTP is supported only for local loopback deployments.',
    'Enter a device name of up to 80 characters.',
    'Enter the server URL without credentials or query parameters.']) {
    test(`a refusal is shown and the fields keep their text: ${refusal}`, async () => {
      const rules = { state: { ok: notEnrolled() }, enroll: { error: refusal } };
      await open({ rules }, async ({ page, script }) => {
        await ready(page, script);
        await page.fill('#server', 'http://ledora.example.com');
        await page.fill('#deviceName', 'Counter 02');
        await page.click('#enroll');
        await page.waitForFunction(() => document.getElementById('message').textContent !== '');
        assert.deepEqual(await line(page), { text: refusal, shown: true, success: false });
        assert.deepEqual([await page.inputValue('#server'), await page.inputValue('#deviceName')],
          ['http://ledora.example.com', 'Counter 02']);
      });
    });
  }
});

describe('Register Device & Initial Sync', () => {
  test('finishes, synchronises, refreshes and confirms', async () => {
    const rules = {
      state: [{ ok: notEnrolled({ server: 'https://ledora.example.com' }) }, { ok: authorized() }],
      finish_enrollment: { ok: identity() },
      sync: { ok: { status: 'ONLINE' } },
    };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await page.click('#finish');
      await page.waitForFunction(() => document.getElementById('message').textContent !== '');
      assert.deepEqual(await script.commands(), ['state', 'finish_enrollment', 'sync', 'state', 'state']);
      assert.deepEqual((await script.calls('finish_enrollment')).map(c => c.args), [{}]);
      assert.deepEqual(await line(page), { text: 'Counter connected. Your workspace is ready.', shown: true, success: true });
      assert.equal(await page.isVisible('#workspace'), true);
      assert.equal(await page.isVisible('#enrollment'), false);
    });
  });

  test('before the browser step: the refusal is shown and nothing else runs', async () => {
    const rules = { state: { ok: notEnrolled() }, finish_enrollment: { error: 'Complete device registration in your browser first.' } };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await page.click('#finish');
      await page.waitForFunction(() => document.getElementById('message').textContent !== '');
      assert.deepEqual(await script.commands(), ['state', 'finish_enrollment']);
      assert.deepEqual(await line(page), { text: 'Complete device registration in your browser first.', shown: true, success: false });
      assert.equal(await page.isVisible('#enrollment'), true);
    });
  });

  test('a failed first synchronisation is shown, then replaced by the confirmation', async () => {
    const rules = {
      state: [{ ok: notEnrolled() }, 'hold'],
      finish_enrollment: { ok: identity() },
      sync: { error: 'The server could not be reached.' },
    };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await page.click('#finish');
      await script.waitForCalls('state', 2);
      assert.equal((await line(page)).text, 'The server could not be reached.');
      await script.rule('state', { ok: authorized() });
      await script.settle('state', { ok: authorized() });
      await page.waitForFunction(() => document.getElementById('message').classList.contains('success'));
      assert.deepEqual(await line(page), { text: 'Counter connected. Your workspace is ready.', shown: true, success: true });
    });
  });

  test('a pass already running is not waited for', async () => {
    const rules = {
      state: [{ ok: notEnrolled() }, { ok: authorized() }],
      finish_enrollment: { ok: identity() },
      sync: 'hold',
    };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await page.click('#sync');
      await script.waitForCalls('sync');
      await page.click('#finish');
      await page.waitForFunction(() => document.getElementById('message').classList.contains('success'));
      assert.deepEqual(await script.commands(), ['state', 'sync', 'finish_enrollment', 'state']);
      assert.equal(await page.evaluate(() => syncing), true);
      await script.settle('sync', { ok: { status: 'ONLINE' } });
      await page.waitForFunction(() => !syncing);
    });
  });

  test('a failed refresh ends the action without the confirmation', async () => {
    const rules = {
      state: [{ ok: notEnrolled() }, { ok: notEnrolled() }, { error: 'Local storage busy.' }],
      finish_enrollment: { ok: identity() },
      sync: { ok: { status: 'ONLINE' } },
    };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await page.evaluate(() => finishEnrollment());
      assert.deepEqual(await line(page), { text: 'Local storage busy.', shown: true, success: false });
    });
  });
});

describe('renewal', () => {
  test('the banner shows for a device that lost its access, and renews from it', async () => {
    const lost = notEnrolled({ identity: identity(), server: 'https://ledora.example.com' });
    await open({ rules: { state: { ok: lost } } }, async ({ page, script }) => {
      await ready(page, script);
      assert.equal(await page.isVisible('#renewal'), true);
      assert.deepEqual([await page.inputValue('#server'), await page.inputValue('#deviceName')],
        ['https://ledora.example.com', 'Counter 01']);
      await page.click('#renewAccess');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'server');
      assert.equal(await page.isVisible('#enrollment'), true);
    });
  });

  test('an expiry text from a command opens the banner instead of the line', async () => {
    const rules = { state: { ok: authorized() }, sync: { error: 'Offline access has expired. Sign in again while connected.' } };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await script.rule('state', 'hold');
      await page.click('#sync');
      await script.waitForCalls('state', 2);
      assert.equal(await page.isVisible('#renewal'), true);
      assert.equal((await line(page)).shown, false);
      // The refresh after it agrees: access is lost.
      await script.settle('state', { ok: notEnrolled({ identity: identity() }) });
      await page.waitForFunction(() => !syncing);
      assert.equal(await page.isVisible('#renewal'), true);
      assert.equal(await page.isVisible('#enrollment'), true);
    });
  });

  test('from settings on an authorized device the card shows until the next refresh', async () => {
    await open({ rules: { state: { ok: authorized() } } }, async ({ page, script }) => {
      await ready(page, script);
      await page.click('#settingsButton');
      assert.equal(await page.evaluate(() => document.getElementById('settingsDialog').open), true);
      await page.click('#settingsRenew');
      const seen = await page.evaluate(() => ({
        dialog: document.getElementById('settingsDialog').open,
        card: !document.getElementById('enrollment').hidden,
        workspace: !document.getElementById('workspace').hidden,
        focus: document.activeElement.id,
      }));
      assert.deepEqual(seen, { dialog: false, card: true, workspace: false, focus: 'server' });
      assert.deepEqual(await script.commands(), ['state']);
      await page.evaluate(() => refresh());
      assert.equal(await page.isVisible('#workspace'), true);
      assert.equal(await page.isVisible('#enrollment'), false);
    });
  });
});

describe('settings', () => {
  const cases = [
    ['never enrolled', notEnrolled(), ['Not enrolled', 'Not connected', '—', 'Not yet']],
    ['pairing started', notEnrolled({ server: 'https://ledora.example.com' }), ['Not enrolled', 'https://ledora.example.com', '—', 'Not yet']],
    ['enrolled', authorized(), ['Counter 01', 'https://ledora.example.com', 'Dockside Store', null]],
  ];
  for (const [name, snapshot, values] of cases) {
    test(`the device list: ${name}`, async () => {
      await open({ rules: { state: { ok: snapshot } } }, async ({ page, script }) => {
        await ready(page, script);
        await page.click('#settingsButton');
        const seen = await page.evaluate(() => ({
          terms: [...document.querySelectorAll('#deviceSettings dt')].map(e => e.textContent),
          values: [...document.querySelectorAll('#deviceSettings dd')].map(e => e.textContent),
          until: when(data.identity && data.identity.offline_until),
          open: document.getElementById('settingsDialog').open,
        }));
        assert.deepEqual(seen.terms, ['Device', 'Server', 'Location', 'Offline access until']);
        assert.deepEqual(seen.values, values.map(v => v ?? seen.until));
        assert.equal(seen.open, true);
        assert.deepEqual(await script.commands(), ['state']);
        await page.click('#settingsClose');
        assert.equal(await page.evaluate(() => document.getElementById('settingsDialog').open), false);
      });
    });
  }

  test('opening another profile: success changes nothing, a refusal shows in the dialog', async () => {
    const rules = { state: { ok: authorized() }, workspace_profile: [{ ok: null }, { error: 'Use HTTPS. HTTP is supported only for local loopback deployments.' }] };
    await open({ rules }, async ({ page, script }) => {
      await ready(page, script);
      await page.click('#settingsButton');
      await page.fill('#profileServer', 'https://second.example.com ');
      await page.click('#openProfile');
      await script.waitUntilSettled('workspace_profile');
      await page.evaluate(() => mutationQueue);
      assert.deepEqual((await script.calls('workspace_profile')).map(c => c.args), [{ server: 'https://second.example.com ' }]);
      assert.deepEqual(await line(page), { text: '', shown: false, success: false });
      assert.equal(await page.evaluate(() => document.getElementById('settingsDialog').open), true);

      await page.fill('#profileServer', 'http://second.example.com');
      await page.click('#openProfile');
      await page.waitForFunction(() => document.querySelector('#settingsDialog .modal-message:not([hidden])'));
      const seen = await page.evaluate(() => [document.querySelector('#settingsDialog .modal-message').textContent,
        document.getElementById('message').textContent]);
      assert.deepEqual(seen, Array(2).fill('Use HTTPS. HTTP is supported only for local loopback deployments.'));
    });
  });
});
