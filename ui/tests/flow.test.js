'use strict';
// Start-up, the status record, the wait screen and when searches run.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, READY, reply, row, rows } = require('./harness');

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const WAITING = { ...READY, indexing: true, first_indexing: true, indexed_so_far: 0, count: 0, message: 'Indexing…' };

test('load listens, asks for the status, focuses the field and runs the empty search', async () => {
  const p = await env.open({ search: { '': reply([row({ name: 'notes.txt' })]) } });
  assert.deepEqual(await p.page.evaluate(() => window.__fake.listenOrder()), ['status', 'index-changed', 'shown']);
  assert.deepEqual(await p.calls(), [
    { command: 'status', args: {}, settled: true },
    { command: 'search', args: { q: '' }, settled: true },
  ]);
  assert.equal(await p.focused(), 'q');
  assert.equal(await p.text('#status'), READY.message);
  assert.equal(await p.visible('#list-head'), true);
  assert.equal((await p.rows()).length, 1);
  // The script publishes nothing of its own on window.
  assert.deepEqual(await p.page.evaluate(() => window.__fake.globalsAdded()), []);
  await p.done();
});

test('a failed status at load leaves the page searching, with no search until something asks', async () => {
  const p = await env.open({ status: 'pending' });
  await p.fail(0, 'no index');
  assert.equal(await p.text('#status'), '');
  assert.equal(await p.visible('#wait'), false);
  assert.equal(await p.page.isDisabled('#q'), false);
  assert.deepEqual((await p.calls()).map((c) => c.command), ['status']);
  await p.emit('index-changed');
  assert.deepEqual((await p.calls('search')).map((c) => c.args.q), ['']);
  await p.done();
});

test('the status line shows the hot-key problem before the message, and a missing payload clears it', async () => {
  const p = await env.open();
  await p.emit('status', { ...READY, hotkey_problem: 'Alt+Space is taken by another program' });
  assert.equal(await p.text('#status'), 'Alt+Space is taken by another program');
  await p.emit('status', { ...READY, message: '12 items indexed · Alt+Space to search' });
  assert.equal(await p.text('#status'), '12 items indexed · Alt+Space to search');
  await p.emit('status', null);
  assert.equal(await p.text('#status'), '');
  await p.done();
});

test('the wait screen counts entries, blocks searching, and its end focuses the field and searches', async () => {
  const p = await env.open({ status: WAITING, search: { '': reply(rows(3)) } });
  assert.equal(await p.visible('#wait'), true);
  assert.equal(await p.text('#wait-count'), 'Getting started');
  assert.equal(await p.page.isDisabled('#q'), true);
  for (const hidden of ['#results', '#list-head', '#empty', '#correction']) {
    assert.equal(await p.visible(hidden), false, hidden);
  }
  assert.equal((await p.calls('search')).length, 0);

  await p.emit('status', { ...WAITING, indexed_so_far: 12345, message: 'Indexing… 12,345 items' });
  assert.equal(await p.text('#wait-count'), '12,345 files and folders so far');
  assert.equal(await p.text('#status'), 'Indexing… 12,345 items');

  // Neither "shown" nor "index-changed" searches while waiting.
  await p.emit('shown');
  await p.emit('index-changed');
  assert.equal((await p.calls('search')).length, 0);

  await p.emit('status', { ...READY, count: 12400 });
  assert.equal(await p.visible('#wait'), false);
  assert.equal(await p.page.isDisabled('#q'), false);
  assert.equal(await p.focused(), 'q');
  assert.deepEqual((await p.calls('search')).map((c) => c.args.q), ['']);
  assert.equal((await p.rows()).length, 3);
  assert.equal(await p.visible('#results'), true);
  assert.equal(await p.visible('#list-head'), true);

  // A rebuild on an empty index switches back to waiting.
  await p.emit('status', WAITING);
  assert.equal(await p.visible('#wait'), true);
  assert.equal(await p.visible('#results'), false);
  assert.equal(await p.visible('#list-head'), false);
  await p.done();
});

test('a reply that lands while waiting is applied but shows no empty box, heading or correction', async () => {
  const p = await env.open({ search: {} });
  const [first] = await p.pendingSearches();
  await p.emit('status', WAITING);
  await p.settle(first.i, reply([], 'report'));
  assert.equal(await p.visible('#empty'), false);
  assert.equal(await p.visible('#correction'), false);
  assert.equal(await p.visible('#list-head'), false);
  assert.equal(await p.visible('#wait'), true);
  await p.done();
});

