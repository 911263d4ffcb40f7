// The assistant dialog. On the scripted bridge: its mark-up, opening and
// closing, the request id kept for a retry, the conversation, the live answer
// growing from the channel's deltas, the final redraw, failures and the busy
// state. End to end with the page host, the engine and the simulated server:
// an answer streamed in delayed pieces, failures retried under the same
// request id, and a new conversation.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { launchBrowser, withPage } from './support/browser.mjs';
import { startPageHost, startSimServer } from './support/processes.mjs';
import { withOffice } from './support/office.mjs';
import { answered, ask, assistantRules, assistantView, delta, openAssistant, said, settleQuestion } from './support/assistant.mjs';

const shared = sharedHostAndBrowser();
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const question = 'How were sales today?';
const retryText = 'The answer ended before confirmation. Retry the same question to recover it.';

function withAssistant(body, rules) {
  return withOffice(shared, assistantRules(rules), async session => {
    await openAssistant(session);
    await body(session);
  });
}

describe('the dialog', () => {
  test('its mark-up, opened from the rail with the focus in the question', async () => {
    await withAssistant(async ({ page }) => {
      const seen = await page.evaluate(() => {
        const dialog = document.getElementById('assistantDialog');
        const field = document.getElementById('assistantQuestion');
        return {
          last: document.body.lastElementChild.id,
          label: dialog.getAttribute('aria-label'),
          children: [...dialog.children].filter(c => !c.classList.contains('modal-message')).map(c => c.id || c.tagName + '.' + c.className),
          heading: dialog.querySelector('h2').textContent,
          hint: dialog.querySelector('p.muted').textContent,
          live: document.getElementById('assistantMessages').getAttribute('aria-live'),
          field: [field.closest('label').firstChild.textContent, field.required, field.maxLength, field.rows],
          status: document.getElementById('assistantStatus').getAttribute('role'),
          buttons: [...dialog.querySelectorAll('.actions button')].map(b => [b.id, b.type, b.className, b.textContent]),
          focus: document.activeElement.id,
        };
      });
      assert.deepEqual(seen, {
        last: 'assistantDialog',
        label: 'Ask Ledora',
        children: ['H2.', 'P.muted', 'assistantMessages', 'assistantForm'],
        heading: 'Ask Ledora',
        hint: 'Online answers from your authorized business data. This workspace is read-only.',
        live: 'polite',
        field: ['Your question', true, 8000, 3],
        status: 'status',
        buttons: [['assistantSend', 'submit', 'primary', 'Send'], ['assistantNew', 'button', '', 'New conversation'],
          ['assistantClose', 'button', '', 'Close']],
        focus: 'assistantQuestion',
      });
    });
  });

  test('Close and Escape close it; reopening keeps transcript, status and question', async () => {
    await withAssistant(async session => {
      const { page } = session;
      await ask(session, question);
      await settleQuestion(session, { error: retryText });
      await page.fill('#assistantQuestion', 'A draft of the next question');
      const before = await assistantView(page);
      for (const close of [() => page.click('#assistantClose'), () => page.keyboard.press('Escape')]) {
        await close();
        assert.equal(await page.evaluate(() => document.getElementById('assistantDialog').open), false);
        await page.click('#askLedora');
        assert.deepEqual(await assistantView(page), before);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'assistantQuestion');
      }
    });
  });

  test('an empty or blank question, or a line break, sends nothing', async () => {
    await withAssistant(async ({ page, script }) => {
      await page.click('#assistantSend');
      assert.equal(await page.evaluate(() => document.getElementById('assistantQuestion').validity.valueMissing), true);
      for (const blank of ['   ', '\n\t\u00a0\u2003\u3000']) {
        await page.fill('#assistantQuestion', blank);
        await page.click('#assistantSend');
      }
      await page.fill('#assistantQuestion', question);
      await page.press('#assistantQuestion', 'Enter');
      assert.deepEqual(await script.calls('ask_ledora'), []);
      assert.equal(await page.inputValue('#assistantQuestion'), question + '\n');
      assert.equal((await assistantView(page)).status, '');
    });
  });
});

