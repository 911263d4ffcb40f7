// The back office's evidence screens with a busy device's records: the
// sync center's evidence list, the register page's shift history, and each
// review dialog and print opened the way the operator opens it. Shared by
// the accessibility checks and the screenshots.
import { authorized, queued } from './snapshots.mjs';
import { openRegister, settled } from './counter.mjs';
import { cached, live, officeRules, show } from './office.mjs';

const session = 'b0000000-0000-4000-8000-000000000007';

const operations = [
  {
    created_at: '2031-05-03T09:41:00+00:00', id: '9a0c3a52-8d2e-4a55-9d57-0b8a4f7e2c11', kind: 'cash_in', status: 'PENDING', result: null,
    payload: { amount: '150.0000', date: '2031-05-03', location_id: 3, money_account_id: 1, notes: 'Float top-up for the weekend', quote_fingerprint: 'f0e1d2', reference: 'FLOAT-0503' },
  },
  {
    created_at: '2031-05-03T08:12:00+00:00', id: '4d2e9b71-1a3c-4f5e-8b6d-7c8d9e0f1a2b', kind: 'inventory_count', status: 'SYNCED',
    payload: { cost_reference: 'GRN-2031-0412', date: '2031-05-03', lines: [{ counted: '26.5000', expected: '24.0000', unit_cost: '1.9000', variation_id: 1010 }, { counted: '47.0000', expected: '48.0000', variation_id: 1020 }], location_id: 3, reason: 'Shelf A, quarterly count' },
    result: { applied_at: '2031-05-03T08:12:04+00:00', idempotency_key: '4d2e9b71-1a3c-4f5e-8b6d-7c8d9e0f1a2b', kind: 'inventory_count', operation_id: 5512, status: 'APPLIED' },
  },
  {
    created_at: '2031-05-02T17:30:00+00:00', id: '7b3c8d94-2e4f-4a6b-9c7d-8e9f0a1b2c3d', kind: 'supplier_refund', status: 'FAILED_REVIEW',
    payload: { amount: '42.0000', location_id: 3, money_account_id: 2, notes: 'Returned crates', transaction_id: 9101 },
    result: { message: 'The return to settle has already been refunded.' },
  },
];

const rejected = {
  ...queued('CREATE_CASH_SALE', 'CONFLICT', { offline_reference: 'S7Q2M4', register_session_uuid: session, sale_uuid: 'a0000000-0000-4000-8000-000000000011', total: '24.0000', lines: [{ name: 'Golden Sourdough Loaf', quantity: '2.0000', unit_price_inc_tax: '12.0000', variation_id: 1010 }] }),
  server_result: { message: 'The price of Golden Sourdough Loaf changed after this sale.', status: 'NEEDS_ATTENTION' },
};
const accepted = {
  ...queued('CREATE_CASH_SALE', 'SYNCED', { offline_reference: 'K9X1P3', register_session_uuid: session, total: '9.5000' }),
  server_result: { result: { invoice_no: 'INV-2031-4107', transaction_id: 907 }, status: 'SYNCED' },
};

const drafts = [{
  id: '4d2e9b71-1a3c-4f5e-8b6d-7c8d9e0f1a2b',
  operation_result: operations[1].result,
  operation_status: 'SYNCED',
  payload: { ...operations[1].payload, kind: 'count' },
}];

const shifts = {
  accepted_commands: [accepted.command.command_uuid],
  data: [
    { account_id: 1, closed_at: null, counted_cash: null, expected: '109.5000', id: 7, opened_at: '2031-05-03T08:00:00+00:00', opening_cash: '100.0000', register_session_uuid: session, status: 'open' },
    { account_id: 1, closed_at: '2031-05-02T18:02:00+00:00', counted_cash: '412.0000', expected: '414.5000', id: 6, opened_at: '2031-05-02T08:01:00+00:00', opening_cash: '100.0000', register_session_uuid: 'b0000000-0000-4000-8000-000000000006', status: 'closed' },
    { account_id: 1, closed_at: '2031-05-01T18:10:00+00:00', counted_cash: '388.2500', expected: '388.2500', id: 5, opened_at: '2031-05-01T07:58:00+00:00', opening_cash: '100.0000', register_session_uuid: 'b0000000-0000-4000-8000-000000000005', status: 'closed' },
  ],
};

const grace = { city: 'Dockside', contact_id: 'CO0012', credit_limit: '1000.0000', id: 12, mobile: '07123456789', name: 'Grace Okafor' };

