// The state snapshot through the shipped bridge and the page host: one page
// refreshed many times over a history changed by the engine, by hand and by
// an older copy of the file put back holds, after each refresh, what the
// engine answers whole; most refreshes carry only what changed; the rows the
// page is handed cannot be changed.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startPageHost, startSimServer } from './support/processes.mjs';
import { launchBrowser, withPage } from './support/browser.mjs';
import { enrollApproved } from './support/engine.mjs';
import { quoted, sqlite } from './support/history.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A small seeded generator, so that a failing run can be run again.
function generator(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = n => Math.floor(next() * n);
  const value = depth => {
    switch (pick(depth > 2 ? 4 : 6)) {
      case 0: return null;
      case 1: return pick(2) === 0;
      case 2: return pick(2000) - 1000;
      case 3: return ['a', 'é', '"q"', 'line\nbreak', '€ 5', ''][pick(6)];
      case 4: return Array.from({ length: pick(4) }, () => value(depth + 1));
      default: return Object.fromEntries(Array.from({ length: pick(4) }, () => ['k' + pick(8), value(depth + 1)]));
    }
  };
  // Texts as another tool might have left them: white space, keys out of
  // order, escapes the engine does not write, and now and then damage.
  const text = () => {
    const written = JSON.stringify({ sale_uuid: 'u' + pick(1e9), n: value(0) });
    switch (pick(8)) {
      case 0: return JSON.stringify(JSON.parse(written), null, 1);
      case 1: return '{"z":1,"a":' + JSON.stringify(value(1)) + '}';
      case 2: return '{"esc":"\\u00e9\\/"}';
      case 3: return pick(3) === 0 ? '{"damaged":' : written;
      default: return written;
    }
  };
  return { pick, text };
}

