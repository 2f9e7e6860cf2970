'use strict';
// Markup, colour schemes and layout of the search window.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startEnv, READY, reply, row, rows } = require('./harness');

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const COLOURS = {
  // property: [light, dark]
  '--bg': ['#f9f9f9', '#202020'],
  '--bar': ['#ffffff', '#2b2b2b'],
  '--ink': ['#1b1b1b', '#f3f3f3'],
  '--soft': ['#5f5f5f', '#a8a8a8'],
  '--line': ['#e5e5e5', '#3a3a3a'],
  '--hover': ['#f0f0f0', '#2d2d2d'],
  '--sel': ['#e6eef9', '#23344a'],
  '--sel-line': ['#0067c0', '#4cc2ff'],
  '--accent': ['#0067c0', '#4cc2ff'],
  '--mark': ['#fff1a8', '#6b5a12'],
  '--mark-ink': ['#1b1b1b', '#fff6c8'],
  '--gold': ['#c99a2e', '#c99a2e'],
  '--kbd': ['#ececec', '#3a3a3a'],
  '--shadow': ['0 8px 28px rgba(0, 0, 0, .14)', '0 8px 28px rgba(0, 0, 0, .14)'],
};

function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
}

test('the markup holds no inline script or style and has the parts in order', async () => {
  const html = fs.readFileSync(path.join(__dirname, '..', 'index.html'), 'utf8');
  assert.doesNotMatch(html, /\sstyle=|<style|\son[a-z]+=|javascript:/i);
  assert.equal((html.match(/<script/g) || []).length, 1);
  for (const id of ['correction', 'wait', 'list-head', 'empty', 'menu']) {
    assert.match(html, new RegExp(`<[^>]*id="${id}"[^>]*\\shidden[\\s>]`), `#${id} starts hidden`);
  }

  const p = await env.open();
  const facts = await p.page.evaluate(() => {
    const q = document.getElementById('q');
    const body = document.body;
    return {
      lang: document.documentElement.lang,
      title: document.title,
      bodyClass: body.className,
      children: Array.from(body.children).map((e) => e.id || e.className || e.tagName.toLowerCase()),
      bar: Array.from(document.querySelector('.bar').children).map((e) => e.id || e.getAttribute('class')),
      lastIsScript: body.lastElementChild.tagName === 'SCRIPT' && body.lastElementChild.getAttribute('src'),
      field: [q.getAttribute('autocomplete'), q.spellcheck, q.getAttribute('aria-label'), q.placeholder],
      drag: Array.from(document.querySelectorAll('[data-drag-region]')).map((e) => e.className),
      list: [document.getElementById('results').getAttribute('role'), document.getElementById('results').getAttribute('aria-label')],
      ariaHidden: [document.querySelector('.glass').getAttribute('aria-hidden'), document.querySelector('.hourglass').getAttribute('aria-hidden')],
      wait: Array.from(document.getElementById('wait').children).map((e) => e.textContent),
      keys: document.querySelector('footer .keys').textContent,
      kbd: Array.from(document.querySelectorAll('footer .keys kbd')).map((k) => k.textContent),
    };
  });
  assert.deepEqual(facts, {
    lang: 'en',
    title: 'Korvanti Nalvo',
    bodyClass: 'search-window',
    children: ['bar', 'correction', 'wait', 'list-head', 'results', 'empty', 'footer', 'menu', 'script'],
    bar: ['glass', 'q', 'brand'],
    lastIsScript: 'search.js',
    field: ['off', false, 'Search your PC', 'Search your PC: part of a name, or words inside a document'],
    drag: ['brand'],
    list: ['listbox', 'Results'],
    ariaHidden: ['true', 'true'],
    wait: ['⏳', 'Please wait while Korvanti Nalvo indexes your PC\'s files…', 'Getting started',
      'This only takes this long the first time. After that, new and changed files are found within seconds.'],
    keys: '↑↓ choose Enter open Ctrl+Enter show in folder Esc close',
    kbd: ['↑', '↓', 'Enter', 'Ctrl', 'Enter', 'Esc'],
  });
  await p.done();
});

test('colours follow the system scheme, switching live; badges keep theirs', async () => {
  const p = await env.open({ colorScheme: 'light', search: { '*': reply([row({ name: 'a.pdf', ext: 'pdf' })]) } });
  const read = () => p.page.evaluate((names) => {
    const root = getComputedStyle(document.documentElement);
    const badge = getComputedStyle(document.querySelector('.badge'));
    return {
      vars: Object.fromEntries(names.map((n) => [n, root.getPropertyValue(n).trim()])),
      scheme: root.colorScheme,
      body: [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color],
      bar: getComputedStyle(document.querySelector('.bar')).backgroundColor,
      badge: [badge.backgroundColor, badge.color],
    };
  }, Object.keys(COLOURS));

  for (const [scheme, k] of [['light', 0], ['dark', 1], ['light', 0]]) {
    await p.page.emulateMedia({ colorScheme: scheme });
    const got = await read();
    assert.deepEqual(got.vars, Object.fromEntries(Object.entries(COLOURS).map(([n, v]) => [n, v[k]])), scheme);
    assert.equal(got.scheme, scheme);
    assert.deepEqual(got.body, [rgb(COLOURS['--bg'][k]), rgb(COLOURS['--ink'][k])]);
    assert.equal(got.bar, rgb(COLOURS['--bar'][k]));
    assert.deepEqual(got.badge, ['rgb(209, 52, 56)', 'rgb(255, 255, 255)']);
  }
  await p.done();
});

