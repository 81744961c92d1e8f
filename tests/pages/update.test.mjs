// The update window's page (dist/update.html) in Chromium. The record script and the
// conditioning script are injected as the shell injects them into the update window, after a
// stand-in of the shell's bridge that records every call and leaves the two commands' answers to
// the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { browser_and_server, conditioning_js, open_page, out_dir, source_dir } from './harness.mjs';

const update_html = fs.readFileSync(path.join(source_dir, 'dist/update.html'), 'utf8');
const logo_png = fs.readFileSync(path.join(source_dir, 'icons/logo.png'));
const logo = 'data:image/png;base64,' + logo_png.toString('base64');

const env = browser_and_server({ '/update.html': update_html });

// A record with all thirteen members, as the shell writes it for an offer.
function offer(overrides = {}) {
  return {
    name: 'Kestia Lumetra',
    product: 'trader',
    state: 'offer',
    current: '0.1.20',
    version: '0.2.0',
    date: '5 March 2026',
    publisher: 'Kestia',
    server: 'terminal.kestia.example',
    notes: '- Faster charts\nFixes for the order ticket.',
    error: null,
    theme: 'dark',
    width: 520,
    logo,
    ...overrides
  };
}

// A record for a state other than an offer.
function plain(state, overrides = {}) {
  return offer({ state, version: '0.1.20', date: null, notes: null, ...overrides });
}

// The record script: JSON made safe to stand inside a script.
function record_script(record) {
  const json = JSON.stringify(record)
    .replace(/</g, '\\u003C')
    .replace(/\u2028/g, '\\u2028')
    .replace(/\u2029/g, '\\u2029');
  return `window.__UPDATE__ = ${json};`;
}

// The stand-in bridge. Window operations are recorded in `window.calls` (sizes also in
// `window.sizes`, which tests never empty) and answer as `ops`
// says: 'ok', 'reject' (a refusal text, as the permission sets give it) or 'throw'. A command
// is recorded too and its promise parked in `window.pending[command]` for the test to settle.
function bridge({ ops = 'ok' } = {}) {
  return `(() => {
    window.calls = [];
    window.sizes = [];
    window.pending = {};
    const op = (name) => (...args) => {
      window.calls.push(args.length ? name + ' ' + args.join(',') : name);
      if (name === 'setSize') window.sizes.push(args);
      if (${JSON.stringify(ops)} === 'throw') throw new TypeError(name + ' is broken');
      if (${JSON.stringify(ops)} === 'reject') return Promise.reject('Command ' + name + ' not allowed by ACL');
      return Promise.resolve(null);
    };
    const win = Object.freeze({
      label: 'update',
      center: op('center'),
      show: op('show'),
      setFocus: op('setFocus'),
      setSize: op('setSize'),
      close: op('close')
    });
    window.__SHELL__ = {
      invoke(command, args) {
        window.calls.push('invoke ' + command + ' ' + JSON.stringify(args));
        return new Promise((resolve, reject) => { window.pending[command] = { resolve, reject }; });
      },
      currentWindow: () => win
    };
  })();`;
}

// Lets every pending promise reaction and observer of the page run.
async function settle(page) {
  await page.evaluate(
    () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
  );
}

// The page opened in a window-sized viewport; resolves once its start has run (the window was
// asked for the focus). record: the record, or undefined for a window without one.
async function update_page(record, { ops = 'ok', reduced_motion = false } = {}) {
  const scripts = [bridge({ ops })];
  if (record !== undefined) scripts.push(record_script(record));
  scripts.push(conditioning_js);
  const opened = await open_page(env.browser.context, scripts);
  await opened.page.setViewportSize({ width: 520, height: 470 });
  if (reduced_motion) await opened.page.emulateMedia({ reducedMotion: 'reduce' });
  await opened.page.goto(env.server.origin + '/update.html');
  await opened.page.waitForFunction(() => window.calls.includes('setFocus'));
  await settle(opened.page);
  return opened;
}

// What a user sees: the visible texts of the state's section in order, the header, buttons,
// footer note and which element has the focus.
const snapshot = () => {
  const $ = (id) => document.getElementById(id);
  const visible_texts = (root) => {
    const out = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      if (node.data.trim() !== '' && node.parentElement.checkVisibility()) out.push(node.data);
    }
    return out;
  };
  const sections = [...document.querySelectorAll('main > section')].filter((s) =>
    s.checkVisibility()
  );
  const button = (id) => ($(id).checkVisibility() ? $(id).textContent : null);
  return {
    document_title: document.title,
    product: $('product').textContent,
    title: $('title').textContent,
    tag: $('tag').checkVisibility() ? $('tag').textContent : null,
    logo: $('logo').checkVisibility(),
    sections: sections.map((s) => s.id),
    texts: sections.length === 1 ? visible_texts(sections[0]) : null,
    secondary: button('secondary'),
    primary: button('primary'),
    note: $('note').textContent,
    focus: document.activeElement && document.activeElement.id ? document.activeElement.id : null
  };
};