describe('request ids', () => {
  // Each row: the questions sent in turn, how each ends, and which of them
  // share a request id (equal letters).
  const cases = [
    ['the same text after a failure', [[question, 'fail'], [question, 'fail']], 'AA'],
    ['other spaces around it', [[question, 'fail'], ['  ' + question + '\n\t', 'fail']], 'AA'],
    ['no-break and wide spaces around it', [[question, 'fail'], ['\u00a0' + question + '\u2003\u3000', 'fail']], 'AA'],
    ['one character changed', [[question, 'fail'], ['How were sales today!', 'fail']], 'AB'],
    ['another letter case', [[question, 'fail'], ['how were sales today?', 'fail']], 'AB'],
    ['a space doubled inside', [[question, 'fail'], ['How were  sales today?', 'fail']], 'AB'],
    ['the replaced retry is gone', [[question, 'fail'], ['And yesterday?', 'fail'], [question, 'fail']], 'ABC'],
    ['after an answer, the same text', [[question, 'answer'], [question, 'fail']], 'AB'],
    ['a retry that is answered, then the same text', [[question, 'fail'], [question, 'answer'], [question, 'answer']], 'AAB'],
  ];

  test('a retry repeats the request id of the same trimmed text, anything else gets a new one', async () => {
    await withAssistant(async session => {
      const found = {};
      for (const [name, steps] of cases) {
        await session.page.click('#assistantNew');
        const sent = [];
        for (const [text, outcome] of steps) {
          sent.push(await ask(session, text));
          await settleQuestion(session, outcome === 'fail' ? { error: retryText } : answered([said('user', text), said('assistant', 'Yes.')]));
        }
        assert.ok(sent.every(args => uuid.test(args.requestId)), name + ': new ids are version-4 UUIDs');
        assert.deepEqual(sent.map(args => args.content), steps.map(([text]) => text.trim()), name + ': the trimmed text is sent');
        const letters = new Map();
        found[name] = sent.map(args => {
          if (!letters.has(args.requestId)) letters.set(args.requestId, 'ABC'[letters.size]);
          return letters.get(args.requestId);
        }).join('');
      }
      assert.deepEqual(found, Object.fromEntries(cases.map(([name, , ids]) => [name, ids])));
    });
  });
});

describe('the conversation', () => {
  test('an answer continues its conversation, a failure leaves it, New conversation starts afresh', async () => {
    await withAssistant(async session => {
      const { page } = session;
      const first = await ask(session, question);
      assert.equal(first.conversationId, null);
      await settleQuestion(session, answered([said('user', question), said('assistant', 'In line with last week.')], 41));
      assert.deepEqual(await assistantView(page), {
        entries: [['You', question], ['Ledora', 'In line with last week.']],
        status: 'Answer complete.', send: 'Send', question: '', disabled: [false, false, false],
      });

      const second = await ask(session, 'And yesterday?');
      assert.equal(second.conversationId, 41);
      await settleQuestion(session, { error: 'Ask Ledora requires an online connection. Retry the same question after reconnecting.' });
      const third = await ask(session, 'And last week?');
      assert.equal(third.conversationId, 41, 'a failure changes no conversation');
      await settleQuestion(session, { error: retryText });
      assert.equal((await assistantView(page)).send, 'Retry same question');

      await page.click('#assistantNew');
      assert.deepEqual(await assistantView(page), { entries: [], status: '', send: 'Send', question: '', disabled: [false, false, false] });
      const fresh = await ask(session, 'And last week?');
      assert.equal(fresh.conversationId, null);
      assert.notEqual(fresh.requestId, third.requestId, 'the pending retry went with the conversation');
    });
  });
});