// The same refreshes with whole answers sent in parts: a part limit far
// below the answers of these histories.
for (const { name, args } of [
  { name: 'in one text each', args: [] },
  { name: 'in parts', args: ['--part-limit', '700'] },
]) test(`one page holds what the engine answers whole, through many refreshes of a changing history, ${name}`, async t => {
  const host = await startPageHost({ args });
  const sim = await startSimServer();
  try {
    await withPage(browser, host.origin, {}, async ({ page }) => {
      // The shipped bridge defines its delivery function beside ledoraBridge.
      if (!await page.evaluate(() => typeof window.__ledoraBridgeDeliver === 'function')) {
        t.skip('the page host does not serve the shipped bridge script yet');
        return;
      }
      await enrollApproved(page, sim);
      // Only the test refreshes the page.
      await page.evaluate(() => {
        backgroundSync = async () => undefined;
      });
      let deltas = 0;
      let parted = 0;
      let partedDeltas = 0;
      let longest = 0;
      const deltaRefs = new Set();
      page.on('response', async response => {
        if (!response.url().endsWith('/invoke')) return;
        const body = await response.text().catch(() => '');
        const reply = body.startsWith('{') ? JSON.parse(body) : {};
        if (body.startsWith('{"delta":')) deltas += 1;
        if (body.startsWith('{"part":')) {
          parted += 1;
          longest = Math.max(longest, JSON.stringify(reply.part).length);
        }
        if (body.startsWith('{"delta":') && reply.parts) {
          partedDeltas += 1;
          deltaRefs.add(reply.parts.ref);
        }
        // The further parts of what changed hold its new rows: each within
        // the limit, unless it holds one row alone.
        const asked = JSON.parse(response.request().postData() || '{}').part;
        if (asked && deltaRefs.has(asked.ref) && reply.ok?.rows?.length > 1) {
          longest = Math.max(longest, JSON.stringify(reply.ok).length);
        }
      });
      // After a refresh the page holds what the engine answers whole.
      const compare = async round => {
        const held = await page.evaluate(async () => {
          try {
            await refresh();
            return { value: data };
          } catch (error) {
            return { error: String(error), value: data };
          }
        });
        const whole = await host.invoke('state');
        if (whole.error) {
          assert.equal(held.error, whole.error, `round ${round}`);
        } else {
          assert.equal(held.error, undefined, `round ${round}`);
          assert.deepStrictEqual(held.value, whole.ok, `round ${round}`);
        }
      };
      const random = generator(20261217);
      const some = table => `(SELECT rowid FROM ${table} ORDER BY random() LIMIT 1)`;
      let serial = 0;
      const copy = path.join(host.home, 'copy.sqlite3');
      let copied = false;
      let putBack = 0;
      const rounds = 60;
      for (let round = 0; round < rounds; round += 1) {
        // Now and then a copy of the file is kept, and later put back while
        // the engine runs, then more changes are made than it is behind.
        if (random.pick(6) === 0) {
          await sqlite(host, `.backup ${quoted(copy)}`);
          copied = true;
        } else if (copied && random.pick(6) === 0) {
          const seq = Number((await sqlite(host, 'SELECT max(seq) FROM listing_changes;')).trim());
          await sqlite(host, `.restore ${quoted(copy)}`);
          await sqlite(host, 'WITH RECURSIVE n(i) AS (SELECT max(seq) FROM listing_changes UNION ALL ' +
            `SELECT i+1 FROM n WHERE i<=${seq}) INSERT INTO sales(id,payload) SELECT 'past-'||hex(randomblob(8)),'{"past":'||i||'}' FROM n;`);
          putBack += 1;
        }
        const statements = [];
        for (let n = random.pick(4); n >= 0; n -= 1) {
          const table = random.pick(2) ? 'sales' : 'sale_drafts';
          const id = quoted('r' + serial++);
          switch (random.pick(8)) {
            case 0:
            case 1: statements.push(`INSERT INTO ${table}(id,payload) VALUES(${id},${quoted(random.text())});`); break;
            case 2: statements.push(`UPDATE ${table} SET payload=${quoted(random.text())} WHERE rowid=${some(table)};`); break;
            case 3: statements.push(`DELETE FROM ${table} WHERE rowid=${some(table)};`); break;
            case 4:
              statements.push(`INSERT INTO offline_commands(id,payload,status,created_at,server_result) VALUES(${id},` +
                `${quoted(random.text())},'PENDING','t',${quoted(random.text())});`);
              break;
            case 5:
              statements.push(`UPDATE offline_commands SET status='SYNCED',server_result=${quoted(random.text())} ` +
                `WHERE rowid=${some('offline_commands')};`);
              break;
            case 6: statements.push(`INSERT OR REPLACE INTO ${table}(id,payload) SELECT id,${quoted(random.text())} FROM ${table} ORDER BY random() LIMIT 1;`); break;
            default: statements.push(`UPDATE ${table} SET payload='{"mended":1}' WHERE json_valid(payload)=0;`); break;
          }
        }
        await sqlite(host, statements.join('\n'));
        await compare(round);
        // Now and then the device locks and unlocks, which changes what is
        // listed: those refreshes are answered whole.
        if (random.pick(8) === 0) {
          await sqlite(host, "INSERT OR REPLACE INTO metadata(key,value) VALUES('locked','true');");
          await compare(round);
          await sqlite(host, "INSERT OR REPLACE INTO metadata(key,value) VALUES('locked','false');");
          await compare(round);
        }
        // Mended again now and then: a damaged sale fails every snapshot.
        if (random.pick(3) === 0) {
          await sqlite(host, "UPDATE sales SET payload='{\"mended\":true}' WHERE json_valid(payload)=0;" +
            "UPDATE sale_drafts SET payload='{\"mended\":true}' WHERE json_valid(payload)=0;");
        }
      }
      assert.ok(deltas > rounds / 3, `only ${deltas} of ${rounds} refreshes carried what changed`);
      assert.ok(putBack > 0, 'no copy was put back');
      if (args.length) {
        assert.ok(parted > 0, 'no whole answer went in parts');
        assert.ok(partedDeltas > 0, 'nothing that changed went in parts');
        assert.ok(longest <= 700, `a part of ${longest} bytes`);
      } else {
        assert.equal(parted + partedDeltas, 0);
      }

      // The rows are shared from one answer to the next: none can change.
      const changed = await page.evaluate(() => {
        'use strict';
        const row = data.sales.find(sale => sale && typeof sale === 'object');
        try {
          row.status = 'CHANGED';
          return 'changed';
        } catch (error) {
          return error instanceof TypeError ? 'refused' : String(error);
        }
      });
      assert.equal(changed, 'refused');
    });
  } finally {
    await sim.stop();
    await host.stop();
  }
});