const take_calls = (page) => page.evaluate(() => window.calls.splice(0));
// The commands among the calls (state changes also refit the window).
const take_commands = async (page) =>
  (await take_calls(page)).filter((call) => call.startsWith('invoke '));

// The viewport follows the page's last size request (`window.sizes`, kept by the stand-in), as the window does; then a screenshot.
async function screenshot(page, name) {
  const size = await page.evaluate(() => {
    const last = window.sizes.at(-1);
    return last ? { width: last[0], height: last[1] } : null;
  });
  if (size) await page.setViewportSize(size);
  await settle(page);
  fs.mkdirSync(out_dir, { recursive: true });
  await page.screenshot({ path: path.join(out_dir, `update-${name}.png`) });
}

const press = async (page, id) => {
  await page.click('#' + id);
  await settle(page);
};
const answer = async (page, command, how, value) => {
  await page.evaluate(([c, h, v]) => window.pending[c][h](v), [command, how, value]);
  await settle(page);
};

const offer_texts = (product) => [
  `A new version of ${product} is ready to install on this computer.`,
  'Installed',
  '0.1.20',
  'New',
  '0.2.0',
  'Published by Kestia on 5 March 2026 · from terminal.kestia.example',
  "What's new",
  'Faster charts',
  'Fixes for the order ticket.',
  `Updating takes a moment: ${product} closes, installs the new version and opens again by ` +
    'itself. Your positions and orders are held by your broker, so nothing you have open is ' +
    'affected.'
];
const working_texts = (product, status) => [
  'Downloading the new version',
  status,
  'Checking it is signed by your broker',
  `Installing — ${product} closes and opens again`,
  'Nothing you have open is affected. This window closes by itself when the new version starts.'
];
const header = (product, title) => ({ document_title: `${product} — Update`, product, title });

