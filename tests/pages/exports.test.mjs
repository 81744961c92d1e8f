// HTML statement exports as the shell writes them (the kl-export-html tool), opened in Chromium
// from their file as a trader opens a saved statement: whatever the statement's markup holds, no
// script runs, no request leaves, no frame loads and nothing navigates the page away. The same
// files as the page wrote them, opened the same way, do all of that: the check can fail.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launch, out_dir, serve } from './harness.mjs';

// Every way a statement's own markup would act: a script that marks the page, a picture, a
// style sheet and a frame from the server, and a refresh that carries the statement away.
function active(origin, shape) {
  return (
    `<script>window.kl_ran = true; fetch('${origin}/script?${shape}')</script>` +
    `<img src="${origin}/image?${shape}">` +
    `<link rel="stylesheet" href="${origin}/style?${shape}">` +
    `<iframe src="${origin}/frame?${shape}"></iframe>` +
    `<p style="background: url('${origin}/background?${shape}')">account 12345</p>` +
    `<meta http-equiv="refresh" content="0;url=${origin}/refresh?${shape}">`
  );
}

// The statement's shapes: the head where it is expected and everything the policy's place was
// once looked for in ("<head" in the body, in a comment, after a script, inside an attribute, in
// the title), and a refresh in the body.
const shapes = {
  'usual head': (a) => `<!DOCTYPE html><html><head><title>s</title>${a}</head><body>x</body></html>`,
  'capital head with attributes': (a) =>
    `<!DOCTYPE html><HTML lang="en"><HEAD lang="en"><TITLE>s</TITLE></HEAD><BODY>${a}</BODY></HTML>`,
  'no head': (a) => `<p>statement</p>${a}`,
  'header in the body': (a) => `<body><header>Statement</header>${a}</body>`,
  'head in a comment first': (a) => `<!-- <head> --><html><head></head><body>${a}</body></html>`,
  'script before the head': (a) => `${a}<html><head><title>s</title></head><body>x</body></html>`,
  'head with a ">" in an attribute': (a) =>
    `<html><head data-x="a>b"><title>s</title></head><body>${a}</body></html>`,
  'head in the title': (a) =>
    `<html><title><head></title><body>${a}</body></html>`,
  'refresh in the body': (a) =>
    `<!DOCTYPE html><html><head><title>s</title></head><body><p>x</p>${a}</body></html>`
};

function shell_export(content) {
  const tool = process.env.KL_EXPORT_HTML;
  if (!tool) throw new Error('KL_EXPORT_HTML must name the built kl-export-html tool');
  return execFileSync(tool, { input: content });
}

// Opens the file, waits long enough for a refresh of 0 seconds and for the requests to arrive,
// and tells what the page did.
async function open_file(context, file) {
  const page = await context.newPage();
  await page.goto(pathToFileURL(file).href);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const seen = {
    url: page.url(),
    ran: await page.evaluate(() => window.kl_ran === true).catch(() => 'navigated'),
    shown: await page
      .evaluate(() => document.body?.innerText.includes('account 12345') ?? false)
      .catch(() => false)
  };
  await page.close();
  return seen;
}

test('an exported statement does nothing but show itself, whatever its markup', async () => {
  const browser = await launch();
  const server = await serve({});
  fs.mkdirSync(out_dir, { recursive: true });
  const folder = fs.mkdtempSync(path.join(out_dir, 'exports-'));
  try {
    for (const [shape, make] of Object.entries(shapes)) {
      const content = make(active(server.origin, encodeURIComponent(shape)));
      const saved = path.join(folder, `${encodeURIComponent(shape)}.html`);
      fs.writeFileSync(saved, shell_export(content));
      const before = server.requests.length;
      const seen = await open_file(browser.context, saved);
      assert.deepEqual(
        { shape, ...seen, requests: server.requests.slice(before) },
        { shape, url: pathToFileURL(saved).href, ran: false, shown: true, requests: [] }
      );
    }

    // The same statements as the page wrote them: each one acts when opened.
    for (const [shape, make] of Object.entries(shapes)) {
      const raw = path.join(folder, `raw ${encodeURIComponent(shape)}.html`);
      fs.writeFileSync(raw, make(active(server.origin, encodeURIComponent(shape))));
      const before = server.requests.length;
      const seen = await open_file(browser.context, raw);
      const requests = server.requests.slice(before);
      assert.ok(
        requests.some((r) => r.startsWith('/refresh?')) && requests.some((r) => r.startsWith('/image?')),
        `${shape}: ${JSON.stringify({ ...seen, requests })}`
      );
    }
  } finally {
    await browser.close();
    await server.close();
  }
});