describe('the live answer', () => {
  // Each row: the messages on the channel, then the answer shown and the
  // status line.
  const cases = [
    ['deltas of one round append', [delta('Sales '), delta('are up.')], 'Sales are up.', 'Receiving answer…'],
    ['a new round starts afresh', [delta('Draft answer'), delta('Final '), delta('answer', 1), delta('Again', 2)], 'Again', 'Receiving answer…'],
    ['a round compares strictly, type included', [delta('one', 1), delta('two', '1')], 'two', 'Receiving answer…'],
    ['a delta without text appends nothing', [delta('Sales'), { event: 'delta', data: { round: 1 } }, delta(null)], 'Sales', 'Receiving answer…'],
    ['a first delta without text still says so', [{ event: 'delta', data: {} }], '', 'Receiving answer…'],
    ['a delta without a round is a round of its own', [{ event: 'delta', data: { text: 'x' } }, { event: 'delta', data: { text: 'y' } }], 'xy', 'Receiving answer…'],
    ['text is shown as text', [delta('<b>bold</b> &amp;\n  two spaces')], '<b>bold</b> &amp;\n  two spaces', 'Receiving answer…'],
    ['other events change nothing', [{ event: 'complete', data: { messages: [] } }, { event: 'error', data: {} }, 'text'], '', 'Connecting…'],
  ];

  test('deltas fill the answer entry as they arrive', async () => {
    await withAssistant(async session => {
      const { page, script } = session;
      const found = {};
      for (const [name, messages] of cases) {
        await ask(session, question);
        const asking = await assistantView(page);
        assert.deepEqual(asking, { entries: [['You', question], ['Ledora', '']], status: 'Connecting…', send: asking.send, question,
          disabled: [true, true, true] });
        await script.send('ask_ledora', messages);
        const seen = await assistantView(page);
        found[name] = [seen.entries[1][1], seen.status];
        assert.equal(await page.evaluate(() => document.querySelector('#assistantMessages p').textContent), question, name);
        await settleQuestion(session, { error: retryText });
      }
      assert.deepEqual(found, Object.fromEntries(cases.map(([name, , text, status]) => [name, [text, status]])));
      assert.equal(await page.evaluate(() => document.querySelectorAll('#assistantMessages b').length), 0);
    });
  });

  test('a failure keeps the question, the partial answer and shows the error', async () => {
    await withAssistant(async session => {
      const { page, script } = session;
      await ask(session, '  ' + question);
      await script.send('ask_ledora', [delta('Sales today are '), delta('in line')]);
      await settleQuestion(session, { error: retryText });
      assert.deepEqual(await assistantView(page), {
        entries: [['You', question], ['Ledora', 'Sales today are in line']],
        status: retryText, send: 'Retry same question', question: '  ' + question, disabled: [false, false, false],
      });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'assistantQuestion');
    });
  });
});

describe('the final answer', () => {
  test('redraws the transcript from its messages: users and the assistant that said something', async () => {
    await withAssistant(async session => {
      const { page, script } = session;
      await ask(session, question);
      await script.send('ask_ledora', [delta('streamed, then replaced')]);
      await settleQuestion(session, answered([
        said('system', 'You are helpful.'),
        said('user', 'Earlier question'),
        said('assistant', 'Line one\n  indented <i>line</i>'),
        said('assistant', '', 'The model timed out.'),
        said('assistant', '', ''),
        said('tool', 'lookup result'),
        { role: 'user' },
        'not a message',
        said('User', 'capitalised role'),
        said('user', question),
        said('assistant', 'Fine.', 'an error beside a content is not shown'),
      ]));
      assert.deepEqual((await assistantView(page)).entries, [
        ['You', 'Earlier question'],
        ['Ledora', 'Line one\n  indented <i>line</i>'],
        ['Ledora', 'The model timed out.'],
        ['You', question],
        ['Ledora', 'Fine.'],
      ]);
      const style = await page.evaluate(() => getComputedStyle(document.querySelector('#assistantMessages p')).whiteSpace);
      assert.equal(style, 'pre-wrap');
    });
  });

  test('an answer without messages shows an empty transcript and is complete', async () => {
    await withAssistant(async session => {
      await ask(session, question);
      await settleQuestion(session, { ok: { conversation_id: 3 } });
      assert.deepEqual(await assistantView(session.page), {
        entries: [], status: 'Answer complete.', send: 'Send', question: '', disabled: [false, false, false],
      });
      assert.equal((await ask(session, 'Next')).conversationId, 3);
    });
  });
});