test('the hourglass turns, and stands still when reduced motion is asked for', async () => {
  for (const [reducedMotion, animation] of [['no-preference', 'hourglass-turn'], ['reduce', 'none']]) {
    const p = await env.open({ reducedMotion, status: { ...READY, first_indexing: true } });
    const style = await p.page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('.hourglass'));
      return [s.animationName, s.animationDuration, s.animationIterationCount];
    });
    assert.equal(style[0], animation, reducedMotion);
    if (animation !== 'none') assert.deepEqual(style.slice(1), ['2.4s', 'infinite']);
    await p.done();
  }
});

test('long texts are cut with an ellipsis and never widen the window or wrap a row', async () => {
  const long = 'A very long file name that goes on and on about the quarterly budget review '.repeat(4);
  const p = await env.open({
    status: { ...READY, message: 'A status message that is far too long to fit beside the key hints '.repeat(3) },
    search: { '*': reply([
      row({ name: `${long}.docx`, folder: `Documents/${'Deep/'.repeat(40)}`, snippet: `«budget» ${long}` }),
      row({ name: 'short.txt' }),
    ]) },
  });
  const m = await p.page.evaluate(() => {
    const li = document.querySelectorAll('#results > li');
    const name = li[0].querySelector('.name');
    const sub = li[0].querySelector('.sub');
    const status = document.getElementById('status');
    const keys = document.querySelector('footer .keys').getBoundingClientRect();
    return {
      pageWidth: document.documentElement.scrollWidth,
      rowHeights: [li[0].offsetHeight, li[1].offsetHeight],
      nameCut: name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === 'ellipsis',
      subCut: sub.scrollWidth > sub.clientWidth && getComputedStyle(sub).textOverflow === 'ellipsis',
      nameLines: Math.round(name.getBoundingClientRect().height / parseFloat(getComputedStyle(name).lineHeight || '20')),
      statusCut: status.scrollWidth > status.clientWidth,
      statusRight: status.getBoundingClientRect().right,
      keysLeft: keys.left,
      keysRight: keys.right,
      keysHeight: keys.height,
    };
  });
  assert.equal(m.pageWidth, 760);
  assert.equal(m.rowHeights[0], m.rowHeights[1], 'the long row keeps the height of a short one');
  assert.ok(m.nameCut && m.subCut, 'name and sub-line are cut');
  assert.ok(m.statusCut, 'the status line is cut');
  assert.ok(m.statusRight <= m.keysLeft, 'the status line stops before the key hints');
  assert.ok(m.keysRight <= 760 && m.keysHeight < 24, 'the key hints stay on one line inside the window');
  await p.done();
});

test('the free height goes to the wait box alone, or is shared by the empty list and the empty box', async () => {
  const p = await env.open({ status: { ...READY, first_indexing: true } });
  const boxes = () => p.page.evaluate(() => Object.fromEntries(
    ['.bar', '#wait', '#results', '#empty', 'footer'].map((s) => [s, document.querySelector(s).getBoundingClientRect().height]),
  ));
  const waiting = await boxes();
  assert.equal(waiting['#results'], 0);
  assert.equal(waiting['#empty'], 0);
  assert.equal(waiting['.bar'] + waiting['#wait'] + waiting.footer, 540 - 2, 'bar, wait box and footer fill the window');
  assert.deepEqual([waiting['.bar'], waiting.footer], [64, 34]);

  await p.emit('status', READY); // indexing over: the empty search runs and finds nothing
  const empty = await boxes();
  assert.equal(await p.visible('#empty'), true);
  assert.equal(empty['#wait'], 0);
  // Both grow alike: each gets half of what their paddings leave.
  const padding = { list: 12, box: 48 };
  assert.ok(Math.abs((empty['#results'] - padding.list) - (empty['#empty'] - padding.box)) <= 1,
    `list ${empty['#results']} and empty box ${empty['#empty']} share`);
  assert.equal(empty['.bar'] + empty['#results'] + empty['#empty'] + empty.footer, 540 - 2);
  await p.done();
});

test('the selected row shows its accent bar and marks their colours', async () => {
  const p = await env.open({ search: { '*': reply(rows(3, { snippet: 'a «b» c' })) } });
  await p.query('file');
  const s = await p.page.evaluate(() => {
    const sel = document.querySelector('#results > li.sel');
    const bar = getComputedStyle(sel, '::before');
    const mark = getComputedStyle(sel.querySelector('.name mark'));
    return {
      bg: getComputedStyle(sel).backgroundColor,
      bar: [bar.width, bar.height, bar.backgroundColor],
      mark: [mark.backgroundColor, mark.color],
    };
  });
  assert.deepEqual(s, {
    bg: rgb('#e6eef9'),
    bar: ['3px', '18px', rgb('#0067c0')],
    mark: [rgb('#fff1a8'), rgb('#1b1b1b')],
  });
  await p.done();
});
