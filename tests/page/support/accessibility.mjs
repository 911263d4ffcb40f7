// Accessibility of what a tab shows, measured by axe-core: the serious and
// critical violations of the visible screen and its open dialogs. A few come
// from the page's fixed look and wording and are allowed below, rule by rule
// and element by element, each with the reason.
// LEDORA_AXE_LOG=file appends one JSON line per check (the screen and every
// serious or critical finding, allowed ones marked) for the figures.
// axe runs in a script world of its own beside the page's: the page's
// globals stay untouched, and the paused fake clock of a test (which stops
// axe's timers in the page's world) does not reach it.
import { appendFile, readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';

const axeSource = readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const serious = new Set(['serious', 'critical']);

// What the page's fixed look and wording make axe report: the rule, the
// elements (a selector they match) and, for contrast, the two colours that
// the finding must name. Anything else fails the check.
const muted = '#60766d';
const soft = '#e5f3ee';
export const allowed = [
  // The muted colour for small texts, the rail label and the connection
  // text on the rail's background (4.21:1).
  { rule: 'color-contrast', selector: '.rail small, .rail-label, #railConnection', colours: [muted, '#e6f1eb'] },
  // The muted caption on the last metric tile's background (4.21:1).
  { rule: 'color-contrast', selector: '.metric:last-child > span', colours: [muted, '#e6f1eb'] },
  // The register details (a small text) on the register strip (4.35:1).
  { rule: 'color-contrast', selector: '#registerDetails', colours: [muted, '#edf4ef'] },
  // A small text inside a selected line or customer result, and the SKU
  // of a selected fast-mode row (4.26:1).
  { rule: 'color-contrast', selector: '.selected small, .sale-table .selected > td:first-child > .sku', colours: [muted, soft] },
  // Back-office table heads: muted on the soft background (4.26:1).
  { rule: 'color-contrast', selector: '.erp-table th', colours: [muted, soft] },
  // The pressed tender: the primary colour on the soft background (4.29:1).
  { rule: 'color-contrast', selector: '.tenders button[aria-pressed="true"]', colours: ['#087f70', soft] },
  // The brand link is labelled "Ledora Desktop"; its text is "Ledora" with
  // "DESKTOP" on a line of its own, which axe reads as one word.
  { rule: 'label-content-name-mismatch', selector: '.rail > a.brand' },
  // Product cards are buttons that carry aria-selected for the highlighted
  // result, which ARIA allows only on options, rows, cells and tabs.
  { rule: 'aria-allowed-attr', selector: '#products > button.product[aria-selected]' },
];

// The screen a tab shows: the enrollment card or the workspace's visible
// page, followed by the open dialogs.
export function screenOf(page) {
  return page.evaluate(() => {
    const shown = element => element && !element.hidden;
    const base = shown(document.getElementById('workspace'))
      ? [...document.querySelectorAll('.page')].filter(p => !p.hidden).map(p => p.id).join(',') || 'workspace'
      : shown(document.getElementById('enrollment')) ? 'enrollment' : 'blank';
    const dialogs = [...document.querySelectorAll('dialog[open]')].map(d => d.id || 'dialog');
    return [base, ...dialogs].join(' + ');
  });
}

async function axeViolations(page) {
  const session = await page.context().newCDPSession(page);
  try {
    const { frameTree } = await session.send('Page.getFrameTree');
    const { executionContextId: contextId } = await session.send('Page.createIsolatedWorld',
      { frameId: frameTree.frame.id, worldName: 'ledora-axe' });
    const evaluate = async expression => {
      const answer = await session.send('Runtime.evaluate', { expression, contextId, awaitPromise: true, returnByValue: true });
      if (answer.exceptionDetails) throw new Error('axe: ' + (answer.exceptionDetails.exception?.description || answer.exceptionDetails.text));
      return answer.result.value;
    };
    await evaluate(await axeSource);
    // A page that repaints while axe runs (a refresh after a synchronisation)
    // leaves findings on elements no longer in the document: the run is made
    // again, and what is still detached after three runs is not on screen.
    return await evaluate(`(async allowed => {
      let results;
      for (let attempt = 1; attempt <= 3; attempt += 1) {
        results = await axe.run(document, { resultTypes: ['violations'], elementRef: true });
        if (results.violations.every(v => v.nodes.every(n => n.element && n.element.isConnected))) break;
      }
      return results.violations.map(v => ({ id: v.id, impact: v.impact, nodes: v.nodes
        .filter(n => n.element && n.element.isConnected)
        .map(n => {
          const summary = n.failureSummary || '';
          const isAllowed = allowed.some(a => a.rule === v.id && n.element.matches(a.selector) &&
            (a.colours || []).every(colour => summary.includes(colour)));
          return { target: n.target.map(String).join(' '), summary, allowed: isAllowed };
        }) }));
    })(${JSON.stringify(allowed)})`);
  } finally {
    await session.detach().catch(() => undefined);
  }
}

// Every serious or critical finding as "impact rule: target", the allowed
// ones left out. A finding counts only when a second run a moment later still makes it: a
// screen caught in passing (a colour mid-transition, buttons held disabled by
// a command still running) is not what the operator is left looking at.
export async function accessibilityProblems(page) {
  const serious = await seriousFindings(page);
  if (!serious.some(f => !f.allowed)) return report(page, serious);
  await page.waitForTimeout(500);
  const again = new Set((await seriousFindings(page)).map(f => f.rule + ' ' + f.target));
  return report(page, serious.filter(f => again.has(f.rule + ' ' + f.target)));
}

async function seriousFindings(page) {
  const found = [];
  for (const violation of await axeViolations(page)) {
    if (!serious.has(violation.impact)) continue;
    for (const node of violation.nodes) {
      found.push({ rule: violation.id, impact: violation.impact, ...node });
    }
  }
  return found;
}

async function report(page, found) {
  if (process.env.LEDORA_AXE_LOG) {
    const screen = await screenOf(page);
    const scheme = await page.evaluate(() => (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'));
    await appendFile(process.env.LEDORA_AXE_LOG, JSON.stringify({ screen, scheme, found }) + '\n');
  }
  return found.filter(f => !f.allowed).map(f => `${f.impact} ${f.rule}: ${f.target}`);
}

// The check `finish` makes: each screen (with its scheme and width) once per
// test process, as the first test to end on it left it.
const checked = new Set();
export async function accessibilityOfNewScreen(page) {
  const key = [await screenOf(page), await page.evaluate(() => [matchMedia('(prefers-color-scheme: dark)').matches, innerWidth].join())].join(' ');
  if (checked.has(key)) return [];
  checked.add(key);
  return (await accessibilityProblems(page)).map(problem => `${key}: ${problem}`);
}
