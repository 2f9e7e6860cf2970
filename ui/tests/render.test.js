'use strict';
// How a reply is drawn: escaping, name and snippet marks, badges, dates,
// headings, the empty box and the correction line.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, NOW, reply, row } = require('./harness');

let env;
before(async () => { env = await startEnv(); });
after(async () => { await env.close(); });

// The name of row `i` with its marks written as [ and ].
function markedName(page, i = 0) {
  return page.evaluate((i) => {
    const name = document.querySelectorAll('#results > li .name')[i];
    return Array.from(name.childNodes).map((n) => (n.nodeType === 3 ? n.data : `[${n.textContent}]`)).join('');
  }, i);
}

test('hostile names, folders, paths and snippets show as text and create no markup', async () => {
  const name = '<img src=x onerror="alert(1)">&amp; \'q\'.txt';
  const hostile = row({
    name,
    path: '/home/ann/"odd" & <dir>/' + name,
    folder: 'Docs & "Notes" <b>',
    snippet: 'if a < b && c > "d" then «match» and «« nested »»; stray » here and «open',
  });
  const p = await env.open({ search: { '*': reply([hostile]) } });
  const [r] = await p.rows();
  assert.equal(r.name, name);
  assert.equal(r.title, hostile.path);
  assert.equal(r.sub, 'Docs & "Notes" <b> · if a < b && c > "d" then match and  nested ; stray  here and open');
  assert.deepEqual(r.snipMarks, ['match', ' nested ', ' nested ', 'open']);
  assert.deepEqual([...new Set(r.elements)].sort(), ['mark', 'span']);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('img, b').length), 0);

  // Guillemets in a name are plain text; only snippets carry marks.
  await p.setSearch({ '*': reply([row({ name: 'Zitat «Hallo».txt', snippet: 'sagte «Hallo» und ging' })]) });
  await p.emit('index-changed');
  const [z] = await p.rows();
  assert.equal(z.name, 'Zitat «Hallo».txt');
  assert.deepEqual(z.nameMarks, []);
  assert.equal(z.snip, 'sagte Hallo und ging');
  assert.deepEqual(z.snipMarks, ['Hallo']);
  await p.done();
});

test('a row holds badge, name, date and sub-line; the snippet follows the folder', async () => {
  const p = await env.open({
    search: {
      '*': reply([
        row({ name: 'Budget 2024.xlsx', folder: 'Documents', snippet: 'the «budget» for «2024»' }),
        row({ name: 'Budget', folder: 'Home folder', is_dir: true, ext: '', snippet: '' }),
      ]),
    },
  });
  const [a, b] = await p.rows();
  assert.equal(a.role, 'option');
  assert.deepEqual(a.parts, ['badge excel', 'name', 'date', 'sub']);
  assert.equal(a.sub, 'Documents · the budget for 2024');
  assert.deepEqual(a.snipMarks, ['budget', '2024']);
  assert.equal(b.sub, 'Home folder', 'an empty snippet adds nothing');
  assert.equal(b.snip, null);
  assert.deepEqual([a.sel, a.ariaSelected, b.sel, b.ariaSelected], [true, 'true', false, null]);
  await p.done();
});

test('name marks follow the typed words', async () => {
  const cases = [
    // query, name, marked name
    ['report', 'my_report.docx', 'my_[report].docx'],
    ['report', 'MyReport.docx', 'My[Report].docx'],
    ['re', 'Free report', 'Free [re]port'],
    ['REPORT', 'report.txt', '[report].txt'],
    ['tax 2023', 'Tax return 2023.pdf', '[Tax] return [2023].pdf'],
    ['a.b', 'axb a.b', 'axb [a.b]'],
    ['(1', 'notes (1).txt', 'notes [(1]).txt'],
    ['[a-z]+', 'x[a-z]+.txt', 'x[[a-z]+].txt'],
    ['rep repo', 'report', '[repo]rt'],
    ['port re', 'report', '[report]'],
    ['zzz', 'report', 'report'],
    ['über', 'Über uns.odt', '[Über] uns.odt'],
    ['stan', 'İstanbul.txt', 'İ[stan]bul.txt'],
    ['party', '🎉party.txt', '🎉[party].txt'],
    ['<b', 'a<b>.txt', 'a[<b]>.txt'],
    ['&', 'R&D.txt', 'R[&]D.txt'],
  ];
  const p = await env.open();
  for (const [query, name, expected] of cases) {
    await p.setSearch({ '*': reply([row({ name })]) });
    await p.query(query);
    assert.equal(await markedName(p.page), expected, `${query} in ${name}`);
  }
  await p.done();
});

