// Screenshots of the assistant dialog at 1366 x 768 in both colour schemes:
// mid-stream, after a failure, and answered with a conversation long enough
// to scroll, with text that has to wrap; written to tests/page/screenshots/
// for a person to look at.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { settled } from './support/counter.mjs';
import { answered, ask, assistantRules, delta, openAssistant, said, settleQuestion } from './support/assistant.mjs';

const shared = sharedHostAndBrowser();

const earlier = [
  said('user', 'Which products sold best at Dockside Store this week?'),
  said('assistant', 'The three best sellers were:\n  1. Golden Sourdough Loaf — 182 units\n  2. Organic Greek Yogurt — 141 units\n' +
    '  3. Harbour Espresso Beans Single Origin Ethiopia Yirgacheffe — 96 units\n\nSourdough sold out twice, on Tuesday and Friday afternoon.'),
  said('user', 'Show me the supplier invoice reference for the espresso beans'),
  said('assistant', 'The last bill is BILL-2031-0503-HARBOURSIDE-CATERING-AND-EVENTS-LTD-WEEKLY-DELIVERY-REFERENCE-0000418 from Harbourside.'),
];
const question = 'And how do this week\'s sales compare with last week, by payment method?';

const states = [
  ['assistant-streaming', async session => {
    await session.script.send('ask_ledora', [delta('Sales this week are 16,050.25 EUR, up 4 % on last week.\n\n'),
      delta('  Cash      9,040.00 EUR  (56 %)\n  Cards     7,010.25 EUR  (44 %)\n\n'),
      delta('The largest card payment carried the reference PAY-2031-0503-HARBOURSIDE-CATERING-AND-EVENTS-LTD-000041877. The busiest day')]);
  }],
  ['assistant-failed', async session => {
    await session.script.send('ask_ledora', [delta('Sales this week are 16,050.25 EUR, up 4 % on last week. ')]);
    await settleQuestion(session, { error: 'The response was interrupted. Retry the same question to recover it.' });
  }],
  ['assistant-answered', session => settleQuestion(session, answered([...earlier, said('user', question),
    said('assistant', 'Sales this week are 16,050.25 EUR, up 4 % on last week; cash took 56 % of it.')]))],
];

describe('assistant screenshots', () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, reach] of states) {
      test(`${name} (${colorScheme})`, async () => {
        const options = { rules: assistantRules(), clock: true, colorScheme, viewport: { width: 1366, height: 768 } };
        await withPage(shared.browser, shared.host.origin, options, async session => {
          const { page, script } = session;
          await script.waitUntilSettled('state');
          await openAssistant(session);
          await ask(session, question);
          await reach(session);
          await settled(page);
          await page.mouse.move(1, 760);
          const fits = await page.evaluate(() => {
            const dialog = document.getElementById('assistantDialog');
            const box = dialog.getBoundingClientRect();
            const list = document.getElementById('assistantMessages');
            return {
              // The newest text is in view.
              end: list.scrollTop + list.clientHeight >= list.scrollHeight - 2,
              inside: box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight,
              // The transcript wraps its text; the dialog itself never scrolls sideways.
              sideways: [dialog, document.getElementById('assistantMessages')].some(e => e.scrollWidth > e.clientWidth + 1),
              wrapped: [...dialog.querySelectorAll('button')]
                .filter(e => e.getClientRects().length === 1 && e.scrollWidth > e.clientWidth + 1).map(e => e.textContent),
            };
          });
          assert.deepEqual(fits, { end: true, inside: true, sideways: false, wrapped: [] }, 'nothing sticks out');
          await screenshot(page, `${name}-${colorScheme}`);
        });
      });
    }
  }
});
