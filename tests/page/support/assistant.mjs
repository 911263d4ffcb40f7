// The assistant dialog on the scripted bridge: a bootstrap that offers the
// assistant, questions left waiting until the test streams their events and
// settles them, and the dialog as the operator sees it.
import { bootstrapData, capabilities, live, officeRules } from './office.mjs';

export function assistantRules(rules = {}) {
  const bootstrap = live(bootstrapData({ capabilities: { ...capabilities, AI: 'AVAILABLE' } }));
  return officeRules({ ask_ledora: 'hold', ...rules }, { bootstrap });
}

export function delta(text, round = 1) {
  return { event: 'delta', data: { round, text } };
}

// The command's answer: the conversation with its messages.
export function answered(messages, conversation_id = 7) {
  return { ok: { conversation_id, messages, request_id: 'ignored by the page' } };
}

export function said(role, content, error = '') {
  return { role, content, error };
}

// Opens the dialog from the rail once the first bootstrap has shown its
// button (the start-up switch to Home reads it).
export async function openAssistant({ page, script }) {
  await page.clock.runFor(300);
  await script.waitUntilSettled('workspace_read');
  await page.click('#askLedora');
  await page.waitForFunction(() => document.getElementById('assistantDialog').open);
}

// Types a question and sends it; answers the arguments of the call made.
export async function ask({ page, script }, text) {
  const before = (await script.calls('ask_ledora')).length;
  await page.fill('#assistantQuestion', text);
  await page.click('#assistantSend');
  await script.waitForCalls('ask_ledora', before + 1);
  return (await script.calls('ask_ledora'))[before].args;
}

// Settles the waiting question and waits until the dialog is idle again.
export async function settleQuestion({ page, script }, outcome) {
  await script.settle('ask_ledora', outcome);
  await page.waitForFunction(() => !document.getElementById('assistantQuestion').disabled);
}

export function assistantView(page) {
  return page.evaluate(() => ({
    entries: [...document.querySelectorAll('#assistantMessages > article.panel')]
      .map(article => [article.querySelector('strong').textContent, article.querySelector('p').textContent]),
    status: document.getElementById('assistantStatus').textContent,
    send: document.getElementById('assistantSend').textContent,
    question: document.getElementById('assistantQuestion').value,
    disabled: ['assistantSend', 'assistantNew', 'assistantQuestion'].map(id => document.getElementById(id).disabled),
  }));
}
