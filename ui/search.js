// Search window behaviour: turns typing into "search" commands, renders the
// replies, keeps one row selected, acts on rows and follows the index status.
// Talks to the native side only through window.__NALVO__ (invoke and listen).
(function () {
  'use strict';

  const bridge = window.__NALVO__;

  const q = document.getElementById('q');
  const correctionLine = document.getElementById('correction');
  const waitBox = document.getElementById('wait');
  const waitCount = document.getElementById('wait-count');
  const listHead = document.getElementById('list-head');
  const list = document.getElementById('results');
  const emptyBox = document.getElementById('empty');
  const statusLine = document.getElementById('status');
  const menu = document.getElementById('menu');

  const DEBOUNCE_MS = 60;
  const FLASH_MS = 1600;
  const MENU_MARGIN = 8;
  const PAGE_STEP = 8;

  // Badge colour kinds by lower-case extension; the first kind listing an
  // extension wins.
  const KINDS = [
    ['word', ['doc', 'docx', 'docm', 'dot', 'dotx', 'odt', 'rtf', 'wpd', 'wps', 'pages']],
    ['excel', ['xls', 'xlsx', 'xlsm', 'csv', 'ods', 'numbers']],
    ['ppt', ['ppt', 'pptx', 'ppsx', 'odp', 'key']],
    ['pdf', ['pdf']],
    ['text', ['txt', 'md', 'log', 'ini', 'json', 'xml', 'html', 'htm', 'eml', 'msg']],
    ['image', ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'tif', 'tiff', 'heic', 'webp', 'svg', 'psd', 'raw', 'cr2', 'nef']],
    ['media', ['mp3', 'wav', 'm4a', 'wma', 'flac', 'mp4', 'mov', 'avi', 'wmv', 'mkv']],
    ['zip', ['zip', 'rar', '7z', 'gz', 'iso']],
    ['app', ['exe', 'msi', 'bat', 'cmd', 'ps1', 'lnk']],
  ];

  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };

  const relative = typeof Intl === 'object' && typeof Intl.RelativeTimeFormat === 'function'
    ? new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' })
    : null;
  const numbers = new Intl.NumberFormat();

  let results = [];
  let sel = 0;
  let seq = 0;
  let timer = null;
  let status = {};
  let flashTimer = null;
  let menuFor = null;
  let pointerX = null;
  let pointerY = null;

  function ignore() {}

  function waiting() {
    return status.first_indexing === true;
  }

  function text(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  function esc(value) {
    return text(value).replace(/[&<>"]/g, (c) => ESCAPES[c]);
  }

  function kind(row) {
    if (row.is_dir === true) return 'folder';
    const ext = text(row.ext);
    for (const [name, exts] of KINDS) {
      if (exts.includes(ext)) return name;
    }
    return '';
  }

  function badgeText(row) {
    if (row.is_dir === true) return '\u25AC';
    const ext = text(row.ext).toUpperCase();
    if (ext === '') return 'FILE';
    return Array.from(ext).slice(0, 4).join('');
  }

  function queryWords(query) {
    return query.toLowerCase().split(/\s+/).filter((w) => w !== '');
  }

  function isAsciiAlnum(ch) {
    return /^[A-Za-z0-9]$/.test(ch);
  }

  // Marks the query words in a name. Matching runs on the lower-cased name;
  // since lower-casing may change a character's length (İ becomes two code
  // units), every unit of the lower-cased text remembers the name character
  // it came from, so marks always fall on whole characters of the name.
  function highlight(name, words) {
    const chars = Array.from(text(name));
    let lower = '';
    const owner = [];
    chars.forEach((ch, i) => {
      const l = ch.toLowerCase();
      lower += l;
      for (let k = 0; k < l.length; k++) owner.push(i);
    });
    const flags = new Array(chars.length).fill(false);

    for (const word of words) {
      let pos = -1;
      for (let at = lower.indexOf(word); at !== -1; at = lower.indexOf(word, at + 1)) {
        const c = owner[at];
        const startsChar = at === 0 || owner[at - 1] !== c;
        const before = startsChar ? (c === 0 ? null : chars[c - 1]) : chars[c];
        if (before === null || !isAsciiAlnum(before)) {
          pos = at;
          break;
        }
      }
      if (pos === -1) pos = lower.indexOf(word);
      if (pos === -1) continue;
      const last = Math.min(pos + word.length, lower.length) - 1;
      for (let c = owner[pos]; c <= owner[last]; c++) flags[c] = true;
    }

    let out = '';
    let open = false;
    chars.forEach((ch, i) => {
      if (flags[i] && !open) { out += '<mark>'; open = true; }
      if (!flags[i] && open) { out += '</mark>'; open = false; }
      out += esc(ch);
    });
    if (open) out += '</mark>';
    return out;
  }

  // Snippets carry « and » around matched words. The markup stays balanced:
  // a » with no open mark is dropped and marks still open at the end close.
  function snippetMarks(snippet) {
    let depth = 0;
    const out = esc(snippet).replace(/[«»]/g, (c) => {
      if (c === '«') {
        depth++;
        return '<mark>';
      }
      if (depth === 0) return '';
      depth--;
      return '</mark>';
    });
    return out + '</mark>'.repeat(depth);
  }

  function when(mtime, now) {
    if (typeof mtime !== 'number' || !Number.isFinite(mtime) || mtime === 0) return '';
    const date = new Date(mtime * 1000);
    if (Number.isNaN(date.getTime())) return '';
    if (!relative) return date.toLocaleDateString();
    const secs = mtime - now;
    const a = Math.abs(secs);
    if (a < 60) return 'just now';
    if (a < 3600) return relative.format(Math.round(secs / 60), 'minute');
    if (a < 86400) return relative.format(Math.round(secs / 3600), 'hour');
    if (a < 604800) return relative.format(Math.round(secs / 86400), 'day');
    return date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  }

  function render(query) {
    const words = queryWords(query);
    const now = Date.now() / 1000;
    let html = '';
    results.forEach((row, i) => {
      const k = kind(row);
      const selected = i === sel;
      const snippet = text(row.snippet);
      html += '<li role="option" data-i="' + i + '" title="' + esc(row.path) + '"'
        + (selected ? ' class="sel" aria-selected="true"' : '') + '>'
        + '<span class="badge' + (k ? ' ' + k : '') + '">' + esc(badgeText(row)) + '</span>'
        + '<span class="name">' + highlight(row.name, words) + '</span>'
        + '<span class="date">' + esc(when(row.mtime, now)) + '</span>'
        + '<span class="sub">' + esc(row.folder)
        + (snippet !== '' ? ' · <span class="snip">' + snippetMarks(snippet) + '</span>' : '')
        + '</span></li>';
    });
    list.innerHTML = html;
    list.scrollTop = 0;

    listHead.hidden = waiting() || !(query === '' && results.length > 0);
    if (results.length > 0 || waiting()) {
      emptyBox.hidden = true;
    } else {
      emptyBox.innerHTML = query !== ''
        ? '<h2>Nothing found for “' + esc(query) + '”</h2>'
          + '<p>Try fewer letters, or another word you remember from the name or the document.</p>'
        : '<h2>Type to search your PC</h2>'
          + '<p>Part of a file name works, and so do words inside Word, Excel, PowerPoint and PDF files.</p>';
      emptyBox.hidden = false;
    }
  }

  function applyReply(reply, query) {
    const rows = reply && Array.isArray(reply.results) ? reply.results : [];
    results = rows.filter((row) => row !== null && typeof row === 'object');
    sel = 0;
    const correction = reply ? text(reply.correction) : '';
    if (correction !== '') {
      correctionLine.innerHTML = 'Showing results for <b>' + esc(correction) + '</b>';
      correctionLine.hidden = waiting();
    } else {
      correctionLine.hidden = true;
      correctionLine.textContent = '';
    }
    render(query);
  }

  function runSearch() {
    const query = q.value.trim();
    const mine = ++seq;
    bridge.invoke('search', { q: query }).then((reply) => {
      // A newer search has started since: its reply alone counts.
      if (mine !== seq) return;
      applyReply(reply, query);
    }, ignore);
  }

  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      runSearch();
    }, DEBOUNCE_MS);
  }

  function select(i) {
    if (results.length === 0) return;
    sel = Math.max(0, Math.min(results.length - 1, i));
    const items = list.children;
    for (let k = 0; k < items.length; k++) {
      if (k === sel) {
        items[k].classList.add('sel');
        items[k].setAttribute('aria-selected', 'true');
      } else {
        items[k].classList.remove('sel');
        items[k].removeAttribute('aria-selected');
      }
    }
    if (items[sel]) items[sel].scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  function send(command, args) {
    bridge.invoke(command, args).then(ignore, ignore);
  }

  function act(what, row) {
    if (!row) return;
    hideMenu();
    if (what === 'open') {
      send('open_result', { id: row.id, path: row.path });
    } else if (what === 'reveal') {
      send('reveal', { path: row.path });
    } else if (what === 'copy') {
      send('copy_path', { path: row.path });
      flash('Path copied');
    }
  }

  function flash(message) {
    statusLine.textContent = message;
    clearTimeout(flashTimer);
    flashTimer = setTimeout(() => {
      flashTimer = null;
      showStatus();
    }, FLASH_MS);
  }

  function showStatus() {
    statusLine.textContent = text(status.hotkey_problem) || text(status.message);
    const wait = waiting();
    waitBox.hidden = !wait;
    q.disabled = wait;
    if (wait) {
      list.hidden = true;
      listHead.hidden = true;
      emptyBox.hidden = true;
      correctionLine.hidden = true;
      const n = Number(status.indexed_so_far) || 0;
      waitCount.textContent = n > 0 ? numbers.format(n) + ' files and folders so far' : 'Getting started';
    } else {
      list.hidden = false;
    }
  }

  function setStatus(record) {
    const wasWaiting = waiting();
    status = record !== null && typeof record === 'object' ? record : {};
    showStatus();
    if (wasWaiting && !waiting()) {
      q.focus();
      runSearch();
    }
  }

  function hideMenu() {
    menu.hidden = true;
    menuFor = null;
  }

  function rowItem(target) {
    const item = target && target.closest ? target.closest('li[data-i]') : null;
    return item && item.parentElement === list ? item : null;
  }

  function showMenu(event, item) {
    const i = Number(item.dataset.i);
    select(i);
    menuFor = results[i] || null;
    menu.hidden = false;
    const left = Math.min(event.clientX, window.innerWidth - menu.offsetWidth - MENU_MARGIN);
    const top = Math.min(event.clientY, window.innerHeight - menu.offsetHeight - MENU_MARGIN);
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
    menu.querySelector('button').focus();
  }

  function onKey(e) {
    if (!menu.hidden) {
      // The menu has the keys: Tab, Enter and Space work on its buttons.
      if (e.key === 'Escape') {
        e.preventDefault();
        hideMenu();
        q.focus();
      }
      return;
    }
    switch (e.key) {
      case 'ArrowDown': select(sel + 1); break;
      case 'ArrowUp': select(sel - 1); break;
      case 'PageDown': select(sel + PAGE_STEP); break;
      case 'PageUp': select(sel - PAGE_STEP); break;
      case 'Enter': act(e.ctrlKey ? 'reveal' : 'open', results[sel]); break;
      case 'Escape':
        if (q.value !== '') {
          q.value = '';
          runSearch();
        } else {
          send('close_search', {});
        }
        break;
      case 'c':
      case 'C':
        if (!(e.ctrlKey && e.shiftKey)) return;
        act('copy', results[sel]);
        break;
      default:
        return;
    }
    e.preventDefault();
  }

  // Selection follows the pointer only when it really moves, not when the
  // list scrolls or is rebuilt under a resting pointer.
  list.addEventListener('mousemove', (e) => {
    if (e.clientX === pointerX && e.clientY === pointerY) return;
    pointerX = e.clientX;
    pointerY = e.clientY;
    const item = rowItem(e.target);
    if (item && Number(item.dataset.i) !== sel) select(Number(item.dataset.i));
  });
  list.addEventListener('click', (e) => {
    const item = rowItem(e.target);
    if (!item) return;
    select(Number(item.dataset.i));
    q.focus();
  });
  list.addEventListener('dblclick', (e) => {
    const item = rowItem(e.target);
    if (item) act('open', results[Number(item.dataset.i)]);
  });

  menu.addEventListener('click', (e) => {
    const button = e.target.closest ? e.target.closest('button[data-act]') : null;
    if (button) act(button.dataset.act, menuFor);
  });

  document.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    const item = rowItem(e.target);
    if (item) showMenu(e, item);
  });
  document.addEventListener('mousedown', (e) => {
    if (!menu.hidden && !menu.contains(e.target)) hideMenu();
  });
  document.addEventListener('keydown', onKey);

  q.addEventListener('input', schedule);

  bridge.listen('status', (e) => setStatus(e ? e.payload : null));
  bridge.listen('index-changed', () => {
    if (!waiting()) runSearch();
  });
  bridge.listen('shown', () => {
    hideMenu();
    if (waiting()) return;
    q.focus();
    q.select();
    runSearch();
  });

  bridge.invoke('status', {}).then((record) => {
    setStatus(record);
    if (!waiting()) runSearch();
  }, ignore);
  q.focus();
})();
