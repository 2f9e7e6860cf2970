'use strict';
// Keyboard, mouse and context menu: selection and the commands they send.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, READY, reply, row, rows } = require('./harness');

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

const ACTIONS = ['open_result', 'reveal', 'copy_path', 'close_search'];

async function actions(p) {
  return (await p.calls()).filter((c) => ACTIONS.includes(c.command)).map((c) => [c.command, c.args]);
}

async function selected(p) {
  return p.page.evaluate(() => Array.from(document.querySelectorAll('#results > li')).findIndex((li) => li.classList.contains('sel')));
}

// Whether the selected row lies wholly inside the list's visible box.
async function selectedInView(p) {
  return p.page.evaluate(() => {
    const list = document.getElementById('results').getBoundingClientRect();
    const item = document.querySelector('#results > li.sel').getBoundingClientRect();
    return item.top >= list.top - 0.5 && item.bottom <= list.bottom + 0.5;
  });
}

test('arrow and page keys move the selection, clamp at both ends and keep it in view', async () => {
  const list = rows(20);
  const p = await env.open({ search: { '*': reply(list) } });
  await p.page.fill('#q', 'file');
  await p.tick(60);
  await p.page.keyboard.press('End'); // caret at the end of the text
  const steps = [
    // key, selected row after it
    ['ArrowDown', 1],
    ['ArrowUp', 0],
    ['ArrowUp', 0],
    ['PageDown', 8],
    ['PageDown', 16],
    ['PageDown', 19],
    ['ArrowDown', 19],
    ['PageUp', 11],
    ['ArrowUp', 10],
    ['PageUp', 2],
    ['PageUp', 0],
  ];
  for (const [key, want] of steps) {
    await p.page.keyboard.press(key);
    assert.equal(await selected(p), want, `after ${key}`);
    assert.ok(await selectedInView(p), `row ${want} in view`);
  }
  // The arrows did not move the caret, and exactly one row is marked selected.
  assert.deepEqual(await p.page.evaluate(() => [document.getElementById('q').selectionStart,
    document.querySelectorAll('#results > li.sel, #results > li[aria-selected]').length]), [4, 1]);
  assert.equal((await p.calls('search')).length, 2, 'moving the selection runs no search');
  await p.done();
});

test('Enter opens, Ctrl+Enter reveals and Ctrl+Shift+C copies the selected row', async () => {
  const list = [row({ id: 7, name: 'a.txt' }), row({ id: -3, name: 'b "quoted" & <odd>.txt' })];
  const p = await env.open({ search: { '*': reply(list) } });
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('Enter');
  await p.page.keyboard.press('Shift+Enter');
  await p.page.keyboard.press('Control+Enter');
  await p.page.keyboard.press('Control+Shift+C');
  await p.page.keyboard.press('Control+Shift+c');
  assert.deepEqual(await actions(p), [
    ['open_result', { id: -3, path: list[1].path }],
    ['open_result', { id: -3, path: list[1].path }],
    ['reveal', { path: list[1].path }],
    ['copy_path', { path: list[1].path }],
    ['copy_path', { path: list[1].path }],
  ]);
  // Plain C types into the field and copies nothing.
  await p.page.keyboard.press('c');
  assert.equal(await p.page.inputValue('#q'), 'c');
  assert.equal((await actions(p)).length, 5);
  await p.done();
});

test('with an empty list the row keys send nothing and change nothing', async () => {
  const p = await env.open({ search: { '*': reply([]) } });
  for (const key of ['ArrowDown', 'ArrowUp', 'PageDown', 'PageUp', 'Enter', 'Control+Enter', 'Control+Shift+C']) {
    await p.page.keyboard.press(key);
  }
  assert.deepEqual(await actions(p), []);
  assert.equal(await p.text('#status'), READY.message, 'no flash without a row');
  await p.done();
});

test('Escape empties a query of blanks and searches, then a second Escape closes', async () => {
  const p = await env.open({ search: { '*': reply(rows(2)) } });
  await p.page.fill('#q', '   ');
  await p.tick(60);
  const before = (await p.calls('search')).length;
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.inputValue('#q'), '');
  const searches = await p.calls('search');
  assert.equal(searches.length, before + 1, 'the search runs at once');
  assert.equal(searches.at(-1).args.q, '');
  assert.equal(await p.visible('#list-head'), true, 'the recent list is back');
  assert.deepEqual(await actions(p), []);
  await p.page.keyboard.press('Escape');
  assert.deepEqual(await actions(p), [['close_search', {}]]);
  await p.done();
});

test('Escape leaves a pending debounce alone: it still fires', async () => {
  const p = await env.open();
  await p.page.fill('#q', 'draft');
  await p.page.keyboard.press('Escape');
  await p.tick(60);
  assert.deepEqual((await p.calls('search')).map((c) => c.args.q), ['', '', '']);
  await p.done();
});

test('"Path copied" flashes for 1,600 ms; a status record replaces it at once', async () => {
  const p = await env.open({ search: { '*': reply(rows(2)) } });
  await p.page.keyboard.press('Control+Shift+C');
  assert.equal(await p.text('#status'), 'Path copied');
  await p.tick(1599);
  assert.equal(await p.text('#status'), 'Path copied');
  await p.tick(1);
  assert.equal(await p.text('#status'), READY.message);

  // A second flash restarts the time; a status event ends the flash.
  await p.page.keyboard.press('Control+Shift+C');
  await p.tick(1000);
  await p.page.keyboard.press('Control+Shift+C');
  await p.tick(1000);
  assert.equal(await p.text('#status'), 'Path copied');
  await p.emit('status', { ...READY, message: '48,214 items indexed · Alt+Space to search' });
  assert.equal(await p.text('#status'), '48,214 items indexed · Alt+Space to search');
  await p.done();
});

