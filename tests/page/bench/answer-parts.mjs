// How long the page's first `state` call takes, and how much the page's
// process holds at its peak, when the engine's whole answer over a long
// history comes in one text or in parts of a given limit: the measurement
// behind the part limit the program uses. For each limit (BENCH_PART_LIMITS,
// MiB; "whole" for one text) a page host of that limit gets a history of
// BENCH_HISTORY sales (default 10,000), each with its command and the
// server's answer, about 7 KB together as the counter's own are; then fresh
// pages (the bridge only, no page scripts) call `state` through the shipped
// bridge. Beside it, JSON.parse of the answer's texts (the whole, or each
// part) and the time to read them, in a page of the same browser.
// Not run by `make bench`; by hand: LEDORA_BUILD=build node tests/page/bench/answer-parts.mjs
import { startPageHost, startSimServer } from '../support/processes.mjs';
import { launchBrowser, openPage } from '../support/browser.mjs';
import { enrollApproved } from '../support/engine.mjs';
import { copySales, quoted, sqlite } from '../support/history.mjs';
import { rendererMiB, stats, table, within } from './timing.mjs';

const count = Number(process.env.BENCH_HISTORY || 10000);
const limits = (process.env.BENCH_PART_LIMITS || 'whole,64,32,16,8,4,2,1').split(',');
const rounds = Number(process.env.BENCH_ROUNDS || 3);
const MiB = 1 << 20;


// The largest resident size any renderer reaches while `work` runs.
async function peakWhile(work) {
  let peak = 0;
  let running = true;
  const sampler = (async () => {
    while (running) {
      for (const mib of (await rendererMiB()).values()) peak = Math.max(peak, mib);
      await new Promise(resolve => setTimeout(resolve, 20));
    }
  })();
  try {
    return { value: await work(), peak: () => peak };
  } finally {
    running = false;
    await sampler;
  }
}

// JSON text with its keys in order, as the engine writes its own rows.
const written = value => JSON.stringify(value, (key, member) => member !== null && typeof member === 'object' && !Array.isArray(member)
  ? Object.fromEntries(Object.keys(member).sort().map(k => [k, member[k]]))
  : member);

// One sale and its synchronised command, shaped and sized like the
// counter's: three lines, the customer, the totals and the server's answer.
function history() {
  const line = i => ({
    line_id: `7b1c0c2e-0d6b-4c1e-9a43-0000000000${i}0`, product_id: 1000 + i, variation_id: 2000 + i,
    name: `Organic produce item ${i}`, sku: `SKU-${1000 + i}`, barcode: `501234567890${i}`, category: 'Fresh',
    quantity: '1.0000', unit: 'pc', unit_price: '12.5000', unit_price_before_discount: '12.5000',
    discount_type: 'fixed', discount_amount: '0.0000', tax_rate: '20.0000', tax_amount: '2.0833',
    line_total: '12.5000', price_override: null, notes: '',
  });
  const lines = [1, 2, 3].map(line);
  const sale = {
    sale_uuid: '00000001-0000-4000-8000-000000000000', offline_reference: 'B000000', status: 'SYNCED',
    created_at: '2031-05-03T10:00:00Z', register_session_uuid: '1c9b7e1e-2f4e-4a57-8c1d-5b2a9e0f7a11',
    customer: { id: 1, name: 'Walk-In Customer', is_default: true, mobile: '', contact_id: 'CO0001' },
    lines, discount: { discount_type: 'fixed', discount_amount: '0.0000', notes: '' },
    totals: { subtotal: '37.5000', tax: '6.2500', discount: '0.0000', total: '37.5000' },
    payment: { method: 'cash', tendered: '100.0000', change: '62.5000' },
    canonical: { invoice_no: 'INV-2031-000001', final_invoice_url: 'https://ledora.example.com/invoice/1', lines, status: 'final' },
  };
  const command = {
    command_uuid: '00000002-0000-4000-8000-000000000000', command_type: 'CREATE_CASH_SALE',
    payload: { ...sale, canonical: undefined },
  };
  const result = { status: 'SYNCED', transaction_id: 4242, invoice_no: 'INV-2031-000001', sale: { ...sale, audit: lines } };
  return `INSERT INTO sales(id,payload) VALUES(${quoted(sale.sale_uuid)},${quoted(written(sale))});
INSERT INTO offline_commands(id,payload,status,created_at,server_result) VALUES(${quoted(command.command_uuid)},
  ${quoted(written(command))},'SYNCED','2031-05-03T10:00:00Z',${quoted(written(result))});`;
}

