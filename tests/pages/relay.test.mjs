// The relay (src/platform/bridge_relay.js with the Linux transport) in Chromium, behind the
// page's API object: what it sends to the native side. The native handlers are played here by a
// recorder that answers each message when the test says so; the pieces are made short (8 units)
// so that their edges fall where the cases want them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browser_and_server, open_page, source_dir } from './harness.mjs';

const bridge_js = fs
  .readFileSync(path.join(source_dir, 'src/scripts/bridge.js'), 'utf8')
  .replace('__KL_LABEL__', '"main"');
const PIECE = 8;
const LARGEST = 200;
const TOO_LARGE = 'the arguments of command {name} are larger than any command accepts';
// The relay as the Linux build joins it (cmake/join_relay.cmake): the transport at its marker.
const relay_js = fs
  .readFileSync(path.join(source_dir, 'src/platform/bridge_relay.js'), 'utf8')
  .replace(
    '  // __KL_TRANSPORT__\n',
    () => fs.readFileSync(path.join(source_dir, 'src/platform/linux/bridge_transport_gtk.js'), 'utf8')
  )
  .replace('__KL_LARGEST__', String(LARGEST))
  .replace('__KL_TOO_LARGE__', JSON.stringify(TOO_LARGE))
  .replace('__KL_NOT_TEXT__', JSON.stringify('the arguments of command {name} are not valid text'))
  .replace('__KL_PIECE__', String(PIECE));

// window.webkit.messageHandlers as the engine gives them to the relay's world: postMessage
// answers a promise. Every message is kept in window.sent with its handler's name. A piece is
// answered with window.piece_reply(message) ("" for taken), a call with an envelope of null.
// While window.hold is set, answers wait for window.release().
const native = `
  window.sent = [];
  window.held = [];
  window.hold = false;
  window.piece_reply = () => '';
  const handler = (name) => ({
    postMessage: (message) => new Promise((resolve) => {
      window.sent.push({ name, message: JSON.parse(JSON.stringify(message)) });
      const reply = name === 'klbridgepiece' ? window.piece_reply(message) : '{"ok":true,"value":null}';
      if (window.hold) window.held.push(() => resolve(reply));
      else setTimeout(() => resolve(reply), 0);
    }),
  });
  window.webkit = { messageHandlers: { klbridge: handler('klbridge'), klbridgepiece: handler('klbridgepiece') } };
  window.release = () => {
    window.hold = false;
    window.held.splice(0).forEach((answer) => answer());
  };
`;

const env = browser_and_server({ '/': '<!DOCTYPE html><title>t</title><link rel="icon" href="data:,">' });

async function relay_page() {
  const opened = await open_page(env.browser.context, [native, relay_js, bridge_js]);
  await opened.page.goto(env.server.origin + '/');
  return opened;
}

// Starts a call; its outcome is kept in window.outcomes[key].
const start = (page, key, command, args) =>
  page.evaluate(
    ([key, command, args]) => {
      window.outcomes = window.outcomes || {};
      window.__SHELL__.invoke(command, args).then(
        (value) => (window.outcomes[key] = { ok: true, value }),
        (failure) => (window.outcomes[key] = { ok: false, failure })
      );
    },
    [key, command, args]
  );

const outcome = (page, key) =>
  page
    .waitForFunction((key) => window.outcomes && window.outcomes[key], key)
    .then((handle) => handle.jsonValue());

const sent_since = (page, from) => page.evaluate((from) => window.sent.slice(from), from);

test('a short argument text goes whole; a long one in pieces that end only between characters', async () => {
  const { page, errors } = await relay_page();
  const href = env.server.origin + '/';
  // Pairs, escapes and "é€" at each of the places an 8-unit edge can fall.
  const cases = [
    { key: 'short', args: { t: '' } },
    ...[0, 1, 2, 3, 4, 5, 6, 7].map((shift) => ({
      key: `long${shift}`,
      args: { t: 'x'.repeat(shift) + '😀é"\\\n€😀😀'.repeat(4) }
    }))
  ];
  for (const { key, args } of cases) {
    const before = await page.evaluate(() => window.sent.length);
    await start(page, key, 'save_export', args);
    assert.deepEqual(await outcome(page, key), { ok: true, value: null }, key);
    const text = JSON.stringify(args);
    const sent = await sent_since(page, before);
    if (text.length <= PIECE) {
      assert.deepEqual(sent, [{ name: 'klbridge', message: [href, 'save_export', text] }], key);
      continue;
    }
    // The call follows its pieces, with no text of its own and their token.
    const call = sent.pop();
    assert.equal(call.name, 'klbridge', key);
    const [address, command, rest, token] = call.message;
    assert.deepEqual([address, command, rest], [href, 'save_export', ''], key);
    assert.match(token, /^[0-9a-f]{32}$/, key);
    sent.forEach(({ name, message }, index) => {
      assert.equal(name, 'klbridgepiece', key);
      assert.deepEqual(message.slice(0, 3), [token, index, text.length], key);
      const piece = message[3];
      assert.ok(piece.length > 0 && piece.length <= PIECE, `${key}: piece ${index} is ${piece.length} long`);
      assert.ok(piece.isWellFormed(), `${key}: piece ${index} ends inside a pair`);
    });
    assert.equal(sent.map(({ message }) => message[3]).join(''), text, key);
  }
  // Two long calls never share a token.
  const tokens = (await sent_since(page, 0)).filter((s) => s.name === 'klbridge' && s.message.length === 4);
  assert.equal(new Set(tokens.map((s) => s.message[3])).size, 8);
  assert.deepEqual(errors, []);
});