describe('while a question runs', () => {
  test('a second send and New conversation are refused', async () => {
    await withAssistant(async session => {
      const { page, script } = session;
      await ask(session, question);
      await script.send('ask_ledora', [delta('Half')]);
      await page.evaluate(() => {
        document.getElementById('assistantForm').requestSubmit();
        document.getElementById('assistantNew').click();
      });
      assert.equal((await script.calls('ask_ledora')).length, 1);
      assert.deepEqual((await assistantView(page)).entries, [['You', question], ['Ledora', 'Half']]);
      await settleQuestion(session, answered([said('user', question), said('assistant', 'Whole.')]));
      assert.equal((await script.calls('ask_ledora')).length, 1);
    });
  });

  test('closing the dialog does not stop it; reopening shows the progress, then the result', async () => {
    await withAssistant(async session => {
      const { page, script } = session;
      await ask(session, question);
      await page.click('#assistantClose');
      await script.send('ask_ledora', [delta('Still '), delta('coming')]);
      await page.click('#askLedora');
      const progress = await assistantView(page);
      assert.deepEqual([progress.entries, progress.status], [[['You', question], ['Ledora', 'Still coming']], 'Receiving answer…']);
      await page.click('#assistantClose');
      await settleQuestion(session, answered([said('user', question), said('assistant', 'Still coming.')]));
      await page.click('#askLedora');
      const result = await assistantView(page);
      assert.deepEqual([result.entries, result.status], [[['You', question], ['Ledora', 'Still coming.']], 'Answer complete.']);
    });
  });
});

// ---- End to end ----------------------------------------------------------

