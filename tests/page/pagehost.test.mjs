// The page host itself, black-box: its channel streams, the calls it refuses
// and the requests it answers at all. Every page test stands on it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import { startPageHost, startSimServer } from './support/processes.mjs';

// How long one side of a channel waits for the other on the host of the
// tests that see that wait pass; the other host keeps its own.
const channelWait = 1000;
// A bound on what must happen at once (or within the wait above) however
// busy the machine is: a host that never answers fails at it.
const bound = 15000;

function within(promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: nothing within ${bound} ms`)), bound);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// One request on a connection of its own, its headers (Host too) as given;
// `host: null` sends none. Resolves once the answer's head is in, with its
// whole body still to come.
function open(origin, { method = 'GET', path, headers = {}, body } = {}) {
  const url = new URL(origin);
  const given = Object.fromEntries(Object.entries(headers).filter(([, value]) => value !== null));
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: url.hostname, port: url.port, method, path, headers: given, agent: false, setHost: !('host' in headers),
    }, res => {
      res.setEncoding('utf8');
      let text = '';
      const first = new Promise(resolve => res.once('data', resolve));
      res.on('data', chunk => { text += chunk; });
      const ended = new Promise((done, failed) => {
        res.on('end', () => done(text));
        res.on('error', failed);
      });
      ended.catch(() => {});
      resolve({ status: res.statusCode, first, ended, hangUp: () => req.destroy() });
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function answer(origin, options) {
  const response = await within(open(origin, options), `${options.method ?? 'GET'} ${options.path}`);
  return { status: response.status, text: await within(response.ended, `the body of ${options.path}`) };
}

const post = (origin, call, headers = {}) => answer(origin, {
  method: 'POST', path: '/invoke', headers: { 'content-type': 'application/json', ...headers },
  body: typeof call === 'string' ? call : JSON.stringify(call),
});

// Ids of this file's channels, apart from each other's within one host.
let lastId = 1000;
const channelId = () => ++lastId;

const events = text => text.split('\n\n').filter(block => block.startsWith('data:'));

describe('the page host', () => {
  let host;
  let waiting;
  let sim;
  before(async () => {
    [host, waiting, sim] = await Promise.all([
      startPageHost(), startPageHost({ args: ['--channel-wait', String(channelWait)] }), startSimServer(),
    ]);
  });
  after(async () => {
    await Promise.all([host?.stop(), waiting?.stop(), sim?.stop()]);
  });

  describe('channel streams', () => {
    test('streams whose clients hang up let their threads go before any call names them', async () => {
      // A host of its own: it may be left answering nothing.
      const alone = await startPageHost();
      try {
        // As many as the host has threads: each held one for ever.
        const streams = await within(Promise.all(Array.from({ length: 64 }, () =>
          open(alone.origin, { path: `/channel/${channelId()}` }))), 'the streams');
        for (const stream of streams) stream.hangUp();
        assert.deepEqual(await answer(alone.origin, { path: '/printed' }), { status: 200, text: '0' });
      } finally {
        await alone.stop();
      }
    });

    test('a stream no call names ends empty once the wait has passed', async () => {
      const stream = await answer(waiting.origin, { path: `/channel/${channelId()}` });
      assert.deepEqual(stream, { status: 200, text: '' });
    });

    // The bridge's transport opens a call's streams beside it, and waits for
    // them to end.
    const refused = [
      ['a call from another origin', id => ({ cmd: 'state', args: {}, channels: [id] }), { origin: 'http://elsewhere.example' },
        403, { error: 'Requests from other origins are refused.' }],
      ['a body that is no call', id => ({ args: {}, channels: [id] }), {},
        200, { error: 'The request must be {"cmd": name, "args": {...}}.' }],
      ['a call with a channel list that cannot be read', id => ({ cmd: 'state', channels: [id, 'next'] }), {},
        200, { error: 'The request must be {"cmd": name, "args": {...}}.' }],
    ];
    for (const [name, call, headers, status, reply] of refused) {
      test(`${name} ends the streams of the channels it names`, async () => {
        const id = channelId();
        const stream = await within(open(host.origin, { path: `/channel/${id}` }), 'the stream');
        const refusal = await post(host.origin, call(id), headers);
        assert.deepEqual([refusal.status, JSON.parse(refusal.text)], [status, reply]);
        assert.equal(await within(stream.ended, 'the end of the stream'), '');
      });
    }

    describe('with an enrolled engine', () => {
      before(async () => {
        // Both hosts: the one with the default wait reads a late stream
        // however long this machine takes between a call's end and that
        // stream; the short one lets its wait pass.
        for (const [name, at] of [['Counter 01', host], ['Counter 02', waiting]]) {
          for (const [cmd, args] of [['enroll', { server: sim.origin, name }], ['finish_enrollment', {}]]) {
            if (cmd === 'finish_enrollment') await sim.control('approve');
            const reply = JSON.parse((await post(at.origin, { cmd, args })).text);
            assert.ok(!('error' in reply), `${cmd}: ${reply.error}`);
          }
        }
      });
      // A question whose answer comes as events on the channel: two pieces
      // of text, then the whole conversation.
      const ask = async (id, at = waiting) => {
        const call = { cmd: 'ask_ledora', args: { content: 'Count', requestId: randomUUID(), onEvent: { __channel: id } }, channels: [id] };
        const reply = JSON.parse((await post(at.origin, call)).text);
        assert.ok(!('error' in reply), reply.error);
      };

      test('a call\'s messages wait for a stream that comes late, but not for one that never comes', async () => {
        await sim.control('assistant', { available: true, delay_ms: 0, fail: 0, reply: ['One, ', 'two.'] });
        const late = channelId();
        await ask(late, host);
        const read = await answer(host.origin, { path: `/channel/${late}` });
        assert.equal(events(read.text).length, 3, read.text);

        const never = channelId();
        await ask(never);
        await new Promise(resolve => setTimeout(resolve, 2 * channelWait));
        // Its messages are gone: this is a stream no call names.
        assert.deepEqual(await answer(waiting.origin, { path: `/channel/${never}` }), { status: 200, text: '' });
      });

      test('a refused call naming the channel of a running call leaves it be', async () => {
        // Its second piece comes well after the refusal.
        await sim.control('assistant', { available: true, delay_ms: 1000, fail: 0, reply: ['One, ', 'two.'] });
        const id = channelId();
        const stream = await within(open(waiting.origin, { path: `/channel/${id}` }), 'the stream');
        const asked = ask(id);
        await within(stream.first, 'the first event');
        const refusal = await post(waiting.origin, { cmd: 'state', args: {}, channels: [id] }, { origin: 'http://elsewhere.example' });
        assert.equal(refusal.status, 403);
        await asked;
        assert.equal(events(await within(stream.ended, 'the end of the stream')).length, 3);
      });
    });

    const ids = [
      ['9223372036854775807', 200],
      ['-9223372036854775808', 200],
      ['9223372036854775808', 404],
      ['-9223372036854775809', 404],
      ['123456789012345678901234567890', 404],
    ];
    for (const [id, status] of ids) {
      test(`channel ${id} answers ${status}`, async () => {
        assert.equal((await answer(waiting.origin, { path: `/channel/${id}` })).status, status);
      });
    }
  });

  describe('what is answered at all', () => {
    test('an /invoke body over 16 MiB is refused unread; one just under it is read', async () => {
      const call = JSON.stringify({ cmd: 'no_such_command', args: {} });
      const limit = 16 * 1024 * 1024;
      const under = await post(host.origin, call + ' '.repeat(limit - call.length));
      assert.equal(under.status, 200);
      assert.match(JSON.parse(under.text).error, /no_such_command/);
      const over = await post(host.origin, call + ' '.repeat(limit - call.length + 1));
      assert.deepEqual([over.status, JSON.parse(over.text)], [413, { error: 'The request is too large.' }]);
    });

    // A page under another name that resolves to loopback (DNS rebinding)
    // must read nothing: /opened holds the pairing address.
    const port = () => new URL(host.origin).port;
    const hosts = [
      ['127.0.0.1:PORT', 200],
      ['localhost:PORT', 200],
      ['elsewhere.example:PORT', 403],
      ['127.0.0.1:1', 403],
      ['127.0.0.1', 403],
      [null, 403],
    ];
    for (const path of ['/opened', '/printed', '/spawned', '/bridge.js', '/bridge-worker.js', '/index.html']) {
      test(`GET ${path} answers only for the host's own name`, async () => {
        const seen = [];
        for (const [name] of hosts) {
          const given = name === null ? null : name.replace('PORT', port());
          seen.push([name, (await answer(host.origin, { path, headers: { host: given } })).status]);
        }
        assert.deepEqual(seen, hosts);
      });
    }

    test('a call under another Host is refused before it runs', async () => {
      const reply = await post(host.origin, { cmd: 'state', args: {} }, { host: `elsewhere.example:${port()}` });
      assert.deepEqual([reply.status, JSON.parse(reply.text)], [403, { error: 'Requests for other hosts are refused.' }]);
    });
  });
});