test('typing quickly sends one search with the whole text 60 ms after the last key', async () => {
  const p = await env.open();
  await p.page.focus('#q');
  for (const ch of 'repor') {
    await p.page.keyboard.type(ch);
    await p.tick(40);
  }
  assert.deepEqual((await p.calls('search')).map((c) => c.args.q), ['']);
  await p.tick(19); // 59 ms after the last key
  assert.deepEqual((await p.calls('search')).map((c) => c.args.q), ['']);
  await p.tick(1);
  assert.deepEqual((await p.calls('search')).map((c) => c.args.q), ['', 'repor']);
  await p.tick(500);
  assert.equal((await p.calls('search')).length, 2);
  await p.done();
});

test('the query is sent trimmed', async () => {
  const p = await env.open();
  await p.page.fill('#q', '  tax  return \t');
  await p.tick(60);
  assert.equal((await p.calls('search')).at(-1).args.q, 'tax  return');
  await p.done();
});

test('replies out of order: only the newest request counts, even before its reply arrives', async () => {
  const p = await env.open({ search: { '': reply([]) } });
  await p.setSearch({});
  await p.page.fill('#q', 'a');
  await p.tick(60);
  await p.page.fill('#q', 'ab');
  await p.tick(60);
  const [older, newer] = await p.pendingSearches();
  assert.deepEqual([older.args.q, newer.args.q], ['a', 'ab']);

  await p.settle(older.i, reply([row({ name: 'a-old.txt' })]));
  assert.deepEqual(await p.rows(), [], 'the older reply is dropped before the newer one arrives');
  assert.equal(await p.visible('#empty'), true);
  assert.match(await p.text('#empty'), /Type to search your PC/);

  await p.settle(newer.i, reply([row({ name: 'ab-new.txt' }), row({ name: 'ab-two.txt' })]));
  assert.deepEqual((await p.rows()).map((r) => r.name), ['ab-new.txt', 'ab-two.txt']);
  await p.done();
});

test('the list renders for the query of its request, not the text typed since', async () => {
  const p = await env.open({ search: {} });
  await p.page.fill('#q', 'report');
  await p.tick(60);
  const pending = await p.pendingSearches();
  await p.page.fill('#q', 'reportx'); // typed, but the debounce has not fired
  await p.settle(pending.at(-1).i, reply([]));
  assert.match(await p.text('#empty'), /Nothing found for “report”/);
  await p.done();
});

test('a failed search keeps the results, the selection and the correction line', async () => {
  const p = await env.open({ search: { '': reply(rows(3), 'budget') } });
  await p.page.keyboard.press('ArrowDown');
  await p.setSearch({});
  await p.emit('index-changed');
  const [pending] = await p.pendingSearches();
  await p.fail(pending.i, 'database is locked');
  const shown = await p.rows();
  assert.equal(shown.length, 3);
  assert.equal(shown.findIndex((r) => r.sel), 1);
  assert.equal(await p.visible('#correction'), true);
  await p.done();
});

test('"index-changed" reruns the search and resets the selection and scroll', async () => {
  const p = await env.open({ search: { '*': reply(rows(30)) } });
  await p.page.keyboard.press('PageDown');
  await p.page.keyboard.press('PageDown');
  await p.page.keyboard.press('PageDown');
  assert.ok(await p.page.evaluate(() => document.getElementById('results').scrollTop) > 0);
  await p.emit('index-changed');
  assert.equal((await p.calls('search')).length, 2);
  assert.equal((await p.rows()).findIndex((r) => r.sel), 0);
  assert.equal(await p.page.evaluate(() => document.getElementById('results').scrollTop), 0);
  await p.done();
});

test('"shown" closes the menu, focuses and selects the query text and searches', async () => {
  const p = await env.open({ search: { '*': reply(rows(3)) } });
  await p.page.fill('#q', 'invoice');
  await p.tick(60);
  await p.page.click('#results > li >> nth=1', { button: 'right' });
  assert.equal(await p.visible('#menu'), true);
  await p.emit('shown');
  assert.equal(await p.visible('#menu'), false);
  assert.equal(await p.focused(), 'q');
  assert.deepEqual(await p.page.evaluate(() => {
    const field = document.getElementById('q');
    return [field.selectionStart, field.selectionEnd];
  }), [0, 7]);
  assert.deepEqual((await p.calls('search')).map((c) => c.args.q), ['', 'invoice', 'invoice']);
  await p.done();
});