describe('with the engine and the simulated server', () => {
  const aiPath = '/continuity/api/v1/workspace/ai/stream';
  // A browser of its own: the fake clock of the scripted tests above stays
  // with theirs.
  let browser;
  let host;
  let sim;
  before(async () => {
    browser = await launchBrowser();
    host = await startPageHost();
    sim = await startSimServer();
    const steps = [
      ['enroll', { server: sim.origin, name: 'Counter 01' }],
      ['finish_enrollment', {}],
      ['sync', {}],
    ];
    for (const [cmd, args] of steps) {
      if (cmd === 'finish_enrollment') await sim.control('approve');
      const answer = await host.invoke(cmd, args);
      assert.ok(!Object.prototype.hasOwnProperty.call(answer, 'error'), `${cmd}: ${answer.error}`);
    }
  });
  after(async () => {
    await browser?.close();
    await sim?.stop();
    await host?.stop();
  });

  // A fresh tab on the enrolled engine with the dialog open; each test
  // starts from the server's default assistant and an empty log.
  async function withEngine(body) {
    await sim.control('assistant', { available: true, delay_ms: 0, fail: 0, reply: ['Sales today are ', 'in line with last week; ', 'cash is the most used payment.'] });
    await sim.control('clear-faults');
    await sim.control('clear-requests');
    await withPage(browser, host.origin, {}, async session => {
      const { page } = session;
      await page.waitForSelector('#askLedora', { state: 'visible', timeout: 15000 });
      await page.click('#askLedora');
      await body(session);
    });
  }
  async function send(page, text) {
    await page.fill('#assistantQuestion', text);
    await page.click('#assistantSend');
    await page.waitForFunction(() => !document.getElementById('assistantQuestion').disabled, null, { timeout: 30000 });
    return assistantView(page);
  }
  async function asked() {
    return (await sim.read('requests?path=' + encodeURIComponent(aiPath))).map(request => JSON.parse(request.body));
  }

  test('the answer grows as the server sends it', async () => {
    await withEngine(async ({ page }) => {
      await sim.control('assistant', { delay_ms: 300 });
      // Every text the answer entry showed, as it changed.
      await page.evaluate(() => {
        window.__shown = [];
        new MutationObserver(() => {
          const live = document.querySelectorAll('#assistantMessages p')[1];
          if (live && window.__shown.at(-1) !== live.textContent) window.__shown.push(live.textContent);
        }).observe(document.getElementById('assistantMessages'), { childList: true, subtree: true, characterData: true });
      });
      const seen = await send(page, question);
      const whole = 'Sales today are in line with last week; cash is the most used payment.';
      assert.deepEqual(seen.entries, [['You', question], ['Ledora', whole]]);
      assert.equal(seen.status, 'Answer complete.');
      const shown = await page.evaluate(() => window.__shown);
      assert.deepEqual(shown.filter(text => text !== '' && text !== whole),
        ['Sales today are ', 'Sales today are in line with last week; '], 'each piece was shown as it came');
    });
  });

  // Each row: how the first attempt fails and what the status line says.
  const failures = [
    ['an error event after the deltas', () => sim.control('assistant', { fail: 1 }),
      'The server could not complete this answer. Retry the same question to recover it.'],
    ['a stream cut off after its first bytes', () => sim.control('fault', { path: aiPath, kind: 'stall_body', bytes: 40, delay_ms: 50 }),
      'The response was interrupted. Retry the same question to recover it.'],
    ['a refusal', () => sim.control('fault', { path: aiPath, kind: 'status', status: 503 }),
      'Ask Ledora is unavailable for this session (503 Service Unavailable).'],
  ];
  for (const [name, fail, text] of failures) {
    test(`${name}: the retry sends the same request id and the question is answered once`, async () => {
      await withEngine(async ({ page }) => {
        await fail();
        const failed = await send(page, question);
        assert.equal(failed.status, text);
        assert.equal(failed.send, 'Retry same question');
        assert.equal(failed.entries[0][1], question);
        const retried = await send(page, ' ' + question + ' ');
        assert.equal(retried.status, 'Answer complete.');
        await send(page, 'And yesterday?');
        const [first, second, next] = await asked();
        assert.equal(second.request_id, first.request_id);
        assert.notEqual(next.request_id, first.request_id);
        const conversation = await sim.read('conversation?id=' + next.conversation_id);
        assert.deepEqual(conversation.map(m => m.role === 'user' ? m.content : m.role),
          [question, 'assistant', 'And yesterday?', 'assistant'], 'the question is in its conversation once');
      });
    });
  }

  test('a new conversation: the next question starts one at the server', async () => {
    await withEngine(async ({ page }) => {
      await send(page, question);
      const second = await send(page, 'And yesterday?');
      assert.deepEqual(second.entries.map(([who]) => who), ['You', 'Ledora', 'You', 'Ledora']);
      await page.click('#assistantNew');
      const fresh = await send(page, 'And last week?');
      assert.deepEqual(fresh.entries.map(([who, what]) => who === 'You' ? what : who), ['And last week?', 'Ledora']);
      const requests = await asked();
      assert.deepEqual(requests.map(r => r.content), [question, 'And yesterday?', 'And last week?']);
      assert.equal(requests[0].conversation_id, null);
      assert.equal(typeof requests[1].conversation_id, 'number');
      assert.equal(requests[2].conversation_id, null);
      assert.equal(new Set(requests.map(r => r.request_id)).size, 3);
    });
  });
});