// A page of the host's origin with the shipped bridge and nothing else.
async function bridgePage(browser, origin, script) {
  const page = await browser.context.newPage();
  await page.route(origin + '/blank', route => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>bench</title>' }));
  await page.addInitScript({ content: script });
  await page.goto(origin + '/blank');
  return page;
}

async function measure(browser, limit) {
  const sim = await startSimServer();
  const host = await startPageHost({ args: limit === 'whole' ? ['--part-limit', String(1 << 30)] : ['--part-limit', String(Number(limit) * MiB)] });
  try {
    const session = await openPage(browser, host.origin);
    await enrollApproved(session.page, sim);
    await session.page.close();
    await sqlite(host, history());
    await copySales(host, count - 1);
    const script = await (await fetch(host.origin + '/bridge.js')).text();
    const times = [];
    const peaks = [];
    let parts = 0;
    let bytes = 0;
    for (let r = 0; r < rounds; r += 1) {
      const page = await bridgePage(browser, host.origin, script);
      parts = 0;
      page.on('request', request => {
        if (request.url().endsWith('/invoke')) parts += 1;
      });
      const { value, peak } = await peakWhile(() => within(240000, 'the first call', page.evaluate(async () => {
        const start = performance.now();
        const state = await window.ledoraBridge.invoke('state');
        return { ms: performance.now() - start, sales: state.sales.length };
      })));
      if (value.sales !== count) throw new Error(`the page holds ${value.sales} sales, not ${count}`);
      times.push(value.ms);
      peaks.push(peak());
      await page.close();
    }
    // The answer's texts read and parsed in a page of its own: the whole
    // text where the host sends it whole, else each part's (no string can
    // hold the whole of a long enough history).
    const page = await bridgePage(browser, host.origin, script);
    const parse = await within(240000, 'the parse', page.evaluate(async () => {
      const post = async body => (await fetch('/invoke', { method: 'POST', headers: { 'content-type': 'application/json' }, body })).text();
      const times = [];
      const read = [];
      let bytes = 0;
      for (let i = 0; i < 3; i += 1) {
        let asked = performance.now();
        const texts = [await post('{"cmd":"state","args":{},"parts":true}')];
        let reading = performance.now() - asked;
        let start = performance.now();
        const head = JSON.parse(texts[0]);
        let parsing = performance.now() - start;
        bytes = texts[0].length;
        for (let index = 1; head.parts && index < head.parts.count; index += 1) {
          asked = performance.now();
          const text = await post(JSON.stringify({ cmd: 'state', args: {}, part: { index, ref: head.parts.ref } }));
          reading += performance.now() - asked;
          bytes += text.length;
          start = performance.now();
          JSON.parse(text);
          parsing += performance.now() - start;
        }
        read.push(reading);
        times.push(parsing);
      }
      return { times, read, bytes };
    }));
    bytes = parse.bytes;
    await page.close();
    return { times, peaks, parts, parse: parse.times, read: parse.read, bytes };
  } finally {
    await host.stop();
    await sim.stop();
  }
}

const browser = await launchBrowser();
try {
  const { header, row } = table(44);
  console.log(`${count} sales; first call through the bridge in a fresh page, ${rounds} rounds each`);
  console.log(header(''));
  for (const limit of limits) {
    const m = await measure(browser, limit);
    const name = limit === 'whole' ? 'whole answer in one text' : `parts of at most ${limit} MiB`;
    console.log(row(`${name} (${m.parts} posts)`, stats(m.times)));
    console.log(`  page process peak ${Math.max(...m.peaks).toFixed(0)} MiB; whole answer ${(m.bytes / MiB).toFixed(1)} MiB, ` +
      `JSON.parse of its texts median ${stats(m.parse).median.toFixed(0)} ms, read in ${stats(m.read).median.toFixed(0)} ms`);
  }
} finally {
  await browser.close();
}
