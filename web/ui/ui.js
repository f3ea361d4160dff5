/* Quarry Vane page kit: element builder, toasts, status light, dialog, toggle, formatters, access token,
   API calls and the event stream, all on the global QV object (icons.js loads first). */
(function () {
  'use strict';
  var QV = window.QV || {};

  function el(tag, attrs) {
    var e = document.createElement(tag);
    if (attrs) {
      for (var k in attrs) {
        var v = attrs[k];
        if (v === null || v === undefined || v === false) continue;
        if (k.slice(0, 2) === 'on' && typeof v === 'function') e.addEventListener(k.slice(2), v);
        else if (k === 'class') e.className = v;
        else if (k === 'html') e.innerHTML = v;
        else if (k === 'style' && typeof v === 'object') Object.assign(e.style, v);
        else e.setAttribute(k, v === true ? '' : v);
      }
    }
    for (var i = 2; i < arguments.length; i++) {
      var c = arguments[i];
      var list = Array.isArray(c) ? c : [c];
      for (var j = 0; j < list.length; j++) {
        var x = list[j];
        if (x === null || x === undefined || x === false) continue;
        e.appendChild(x instanceof Node ? x : document.createTextNode(String(x)));
      }
    }
    return e;
  }

  function $(sel, root) { return (root || document).querySelector(sel); }
  function $$(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }

  function icon(name, size, extra) {
    return QV.icon ? QV.icon(name, size, extra) : document.createElement('span');
  }

  var toastBox = null;
  function toast(message, kind, ms) {
    if (!toastBox || !toastBox.isConnected) {
      toastBox = el('div', { class: 'qv-toasts', role: 'status', 'aria-live': 'polite' });
      document.body.appendChild(toastBox);
    }
    var name = kind === 'good' ? 'check' : kind === 'bad' ? 'alert-triangle' : kind === 'warn' ? 'clock' : 'info-circle';
    var t = el('div', { class: 'qv-toast' + (kind ? ' ' + kind : '') }, icon(name, 18), el('span', null, String(message)));
    toastBox.appendChild(t);
    setTimeout(function () {
      t.style.opacity = '0';
      setTimeout(function () { t.remove(); }, 300);
    }, ms || 4500);
    return t;
  }

  function setStatus(root, state, text, fixLabel, fixFn) {
    if (!root) return;
    root.className = 'qv-status' + (state ? ' ' + state : '');
    root.textContent = '';
    root.appendChild(el('span', { class: 'qv-light' }));
    root.appendChild(el('span', { class: 'qv-text' }, text || ''));
    if (fixLabel && typeof fixFn === 'function') {
      root.appendChild(el('button', { class: 'qv-btn small primary', type: 'button', onclick: fixFn }, fixLabel));
    }
    root.title = text || '';
  }

  function modal(title, body, actions, opts) {
    opts = opts || {};
    var back, box, closed = false;
    function onKey(ev) {
      // Escape is for the dialog on top: a help dialog opened from another closes alone.
      if (ev.key !== 'Escape' || opts.sticky) return;
      var all = document.querySelectorAll('.qv-modal-back');
      if (all[all.length - 1] === back) close();
    }
    function close() {
      if (closed) return;
      closed = true;
      back.remove();
      document.removeEventListener('keydown', onKey);
      if (typeof opts.onclose === 'function') opts.onclose();
    }
    var head = el('div', { class: 'head' }, opts.icon ? icon(opts.icon, 22) : null, el('h2', null, title),
      opts.sticky ? null : el('button', { class: 'qv-iconbtn', type: 'button', 'aria-label': 'Close', onclick: close }, icon('x', 18)));
    var row = null;
    if (actions !== null) {
      var list = actions === undefined ? [{ label: 'OK', primary: true }] : actions;
      row = el('div', { class: 'actions' }, list.map(function (a) {
        var cls = 'qv-btn' + (a.primary ? ' primary' : a.danger ? ' danger' : '');
        return el('button', {
          class: cls, type: 'button',
          onclick: function () {
            var r = typeof a.onclick === 'function' ? a.onclick() : undefined;
            if (r !== false) close();
          },
        }, a.icon ? icon(a.icon, 16) : null, a.label);
      }));
    }
    box = el('div', { class: 'qv-modal', role: 'dialog', 'aria-modal': 'true' }, head,
      el('div', { class: 'body' }, body), row);
    if (opts.width) box.style.width = 'min(' + Number(opts.width) + 'px, 100%)';
    back = el('div', { class: 'qv-modal-back' }, box);
    back.addEventListener('mousedown', function (ev) {
      if (ev.target === back && !opts.sticky) close();
    });
    document.addEventListener('keydown', onKey);
    document.body.appendChild(back);
    return close;
  }

  function toggle(label, on, change, description) {
    var input = el('input', { type: 'checkbox' });
    input.checked = !!on;
    input.addEventListener('change', function () {
      if (typeof change === 'function') change(input.checked);
    });
    return el('label', { class: 'qv-toggle' }, input, el('span', { class: 'track' }),
      el('span', { class: 'txt' }, el('span', null, label), description ? el('span', { class: 'small' }, description) : null));
  }

  function age(ts) {
    if (!ts) return '';
    var s = Math.max(0, Math.round((Date.now() - ts) / 1000));
    if (s < 60) return s + ' s ago';
    var m = Math.round(s / 60);
    if (m < 60) return m + ' min ago';
    return Math.round(m / 60) + ' h ago';
  }

  var DIRS = ['N', 'NE', 'E', 'SE', 'S', 'SW', 'W', 'NW'];
  function compass(deg) {
    var a = ((Number(deg) % 360) + 360) % 360;
    return DIRS[Math.round(a / 45) % 8];
  }

  function meters(m) {
    if (m < 1000) return Math.round(m) + ' m';
    return (m / 1000).toFixed(1) + ' km';
  }

  function mmss(sec) {
    var s = Math.max(0, Math.floor(sec));
    var r = s % 60;
    return Math.floor(s / 60) + ':' + (r < 10 ? '0' : '') + r;
  }

  function readToken() {
    var k = '';
    try { k = new URLSearchParams(location.search).get('k') || ''; } catch (e) { k = ''; }
    try {
      if (k) localStorage.setItem('qv_k', k);
      else k = localStorage.getItem('qv_k') || '';
    } catch (e) { /* storage blocked: the key lives for this page only */ }
    return k;
  }

  async function api(path, opts) {
    opts = opts || {};
    var headers = Object.assign({ 'X-QV-Key': QV.token }, opts.headers || {});
    var body = opts.body;
    if (body !== undefined && body !== null && typeof body !== 'string') {
      body = JSON.stringify(body);
      headers['Content-Type'] = 'application/json';
    }
    var method = opts.method || (body !== undefined && body !== null ? 'POST' : 'GET');
    var res = await fetch(path, { method: method, headers: headers, body: body === undefined ? null : body });
    if (!res.ok) {
      var text = '';
      try { text = (await res.text()).trim(); } catch (e) { text = ''; }
      throw new Error(text || res.statusText || 'HTTP ' + res.status);
    }
    var type = res.headers.get('content-type') || '';
    return type.indexOf('json') >= 0 ? res.json() : res.text();
  }

  // early, when given, is a stream the page opened before its scripts were in ({source, backlog}: the
  // EventSource and the texts of the messages it has had so far); it becomes the first connection,
  // so the page does not wait a second time for the program's first message.
  function events(onMessage, onState, early) {
    var src = null, retry = null, stopped = false;
    function receive(data) {
      var m;
      try { m = JSON.parse(data); } catch (e) {
        console.warn('event stream: bad message', e);
        return;
      }
      if (m && onMessage) onMessage(m.t, m.d);
    }
    function wire(s) {
      s.onopen = function () { if (onState) onState(true); };
      s.onmessage = function (ev) { receive(ev.data); };
      s.onerror = function () {
        if (onState) onState(false);
        if (src) src.close();
        src = null;
        if (retry) clearTimeout(retry);
        if (!stopped) retry = setTimeout(open, 2000);
      };
    }
    function open() {
      retry = null;
      if (stopped) return;
      src = new EventSource('/events?k=' + encodeURIComponent(QV.token));
      wire(src);
    }
    if (early && early.source && early.source.readyState !== 2) {
      src = early.source;
      var backlog = early.backlog || [];
      early.backlog = [];
      wire(src);
      if (src.readyState === 1 && onState) onState(true);
      for (var i = 0; i < backlog.length; i++) receive(backlog[i]);
    } else {
      if (early && early.source) early.source.close();
      open();
    }
    return function () {
      stopped = true;
      if (retry) clearTimeout(retry);
      retry = null;
      if (src) src.close();
      src = null;
    };
  }

  QV.el = el;
  QV.$ = $;
  QV.$$ = $$;
  QV.toast = toast;
  QV.setStatus = setStatus;
  QV.modal = modal;
  QV.toggle = toggle;
  QV.age = age;
  QV.compass = compass;
  QV.meters = meters;
  QV.mmss = mmss;
  QV.token = readToken();
  QV.api = api;
  QV.events = events;
  window.QV = QV;
})();
