// The page host itself, black-box: its channel streams, the calls it refuses
// and the requests it answers at all. Every page test stands on it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { bridgeScript, launchBrowser } from './support/browser.mjs';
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
      resolve({ status: res.statusCode, headers: res.headers, first, ended, hangUp: () => req.destroy() });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// One request written as it stands on a connection of its own, for what
// node's client will not send (a header twice, a body it leaves unfinished):
// `pieces` go out one after another, and nothing more. Resolves once the host
// has ended the connection, with its answer's status, headers and body.
function raw(origin, pieces) {
  const url = new URL(origin);
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname);
    const received = [];
    socket.on('data', chunk => received.push(chunk));
    socket.on('error', reject);
    socket.on('close', () => {
      const text = Buffer.concat(received).toString('utf8');
      const [head, ...rest] = text.split('\r\n\r\n');
      const [status, ...lines] = head.split('\r\n');
      const headers = Object.fromEntries(lines.map(line => {
        const colon = line.indexOf(':');
        return [line.slice(0, colon).toLowerCase(), line.slice(colon + 1).trim()];
      }));
      resolve({ status: Number(status.split(' ')[1]), headers, text: rest.join('\r\n\r\n') });
    });
    for (const piece of pieces) socket.write(piece);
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
    // Each Origin header could name a different page: a call with two is
    // refused whichever comes first, as the HTTP library reads the first.
    const fromElsewhere = { status: 403, reply: { error: 'Requests from other origins are refused.' } };
    const unreadable = { status: 200, reply: { error: 'The request must be {"cmd": name, "args": {...}}.' } };
    const refused = [
      ['a call from another origin', id => ({ cmd: 'state', args: {}, channels: [id] }),
        () => ({ origin: 'http://elsewhere.example' }), fromElsewhere],
      ['a call from its own origin and another', id => ({ cmd: 'state', args: {}, channels: [id] }),
        own => ({ origin: [own, 'http://elsewhere.example'] }), fromElsewhere],
      ['a call from another origin and its own', id => ({ cmd: 'state', args: {}, channels: [id] }),
        own => ({ origin: ['http://elsewhere.example', own] }), fromElsewhere],
      ['a call from its own origin twice', id => ({ cmd: 'state', args: {}, channels: [id] }),
        own => ({ origin: [own, own] }), fromElsewhere],
      ['a body that is no call', id => ({ args: {}, channels: [id] }), () => ({}), unreadable],
      ['a call with a channel list that cannot be read', id => ({ cmd: 'state', channels: [id, 'next'] }),
        () => ({}), unreadable],
    ];
    for (const [name, call, headers, { status, reply }] of refused) {
      test(`${name} ends the streams of the channels it names`, async () => {
        const id = channelId();
        const stream = await within(open(host.origin, { path: `/channel/${id}` }), 'the stream');
        const refusal = await post(host.origin, call(id), headers(host.origin));
        assert.deepEqual([refusal.status, JSON.parse(refusal.text)], [status, reply]);
        assert.equal(await within(stream.ended, 'the end of the stream'), '');
      });
    }

    // The bridge's transport opens a call's streams as it sends the call,
    // but the host may well answer a quick call before it reads them.
    test('a stream that comes once its call has ended, nothing sent on it, ends at once', async () => {
      const id = channelId();
      const reply = await post(host.origin, { cmd: 'no_such_command', args: {}, channels: [id] });
      assert.match(JSON.parse(reply.text).error, /no_such_command/);
      assert.deepEqual(await answer(host.origin, { path: `/channel/${id}` }), { status: 200, text: '' });
    });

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
    // The host reads no more of a body than the limit: past it, it answers
    // and ends the connection with the body still unfinished (the rest is
    // never sent here).
    const limit = 16 * 1024 * 1024;
    test('an /invoke body over 16 MiB is refused before it is sent; one of 16 MiB is read', async () => {
      const call = JSON.stringify({ cmd: 'no_such_command', args: {} });
      const whole = call + ' '.repeat(limit - call.length);
      // The head alone says the body is too long: none of it is sent.
      const send = (body, over) => within(raw(host.origin, [
        ['POST /invoke HTTP/1.1', `Host: ${new URL(host.origin).host}`, 'Content-Type: application/json',
          'Connection: close', `Content-Length: ${body.length}`, '', ''].join('\r\n'),
        ...(over ? [] : [body]),
      ]), `an /invoke body of ${body.length} bytes`);

      const under = await send(whole, false);
      assert.equal(under.status, 200);
      assert.match(JSON.parse(under.text).error, /no_such_command/);
      const over = await send(whole + ' ', true);
      assert.deepEqual([over.status, JSON.parse(over.text)], [413, { error: 'The request is too large.' }]);
      assert.equal(over.headers.connection, 'close');
    });

    // A body whose length the head does not give once, as a number, is
    // never read: the host answers and ends the connection while the body
    // is still coming (each is only begun here), so it holds none of it,
    // however long it would run. On every route, a call's or not.
    const call = JSON.stringify({ cmd: 'no_such_command', args: {} });
    const noLength = [411, 'The request must give its body\'s length (Content-Length).'];
    const coded = [501, 'The request must send its body with a Content-Length, not a Transfer-Encoding.'];
    const notOne = [400, 'The request must give one Content-Length, a number of bytes.'];
    const unframed = [
      ['POST /invoke', [], call, noLength],
      ['POST /printed', [], call, noLength],
      ['PUT /invoke', [], call, noLength],
      ['PATCH /index.html', [], call, noLength],
      // A chunk-size line that would run on for ever.
      ['POST /invoke', ['Transfer-Encoding: chunked'], '1'.repeat(65536), coded],
      ['POST /invoke', ['Transfer-Encoding: chunked'], `${call.length.toString(16)}\r\n${call}\r\n`, coded],
      ['POST /invoke', [`Content-Length: ${call.length + 7}`, 'Transfer-Encoding: chunked'], call, coded],
      ['POST /invoke', ['Transfer-Encoding: gzip', `Content-Length: ${call.length + 7}`], call, coded],
      ['GET /printed', ['Transfer-Encoding: chunked'], '1'.repeat(65536), coded],
      // The first length would be read, and the rest of the body taken
      // for the next request; the same length twice is refused alike.
      ['POST /invoke', ['Content-Length: 2', `Content-Length: ${call.length + 7}`], call, notOne],
      ['POST /invoke', [`Content-Length: ${call.length + 7}`, `Content-Length: ${call.length + 7}`], call, notOne],
      ['GET /printed', ['Content-Length: 0', 'Content-Length: 0'], '', notOne],
      ['POST /invoke', ['Content-Length: many'], call, notOne],
      ['POST /invoke', [`Content-Length: +${call.length + 7}`], call, notOne],
    ];
    test('a body without one length given in bytes is refused unread, its connection ended', async () => {
      const seen = [];
      const expected = [];
      for (const [request, framing, begun, [status, error]] of unframed) {
        const reply = await within(raw(host.origin, [[`${request} HTTP/1.1`, `Host: ${new URL(host.origin).host}`,
          'Content-Type: application/json', ...framing, '', ''].join('\r\n'), begun]), `${request} ${framing}`);
        seen.push([request, framing, reply.status, reply.text && JSON.parse(reply.text), reply.headers.connection]);
        expected.push([request, framing, status, { error }, 'close']);
      }
      assert.deepEqual(seen, expected);
    });

    // The HTTP library reads no body but a call's, and would take another
    // request's body for the requests that follow it.
    test('a body anywhere but on a call is refused unread', async () => {
      const seen = [];
      const expected = [];
      for (const request of ['GET /printed', 'POST /printed', 'PUT /invoke', 'DELETE /index.html']) {
        const reply = await within(raw(host.origin, [[`${request} HTTP/1.1`, `Host: ${new URL(host.origin).host}`,
          'Content-Length: 5', '', ''].join('\r\n')]), `${request} with a body`);
        seen.push([request, reply.status, reply.text && JSON.parse(reply.text)]);
        expected.push([request, 413, { error: 'The request is too large.' }]);
      }
      assert.deepEqual(seen, expected);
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

    // The page's own origin is the name it was served under, and its
    // policy lets it reach that name.
    test('a page served under either name may call under that name alone', async () => {
      const calls = [
        ['127.0.0.1', 'http://127.0.0.1:PORT', 200],
        ['localhost', 'http://localhost:PORT', 200],
        ['127.0.0.1', 'http://localhost:PORT', 403],
        ['localhost', 'http://127.0.0.1:PORT', 403],
        ['localhost', 'http://elsewhere.example', 403],
        ['localhost', null, 200],
      ];
      const seen = [];
      for (const [name, origin] of calls) {
        const reply = await post(host.origin, { cmd: 'no_such_command', args: {} },
          { host: `${name}:${port()}`, origin: origin && origin.replace('PORT', port()) });
        seen.push([name, origin, reply.status]);
      }
      assert.deepEqual(seen, calls);
      for (const name of ['127.0.0.1', 'localhost']) {
        const page = await within(open(host.origin, { path: '/index.html', headers: { host: `${name}:${port()}` } }), 'the page');
        await within(page.ended, 'the page\'s body');
        const connect = /connect-src ([^;]*)/.exec(page.headers['content-security-policy'])?.[1];
        assert.equal(connect, `http://${name}:${port()}`);
      }
    });

    test('a page served under localhost reaches the engine through its bridge', async () => {
      const browser = await launchBrowser();
      try {
        const page = await browser.context.newPage();
        await page.addInitScript({ content: await bridgeScript(host.origin) });
        await page.goto(`http://localhost:${port()}/index.html`);
        const reply = await page.evaluate(() => ledoraBridge.invoke('no_such_command').then(() => 'answered', String));
        assert.match(reply, /no_such_command/);
      } finally {
        await browser.close();
      }
    });

    // Each Host header could name a different host: a request with two is
    // refused whichever comes first.
    test('a request with two Host headers is refused', async () => {
      const own = `127.0.0.1:${port()}`;
      const seen = [];
      const expected = [];
      for (const names of [[own, `elsewhere.example:${port()}`], [`elsewhere.example:${port()}`, own], [own, own]]) {
        for (const request of ['GET /printed', 'POST /invoke']) {
          const call = request.startsWith('POST') ? JSON.stringify({ cmd: 'state', args: {} }) : '';
          const reply = await within(raw(host.origin, [[`${request} HTTP/1.1`, ...names.map(name => `Host: ${name}`),
            `Content-Length: ${call.length}`, 'Connection: close', '', call].join('\r\n')]), `${request} with two Hosts`);
          seen.push([names, request, reply.status, JSON.parse(reply.text)]);
          expected.push([names, request, 403, { error: 'Requests for other hosts are refused.' }]);
        }
      }
      assert.deepEqual(seen, expected);
    });

    test('a call under another Host is refused before it runs', async () => {
      const reply = await post(host.origin, { cmd: 'state', args: {} }, { host: `elsewhere.example:${port()}` });
      assert.deepEqual([reply.status, JSON.parse(reply.text)], [403, { error: 'Requests for other hosts are refused.' }]);
    });
  });
});