// The page host's transport fetches the later parts of a long answer in
// workers, and falls back to the page's own fetch where none can start;
// either way the page gets the whole answer, frozen unless the host serves
// the bridge unfrozen. Replies of 64 KiB and more come with their objects'
// keys written once, and the page's value is still the plain answer's.
for (const { name, args, frozen, workers, sales = 40, limit = '700', shaped = false } of [
  { name: 'through its workers, frozen', args: [], frozen: true, workers: true },
  { name: 'through the page where no worker starts', args: [], frozen: true, workers: false },
  { name: 'unfrozen where the host serves it so', args: ['--unfrozen-answers'], frozen: false, workers: true },
  { name: 'in long parts written shaped, through its workers', args: [], frozen: true, workers: true, sales: 1500, limit: '100000', shaped: true },
  { name: 'in long parts written shaped, through the page', args: ['--unfrozen-answers'], frozen: false, workers: false, sales: 1500, limit: '100000', shaped: true },
]) test(`a long answer in parts reaches the page ${name}`, async () => {
  const host = await startPageHost({ args: ['--part-limit', limit, ...args] });
  const sim = await startSimServer();
  try {
    const rows = Array.from({ length: sales }, (_, i) =>
      `(${quoted(`00000009-0000-4000-8000-${String(i).padStart(12, '0')}`)},` +
      `${quoted(JSON.stringify({ sale_uuid: `s${i}`, offline_reference: `B${i}`, note: 'x'.repeat(100) }))})`);
    await withPage(browser, host.origin, {}, async ({ page }) => {
      await enrollApproved(page, sim);
      await sqlite(host, `INSERT INTO sales(id,payload) VALUES ${rows.join(',')};`);
      const started = [];
      page.on('worker', worker => started.push(worker.url()));
      if (!workers) await page.route('**/bridge-worker.js', route => route.abort());
      const parts = [];
      page.on('request', request => {
        const asked = request.url().endsWith('/invoke') && JSON.parse(request.postData() || '{}').part;
        if (asked) parts.push(asked.index);
      });
      const forms = [];
      const seen = response => {
        if (response.url().endsWith('/invoke')) forms.push(response.headers()['content-type']);
      };
      page.on('response', seen);
      await page.reload();
      const held = await page.evaluate(async () => {
        const value = await ledoraBridge.invoke('state');
        return { value, frozen: Object.isFrozen(value) && Object.isFrozen(value.sales[0]) };
      });
      const whole = await host.invoke('state');
      assert.deepStrictEqual(held.value, whole.ok);
      assert.ok(held.value.sales.length >= 40);
      assert.equal(held.frozen, frozen);
      assert.ok(parts.length > 1, 'the answer did not go in parts');
      assert.equal(started.filter(url => url.endsWith('/bridge-worker.js')).length, workers ? 2 : 0);
      const shapedReplies = forms.filter(type => type === 'application/vnd.ledora.shaped+json').length;
      if (shaped) assert.ok(shapedReplies > 1, `${shapedReplies} shaped replies of ${forms.length}`);
      else assert.equal(shapedReplies, 0);
    });
  } finally {
    await sim.stop();
    await host.stop();
  }
});
