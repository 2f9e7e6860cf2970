'use strict';
// Screenshots of the search window in the light and dark schemes with a
// realistic reply, for looking at by eye: node shots.js [folder] (default /tmp).

const path = require('node:path');
const { startEnv, READY, NOW, reply, row } = require('./harness');

const out = process.argv[2] || '/tmp';

const RESULTS = [
  row({ name: 'Quarterly report Q3.docx', folder: 'Documents/Work/Reports', mtime: NOW - 40 * 60,
    snippet: 'revenue for the third «quarter» rose by 12 % while the «report» on costs' }),
  row({ name: 'quarterly-budget.xlsx', folder: 'Documents/Finance', mtime: NOW - 26 * 3600,
    snippet: null }),
  row({ name: 'Reports', is_dir: true, ext: '', folder: 'Documents/Work', mtime: NOW - 3 * 86400 }),
  row({ name: 'Board meeting — Q3 review.pptx', folder: 'Desktop', mtime: NOW - 5 * 3600,
    snippet: 'slide 4: «quarterly» targets & next steps <draft>' }),
  row({ name: 'scan_2023_report.pdf', folder: 'Downloads', mtime: NOW - 200 * 86400,
    snippet: '… the annual «report» of the association …' }),
  row({ name: 'report notes.md', folder: 'Home folder', mtime: NOW - 30 }),
  row({ name: 'invoice-archive.zip', folder: 'Downloads', mtime: NOW - 12 * 86400 }),
  row({ name: 'README', ext: '', folder: 'Documents/Code/nalvo-notes', mtime: 0 }),
];

(async () => {
  const env = await startEnv();
  try {
    for (const scheme of ['light', 'dark']) {
      const p = await env.open({ colorScheme: scheme, search: { '*': reply(RESULTS, 'quarterly report') } });
      await p.query('quartrly report');
      await p.page.keyboard.press('ArrowDown');
      await p.page.screenshot({ path: path.join(out, `nalvo-${scheme}.png`) });
      await p.page.locator('#results > li >> nth=3').click({ button: 'right', position: { x: 420, y: 20 } });
      await p.page.screenshot({ path: path.join(out, `nalvo-${scheme}-menu.png`) });
      await p.done();

      const w = await env.open({ colorScheme: scheme, status: { ...READY, first_indexing: true, indexed_so_far: 12345, message: 'Indexing… 12,345 items' } });
      await w.page.screenshot({ path: path.join(out, `nalvo-${scheme}-wait.png`) });
      await w.done();

      const e = await env.open({ colorScheme: scheme, search: { '*': reply([]) } });
      await e.query('zebra budget');
      await e.page.screenshot({ path: path.join(out, `nalvo-${scheme}-empty.png`) });
      await e.done();
    }
  } finally {
    await env.close();
  }
  console.log(`screenshots written to ${out}`);
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
