// The kit's mock bridge (sdk/shell-mock.js) in Chromium, included by a page the way a broker's
// developer includes it: the shell's API with in-memory credentials, exports as downloads,
// notices through Notification, the shell's argument checks and failure texts, configured
// failures, and nothing at all where the shell's own bridge is present.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { browser_and_server, open_page, source_dir } from './harness.mjs';

const mock_js = fs.readFileSync(path.join(source_dir, 'sdk/shell-mock.js'), 'utf8');
const bridge_js = fs.readFileSync(path.join(source_dir, 'src/scripts/bridge.js'), 'utf8');
const head = '<!DOCTYPE html><title>t</title><link rel="icon" href="data:,">';
const with_mock = `${head}<script src="/shell-mock.js"></script><body></body>`;
const page_sets = `${head}<script>window.seen = typeof window.__SHELL__;</script><script src="/shell-mock.js"></script><body></body>`;

const env = browser_and_server({ '/': with_mock, '/seen.html': page_sets, '/shell-mock.js': mock_js });

async function mock_page(scripts = []) {
  const opened = await open_page(env.browser.context, scripts);
  await opened.page.goto(env.server.origin + '/');
  return opened;
}

// Runs one call in the page: { ok, value } for an answer, { ok: false, failure } for a refusal.
const call = (page, command, args) =>
  page.evaluate(
    ([command, args]) =>
      window.__SHELL__.invoke(command, args).then(
        (value) => ({ ok: true, value }),
        (failure) => ({ ok: false, failure, type: typeof failure })
      ),
    [command, args]
  );

