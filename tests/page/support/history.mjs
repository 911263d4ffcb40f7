// Writes straight into the page host's database, as another tool or an
// older version might: histories for the snapshot's tests and benches.
import { execFile } from 'node:child_process';
import path from 'node:path';

export function databaseOf(host) {
  return path.join(host.home, 'data', 'com.ledora.desktop', 'continuity.sqlite3');
}

// Runs SQL on the page host's database beside the engine (WAL: the engine
// keeps reading and writing); answers what sqlite3 printed.
export function sqlite(host, sql, { timeout = 300000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = execFile('sqlite3', ['-bail', '-cmd', '.timeout 30000', databaseOf(host)],
      { timeout, maxBuffer: 1 << 26 }, (error, stdout, stderr) => {
        if (error) reject(new Error(`sqlite3: ${stderr || error.message}`));
        else resolve(stdout);
      });
    child.stdin.end(sql);
  });
}

export const quoted = text => "'" + String(text).replaceAll("'", "''") + "'";

// `count` more sales like the first one in the file, each with a command
// like the first one's and the same server answer, under new ids: a
// history as the counter itself would have made it, with most commands
// synchronised.
export function copySales(host, count) {
  return sqlite(host, `BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<${count}),
first AS (SELECT payload FROM sales ORDER BY rowid LIMIT 1)
INSERT INTO sales(id,payload) SELECT printf('00000001-0000-4000-8000-%012x',i),
  json_set(first.payload,'$.sale_uuid',printf('00000001-0000-4000-8000-%012x',i),'$.offline_reference',printf('B%06d',i))
  FROM n, first;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<${count}),
first AS (SELECT payload,server_result,created_at FROM offline_commands ORDER BY rowid LIMIT 1)
INSERT INTO offline_commands(id,payload,status,created_at,server_result) SELECT printf('00000002-0000-4000-8000-%012x',i),
  json_set(first.payload,'$.command_uuid',printf('00000002-0000-4000-8000-%012x',i),
    '$.payload.sale_uuid',printf('00000001-0000-4000-8000-%012x',i),'$.payload.offline_reference',printf('B%06d',i)),
  CASE WHEN i%25=0 THEN 'PENDING' ELSE 'SYNCED' END, first.created_at, first.server_result
  FROM n, first;
COMMIT;`);
}

// The answer inside a bridge envelope; its sentence thrown.
export const ok = answer => {
  if (answer.error) throw new Error(answer.error);
  return answer.ok;
};

// A pass of this caller's own: while another one runs (the page's own, in
// the background since its start) the engine answers "SYNCING" at once and
// uploads nothing, so the call is made again once that one has ended.
// Bounded: a pass that never ends fails here.
export async function passOfOwn(host, { bound = 600000 } = {}) {
  const until = Date.now() + bound;
  for (;;) {
    const answer = ok(await host.invoke('sync'));
    if (answer?.status !== 'SYNCING') return answer;
    if (Date.now() > until) throw new Error(`another synchronisation pass still ran after ${bound} ms`);
    await new Promise(resolve => setTimeout(resolve, 100));
  }
}

// One cash sale through the engine's commands, then a pass. `host.invoke`
// answers each command's envelope (the page host's, or the window's bridge).
export async function sellOne(host, state) {
  const products = ok(await host.invoke('search_products', { query: '', category: null, browse: true })).items;
  const customer = state.customers.find(c => c.is_default) || state.customers[0];
  const saved = ok(await host.invoke('save_draft', {
    id: null,
    lines: products.slice(0, 3).map(p => ({ variation_id: p.variation_id, quantity: '1' })),
    customer: customer.id,
    held: false,
    discount: { discount_type: 'fixed', discount_amount: '0', notes: '' },
  }));
  ok(await host.invoke('pay', { draftId: saved.id, cash: '100000' }));
  await passOfOwn(host);
}
