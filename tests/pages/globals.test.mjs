// The page-globals script from the C++ builder (the kl-page-globals tool) run in Chromium: it
// parses, and the globals come out as the shell meant them, whatever the addresses contain.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser_and_server, open_page, page_globals, serve } from './harness.mjs';

const read_globals = () => ({
  server: window.__SERVER__,
  servers: window.__SERVERS__,
  desktop: window.__DESKTOP__,
  version: window.__DESKTOP_VERSION__,
  updates: window.__DESKTOP_UPDATES__,
  notices: window.__DESKTOP_NOTICES__,
  has_device: '__DEVICE__' in window,
  device: window.__DEVICE__,
  has_mac: '__MAC__' in window,
  mac: window.__MAC__,
  // Set by the page's own script: the globals were there before it ran.
  seen_by_page: window.seen_by_page
});

const page_script = '<script>window.seen_by_page = window.__SERVER__;</script>';
const plain_page = `<!DOCTYPE html><title>t</title><link rel="icon" href="data:,">${page_script}`;

const env = browser_and_server({ '/': plain_page });

// The globals as a page sees them when the script is an init script, as the shell runs it.
async function globals_from_init_script(script) {
  const { page, errors } = await open_page(env.browser.context, [script]);
  await page.goto(env.server.origin + '/');
  const globals = await page.evaluate(read_globals);
  assert.deepEqual(errors, []);
  await page.close();
  return globals;
}

test('two trusted servers, the window opened on the second', async () => {
  const script = page_globals([
    'https://second.example:8443/terminal',
    '--trusted',
    'https://broker.example',
    '--trusted',
    'https://second.example:8443/terminal'
  ]);
  assert.equal(script.includes('\n'), false);
  assert.deepEqual(await globals_from_init_script(script), {
    server: 'https://second.example:8443/terminal',
    servers: ['https://broker.example/', 'https://second.example:8443/terminal'],
    desktop: true,
    version: '0.1.20',
    updates: true,
    notices: true,
    has_device: false,
    device: undefined,
    has_mac: false,
    mac: undefined,
    seen_by_page: 'https://second.example:8443/terminal'
  });
});

test('quotes, backslashes, line breaks and "<" survive, in an init script and inline', async () => {
  // An opaque path keeps quote, backslash and "<" in the serialisation; the parser drops line
  // breaks from addresses, so the device and MAC texts carry those.
  const odd_address = 'x:a"b\\c</script><script>window.broken = 1</script>';
  const device = 'line\nfeed\rreturn "quoted" \\ \u2028\u2029 </script>';
  const mac = '00-1A-<b>-\'\t';
  const script = page_globals([
    odd_address,
    '--trusted',
    'https://broker.example/',
    '--trusted',
    odd_address,
    '--version',
    '9.9.9-"beta"',
    '--device',
    device,
    '--mac',
    mac
  ]);
  assert.equal(/[\n\r<]/.test(script), false, 'no line end and no "<" in the script text');
  const expected = {
    server: odd_address,
    servers: ['https://broker.example/', odd_address],
    desktop: true,
    version: '9.9.9-"beta"',
    updates: true,
    notices: true,
    has_device: true,
    device,
    has_mac: true,
    mac,
    seen_by_page: odd_address
  };
  assert.deepEqual(await globals_from_init_script(script), expected);

  // Inside a script element of an HTML page: an unescaped "</script>" would end it early.
  const inline = await serve({ '/': `<!DOCTYPE html><title>t</title><link rel="icon" href="data:,">
<script>${script}</script>${page_script}` });
  try {
    const { page, errors } = await open_page(env.browser.context, []);
    await page.goto(inline.origin + "/");
    assert.deepEqual(await page.evaluate(read_globals), expected);
    assert.equal(await page.evaluate(() => window.broken), undefined);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    await inline.close();
  }
});

test('device identity and MAC text: each assignment only when known', async () => {
  const cases = [
    [[], { has_device: false, has_mac: false }],
    [['--device', 'd-1'], { has_device: true, device: 'd-1', has_mac: false }],
    [['--mac', '00-1A-2B-3C-4D-5E'], { has_device: false, has_mac: true, mac: '00-1A-2B-3C-4D-5E' }]
  ];
  for (const [args, want] of cases) {
    const script = page_globals(['https://broker.example/', ...args]);
    if (args.length === 0) {
      assert.ok(script.endsWith('window.__DESKTOP_NOTICES__ = true;'), script);
    }
    const got = await globals_from_init_script(script);
    assert.deepEqual(got.servers, []);
    for (const [name, value] of Object.entries(want)) assert.equal(got[name], value, name);
  }
});