test('badges show the kind and a short extension', async () => {
  const cases = [
    // name, is_dir, ext, text, kind class, background, text colour
    ['photos.2024', true, '', '▬', 'folder', 'rgb(232, 179, 26)', 'rgb(61, 45, 0)'],
    ['archive.tar.gz', false, 'gz', 'GZ', 'zip', 'rgb(138, 107, 46)', 'rgb(255, 255, 255)'],
    ['README', false, '', 'FILE', '', 'rgb(107, 114, 128)', 'rgb(255, 255, 255)'],
    ['photo.jpeg', false, 'jpeg', 'JPEG', 'image', 'rgb(138, 79, 209)', 'rgb(255, 255, 255)'],
    ['budget.numbers', false, 'numbers', 'NUMB', 'excel', 'rgb(16, 124, 65)', 'rgb(255, 255, 255)'],
    ['letter.docx', false, 'docx', 'DOCX', 'word', 'rgb(24, 90, 189)', 'rgb(255, 255, 255)'],
    ['deck.key', false, 'key', 'KEY', 'ppt', 'rgb(196, 62, 28)', 'rgb(255, 255, 255)'],
    ['scan.pdf', false, 'pdf', 'PDF', 'pdf', 'rgb(209, 52, 56)', 'rgb(255, 255, 255)'],
    ['notes.md', false, 'md', 'MD', 'text', 'rgb(92, 102, 112)', 'rgb(255, 255, 255)'],
    ['song.flac', false, 'flac', 'FLAC', 'media', 'rgb(194, 57, 179)', 'rgb(255, 255, 255)'],
    ['setup.exe', false, 'exe', 'EXE', 'app', 'rgb(43, 43, 43)', 'rgb(255, 255, 255)'],
    ['table.parquet', false, 'parquet', 'PARQ', '', 'rgb(107, 114, 128)', 'rgb(255, 255, 255)'],
    ['odd.DOCX', false, 'DOCX', 'DOCX', '', 'rgb(107, 114, 128)', 'rgb(255, 255, 255)'],
  ];
  const p = await env.open({
    search: { '*': reply(cases.map(([name, is_dir, ext]) => row({ name, is_dir, ext }))) },
  });
  const shown = await p.page.evaluate(() => Array.from(document.querySelectorAll('#results .badge')).map((b) => {
    const style = getComputedStyle(b);
    return [b.textContent, b.className, style.backgroundColor, style.color, style.borderTopWidth];
  }));
  cases.forEach(([name, , , text, kind, bg, ink], i) => {
    const [shownText, cls, shownBg, shownInk, border] = shown[i];
    assert.deepEqual([shownText, cls, shownBg, shownInk], [text, kind ? `badge ${kind}` : 'badge', bg, ink], name);
    assert.equal(border, kind === 'app' ? '1px' : '0px', `${name} border`);
  });
  await p.done();
});

