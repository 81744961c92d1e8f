// The page-conditioning script in Chromium, driven by real input events: context menu, text
// selection, file drops, browser keys, history buttons and keys, zoom by wheel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { browser_and_server, conditioning_js, open_page } from './harness.mjs';

// Every event the tests look at is recorded by a listener the page registers after the
// conditioning script ran, so it sees whether that script cancelled the event.
const recorder = `
  window.events = [];
  for (const type of ['contextmenu', 'keydown', 'mousedown', 'dragover', 'drop', 'wheel']) {
    window.addEventListener(type, (e) => window.events.push({
      type, key: e.key, code: e.code, button: e.button, prevented: e.defaultPrevented
    }));
  }`;

const fixture = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Orders</title><link rel="icon" href="data:,">
<style>body { min-height: 3000px; font: 16px sans-serif; } iframe { width: 300px; height: 80px; }</style>
</head><body>
<h1 id="heading">Orders</h1>
<label id="label" for="input">Order id</label> <input id="input" value="A-1001">
<textarea id="textarea">note</textarea>
<div id="editable" contenteditable="true">typed <b id="editable-child">here</b></div>
<table><tr><td id="cell">1.23456</td><th id="header">Bid</th></tr></table>
<p>Last <span id="price" class="price">101.25</span> <span id="mono" class="mono">X1</span>
<span id="num" class="num">12</span> <span id="account" class="account-number">40-1</span>
<span id="figure" class="figure-value">3.5</span> <code id="code">c</code></p>
<pre id="pre">p</pre>
<iframe id="frame" srcdoc="<label id=frame-label>Inside a frame</label><script>${recorder.replace(
  /"/g,
  '&quot;'
)}</script>"></iframe>
<script>${recorder}</script>
</body></html>`;

// Set by a probe injected just before the conditioning script: whether the document had its
// root element when the shell's scripts ran.
const probe = 'window.root_at_start = document.documentElement !== null;';

const env = browser_and_server({ '/': fixture });

async function conditioned_page() {
  const opened = await open_page(env.browser.context, [probe, conditioning_js]);
  await opened.page.goto(env.server.origin + '/');
  return opened;
}

async function take_events(page_or_frame) {
  return page_or_frame.evaluate(() => window.events.splice(0));
}

async function center(page, selector) {
  const box = await page.locator(selector).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

test('context menu: cancelled over labels and chrome, kept over text fields and selections', async () => {
  const { page, errors } = await conditioned_page();
  const cases = [
    ['#label', true],
    ['#heading', true],
    ['#cell', true],
    ['#input', false],
    ['#textarea', false],
    ['#editable', false],
    ['#editable-child', false]
  ];
  for (const [selector, cancelled] of cases) {
    await page.click(selector, { button: 'right' });
    const events = (await take_events(page)).filter((e) => e.type === 'contextmenu');
    assert.equal(events.length, 1, selector);
    assert.equal(events[0].prevented, cancelled, `right-click on ${selector}`);
  }

  // Selected text keeps the menu wherever the click lands, a label included.
  await page.dblclick('#cell');
  assert.notEqual(await page.evaluate(() => String(getSelection())), '');
  await page.click('#label', { button: 'right' });
  let events = (await take_events(page)).filter((e) => e.type === 'contextmenu');
  assert.equal(events.at(-1).prevented, false, 'right-click on a label with text selected');

  await page.evaluate(() => getSelection().removeAllRanges());
  await page.click('#label', { button: 'right' });
  events = (await take_events(page)).filter((e) => e.type === 'contextmenu');
  assert.equal(events.at(-1).prevented, true, 'right-click on a label once the selection is gone');

  // The shell conditions the top-level document only; a frame keeps its browser behaviour.
  const frame = page.frame({ url: 'about:srcdoc' });
  await frame.click('#frame-label', { button: 'right' });
  events = (await take_events(frame)).filter((e) => e.type === 'contextmenu');
  assert.equal(events.length, 1);
  assert.equal(events[0].prevented, false, 'right-click inside a frame');
  assert.deepEqual(errors, []);
  await page.close();
});

const selectable = [
  '#input',
  '#textarea',
  '#editable',
  '#cell',
  '#price',
  '#mono',
  '#num',
  '#account',
  '#figure',
  '#code',
  '#pre'
];
const not_selectable = ['#label', '#heading', '#header', 'body'];

function user_select_of(selectors) {
  return Object.fromEntries(
    selectors.map((s) => [s, getComputedStyle(document.querySelector(s)).userSelect])
  );
}

function assert_selection_style(styles) {
  for (const s of selectable) assert.equal(styles[s], 'text', `user-select of ${s}`);
  for (const s of not_selectable) assert.equal(styles[s], 'none', `user-select of ${s}`);
}

test('text selection: labels cannot be selected, figures and fields can', async () => {
  const { page, errors } = await conditioned_page();
  // In Chromium the shell's scripts run before the parser has made the root element, so this is
  // the path where the style waits for DOMContentLoaded.
  assert.equal(await page.evaluate(() => window.root_at_start), false);
  const placement = await page.evaluate(() => {
    const ours = [...document.querySelectorAll('style')].filter((s) =>
      s.textContent.includes(':root { -webkit-user-select: none; user-select: none; }')
    );
    return { count: ours.length, on_root: ours[0]?.parentNode === document.documentElement };
  });
  assert.deepEqual(placement, { count: 1, on_root: true });
  assert_selection_style(await page.evaluate(user_select_of, [...selectable, ...not_selectable]));

  // What a user sees: a double-click selects a figure in a table but not a label.
  await page.dblclick('#label');
  assert.equal(await page.evaluate(() => String(getSelection())), '');
  await page.dblclick('#price');
  assert.equal(await page.evaluate(() => String(getSelection()).trim()), '101.25');
  assert.deepEqual(errors, []);
  await page.close();
});

test('text selection: the style goes in at once when the root element already exists', async () => {
  const { page, errors } = await open_page(env.browser.context, []);
  await page.goto(env.server.origin + '/');
  const appended_at_once = await page.evaluate((script) => {
    const before = document.documentElement.childElementCount;
    (0, eval)(script);
    const last = document.documentElement.lastElementChild;
    return document.documentElement.childElementCount === before + 1 && last.localName === 'style';
  }, conditioning_js);
  assert.equal(appended_at_once, true);
  assert_selection_style(await page.evaluate(user_select_of, [...selectable, ...not_selectable]));
  assert.deepEqual(errors, []);
  await page.close();
});

test('text selection: a document without a root element gets the style on DOMContentLoaded', async () => {
  const { page, errors } = await open_page(env.browser.context, []);
  await page.goto(env.server.origin + '/');
  const result = await page.evaluate(async (script) => {
    const frame = document.createElement('iframe');
    document.body.append(frame);
    const win = frame.contentWindow;
    const doc = frame.contentDocument;
    doc.open(); // an empty document: no root element until the markup below is parsed
    const root_before = doc.documentElement;
    let threw = null;
    try {
      win.eval(script);
    } catch (e) {
      threw = String(e);
    }
    const loaded = new Promise((resolve) =>
      doc.addEventListener('DOMContentLoaded', resolve, { once: true })
    );
    doc.write('<!DOCTYPE html><label id="l">Bid</label><table><tr><td id="c">1.5</td></tr></table>');
    doc.close();
    await loaded;
    const root = doc.documentElement;
    return {
      root_before,
      threw,
      style_on_root: root.lastElementChild.localName === 'style',
      label: win.getComputedStyle(doc.getElementById('l')).userSelect,
      cell: win.getComputedStyle(doc.getElementById('c')).userSelect
    };
  }, conditioning_js);
  assert.deepEqual(result, {
    root_before: null,
    threw: null,
    style_on_root: true,
    label: 'none',
    cell: 'text'
  });
  assert.deepEqual(errors, []);
  await page.close();
});

test('file drops: a dropped file is cancelled and the page stays', async () => {
  const { page, errors } = await conditioned_page();
  await page.evaluate(() => (window.still_here = true));
  const cdp = await env.browser.context.newCDPSession(page);
  const at = await center(page, '#heading');
  const data = { items: [], files: [new URL(import.meta.url).pathname], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  }
  const events = await take_events(page);
  const drags = events.filter((e) => e.type === 'dragover' || e.type === 'drop');
  assert.ok(drags.some((e) => e.type === 'dragover'));
  assert.ok(drags.some((e) => e.type === 'drop'), 'the drop reached the page');
  assert.ok(
    drags.every((e) => e.prevented),
    JSON.stringify(drags)
  );
  assert.equal(page.url(), env.server.origin + '/');
  assert.equal(await page.evaluate(() => window.still_here), true);
  await cdp.detach();
  assert.deepEqual(errors, []);
  await page.close();
});

test('browser keys: reload, find and print are cancelled on every layout; the rest is not', async () => {
  const { page, errors } = await conditioned_page();
  await page.click('#heading');
  await take_events(page);
  const presses = [
    ['Control+r', true],
    ['Control+Shift+R', true],
    ['F5', true],
    ['Shift+F5', true],
    ['Control+F5', true],
    ['Control+f', true],
    ['Control+p', true],
    ['Control+Shift+P', true],
    ['Control+c', false],
    ['Control+v', false],
    ['Control+a', false],
    ['r', false],
    ['Shift+R', false],
    ['F6', false],
    ['Alt+ArrowLeft', true],
    ['Alt+ArrowRight', true],
    ['ArrowLeft', false],
    ['Alt+ArrowUp', false],
    ['Control+ArrowLeft', false]
  ];
  for (const [keys, cancelled] of presses) {
    await page.keyboard.press(keys);
    const downs = (await take_events(page)).filter((e) => e.type === 'keydown');
    assert.equal(downs.at(-1).prevented, cancelled, `${keys}: ${JSON.stringify(downs.at(-1))}`);
  }

  // Other layouts: Ctrl with the R key types another letter, the physical key still counts.
  // Where the code is not a letter key, the typed key decides.
  const cdp = await env.browser.context.newCDPSession(page);
  const ctrl = 2;
  const layouts = [
    { key: '\u043a', code: 'KeyR', modifiers: ctrl, cancelled: true }, // Russian
    { key: '\u0642', code: 'KeyR', modifiers: ctrl, cancelled: true }, // Persian
    { key: '\u0430', code: 'KeyF', modifiers: ctrl, cancelled: true }, // Russian, find
    { key: '\u0437', code: 'KeyP', modifiers: ctrl, cancelled: true }, // Russian, print
    { key: '\u0441', code: 'KeyC', modifiers: ctrl, cancelled: false }, // Russian, copy
    { key: 'R', code: '', modifiers: ctrl, cancelled: true },
    { key: '\u043a', code: 'KeyR', modifiers: 0, cancelled: false }
  ];
  for (const { key, code, modifiers, cancelled } of layouts) {
    const base = { key, code, modifiers, windowsVirtualKeyCode: code === 'KeyR' ? 82 : 0 };
    await cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...base });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
    const downs = (await take_events(page)).filter((e) => e.type === 'keydown');
    assert.equal(downs.length, 1);
    assert.deepEqual(
      { key: downs[0].key, code: downs[0].code, prevented: downs[0].prevented },
      { key, code, prevented: cancelled }
    );
  }
  await cdp.detach();
  assert.deepEqual(errors, []);
  await page.close();
});

test('history buttons: the mouse back and forward buttons are cancelled, the others not', async () => {
  const { page, errors } = await conditioned_page();
  const at = await center(page, '#heading');
  const cdp = await env.browser.context.newCDPSession(page);
  // Chromium walks the history when the back or forward button is released, whatever happened to
  // the press; with no history there is nowhere to go and the page stays for the next button.
  await cdp.send('Page.resetNavigationHistory');
  await cdp.send('Input.dispatchMouseEvent', { type: 'mouseMoved', ...at });
  const buttons = [
    ['left', 1, 0, false],
    ['middle', 4, 1, false],
    ['right', 2, 2, false],
    ['back', 8, 3, true],
    ['forward', 16, 4, true]
  ];
  for (const [button, mask, number, cancelled] of buttons) {
    await cdp.send('Input.dispatchMouseEvent', {
      type: 'mousePressed',
      ...at,
      button,
      buttons: mask,
      clickCount: 1
    });
    const downs = (await take_events(page)).filter((e) => e.type === 'mousedown');
    assert.equal(downs.length, 1, button);
    assert.deepEqual({ button: downs[0].button, prevented: downs[0].prevented }, {
      button: number,
      prevented: cancelled
    });
    await cdp.send('Input.dispatchMouseEvent', {
      type: 'mouseReleased',
      ...at,
      button,
      buttons: 0,
      clickCount: 1
    });
    await take_events(page);
  }
  assert.equal(page.url(), env.server.origin + '/');
  await cdp.detach();
  assert.deepEqual(errors, []);
  await page.close();
});

test('zoom by wheel: Ctrl with the wheel is cancelled, plain scrolling is not', async () => {
  const { page, errors } = await conditioned_page();
  const at = await center(page, '#heading');
  await page.mouse.move(at.x, at.y);
  await take_events(page);

  await page.keyboard.down('Control');
  await page.mouse.wheel(0, 300);
  await page.keyboard.up('Control');
  await page.waitForFunction(() => window.events.some((e) => e.type === 'wheel'));
  let wheels = (await take_events(page)).filter((e) => e.type === 'wheel');
  assert.ok(wheels.length > 0 && wheels.every((e) => e.prevented));

  await page.mouse.wheel(0, 300);
  await page.waitForFunction(() => window.events.some((e) => e.type === 'wheel'));
  wheels = (await take_events(page)).filter((e) => e.type === 'wheel');
  assert.ok(wheels.length > 0 && wheels.every((e) => !e.prevented));
  await page.waitForFunction(() => window.scrollY > 0);
  assert.deepEqual(errors, []);
  await page.close();
});