test('the pointer selects rows, a click refocuses the field and a double click opens', async () => {
  const list = rows(5);
  const p = await env.open({ search: { '*': reply(list) } });
  const box = await p.page.locator('#results > li >> nth=2').boundingBox();
  await p.page.mouse.move(box.x + 50, box.y + box.height / 2);
  assert.equal(await selected(p), 2);
  await p.page.keyboard.press('ArrowDown');
  assert.equal(await selected(p), 3, 'a resting pointer does not take the selection back');

  await p.page.locator('#results > li >> nth=4').click();
  assert.equal(await selected(p), 4);
  assert.equal(await p.focused(), 'q');
  assert.deepEqual(await actions(p), []);

  await p.page.locator('#results > li >> nth=1').dblclick();
  assert.deepEqual(await actions(p), [['open_result', { id: list[1].id, path: list[1].path }]]);
  await p.done();
});

test('the context menu opens at the pointer, acts on its row and closes', async () => {
  const list = rows(6);
  const p = await env.open({ search: { '*': reply(list) } });
  const box = await p.page.locator('#results > li >> nth=2').boundingBox();
  const x = Math.round(box.x + 100);
  const y = Math.round(box.y + 10);
  await p.page.mouse.click(x, y, { button: 'right' });
  assert.equal(await p.visible('#menu'), true);
  assert.equal(await selected(p), 2);
  const rect = await p.page.evaluate(() => document.getElementById('menu').getBoundingClientRect().toJSON());
  assert.deepEqual([rect.left, rect.top], [x, y]);
  assert.ok(rect.width >= 170);
  assert.equal(await p.page.evaluate(() => document.activeElement.textContent), 'Open');
  assert.deepEqual(await p.page.evaluate(() => Array.from(document.querySelectorAll('#menu button'))
    .map((b) => [b.textContent, b.getAttribute('role'), b.dataset.act])), [
    ['Open', 'menuitem', 'open'], ['Show in folder', 'menuitem', 'reveal'], ['Copy path', 'menuitem', 'copy'],
  ]);

  // With the menu open, arrows and typing leave the list and the field alone.
  await p.page.keyboard.press('ArrowDown');
  await p.page.keyboard.press('PageDown');
  await p.page.keyboard.type('zz');
  assert.equal(await selected(p), 2);
  assert.equal(await p.page.inputValue('#q'), '');
  assert.equal((await p.calls('search')).length, 1);

  // Tab moves to "Show in folder" and Enter presses it.
  await p.page.keyboard.press('Tab');
  await p.page.keyboard.press('Enter');
  assert.equal(await p.visible('#menu'), false);
  assert.deepEqual(await actions(p), [['reveal', { path: list[2].path }]]);

  for (const [act, command, args] of [
    ['Copy path', 'copy_path', { path: list[4].path }],
    ['Open', 'open_result', { id: list[4].id, path: list[4].path }],
  ]) {
    await p.page.locator('#results > li >> nth=4').click({ button: 'right' });
    await p.page.locator('#menu button', { hasText: act }).click();
    assert.equal(await p.visible('#menu'), false);
    assert.deepEqual((await actions(p)).at(-1), [command, args]);
    if (command === 'copy_path') assert.equal(await p.text('#status'), 'Path copied');
  }
  await p.done();
});

test('the context menu stays 8 px inside the right and bottom edges', async () => {
  const p = await env.open({ search: { '*': reply(rows(30)) } });
  await p.page.keyboard.press('PageDown');
  await p.page.keyboard.press('PageDown');
  // Row 16, now the lowest row in view, near its bottom-right corner.
  const item = await p.page.locator('#results > li.sel').boundingBox();
  assert.equal(await selected(p), 16);
  await p.page.mouse.click(item.x + item.width - 4, item.y + item.height - 4, { button: 'right' });
  assert.equal(await p.visible('#menu'), true);
  const rect = await p.page.evaluate(() => document.getElementById('menu').getBoundingClientRect().toJSON());
  assert.equal(rect.right, 760 - 8);
  assert.equal(rect.bottom, 540 - 8);
  await p.done();
});

test('the menu closes on Escape, a press outside it and a right click elsewhere', async () => {
  const p = await env.open({ search: { '*': reply(rows(3)) } });
  const open = () => p.page.locator('#results > li >> nth=1').click({ button: 'right' });

  await open();
  await p.page.keyboard.press('Escape');
  assert.equal(await p.visible('#menu'), false);
  assert.equal(await p.focused(), 'q');
  assert.deepEqual(await actions(p), [], 'Escape on the menu does not close the window');

  await open();
  await p.page.mouse.click(300, 20);
  assert.equal(await p.visible('#menu'), false);

  await open();
  await p.page.mouse.click(400, 520, { button: 'right' }); // on the footer
  assert.equal(await p.visible('#menu'), false);

  // Acting through a closed menu is impossible: Enter now opens the selected row.
  await p.page.focus('#q');
  await p.page.keyboard.press('Enter');
  assert.equal((await actions(p)).length, 1);
  await p.done();
});

test('the page suppresses the webview menu everywhere', async () => {
  const p = await env.open({ search: { '*': reply(rows(2)) } });
  const prevented = await p.page.evaluate(() => ['#q', '.bar', 'footer', '#results > li .name'].map((s) => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 });
    document.querySelector(s).dispatchEvent(e);
    return e.defaultPrevented;
  }));
  assert.deepEqual(prevented, [true, true, true, true]);
  await p.done();
});