test('dates read relative to the page clock, in the locale', async () => {
  const cases = [
    // mtime, shown date
    [0, ''],
    [null, ''],
    [NOW - 30, 'just now'],
    [NOW + 30, 'just now'],
    [NOW - 90, '1 minute ago'],
    [NOW - 150, '2 minutes ago'],
    [NOW - 3599, '60 minutes ago'],
    [NOW + 300, 'in 5 minutes'],
    [NOW - 3600, '1 hour ago'],
    [NOW - 5400, '1 hour ago'],
    [NOW - 9000, '2 hours ago'],
    [NOW - 86400, 'yesterday'],
    [NOW + 86400, 'tomorrow'],
    [NOW - 3 * 86400, '3 days ago'],
    [NOW - 604800, 'Jun 7, 2024'],
    [NOW - 400 * 86400, 'May 11, 2023'],
  ];
  const p = await env.open({ search: { '*': reply(cases.map(([mtime]) => row({ mtime }))) } });
  assert.deepEqual((await p.rows()).map((r) => r.date), cases.map(([, shown]) => shown));
  // A date is fixed when the list is drawn.
  await p.tick(10 * 60 * 1000);
  assert.equal((await p.rows())[2].date, 'just now');
  await p.emit('index-changed');
  assert.equal((await p.rows())[2].date, '10 minutes ago');
  await p.done();
});

test('without a relative-time formatter every date is the locale default date', async () => {
  const p = await env.open({
    setup: () => { delete Intl.RelativeTimeFormat; },
    search: { '*': reply([row({ mtime: NOW - 30 }), row({ mtime: NOW - 90 * 86400 }), row({ mtime: 0 })]) },
  });
  assert.deepEqual((await p.rows()).map((r) => r.date), ['6/14/2024', '3/16/2024', '']);
  await p.done();
});

test('heading and empty box follow the query and the rows', async () => {
  const p = await env.open();
  const cases = [
    // query, row count, heading shown, empty heading, empty line
    ['', 2, true, null, null],
    ['', 0, false, 'Type to search your PC',
      'Part of a file name works, and so do words inside Word, Excel, PowerPoint and PDF files.'],
    ['tax', 2, false, null, null],
    ['x<y & "z"', 0, false, 'Nothing found for “x<y & "z"”',
      'Try fewer letters, or another word you remember from the name or the document.'],
  ];
  for (const [query, n, head, emptyHead, emptyLine] of cases) {
    await p.setSearch({ '*': reply(Array.from({ length: n }, () => row())) });
    await p.page.fill('#q', query);
    await p.tick(60);
    if (query === '') await p.emit('index-changed'); // filling '' over '' fires no input
    assert.equal(await p.visible('#list-head'), head, `heading for "${query}"`);
    assert.equal(await p.text('#list-head'), 'Recent files');
    assert.equal(await p.visible('#empty'), emptyHead !== null, `empty box for "${query}"`);
    if (emptyHead !== null) {
      const box = await p.page.evaluate(() => ({
        h2: document.querySelector('#empty h2').textContent,
        p: document.querySelector('#empty p').textContent,
        count: document.querySelectorAll('#empty *').length,
      }));
      assert.deepEqual(box, { h2: emptyHead, p: emptyLine, count: 2 });
    }
  }
  await p.done();
});

test('a correction shows its line while name marks follow the typed words', async () => {
  const p = await env.open();
  await p.setSearch({ '*': reply([row({ name: 'quarterly plan.xlsx' })], 'quarterly plan') });
  await p.query('quartely plan');
  assert.equal(await p.visible('#correction'), true);
  assert.equal(await p.text('#correction'), 'Showing results for quarterly plan');
  assert.equal(await p.text('#correction b'), 'quarterly plan');
  assert.equal(await markedName(p.page), 'quarterly [plan].xlsx');

  await p.setSearch({ '*': reply([row()], '<i>x</i> & co') });
  await p.query('ix');
  assert.equal(await p.text('#correction'), 'Showing results for <i>x</i> & co');
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#correction i').length), 0);

  for (const correction of [null, '']) {
    await p.setSearch({ '*': reply([row()], correction) });
    await p.query(`plain ${correction}`);
    assert.equal(await p.visible('#correction'), false, `correction ${JSON.stringify(correction)}`);
  }
  await p.done();
});