const readCases = {
  register: live(shifts),
  command_review: live({ answer: rejected.server_result, command_type: 'CREATE_CASH_SALE', command_uuid: rejected.command.command_uuid, received_at: '2031-05-03T09:20:11+00:00', status: 'NEEDS_ATTENTION' }),
  party: live({ balance: '240.5000', ledger_authorized: true, party: grace, role: 'customer' }),
  party_statement: live({
    balance: '240.5000', end_date: '2031-05-03', start_date: '2031-05-01', party: grace,
    lines: [
      { amount: '120.0000', balance: '120.0000', date: '2031-05-01', reference: 'INV-2031-4100', type: 'sale' },
      { amount: '160.5000', balance: '280.5000', date: '2031-05-02', reference: 'INV-2031-4103', type: 'sale' },
      { amount: '-40.0000', balance: '240.5000', date: '2031-05-03', reference: 'RCPT-0088', type: 'payment' },
    ],
  }),
  receipt: cached({
    customer: 'Grace Okafor', final_total: '49.0000', invoice_no: 'INV-2031-4101', location: 'Dockside Store', payment_status: 'paid', transaction_date: '2031-05-02 10:11:00', transaction_id: 901,
    lines: [{ name: 'Golden Sourdough Loaf', quantity: '2.0000', unit_price: '12.0000', line_total: '24.0000' }, { name: 'Organic Greek Yogurt', quantity: '5.0000', unit_price: '5.0000', line_total: '25.0000' }],
  }),
};

export const evidenceState = authorized({
  register: openRegister({ register_session_uuid: session, server_register_id: 7 }),
  commands: [accepted, rejected, queued('REGISTER_CLOSE_REQUEST', 'PENDING', { counted_cash: '108.0000', register_session_uuid: session })],
});

export function evidenceRules(extra = {}) {
  return officeRules({
    state: { ok: evidenceState },
    workspace_local: { ok: { drafts, operations } },
    workspace_acknowledge: { ok: { acknowledged: true, command_uuid: rejected.command.command_uuid } },
    ...extra,
  }, readCases);
}

// Puts a button on the page as another screen paints it, clicks it and
// waits for the action chain.
export async function clickPainted(page, markup) {
  await page.evaluate(html => {
    document.querySelector('.test-opener')?.remove();
    document.getElementById('workspace').insertAdjacentHTML('beforeend', html.replace('<button', '<button class="test-opener" hidden'));
    document.querySelector('.test-opener').click();
  }, markup);
  await settled(page);
}

async function commandReview(session) {
  await show(session, 'center');
  await session.page.click(`#queue [data-command-review="${rejected.command.command_uuid}"]`);
}

// Each screen by name, opened from a fresh tab on `evidenceRules`.
export const evidenceScreens = [
  ['evidence-list', async session => {
    await show(session, 'center');
    await session.page.evaluate(() => document.getElementById('erpSync').scrollIntoView());
  }],
  ['evidence-operation', async session => {
    await show(session, 'center');
    await session.page.click(`#erpSync [data-review="${operations[1].id}"]`);
  }],
  ['evidence-command', async session => {
    await commandReview(session);
    await session.page.fill('#ackReason', 'Price rise approved by the store manager');
    await session.page.click('#erpDialog [data-current-command]');
    await settled(session.page);
  }],
  ['evidence-acknowledged', async session => {
    await commandReview(session);
    await session.page.fill('#ackReason', 'Price rise approved by the store manager');
    await session.page.click('#erpDialog [data-acknowledge]');
    await settled(session.page);
  }],
  ['evidence-party', session => clickPainted(session.page, '<button data-party="12" data-role="customer">View</button>')],
  ['evidence-statement', async session => {
    await clickPainted(session.page, '<button data-party="12" data-role="customer">View</button>');
    await session.page.click('#erpDialog [data-statement]');
    await settled(session.page);
  }],
  ['evidence-count', async session => {
    await show(session, 'inventory');
    await session.page.click(`#countDrafts [data-count-evidence="${drafts[0].id}"]`);
  }],
  ['evidence-shifts', async session => {
    await show(session, 'reports');
    await session.page.evaluate(() => document.getElementById('erpRegister').scrollIntoView());
  }],
  ['print-shift', async session => {
    await show(session, 'reports');
    await session.page.click('#erpRegister [data-register-print="6"]');
  }],
  ['print-receipt', session => clickPainted(session.page, '<button data-canonical-print="901">View / print</button>')],
];