test('credentials are kept in memory by login and as the last one, like the shell keeps them', async () => {
  const { page, errors } = await mock_page();
  const steps = [
    ['save_credentials', { login: ' 12345 ', password: 'first' }, null],
    ['save_credentials', { login: '67890', password: 'second' }, null],
    ['load_credentials', {}, { login: '67890', password: 'second' }],
    ['load_credentials', { login: '12345' }, { login: ' 12345 ', password: 'first' }],
    ['load_credentials', { login: null }, { login: '67890', password: 'second' }],
    // Letters make a login that gets no entry of its own: only the last entry holds it.
    ['save_credentials', { login: 'trader7', password: 'third' }, null],
    ['load_credentials', { login: 'trader7' }, { login: 'trader7', password: 'third' }],
    ['load_credentials', { login: '67890' }, { login: '67890', password: 'second' }],
    ['forget_credentials', { login: '12345' }, null],
    ['load_credentials', { login: '12345' }, null],
    ['load_credentials', {}, { login: 'trader7', password: 'third' }],
    ['forget_credentials', { login: 'trader7' }, null],
    ['load_credentials', {}, null],
    ['load_credentials', { login: '67890' }, { login: '67890', password: 'second' }],
    ['forget_credentials', {}, null]
  ];
  for (const [command, args, answer] of steps)
    assert.deepEqual(await call(page, command, args), { ok: true, value: answer }, `${command} ${JSON.stringify(args)}`);
  const entries = await page.evaluate(() => [...window.__SHELL_MOCK__.credentials.keys()].sort());
  assert.deepEqual(entries, ['#67890']);

  // The stored form may take 2560 bytes as UTF-16: 26 characters of JSON around the two texts.
  const fits = { login: '1', password: 'p'.repeat(1280 - 26 - 1) };
  assert.deepEqual(await call(page, 'save_credentials', fits), { ok: true, value: null });
  assert.deepEqual(await call(page, 'save_credentials', { ...fits, password: fits.password + 'p' }), {
    ok: false,
    failure: "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars",
    type: 'string'
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('exports arrive as downloads under the name and with the bytes the shell would write', async () => {
  const { page, errors } = await mock_page();
  const zip = Buffer.from('PK\x03\x04 a workbook', 'latin1');
  const policy =
    '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src \'unsafe-inline\'; ' +
    'img-src data:; base-uri \'none\'; form-action \'none\'">';
  const cases = [
    [{ name: 'Statement 2024/01.csv', content: 'a;b\n1;ä\n', open: false }, 'Statement202401.csv',
      Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('a;b\n1;ä\n')])],
    [{ name: 'Statement 2024/01.csv', content: '\ufeffx', open: false, reveal: true }, 'Statement202401 (2).csv',
      Buffer.from('\ufeffx')],
    [{ name: 'Report.XLSX', content: ` ${zip.toString('base64')}\n`, open: false, encoding: 'base64' }, 'Report.XLSX', zip],
    [{ name: 'a.b.html', content: '<HTML><HEAD lang="en"><title>s</title></HEAD></HTML>', open: true }, 'a.b.html',
      Buffer.from(`<HTML><HEAD lang="en">${policy}<title>s</title></HEAD></HTML>`)],
    [{ name: 'bare.html', content: '<p>no head</p>', open: false }, 'bare.html', Buffer.from(`${policy}<p>no head</p>`)]
  ];
  for (const [args, name, bytes] of cases) {
    const [download, answer] = await Promise.all([page.waitForEvent('download'), call(page, 'save_export', args)]);
    assert.deepEqual(answer, { ok: true, value: `/home/trader/Documents/Kestia Lumetra/Statements/${name}` });
    assert.equal(download.suggestedFilename(), name);
    assert.deepEqual(fs.readFileSync(await download.path()), bytes, name);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('a notice goes to the browser as a Notification, cleaned as the shell cleans it', async () => {
  await env.browser.context.grantPermissions(['notifications'], { origin: env.server.origin });
  // Watches the browser's Notification without replacing it: what the page made, and whether the
  // browser showed it.
  const watch = `
    window.seen_notices = [];
    const Real = window.Notification;
    window.Notification = class extends Real {
      constructor(title, options) {
        super(title, options);
        const seen = { title, body: options && options.body, shown: null };
        window.seen_notices.push(seen);
        this.addEventListener('show', () => { seen.shown = true; });
        this.addEventListener('error', () => { seen.shown = false; });
      }
    };`;
  const { page, errors } = await mock_page([watch]);
  assert.equal(await page.evaluate(() => Notification.permission), 'granted');
  const title = '\t Order\nfilled ' + 'x'.repeat(200);
  assert.deepEqual(await call(page, 'show_notice', { title, body: 'Bought\r\n10\tEURUSD\u0007' }), { ok: true, value: null });
  await page.waitForFunction(() => window.seen_notices.length === 1 && window.seen_notices[0].shown !== null);
  const [seen] = await page.evaluate(() => window.seen_notices);
  // 120 characters taken after the tab and the line feed are dropped, then trimmed: the leading
  // space goes.
  assert.equal(seen.title, ('Orderfilled ' + 'x'.repeat(200)).slice(0, 119));
  assert.equal(seen.body, 'Bought\n10EURUSD');
  assert.equal(seen.shown, true);
  assert.deepEqual(await call(page, 'show_notice', { title: ' \t\u0085\u2028', body: 'b' }), {
    ok: false,
    failure: 'a notice needs a title',
    type: 'string'
  });
  assert.equal(await page.evaluate(() => window.seen_notices.length), 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test('argument and command failures carry the shell\'s exact texts', async () => {
  const { page, errors } = await mock_page();
  const export_args = { name: 'a.csv', content: '', open: false };
  const cases = [
    ['no_such_command', {}, 'Command no_such_command not allowed by ACL'],
    ['install_update', {}, 'Command install_update not allowed by ACL'],
    ['center', {}, 'Command center not allowed by ACL'],
    ['show_notice', undefined, 'command show_notice missing required key title'],
    ['show_notice', { title: 't' }, 'command show_notice missing required key body'],
    ['show_notice', ['t', 'b'], 'command show_notice missing required key title'],
    ['save_export', { name: 'a.csv', content: '' }, 'command save_export missing required key open'],
    ['save_export', { ...export_args, name: 5 }, 'invalid args `name` for command `save_export`: invalid type: integer `5`, expected a string'],
    ['save_export', { ...export_args, open: 'yes' }, 'invalid args `open` for command `save_export`: invalid type: string "yes", expected a boolean'],
    ['save_export', { ...export_args, encoding: true }, 'invalid args `encoding` for command `save_export`: invalid type: boolean `true`, expected a string'],
    ['save_credentials', { login: 1.5, password: '' }, 'invalid args `login` for command `save_credentials`: invalid type: floating point `1.5`, expected a string'],
    ['save_credentials', { login: '1', password: null }, 'invalid args `password` for command `save_credentials`: invalid type: null, expected a string'],
    ['load_credentials', { login: [] }, 'invalid args `login` for command `load_credentials`: invalid type: sequence, expected a string'],
    ['forget_credentials', { login: {} }, 'invalid args `login` for command `forget_credentials`: invalid type: map, expected a string'],
    ['set_theme', { theme: 'blue' }, 'unknown theme blue; use "dark", "light" or null'],
    ['save_export', { ...export_args, name: 'report.pdf' }, '"report.pdf" is not a statement export\'s name'],
    ['save_export', { ...export_args, name: 'a"b\\.pdf' }, '"a\\"b\\\\.pdf" is not a statement export\'s name'],
    ['save_export', { ...export_args, name: '.csv' }, '".csv" is not a statement export\'s name'],
    ['save_export', { ...export_args, name: 'x'.repeat(117) + '.csv' }, `"${'x'.repeat(117)}.csv" is not a statement export's name`],
    ['save_export', { ...export_args, name: 'a/.csv', encoding: 'base64' }, 'a.csv cannot be sent that way'],
    ['save_export', { ...export_args, name: 'Report.XLSX', encoding: 'BASE64' }, 'Report.XLSX cannot be sent that way'],
    ['save_export', { ...export_args, name: 'a.xlsx', encoding: 'base64', content: 'UEsD\nBA==' }, 'the workbook is not base64: Invalid symbol 10, offset 4.'],
    ['save_export', { ...export_args, name: 'a.xlsx', encoding: 'base64', content: 'UEsDB' }, 'the workbook is not base64: Invalid input length: 5'],
    ['save_export', { ...export_args, name: 'a.xlsx', encoding: 'base64', content: 'UEsDBA=' }, 'the workbook is not base64: Invalid padding'],
    ['save_export', { ...export_args, name: 'a.xlsx', encoding: 'base64', content: 'UEsDBB==' }, 'the workbook is not base64: Invalid last symbol 66, offset 5.'],
    ['save_export', { ...export_args, name: 'a.xlsx', encoding: 'base64', content: 'JVBERi0xLjQ=' }, 'the workbook is not a zip archive']
  ];
  for (const [command, args, failure] of cases)
    assert.deepEqual(await call(page, command, args), { ok: false, failure, type: 'string' }, `${command} ${JSON.stringify(args)}`);

  // 120 characters are a name; the size limit counts bytes and comes before the name is looked at.
  assert.equal((await call(page, 'save_export', { ...export_args, name: 'x'.repeat(116) + '.csv' })).ok, true);
  const sized = (extra) =>
    page.evaluate(
      (extra) =>
        window.__SHELL__
          .invoke('save_export', { name: 'report.pdf', content: 'ä'.repeat(8 * 1024 * 1024) + 'x'.repeat(extra), open: false })
          .catch((failure) => failure),
      extra
    );
  assert.equal(await sized(0), '"report.pdf" is not a statement export\'s name');
  assert.equal(await sized(1), 'the export is larger than this application saves');

  // What JSON cannot carry fails in the page, as in the shell's bridge.
  assert.deepEqual(
    await page.evaluate(() => window.__SHELL__.invoke('show_notice', { title: 1n }).catch((failure) => failure)),
    'the arguments cannot be sent: Do not know how to serialize a BigInt'
  );
  assert.deepEqual(errors, []);
  await page.close();
});

test('configured failures and answers, and the update window\'s own set of commands', async () => {
  const { page, errors } = await mock_page();
  const locked = "Couldn't access platform secure storage: the collection is locked";
  await page.evaluate((locked) => window.__SHELL_MOCK__.fail('save_credentials', locked), locked);
  const save = { login: '12345', password: 'p' };
  assert.deepEqual(await call(page, 'save_credentials', save), { ok: false, failure: locked, type: 'string' });
  assert.deepEqual(await call(page, 'save_credentials', save), { ok: false, failure: locked, type: 'string' });
  // The arguments are read before the command runs, so their failures still come first.
  assert.equal((await call(page, 'save_credentials', { login: '1' })).failure, 'command save_credentials missing required key password');
  assert.deepEqual(await call(page, 'load_credentials', {}), { ok: true, value: null });
  await page.evaluate(() => window.__SHELL_MOCK__.clear('save_credentials'));
  assert.deepEqual(await call(page, 'save_credentials', save), { ok: true, value: null });

  const refused = "only the broker's own page may ask this application";
  await page.evaluate((refused) => window.__SHELL_MOCK__.fail('show_notice', refused, { times: 1 }), refused);
  assert.deepEqual(await call(page, 'show_notice', { title: 't', body: '' }), { ok: false, failure: refused, type: 'string' });
  assert.deepEqual(await call(page, 'show_notice', { title: 't', body: '' }), { ok: true, value: null });

  // Without an answer of its own, access_points lists the page's server as the one it is on.
  assert.deepEqual(await call(page, 'access_points', {}), {
    ok: true,
    value: { points: [{ name: new URL(env.server.origin).host, url: env.server.origin, region: null, latency_ms: 0, here: true }] }
  });
  const list = JSON.stringify({ points: [{ name: ' Backup ', url: 'https://BACKUP.example:443', region: 'EU' }, ['Local', 'http://127.0.0.2:9/']] });
  assert.deepEqual(await call(page, 'remember_access_points', { list, signature: 'c2ln' }), { ok: true, value: 3 });
  const points = (await call(page, 'access_points')).value.points;
  assert.deepEqual(points.map((p) => [p.name, p.url, p.region, p.here]), [
    [new URL(env.server.origin).host, env.server.origin, null, true],
    ['Backup', 'https://backup.example', 'EU', false],
    ['Local', 'http://127.0.0.2:9', null, false]
  ]);
  const bad_list = JSON.stringify({ points: [['a', 'https://a.example/'], ['b', 'http://b.example/']] });
  assert.equal((await call(page, 'remember_access_points', { list: bad_list, signature: '' })).failure, 'point 2: http://b.example/ is not an https origin');
  const answer = { points: [{ name: 'Frankfurt', url: 'https://fra.example', region: 'EU', latency_ms: 12, here: false }] };
  await page.evaluate((answer) => window.__SHELL_MOCK__.respond('access_points', answer), answer);
  assert.deepEqual(await call(page, 'access_points', {}), { ok: true, value: answer });
  assert.deepEqual(errors, []);
  await page.close();

  const update = await mock_page(['window.__SHELL_MOCK_OPTIONS__ = { label: "update" };']);
  assert.equal(await update.page.evaluate(() => window.__SHELL__.currentWindow().label), 'update');
  const record = await call(update.page, 'run_update_check', {});
  assert.deepEqual([record.value.state, record.value.current, record.value.error], ['current', '0.1.20', null]);
  assert.equal((await call(update.page, 'install_update', {})).failure, 'There is no update to install.');
  assert.equal((await call(update.page, 'show_notice', { title: 't', body: '' })).failure, 'Command show_notice not allowed by ACL');
  assert.equal(await update.page.evaluate(() => window.__SHELL__.currentWindow().center()), null);
  assert.deepEqual(update.errors, []);
  await update.page.close();
});

test('the mock installs nothing where the shell\'s bridge or its page globals are present', async () => {
  // The shell's own bridge script, as the shell injects it before the page's scripts.
  const bridge = bridge_js.replace('__KL_LABEL__', '"main"');
  const { page, errors } = await mock_page([bridge]);
  const state = await page.evaluate(async () => {
    const relayed = [];
    document.addEventListener('kl-bridge-call', (event) => relayed.push(event.detail));
    window.__SHELL__.invoke('show_notice', { title: 't', body: 'b' });
    await new Promise((resolve) => setTimeout(resolve, 50));
    return {
      mock: typeof window.__SHELL_MOCK__,
      desktop: typeof window.__DESKTOP__,
      servers: typeof window.__SERVERS__,
      relayed
    };
  });
  // The call went to the shell's relay: the bridge is the shell's, not the mock's.
  assert.deepEqual(state, {
    mock: 'undefined',
    desktop: 'undefined',
    servers: 'undefined',
    relayed: ['1\n"show_notice"\n{"title":"t","body":"b"}']
  });
  assert.deepEqual(errors, []);
  await page.close();

  // A frame of a shell window has the page globals and, on purpose, no bridge.
  const frame = await mock_page(['window.__DESKTOP__ = true; window.__SERVER__ = "https://broker.example/";']);
  assert.deepEqual(
    await frame.page.evaluate(() => [typeof window.__SHELL__, typeof window.__SHELL_MOCK__, window.__SERVER__]),
    ['undefined', 'undefined', 'https://broker.example/']
  );
  assert.deepEqual(frame.errors, []);
  await frame.page.close();

  // Without either, the page's scripts after the mock find it.
  const plain = await open_page(env.browser.context, []);
  await plain.page.goto(env.server.origin + '/seen.html');
  assert.deepEqual(await plain.page.evaluate(() => [window.seen, typeof window.__SHELL__.invoke, window.__DESKTOP__]), ['undefined', 'function', true]);
  await plain.page.close();
});
