// The page's interface to the native side, injected into every page of the
// shell's own scheme before its scripts run: window.__NALVO__.invoke(command,
// args) gives a promise of the command's JSON reply (a rejection carries the
// error's text); window.__NALVO__.listen(event, handler) calls handler({event,
// payload}) for every emission of that event. A press of the left button on an
// element marked data-drag-region moves the frameless window. Script errors,
// unhandled rejections, console.error and content-security-policy violations
// are reported to the native side, which writes them on standard error.
(() => {
  'use strict';
  const handlers = window.webkit.messageHandlers;
  const report = (kind, text) => {
    try {
      handlers.nalvoLog.postMessage(kind + ': ' + text);
    } catch (_) {
      // nothing to report to
    }
  };

  const listeners = new Map();
  const bridge = {
    invoke(command, args) {
      const text = JSON.stringify(args === undefined ? {} : args);
      return handlers.nalvo.postMessage({ command: String(command), args: text === undefined ? '{}' : text }).then(
        (reply) => JSON.parse(reply),
        (error) => {
          throw new Error(error && error.message !== undefined ? error.message : String(error));
        });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
  };
  // Called by the native side for every emission.
  Object.defineProperty(bridge, '__emit', {
    value(event, payload) {
      for (const handler of Array.from(listeners.get(event) || [])) {
        try {
          handler({ event, payload });
        } catch (e) {
          report('error', 'listener of "' + event + '": ' + (e && e.stack ? e.stack : e));
        }
      }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, '__NALVO__', { value: bridge, writable: false, configurable: false });

  window.addEventListener('error', (e) => {
    report('error', (e.message || 'script error') + ' (' + (e.filename || '?') + ':' + (e.lineno || 0) + ')');
  });
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    report('unhandled rejection', r && r.stack ? r.stack : String(r));
  });
  document.addEventListener('securitypolicyviolation', (e) => {
    report('content security policy', e.violatedDirective + ' blocked ' + (e.blockedURI || 'inline code') +
      ' (' + (e.sourceFile || '?') + ':' + (e.lineNumber || 0) + ')');
  });
  const consoleError = console.error.bind(console);
  console.error = (...items) => {
    report('console.error', items.map((x) => (x && x.stack) ? x.stack : String(x)).join(' '));
    consoleError(...items);
  };

  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.closest('[data-drag-region]')) return;
    e.preventDefault();
    handlers.nalvoDrag.postMessage(null);
  }, true);
})();