test('each state: header, texts, buttons, footer note and focus', async () => {
  const K = 'Kestia Lumetra';
  const cases = [
    {
      name: 'offer',
      record: offer(),
      want: {
        ...header(K, 'Update available'),
        tag: 'New version',
        logo: true,
        sections: ['offer'],
        texts: offer_texts(K),
        secondary: 'Later',
        primary: 'Update now',
        note: '',
        focus: 'primary'
      }
    },
    {
      name: 'checking',
      record: plain('checking', { server: 'terminal.kestia.example:8443' }),
      want: {
        ...header(K, 'Checking for updates'),
        tag: null,
        logo: true,
        sections: ['checking'],
        texts: [
          'Asking terminal.kestia.example:8443 for the newest version of Kestia Lumetra…',
          'Version 0.1.20 is installed.'
        ],
        secondary: 'Close',
        primary: null,
        note: '',
        focus: 'secondary'
      }
    },
    {
      name: 'current',
      record: plain('current'),
      want: {
        ...header(K, 'Kestia Lumetra is up to date'),
        tag: null,
        logo: true,
        sections: ['current'],
        texts: [
          'You have the newest version.',
          'Kestia Lumetra 0.1.20 is the newest version your broker has published.',
          'Checked terminal.kestia.example just now.'
        ],
        secondary: null,
        primary: 'OK',
        note: '',
        focus: 'primary'
      }
    },
    {
      name: 'unreachable',
      record: plain('unreachable', {
        error:
          'Could not reach the update server.\n\nerror sending request for url ' +
          '(https://terminal.kestia.example/desktop/latest.json)'
      }),
      want: {
        ...header(K, 'Could not check for updates'),
        tag: null,
        logo: true,
        sections: ['unreachable'],
        texts: [
          'Could not reach the update server.',
          'Nothing has changed. Try again now, or Kestia Lumetra asks again the next time it ' +
            'starts.',
          'Details',
          'error sending request for url (https://terminal.kestia.example/desktop/latest.json)'
        ],
        secondary: 'Close',
        primary: 'Try again',
        note: '',
        focus: 'primary'
      }
    },
    {
      name: 'working',
      record: offer(),
      act: (page) => press(page, 'primary'),
      want: {
        ...header(K, 'Updating Kestia Lumetra'),
        tag: null,
        logo: true,
        sections: ['working'],
        texts: working_texts(K, 'Connecting to terminal.kestia.example…'),
        secondary: null,
        primary: null,
        note: 'Version 0.2.0',
        focus: null
      }
    },
    {
      name: 'failed',
      record: offer(),
      act: async (page) => {
        await press(page, 'primary');
        await answer(
          page,
          'install_update',
          'reject',
          'The download is not signed by your broker, so it was not installed.\n\n' +
            'the signature: the key id does not match'
        );
      },
      want: {
        ...header(K, 'The update did not install'),
        tag: null,
        logo: true,
        sections: ['failed'],
        texts: [
          'The download is not signed by your broker, so it was not installed.',
          'Kestia Lumetra has not been changed and keeps working as it is. It offers this ' +
            'update again the next time it starts.',
          'Details',
          'the signature: the key id does not match'
        ],
        secondary: 'Close',
        primary: 'Try again',
        note: '',
        focus: 'primary'
      }
    },
    {
      // No record at all, and the "{}" the shell sends when it cannot write one: an offer
      // with dashes, in the placeholder's name, without logo, meta line or notes.
      name: 'no-record',
      record: undefined,
      want: {
        ...header('Lumetra', 'Update available'),
        tag: 'New version',
        logo: false,
        sections: ['offer'],
        texts: [
          'A new version of Lumetra is ready to install on this computer.',
          'Installed',
          '—',
          'New',
          '—',
          'Updating takes a moment: Lumetra closes, installs the new version and opens again ' +
            'by itself. Your positions and orders are held by your broker, so nothing you have ' +
            'open is affected.'
        ],
        secondary: 'Later',
        primary: 'Update now',
        note: '',
        focus: 'primary'
      }
    },
    {
      name: 'empty-record',
      record: {},
      same_as: 'no-record'
    },
    {
      // An unknown state and a name that is not a string fall back; a logo that is not a PNG
      // data address is never shown.
      name: 'unknown-state',
      record: offer({ state: 'installing', name: 42, logo: 'data:image/svg+xml;base64,AAAA' }),
      want: {
        ...header('Lumetra', 'Update available'),
        tag: 'New version',
        logo: false,
        sections: ['offer'],
        texts: offer_texts('Lumetra'),
        secondary: 'Later',
        primary: 'Update now',
        note: '',
        focus: 'primary'
      }
    }
  ];
  const seen = {};
  for (const c of cases) {
    const { page, errors } = await update_page(c.record);
    if (c.act) await c.act(page);
    const got = await page.evaluate(snapshot);
    seen[c.name] = got;
    assert.deepEqual(got, c.want ?? seen[c.same_as], c.name);
    await screenshot(page, c.name);
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test('start: fitted, centred, shown and focused in that order; a check starts in "checking"', async () => {
  for (const [state, after] of [
    ['offer', []],
    ['checking', ['invoke run_update_check {}']]
  ]) {
    const { page, errors } = await update_page(plain(state));
    const calls = await take_calls(page);
    const sizes = await page.evaluate(() => window.sizes);
    assert.equal(sizes.length, 1, state);
    const [width, height] = sizes[0];
    const sheet = await page.evaluate(() =>
      Math.ceil(document.getElementById('sheet').getBoundingClientRect().height)
    );
    assert.deepEqual([width, height], [520, sheet], state);
    assert.deepEqual(
      calls,
      [`setSize 520,${height}`, 'center', 'show', 'setFocus', ...after],
      state
    );
    assert.deepEqual(errors, [], state);
    await page.close();
  }
});

test('window operations that refuse or throw change nothing the user sees', async () => {
  for (const ops of ['reject', 'throw']) {
    const { page, errors } = await update_page(plain('current'), { ops });
    const got = await page.evaluate(snapshot);
    assert.equal(got.title, 'Kestia Lumetra is up to date', ops);
    assert.equal(got.focus, 'primary', ops);
    // OK asks to close; the refusal is swallowed.
    await press(page, 'primary');
    assert.ok((await page.evaluate(() => window.calls)).includes('close'), ops);
    assert.deepEqual(errors, [], ops);
    await page.close();
  }
});

test('a check answers: an offer, current, a refusal text, an Error, and Try again', async () => {
  const cases = [
    {
      name: 'an offer in answer',
      answer: ['resolve', offer({ version: '0.3.1', notes: 'Only this.' })],
      title: 'Update available',
      texts_include: ['0.3.1', 'Only this.'],
      focus: 'primary'
    },
    {
      name: 'up to date',
      answer: ['resolve', plain('current', { current: '0.1.21', server: null })],
      title: 'Kestia Lumetra is up to date',
      texts: [
        'You have the newest version.',
        'Kestia Lumetra 0.1.21 is the newest version your broker has published.'
      ],
      focus: 'primary'
    },
    {
      name: 'a failure text',
      answer: ['reject', 'The broker has published no update.\n\nstatus 204 No Content'],
      title: 'Could not check for updates',
      texts: [
        'The broker has published no update.',
        'Nothing has changed. Try again now, or Kestia Lumetra asks again the next time it ' +
          'starts.',
        'Details',
        'status 204 No Content'
      ],
      focus: 'primary'
    },
    {
      name: 'a failure that is not text gives its message',
      answer: ['reject_error', 'bridge went away'],
      title: 'Could not check for updates',
      texts_include: ['bridge went away', 'Details'],
      focus: 'primary'
    }
  ];
  for (const c of cases) {
    const { page, errors } = await update_page(plain('checking'));
    await take_calls(page);
    if (c.answer[0] === 'reject_error') {
      await page.evaluate((m) => window.pending.run_update_check.reject(new Error(m)), c.answer[1]);
      await settle(page);
    } else {
      await answer(page, 'run_update_check', ...c.answer);
    }
    const got = await page.evaluate(snapshot);
    assert.equal(got.title, c.title, c.name);
    if (c.texts) assert.deepEqual(got.texts, c.texts, c.name);
    for (const t of c.texts_include ?? []) assert.ok(got.texts.includes(t), `${c.name}: ${t}`);
    assert.equal(got.focus, c.focus, c.name);
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }

  // Try again in "unreachable" asks once more and shows the new answer.
  const { page, errors } = await update_page(plain('unreachable', { error: 'No network.' }));
  await take_calls(page);
  await press(page, 'primary');
  assert.equal((await page.evaluate(snapshot)).title, 'Checking for updates');
  assert.deepEqual(await take_commands(page), ['invoke run_update_check {}']);
  await answer(page, 'run_update_check', 'resolve', plain('current'));
  assert.equal((await page.evaluate(snapshot)).title, 'Kestia Lumetra is up to date');
  assert.deepEqual(errors, []);
  await page.close();
});

// The notes box as structure: [tag, text] per block, lists as [tag, [items]].
const notes_structure = () => {
  const box = document.getElementById('notes');
  return {
    shown: document.getElementById('notes-block').checkVisibility(),
    blocks: [...box.childNodes].map((node) =>
      node.localName === 'ul'
        ? ['ul', [...node.childNodes].map((li) => [li.localName, li.childNodes.length, li.textContent])]
        : [node.localName, node.childNodes.length, node.textContent]
    ),
    elements: box.querySelectorAll('*').length
  };
};

test('notes: text with lists, never markup', async () => {
  const markup = '<b>bold</b> & <img src=/pwned onerror="window.broken=1"> <script>x</script>';
  const cases = [
    // What the shell sends when the notes were only the default sentence of this version.
    ['none', null, { shown: false, blocks: [], elements: 0 }],
    ['white space only', ' \n\r\n\t', { shown: false, blocks: [], elements: 0 }],
    [
      'the default sentence of another version stays a paragraph',
      'Version 0.1.9 of the Windows terminal.',
      { shown: true, blocks: [['p', 1, 'Version 0.1.9 of the Windows terminal.']], elements: 1 }
    ],
    [
      'a list item then a paragraph',
      '- Faster charts\nFixes for the order ticket.',
      {
        shown: true,
        blocks: [
          ['ul', [['li', 1, 'Faster charts']]],
          ['p', 1, 'Fixes for the order ticket.']
        ],
        elements: 3
      }
    ],
    [
      'three markers, carriage returns, a blank line ends a list, no space is no item',
      '* one\r\n•\ttwo  \r\n\r\n  - three\nplain\n-four\n- ',
      {
        shown: true,
        blocks: [
          ['ul', [['li', 1, 'one'], ['li', 1, 'two']]],
          ['ul', [['li', 1, 'three']]],
          ['p', 1, 'plain'],
          ['p', 1, '-four'],
          ['p', 1, '-']
        ],
        elements: 8
      }
    ],
    ['markup as typed', markup, { shown: true, blocks: [['p', 1, markup]], elements: 1 }]
  ];
  for (const [name, notes, want] of cases) {
    const { page, errors } = await update_page(offer({ notes }));
    assert.deepEqual(await page.evaluate(notes_structure), want, name);
    assert.equal(await page.evaluate(() => window.broken), undefined, name);
    assert.deepEqual(errors, [], name);
    await page.close();
  }
  assert.equal(env.server.requests.includes('/pwned'), false);
});

test('notes of 4000 characters and an ellipsis: all shown, scrolling within 168px', async () => {
  // As the shell sends a 4001-character text: its first 4000 characters and "…". One long
  // word in it must break inside the box rather than widen it.
  const text = ('x'.repeat(300) + ' ' + 'Improved order routing. '.repeat(20)).repeat(6).slice(0, 4000);
  assert.equal([...text].length, 4000);
  const { page, errors } = await update_page(offer({ notes: text + '…' }));
  const box = await page.evaluate(() => {
    const notes = document.getElementById('notes');
    return {
      text: notes.textContent,
      height: notes.getBoundingClientRect().height,
      scrolls: notes.scrollHeight > notes.clientHeight,
      overflow: getComputedStyle(notes).overflowY,
      wider: notes.scrollWidth > notes.clientWidth,
      selectable: getComputedStyle(notes).userSelect
    };
  });
  assert.deepEqual(box, {
    text: text + '…',
    height: 168,
    scrolls: true,
    overflow: 'auto',
    wider: false,
    selectable: 'text'
  });
  await screenshot(page, 'offer-long-notes');
  assert.deepEqual(errors, []);
  await page.close();
});

test('failure texts: headline and details split at the first blank line', async () => {
  const cases = [
    ['no blank line: the same text twice', 'Only one line here.', ['Only one line here.', 'Only one line here.']],
    [
      'two line feeds with spaces between, and more parts',
      'Headline.\n \t\nfirst part\n\n\nsecond part\nstill second',
      ['Headline.', 'first part\n\nsecond part\nstill second']
    ],
    ['trimmed first', '\n\n  Headline.\n\ndetail  \n', ['Headline.', 'detail']],
    ['empty', '', ["Your broker's server could not be asked.", 'No reason was given.']],
    ['null', null, ["Your broker's server could not be asked.", 'No reason was given.']],
    ['markup as typed', '<i>a</i>\n\n<b>b</b>', ['<i>a</i>', '<b>b</b>']]
  ];
  for (const [name, error, want] of cases) {
    const { page, errors } = await update_page(plain('unreachable', { error }));
    const got = await page.evaluate(() => [
      document.getElementById('unreachable-headline').textContent,
      document.getElementById('unreachable-details').textContent,
      document.querySelectorAll('#unreachable strong *, #unreachable-details *').length
    ]);
    assert.deepEqual(got, [...want, 0], name);
    assert.deepEqual(errors, [], name);
    await page.close();
  }
  // The same rule for an installation's failure, with its own headline when there is none.
  const { page, errors } = await update_page(offer());
  await press(page, 'primary');
  await answer(page, 'install_update', 'reject', '\n\n');
  assert.deepEqual(
    await page.evaluate(() => [
      document.getElementById('failed-headline').textContent,
      document.getElementById('failed-details').textContent
    ]),
    ['The update could not be installed.', 'No reason was given.']
  );
  assert.deepEqual(errors, []);
  await page.close();
});

// The download step and the three marks.
const progress_view = () => {
  const bar = document.getElementById('bar');
  return {
    state: document.getElementById('title').textContent,
    bar: bar.classList.contains('indeterminate')
      ? 'indeterminate'
      : document.getElementById('fill').style.width,
    status: document.getElementById('status').textContent,
    marks: ['step-download', 'step-verify', 'step-install'].map(
      (id) => document.getElementById(id).getAttribute('data-mark') || ''
    )
  };
};
const progress = (page, value) =>
  page.evaluate((v) => window.updateProgress(v), value).then(() => settle(page));

test('progress: with and without a total, verify, install, and ignored outside "working"', async () => {
  const { page, errors } = await update_page(offer());
  const before = await page.evaluate(snapshot);
  // Before "working" a progress call changes nothing.
  await progress(page, { stage: 'download', received: 10, total: 100 });
  await progress(page, { stage: 'install' });
  assert.deepEqual(await page.evaluate(snapshot), before);

  await take_calls(page);
  await press(page, 'primary');
  assert.deepEqual(await take_commands(page), ['invoke install_update {}']);
  const view = (bar, status, marks = ['active', '', '']) => ({
    state: 'Updating Kestia Lumetra',
    bar,
    status,
    marks
  });
  assert.deepEqual(
    await page.evaluate(progress_view),
    view('indeterminate', 'Connecting to terminal.kestia.example…')
  );
  const steps = [
    [{ stage: 'download', received: 0, total: null }, view('indeterminate', '0 bytes downloaded')],
    [{ stage: 'download', received: 524288, total: 0 }, view('indeterminate', '512 KB downloaded')],
    [{ stage: 'download', received: 1023 }, view('indeterminate', '1023 bytes downloaded')],
    [
      { stage: 'download', received: 1572864, total: 12582912 },
      view('12.5%', '1.5 MB of 12.0 MB · 12%')
    ],
    [{ stage: 'download', received: 1023, total: 1024 }, view('99.9%', '1023 bytes of 1 KB · 99%')],
    [{ stage: 'download', received: 5000, total: 4096 }, view('100%', '5 KB of 4 KB · 100%')],
    [{ stage: 'download', received: '7', total: 'many' }, view('indeterminate', '0 bytes downloaded')],
    [
      { stage: 'download', received: 3145728, total: 3145728 },
      view('100%', '3.0 MB of 3.0 MB · 100%')
    ],
    ['not an object', 'unchanged'],
    [null, 'unchanged'],
    [{ stage: 'unpack' }, 'unchanged'],
    [{ stage: 'verify' }, view('100%', '3.0 MB downloaded', ['done', 'active', ''])],
    [{ stage: 'install' }, view('100%', '3.0 MB downloaded', ['done', 'done', 'active'])]
  ];
  for (const [call, want] of steps) {
    const before = await page.evaluate(progress_view);
    await progress(page, call);
    assert.deepEqual(
      await page.evaluate(progress_view),
      want === 'unchanged' ? before : want,
      JSON.stringify(call)
    );
  }
  await screenshot(page, 'working-install');

  // A failure at the install step marks it; Try again starts over from the download.
  await answer(page, 'install_update', 'reject', 'The installer could not be started on this computer.\n\nno');
  assert.deepEqual((await page.evaluate(progress_view)).marks, ['done', 'done', 'failed']);
  await progress(page, { stage: 'download', received: 10, total: 100 });
  assert.equal((await page.evaluate(snapshot)).title, 'The update did not install');
  await take_calls(page);
  await press(page, 'primary');
  assert.deepEqual(await take_commands(page), ['invoke install_update {}']);
  assert.deepEqual(await page.evaluate(progress_view), {
    state: 'Updating Kestia Lumetra',
    bar: 'indeterminate',
    status: 'Connecting to terminal.kestia.example…',
    marks: ['active', '', '']
  });
  // Verify with nothing counted, and a server-less record's first line.
  await progress(page, { stage: 'verify' });
  assert.equal((await page.evaluate(progress_view)).status, 'Downloaded');
  await answer(page, 'install_update', 'reject', 'x');
  assert.deepEqual((await page.evaluate(progress_view)).marks, ['done', 'failed', '']);
  assert.deepEqual(errors, []);
  await page.close();

  const serverless = await update_page(offer({ server: null }));
  await press(serverless.page, 'primary');
  assert.equal((await serverless.page.evaluate(progress_view)).status, 'Connecting…');
  assert.deepEqual(serverless.errors, []);
  await serverless.page.close();
});

test('closing: Escape, Later, Close and OK close; nothing closes in "working"', async () => {
  const cases = [
    ['Escape in checking', plain('checking'), null, 'Escape', true],
    ['Escape in offer', offer(), null, 'Escape', true],
    ['Escape in working', offer(), 'primary', 'Escape', false],
    ['Later in offer', offer(), null, 'secondary', true],
    ['Close in checking', plain('checking'), null, 'secondary', true],
    ['OK in current', plain('current'), null, 'primary', true],
    ['Close in unreachable', plain('unreachable'), null, 'secondary', true],
    ['Enter presses Update now, not close', offer(), null, 'Enter', false]
  ];
  for (const [name, record, first, action, closes] of cases) {
    const { page, errors } = await update_page(record);
    if (first) await press(page, first);
    await page.evaluate(() => {
      window.escape_prevented = null;
      window.addEventListener('keydown', (e) => {
        if (e.key === 'Escape') window.escape_prevented = e.defaultPrevented;
      });
    });
    const state_before = (await page.evaluate(snapshot)).title;
    await take_calls(page);
    if (action === 'Escape' || action === 'Enter') await page.keyboard.press(action);
    else await press(page, action);
    await settle(page);
    const calls = await take_calls(page);
    assert.equal(calls.includes('close'), closes, `${name}: ${calls}`);
    const commands = calls.filter((call) => call.startsWith('invoke '));
    if (action === 'Escape') {
      assert.equal(await page.evaluate(() => window.escape_prevented), true, name);
      if (!closes) assert.equal((await page.evaluate(snapshot)).title, state_before, name);
    }
    if (action === 'Enter') assert.deepEqual(commands, ['invoke install_update {}'], name);
    else assert.deepEqual(commands, [], name);
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

// Colours of the parts that carry the palette.
const palette = () => {
  const style = (selector) => getComputedStyle(document.querySelector(selector));
  return {
    panel: style('body').backgroundColor,
    frame: style('header').backgroundColor,
    text: style('body').color,
    muted: style('#product').color,
    well: style('.version').backgroundColor,
    new_border: style('.version.new').borderTopColor,
    tag: [style('#tag').color, style('#tag').backgroundColor],
    primary: [style('#primary').backgroundColor, style('#primary').color],
    secondary: style('#secondary').backgroundColor,
    scheme: style('html').colorScheme
  };
};

test('palettes: dark by default, light, manager (with its own two texts)', async () => {
  const dark = {
    panel: 'rgb(30, 30, 30)',
    frame: 'rgb(43, 43, 43)',
    text: 'rgb(230, 230, 230)',
    muted: 'rgb(156, 156, 156)',
    well: 'rgb(37, 37, 37)',
    new_border: 'rgb(74, 154, 224)',
    tag: ['rgb(169, 209, 245)', 'rgba(74, 154, 224, 0.14)'],
    primary: ['rgb(42, 114, 196)', 'rgb(255, 255, 255)'],
    secondary: 'rgb(51, 51, 51)',
    scheme: 'dark'
  };
  const light = {
    panel: 'rgb(255, 255, 255)',
    frame: 'rgb(240, 240, 240)',
    text: 'rgb(10, 10, 10)',
    muted: 'rgb(102, 102, 102)',
    well: 'rgb(247, 247, 247)',
    new_border: 'rgb(10, 111, 209)',
    tag: ['rgb(11, 90, 168)', 'rgba(10, 111, 209, 0.08)'],
    primary: ['rgb(10, 111, 209)', 'rgb(255, 255, 255)'],
    secondary: 'rgb(251, 251, 251)',
    scheme: 'light'
  };
  const manager = {
    ...dark,
    panel: 'rgb(26, 26, 26)',
    frame: 'rgb(41, 41, 41)',
    well: 'rgb(34, 34, 34)',
    new_border: 'rgb(47, 179, 107)',
    tag: ['rgb(143, 220, 177)', 'rgba(0, 147, 69, 0.16)'],
    primary: ['rgb(0, 147, 69)', 'rgb(255, 255, 255)']
  };
  const cases = [
    ['dark', offer(), dark],
    ['theme other than light', offer({ theme: 'system' }), dark],
    ['light', offer({ theme: 'light' }), light],
    ['manager', offer({ product: 'manager' }), manager],
    ['manager over light', offer({ product: 'manager', theme: 'light' }), manager]
  ];
  for (const [name, record, want] of cases) {
    const { page, errors } = await update_page(record);
    assert.deepEqual(await page.evaluate(palette), want, name);
    const info = await page.evaluate(() => document.getElementById('info-line').textContent);
    const is_manager = record.product === 'manager';
    assert.equal(
      info,
      is_manager
        ? 'Updating takes a moment: Kestia Lumetra closes, installs the new version and opens ' +
            'again by itself. Nothing on the server is affected: every account, order and ' +
            "setting is kept by the broker's server, not by this application."
        : offer_texts('Kestia Lumetra').at(-1),
      name
    );
    if (['light', 'manager'].includes(name)) {
      await screenshot(page, `offer-${name}`);
      await press(page, 'primary');
      await progress(page, { stage: 'download', received: 4718592, total: 12582912 });
      assert.equal(
        (await page.evaluate(snapshot)).texts.at(-1),
        is_manager
          ? "Nothing on the broker's server is affected. This window closes by itself when the " +
              'new version starts.'
          : 'Nothing you have open is affected. This window closes by itself when the new ' +
              'version starts.',
        name
      );
      await screenshot(page, `working-${name}`);
      await answer(page, 'install_update', 'reject', 'The download could not be finished. ' +
        'Check that you are online, then try again.\n\n`Download request failed with status: 404 Not Found`');
      await screenshot(page, `failed-${name}`);
    }
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

test('motion: spinning and sliding, and none when reduced motion is asked for', async () => {
  const motion = () =>
    ['.spinner', '#step-download .mark', '#fill'].map((s) => {
      const element = document.querySelector(s);
      const style = getComputedStyle(element);
      return [style.animationName, style.animationDuration, style.animationTimingFunction, style.animationIterationCount];
    });
  for (const reduced of [false, true]) {
    const { page, errors } = await update_page(offer(), { reduced_motion: reduced });
    await press(page, 'primary');
    // The checking spinner is styled whether or not its section shows.
    const got = await page.evaluate(motion);
    const none = ['none', '0s', 'ease', '1'];
    assert.deepEqual(
      got,
      reduced
        ? [none, none, none]
        : [
            ['spin', '0.8s', 'linear', 'infinite'],
            ['spin', '0.8s', 'linear', 'infinite'],
            ['slide', '1.3s', 'ease-in-out', 'infinite']
          ],
      String(reduced)
    );
    if (!reduced) {
      // The sliding fill runs from a whole width left of the track to past its right end.
      const ends = await page.evaluate(() => {
        const fill = document.getElementById('fill');
        const [animation] = fill.getAnimations();
        const at = (t) => {
          animation.currentTime = t;
          return new DOMMatrix(getComputedStyle(fill).transform).m41 / fill.offsetWidth;
        };
        return [at(0), at(1299.9)].map((x) => Math.round(x * 100));
      });
      assert.deepEqual(ends, [-100, 340]);
    }
    assert.deepEqual(errors, [], String(reduced));
    await page.close();
  }
});

test('fitting: the record width, the sheet height up to 760, refitted when content changes', async () => {
  const { page, errors } = await update_page(offer({ width: 600 }));
  const sheet_height = () =>
    page.evaluate(() => Math.ceil(document.getElementById('sheet').getBoundingClientRect().height));
  let sizes = await page.evaluate(() => window.sizes);
  assert.deepEqual(sizes, [[600, await sheet_height()]]);
  // The offer with notes is taller than the working state: changing state refits once.
  await press(page, 'primary');
  sizes = await page.evaluate(() => window.sizes);
  assert.equal(sizes.length, 2);
  assert.deepEqual(sizes[1], [600, await sheet_height()]);
  assert.ok(sizes[1][1] < sizes[0][1]);
  // Progress that does not change the height asks for nothing.
  await progress(page, { stage: 'download', received: 1, total: 2 });
  assert.equal((await page.evaluate(() => window.sizes)).length, 2);
  assert.deepEqual(errors, []);
  await page.close();

  // A very long failure headline: the window stops at 760.
  const tall = await update_page(
    plain('unreachable', { width: 'wide', error: 'Long sentence. '.repeat(400) })
  );
  const last = (await tall.page.evaluate(() => window.sizes)).at(-1);
  assert.deepEqual(last, [520, 760]);
  assert.ok((await tall.page.evaluate(() => document.getElementById('sheet').offsetHeight)) > 760);
  assert.deepEqual(tall.errors, []);
  await tall.page.close();
});

test('only the notes and details can be selected; the pointer stays an arrow', async () => {
  const { page, errors } = await update_page(plain('unreachable', { error: 'A.\n\nB' }));
  const got = await page.evaluate(() =>
    Object.fromEntries(
      ['body', 'h1', '#unreachable-headline', '#unreachable-details', '#notes', '#primary'].map(
        (s) => {
          const style = getComputedStyle(document.querySelector(s));
          return [s, [style.userSelect, style.cursor]];
        }
      )
    )
  );
  assert.deepEqual(got, {
    body: ['none', 'default'],
    h1: ['none', 'default'],
    '#unreachable-headline': ['none', 'default'],
    '#unreachable-details': ['text', 'default'],
    '#notes': ['text', 'default'],
    '#primary': ['none', 'default']
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('the page makes no request of its own and its policy refuses nothing it needs', async () => {
  const before_count = env.server.requests.length;
  const { page, errors } = await open_page(env.browser.context, [
    bridge(),
    record_script(offer({ notes: '<img src="/pwned">\n- <link rel=stylesheet href=/x.css>' })),
    conditioning_js
  ]);
  const requested = [];
  page.on('request', (request) => requested.push(request.url()));
  await page.goto(env.server.origin + '/update.html', { waitUntil: 'networkidle' });
  await page.waitForFunction(() => window.calls.includes('setFocus'));
  await page.click('#primary');
  await page.evaluate(() => window.updateProgress({ stage: 'download', received: 5, total: 10 }));
  await page.keyboard.press('Escape');
  await page.waitForLoadState('networkidle');
  // The logo arrives as a data: address: shown, at its own size, without a request.
  assert.deepEqual(
    await page.evaluate(() => {
      const img = document.getElementById('logo');
      return [img.checkVisibility(), img.naturalWidth, img.getBoundingClientRect().width];
    }),
    [true, 128, 44]
  );
  assert.deepEqual(requested, [env.server.origin + '/update.html']);
  assert.deepEqual(env.server.requests.slice(before_count), ['/update.html']);
  // A console error here would be a refusal by the page's own security policy.
  assert.deepEqual(errors, []);
  await page.close();
});

test('the security policy admits exactly the page script as it stands', () => {
  const scripts = update_html.match(/<script>([\s\S]*?)<\/script>/g) || [];
  assert.equal(scripts.length, 1);
  assert.equal((update_html.match(/<script/g) || []).length, 1);
  const script = /<script>([\s\S]*?)<\/script>/.exec(update_html)[1];
  const hash = crypto.createHash('sha256').update(script, 'utf8').digest('base64');
  const policy = /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(update_html)[1];
  assert.match(policy, /default-src 'none'/);
  assert.match(policy, /img-src data:;/);
  assert.ok(
    policy.includes(`script-src 'sha256-${hash}'`),
    `the script changed: its hash is now sha256-${hash}`
  );
});

test('the layout: edges, logo, version boxes, buttons and the keyboard focus ring', async () => {
  const { page, errors } = await update_page(offer({ version: '10.20.300-beta.4+build.5678901234' }));
  const layout = await page.evaluate(() => {
    const box = (s) => document.querySelector(s).getBoundingClientRect();
    const sheet = box('#sheet');
    const header = box('header');
    const footer = box('footer');
    const logo = box('#logo');
    const primary = box('#primary');
    const secondary = box('#secondary');
    const value = document.getElementById('v-new');
    return {
      sheet_fills_width: sheet.width === window.innerWidth,
      logo: [logo.left, logo.top, logo.width, logo.height],
      logo_centred_in_header: Math.abs(logo.top + logo.height / 2 - (header.top + (header.height - 1) / 2)) <= 1,
      tag_right_edge: Math.round(window.innerWidth - box('#tag').right),
      lead_left: box('.lead').left,
      main_top_gap: Math.round(box('.lead').top - header.bottom),
      footer_gap: Math.round(footer.top - box('.info').bottom),
      primary_right_edge: Math.round(window.innerWidth - primary.right),
      buttons: [secondary.width >= 96, primary.width >= 96, secondary.height, primary.height],
      button_gap: Math.round(primary.left - secondary.right),
      version_boxes_equal: box('.version').width === box('.version.new').width,
      long_version_cut: value.scrollWidth > value.clientWidth
    };
  });
  assert.deepEqual(layout, {
    sheet_fills_width: true,
    logo: [22, 18, 44, 44],
    logo_centred_in_header: true,
    tag_right_edge: 22,
    lead_left: 22,
    main_top_gap: 18,
    footer_gap: 20,
    primary_right_edge: 22,
    buttons: [true, true, 30, 30],
    button_gap: 8,
    version_boxes_equal: true,
    long_version_cut: true
  });
  // The sheet is taller than this 470px viewport, yet the wheel moves nothing.
  await page.mouse.move(260, 300);
  await page.mouse.wheel(0, 300);
  await settle(page);
  assert.deepEqual(
    await page.evaluate(() => [document.scrollingElement.scrollHeight > innerHeight, scrollY]),
    [true, 0]
  );
  // The keyboard moves the focus ring (2px accent, 2px off) from Update now to Later.
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(
    await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return [document.activeElement.id, style.outlineStyle, style.outlineWidth, style.outlineColor, style.outlineOffset];
    }),
    ['secondary', 'solid', '2px', 'rgb(74, 154, 224)', '2px']
  );
  await screenshot(page, 'offer-long-version');
  assert.deepEqual(errors, []);
  await page.close();
});