test('calls made while a long text is on its way follow it, in the order they were made', async () => {
  const { page, errors } = await relay_page();
  await page.evaluate(() => (window.hold = true));
  await start(page, 'long', 'save_export', { t: 'x'.repeat(40) });
  await start(page, 'short', 'is_fullscreen', {});
  await page.waitForFunction(() => window.sent.length === 1);
  // Only the first piece is out: the short call waits behind the long one.
  assert.deepEqual(
    (await sent_since(page, 0)).map((s) => s.name),
    ['klbridgepiece']
  );
  await page.evaluate(() => window.release());
  assert.deepEqual(await outcome(page, 'long'), { ok: true, value: null });
  assert.deepEqual(await outcome(page, 'short'), { ok: true, value: null });
  const sent = await sent_since(page, 0);
  const calls = sent.filter((s) => s.name === 'klbridge').map((s) => s.message[1]);
  assert.deepEqual(calls, ['save_export', 'is_fullscreen']);
  assert.equal(sent[sent.length - 1].message[1], 'is_fullscreen');
  assert.deepEqual(errors, []);
});

test('a piece the shell refuses ends its call with the shell\'s text, and the next call goes', async () => {
  const { page, errors } = await relay_page();
  await page.evaluate(
    (refusal) => (window.piece_reply = (message) => (message[1] === 1 ? refusal : '')),
    TOO_LARGE
  );
  await start(page, 'long', 'save_export', { t: 'x'.repeat(40) });
  assert.deepEqual(await outcome(page, 'long'), {
    ok: false,
    failure: 'the arguments of command save_export are larger than any command accepts'
  });
  await start(page, 'next', 'is_fullscreen', {});
  assert.deepEqual(await outcome(page, 'next'), { ok: true, value: null });
  const sent = await sent_since(page, 0);
  assert.deepEqual(
    sent.map((s) => [s.name, s.message[1]]),
    [
      ['klbridgepiece', 0],
      ['klbridgepiece', 1],
      ['klbridge', 'is_fullscreen']
    ]
  );
  assert.deepEqual(errors, []);
});

// The web-process extension's function for a whole text, played like the handlers: kept in
// window.sent as 'klbridgetext' and answered with window.text_reply(token, text).
const whole_native = `
  window.text_reply = () => '';
  window.klbridgetext = (token, text, done) => {
    window.sent.push({ name: 'klbridgetext', message: [token, text] });
    setTimeout(() => done(window.text_reply(token, text)), 0);
  };
`;

test('with the extension a long text goes whole before its call, and a refusal ends the call', async () => {
  const opened = await open_page(env.browser.context, [native, whole_native, relay_js, bridge_js]);
  const { page, errors } = opened;
  await page.goto(env.server.origin + '/');
  // The relay took the function off the global object before the page's scripts ran.
  assert.equal(await page.evaluate(() => typeof window.klbridgetext), 'undefined');
  const text = JSON.stringify({ t: 'a\ud83d\ude00"\\'.repeat(10) });
  await start(page, 'long', 'save_export', JSON.parse(text));
  await start(page, 'short', 'is_fullscreen', {});
  assert.deepEqual(await outcome(page, 'long'), { ok: true, value: null });
  assert.deepEqual(await outcome(page, 'short'), { ok: true, value: null });
  const sent = await sent_since(page, 0);
  assert.deepEqual(
    sent.map((s) => s.name),
    ['klbridgetext', 'klbridge', 'klbridge']
  );
  const [token, whole] = sent[0].message;
  assert.equal(whole, text);
  assert.match(token, /^[0-9a-f]{32}$/);
  assert.deepEqual(sent[1].message.slice(1), ['save_export', '', token]);
  assert.equal(sent[2].message[1], 'is_fullscreen');

  await page.evaluate((refusal) => (window.text_reply = () => refusal), TOO_LARGE);
  await start(page, 'refused', 'save_export', { t: 'x'.repeat(40) });
  assert.deepEqual(await outcome(page, 'refused'), {
    ok: false,
    failure: 'the arguments of command save_export are larger than any command accepts'
  });
  assert.deepEqual((await sent_since(page, 3)).map((s) => s.name), ['klbridgetext']);
  assert.deepEqual(errors, []);
});
