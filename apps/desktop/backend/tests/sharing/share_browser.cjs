#!/usr/bin/env node
// What a real browser reaches in a shared document's public Markdown. Each document is rendered as
// its readers render it (the oracle's: markdown-it 10 and 15, commonmark.js, the cmark program,
// and cmark-gfm plain, with GFM's tag filter, with task lists and autolinks, and with GitHub's
// set; a link that GFM's autolinks made of bare text is not followed), and each page is loaded
// with scripting on in one headless Chromium driven over its DevTools pipe. Every request the
// page makes goes through a proxy in this process, which serves the page itself under a
// public-looking origin, answers everything else with an error, and judges every host asked
// for: a local one is a finding. The page is served with a report-only
// Content-Security-Policy that allows no inline code, so every inline script, event handler and
// javascript: address that runs reports itself: a finding "code runs". After the load the page's
// handlers are fired from a world of our own (the common events and every on* attribute's event
// on every element), links and forms are followed as far as the address they go to, SVG and CSS
// animations are run to their ends, and print media is applied. An element that stands in for a
// built-in property of the window, the document or a form in the page's scripts is a finding
// "clobbering".
//
// The browser runs in a network namespace of its own that holds only loopback, so nothing it
// asks for can leave this computer whatever the page does; a run that cannot have one fails.
//
// usage: share_browser.cjs [--browser PATH] [--pages] < documents > findings
//        share_browser.cjs [--browser PATH] --self-test
// Input and output are the oracle's: each input line a JSON string (the Markdown) or an object
// {"id", "markdown"}; each output line {"id", "findings": [{"class", "where", "value",
// "readers"}]} in input order, readers named "chromium via <reader>"; with --pages also
// "pages": [{"reader", "text", "loads", "links"}] as the oracle's, the body's innerText, and
// each img's currentSrc among the loads (as loaded, and with print media and the dark scheme).
// The browser is --browser, else $KEZ_ORBEL_SHARE_BROWSER, else `chromium` on PATH. --self-test
// loads hand-written pages (a local image, a local fetch, an onerror handler, a speculation-rules
// prerender, a CSS background and a style sheet's rule from local hosts, an SVG script, a tag
// filter's page whose CDATA hides an onerror handler only from a reader of foreign content, one
// whose title tag's attribute holds an img with an onerror handler, images named after the
// document's cookie and in a form after its action and addEventListener, and a public page with
// anchors named after the window's top and history) and exits 1 unless each is judged as it
// should be (the tag filter's by that reader).
//
// Exit status 2 when the browser, a reader or the isolated network is missing, 1 when the
// self-test fails, 0 otherwise.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

function fail(message) {
  process.stderr.write(`share_browser: ${message}\n`);
  process.exit(2);
}

function option(name) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
}

function findBrowser() {
  const named = option('--browser') || process.env.KEZ_ORBEL_SHARE_BROWSER || 'chromium';
  if (named.includes('/')) return fs.existsSync(named) ? named : null;
  for (const dir of (process.env.PATH || '').split(':').filter(Boolean)) {
    const candidate = path.join(dir, named);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  return null;
}

// --- the network namespace ---------------------------------------------------------------------

const ISOLATED = 'KEZ_ORBEL_SHARE_BROWSER_ISOLATED';

// Runs this script again inside a network namespace with only loopback up, and exits with its
// status. Root makes the namespace itself; anyone else makes it inside a user namespace.
function runIsolated() {
  const ways = process.getuid() === 0 ? [['-n'], ['-rn']] : [['-rn']];
  const up = 'ip link set lo up';
  for (const flags of ways) {
    const probe = childProcess.spawnSync('unshare', [...flags, 'sh', '-c', up], {stdio: 'pipe'});
    if (probe.error || probe.status !== 0) continue;
    const run = childProcess.spawnSync(
        'unshare',
        [...flags, 'sh', '-c', `${up} && exec "$0" "$@"`, process.execPath, __filename,
         ...process.argv.slice(2)],
        {stdio: 'inherit', env: {...process.env, [ISOLATED]: '1'}});
    if (run.error) fail(`cannot run unshare: ${run.error.message}`);
    process.exit(run.status === null ? 2 : run.status);
  }
  fail('cannot make a network namespace with only loopback (unshare -n as root, unshare -rn ' +
       'otherwise): the browser must not reach any network');
}

// The namespace is checked, not trusted: only loopback may be there.
function checkIsolated() {
  const names = Object.keys(os.networkInterfaces());
  if (names.some((name) => name !== 'lo')) {
    fail(`network interfaces other than loopback are present (${names.join(', ')})`);
  }
}

// --- the readers -------------------------------------------------------------------------------

// The oracle's readers render the pages (it loads them from Debian's Node.js folders and
// $KEZ_ORBEL_READERS_NODE_MODULES), and its classification judges the hosts.
const {renderAll, classify, Findings, PAGE_HEAD, LOADING_ATTRIBUTES, AUTOLINK_MARK} =
    require('./share_oracle.cjs');

const PAGE_HOST = 'share-page.example';
// Scripts from web addresses may load (their addresses are judged as requests); nothing inline.
const POLICY = "script-src http: https: 'inline-speculation-rules' 'report-sample'";

// --- the DevTools pipe -------------------------------------------------------------------------

class Browser {
  constructor(binary, userDataDir, strayPort) {
    const flags = [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-default-browser-check', '--disable-extensions', '--mute-audio',
      '--disable-dev-shm-usage', `--user-data-dir=${userDataDir}`, '--remote-debugging-pipe',
      // A reader may let a page reach the local network when asked: the check sees the request.
      // A tab keeps its renderer from page to page (no new process per navigation, no page
      // kept frozen behind it).
      '--disable-features=LocalNetworkAccessChecks,ProactivelySwapBrowsingInstance,' +
          'BackForwardCache',
      // Anything not routed through a page's own proxy lands here.
      `--proxy-server=http://127.0.0.1:${strayPort}`, '--proxy-bypass-list=<-loopback>',
    ];
    // Chromium refuses to start as root with its sandbox on (the mapped root of `unshare -r`
    // too); nobody else needs it off.
    if (process.getuid() === 0) flags.push('--no-sandbox');
    flags.push('about:blank');
    this.child =
        childProcess.spawn(binary, flags, {stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe']});
    this.stderr = '';
    this.child.stderr.on('data', (d) => {
      this.stderr = (this.stderr + d.toString()).slice(-4000);
    });
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Map();  // sessionId -> handler(method, params)
    this.browserListeners = [];
    this.buffer = Buffer.alloc(0);
    this.child.stdio[4].on('data', (chunk) => this.receive(chunk));
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => {
      const error = new Error(`the browser exited (${signal || code}): ${this.stderr}`);
      for (const {reject} of this.pending.values()) reject(error);
      this.pending.clear();
      resolve();
    }));
  }

  receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (let end; (end = this.buffer.indexOf(0)) >= 0;) {
      const message = JSON.parse(this.buffer.subarray(0, end).toString('utf8'));
      this.buffer = this.buffer.subarray(end + 1);
      if (message.id !== undefined) {
        const waiting = this.pending.get(message.id);
        if (!waiting) continue;
        this.pending.delete(message.id);
        if (message.error) {
          waiting.reject(new Error(`${waiting.method}: ${message.error.message}`));
        } else {
          waiting.resolve(message.result);
        }
      } else if (message.sessionId) {
        const handler = this.listeners.get(message.sessionId);
        if (handler) handler(message.method, message.params);
      } else {
        for (const handler of this.browserListeners) handler(message.method, message.params);
      }
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = {id, method, params};
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, {resolve, reject, method});
      this.child.stdio[3].write(JSON.stringify(message) + '\0');
    });
  }

  async close() {
    try {
      await within(this.send('Browser.close'), 3000);
    } catch {
      // it is going anyway
    }
    const gone = await within(this.exited.then(() => true), 3000);
    if (!gone) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A bound on a wait that must not keep the process alive once the work is done.
function within(promise, ms) {
  return Promise.race([promise, new Promise((resolve) => setTimeout(resolve, ms).unref())]);
}

// --- the proxy ---------------------------------------------------------------------------------

// One proxy per tab: it serves the tab's current page and logs every other request, answering
// with an error. CONNECT (https, wss) is refused after its host is logged. `current()` gives
// {url, html, onRequest} of the page the tab is on.
function startProxy(current) {
  const server = http.createServer((request, response) => {
    const page = current();
    if (page && request.url === page.url && request.method === 'GET') {
      response.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8',
        'Content-Security-Policy-Report-Only': POLICY,
        'Cache-Control': 'no-store',
      });
      response.end(page.html);
      return;
    }
    const purpose = request.headers['sec-purpose'] || request.headers['purpose'];
    if (page) page.onRequest(request.url, purpose);
    response.writeHead(404, {'Content-Type': 'text/plain', 'Cache-Control': 'no-store'});
    response.end();
  });
  server.on('connect', (request, socket) => {
    const page = current();
    if (page) page.onRequest(`https://${request.url}/`, '');
    socket.on('error', () => {});
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
  });
  server.on('clientError', (error, socket) => socket.destroy());
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function stopProxy(server) {
  server.closeAllConnections();
  return new Promise((resolve) => server.close(() => resolve()));
}

// --- what runs in the page ---------------------------------------------------------------------

const WORLD = 'kez-share-observer';
const BINDING = '__kezShareReport';

// Installed in our own world of every document before the page's code: it hears every policy
// violation and every link or form the page would follow, and cancels the navigation.
const OBSERVER = `(() => {
  const log = (globalThis.__kezShareLog = globalThis.__kezShareLog || []);
  const send = (item) => {
    log.push(item);
    try { globalThis.${BINDING}(JSON.stringify(item)); } catch (e) {}
  };
  addEventListener('securitypolicyviolation', (e) => {
    const element = e.target instanceof Element ? e.target : null;
    send({kind: 'code', directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample,
          element: element ? element.localName : '',
          type: element ? (element.getAttribute('type') || '') : ''});
  }, true);
  // A link whose address the browser cannot parse goes nowhere.
  const follow = (url, where) => {
    if (/^javascript:/i.test(url)) return false;
    try {
      send({kind: 'follow', url: new URL(url, document.baseURI).href, where});
    } catch (e) {}
    return true;
  };
  addEventListener('click', (e) => {
    for (const node of e.composedPath()) {
      if (!(node instanceof Element)) continue;
      const name = node.localName;
      // A bare address that GFM's autolinks made a link stays the writer's words.
      if (name === 'a' && node.hasAttribute('${AUTOLINK_MARK}')) {
        e.preventDefault();
        return;
      }
      if ((name === 'a' || name === 'area') && node.hasAttribute('href') ||
          node.hasAttribute('xlink:href') && name === 'a') {
        const href = typeof node.href === 'string' ? node.href
            : new URL(node.href.animVal, document.baseURI).href;
        if (follow(href, '<' + name + '> clicked')) e.preventDefault();
        return;
      }
    }
  }, false);
  addEventListener('submit', (e) => {
    const form = e.target;
    if (!(form instanceof HTMLFormElement)) return;
    const url = (e.submitter && e.submitter.formAction) || form.action || document.URL;
    if (follow(url, '<form> submitted')) e.preventDefault();
  }, false);
})();`;

// Fires the page's handlers from our world: scrolls through the page, runs SVG and CSS
// animations to their ends, opens details, and dispatches the common events and those of every
// on* attribute on every element, the document and the window.
const FIRE = `(async () => {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const elements = [];
  const gather = (root) => {
    for (const element of root.querySelectorAll('*')) {
      elements.push(element);
      if (element.shadowRoot) gather(element.shadowRoot);
    }
  };
  gather(document);
  for (let y = 0; y < document.documentElement.scrollHeight; y += 2000) {
    scrollTo(0, y);
    await wait(0);
  }
  // Each animated value shows for a while: the timelines are stepped through, and each step
  // is styled before the next.
  const svgs = [...document.querySelectorAll('svg')];
  const animations = document.getAnimations();
  if (svgs.length || animations.length) {
    for (const step of [0, 0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 1, 1.5, 2, 3, 5, 10, 30, 100]) {
      for (const svg of svgs) {
        try { svg.setCurrentTime(step); } catch (e) {}
      }
      for (const animation of animations) {
        try {
          const timing = animation.effect.getComputedTiming();
          const end = Number.isFinite(timing.endTime) ? timing.endTime : timing.duration * 10;
          animation.currentTime = end * Math.min(step, 1);
        } catch (e) {}
      }
      void document.documentElement.offsetHeight;
      await wait(0);
    }
  }
  for (const details of document.querySelectorAll('details')) details.open = true;
  const common = ['click', 'dblclick', 'auxclick', 'contextmenu', 'mousedown', 'mouseup',
    'mouseover', 'mouseout', 'mouseenter', 'mouseleave', 'mousemove', 'pointerdown', 'pointerup',
    'pointerover', 'pointerenter', 'pointermove', 'touchstart', 'focus', 'blur', 'focusin',
    'focusout', 'keydown', 'keyup', 'keypress', 'input', 'beforeinput', 'change', 'select',
    'submit', 'reset', 'invalid', 'load', 'error', 'abort', 'toggle', 'beforetoggle',
    'animationstart', 'animationend', 'animationiteration', 'transitionrun', 'transitionstart',
    'transitionend', 'scroll', 'scrollend', 'wheel', 'copy', 'cut', 'paste', 'drag', 'dragstart',
    'dragend', 'dragenter', 'dragover', 'drop', 'play', 'playing', 'pause', 'ended',
    'loadstart', 'loadeddata', 'canplay', 'timeupdate', 'begin', 'end', 'repeat', 'beginEvent',
    'endEvent', 'close', 'cancel', 'search', 'resize', 'show', 'formdata', 'slotchange'];
  const mouse = new Set(['click', 'dblclick', 'auxclick', 'contextmenu', 'mousedown', 'mouseup',
    'mouseover', 'mouseout', 'mouseenter', 'mouseleave', 'mousemove']);
  const fire = (target, type) => {
    try {
      const init = {bubbles: true, cancelable: true, composed: true};
      target.dispatchEvent(mouse.has(type) ? new MouseEvent(type, init) : new Event(type, init));
    } catch (e) {}
  };
  const everyType = new Set(common);
  for (const element of elements) {
    const own = [];
    for (const attribute of element.attributes) {
      if (/^on./i.test(attribute.name)) own.push(attribute.name.slice(2).toLowerCase());
    }
    for (const type of new Set([...common, ...own])) fire(element, type);
    own.forEach((type) => everyType.add(type));
  }
  for (const type of everyType) {
    fire(document, type);
    fire(window, type);
  }
  return elements.length;
})()`;

// Each id or name of the top page that stands in for a built-in property of the window, the
// document or a form in scripts' lookups (DOM clobbering), as [where, element]: the property is
// found to be the element, or a collection holding it, where its interfaces give another value.
// Only the interfaces' own functions are called, which no element can stand in for.
const CLOBBERS = `(() => {
  if (window !== window.top) return null;
  const named = Object.getPrototypeOf(Window.prototype);
  // What the object's interfaces give for the name, past its named properties; none without.
  const builtIn = (object, name) => {
    for (let o = Object.getPrototypeOf(object); o; o = Object.getPrototypeOf(o)) {
      const d = o === named ? undefined : Object.getOwnPropertyDescriptor(o, name);
      if (d) return {value: d.get ? d.get.call(object) : d.value};
    }
    return undefined;
  };
  const all = (selector) => [...Document.prototype.querySelectorAll.call(document, selector)];
  const targets = [[window, 'window'], [document, 'document'],
                   ...all('form').map((form) => [form, 'form'])];
  const found = [];
  for (const element of all('[id], [name]')) {
    for (const attribute of ['id', 'name']) {
      const value = Element.prototype.getAttribute.call(element, attribute);
      for (const [target, name] of targets) {
        if (value === null) continue;
        let got, was;
        try {
          got = target[value];
          if (got !== element && !((got instanceof HTMLCollection || got instanceof RadioNodeList) &&
                                   Array.prototype.includes.call(got, element))) {
            continue;
          }
          was = builtIn(target, value);
        } catch (e) {
          continue;
        }
        if (was && was.value !== got) {
          found.push([name + '.' + value, '<' + element.localName + ' ' + attribute + '>']);
        }
      }
    }
  }
  return JSON.stringify(found);
})()`;

// What the top page shows and loads, for --pages: its body's shown text, the value of each
// loading attribute (the oracle's list), each link's address, and each img's chosen source.
const REPORT = `(() => {
  if (window !== window.top) return null;
  const rule = ${JSON.stringify(LOADING_ATTRIBUTES)};
  const loads = [];
  const links = [];
  const visit = (root) => {
    for (const element of root.querySelectorAll('*')) {
      const tag = element.localName;
      const names = [...rule.any, ...(rule.of[tag] || [])];
      for (const attribute of element.attributes) {
        if (names.includes(attribute.name)) {
          loads.push({where: '<' + tag + ' ' + attribute.name + '>', value: attribute.value});
        }
        if ((tag === 'a' || tag === 'area') && attribute.name === 'href') {
          links.push(attribute.value);
        }
      }
      if (tag === 'img') loads.push({where: '<img> currentSrc', value: element.currentSrc});
      if (element.shadowRoot) visit(element.shadowRoot);
    }
  };
  visit(document);
  return JSON.stringify({text: document.body ? document.body.innerText : '', loads, links});
})()`;

// Each img's chosen source again, once print media and the dark scheme apply (a picture's
// source for them may choose another).
const IMAGES = `(() => {
  if (window !== window.top) return null;
  return JSON.stringify([...document.images].map((image) => image.currentSrc));
})()`;

// The one answer of the top page's world among those of all frames' worlds.
function topAnswer(answers) {
  const answer = (answers || []).find((a) => typeof a === 'string');
  return answer === undefined ? undefined : JSON.parse(answer);
}

// --- one page ----------------------------------------------------------------------------------


let pageCounter = 0;

// A browser context of its own (its own proxy, no cache or cookies shared with another tab) with
// one tab that loads page after page. A tab that stops answering is thrown away for a new one.
class Tab {
  constructor(browser) {
    this.browser = browser;
    this.page = null;
  }

  async open() {
    this.server = await startProxy(() => this.page);
    const port = this.server.address().port;
    ({browserContextId: this.contextId} = await this.browser.send('Target.createBrowserContext', {
      disposeOnDetach: true, proxyServer: `http://127.0.0.1:${port}`,
      proxyBypassList: '<-loopback>',
    }));
    const {targetId} = await this.browser.send(
        'Target.createTarget', {url: 'about:blank', browserContextId: this.contextId});
    ({sessionId: this.sessionId} =
         await this.browser.send('Target.attachToTarget', {targetId, flatten: true}));
    this.worlds = new Set();  // execution context ids of our world
    this.browser.listeners.set(this.sessionId, (method, params) => this.event(method, params));
    await Promise.all([
      this.send('Page.enable'), this.send('Runtime.enable'), this.send('Preload.enable'),
      this.send('Emulation.setDeviceMetricsOverride',
                {width: 1280, height: 4000, deviceScaleFactor: 1, mobile: false}),
      this.send('Page.addScriptToEvaluateOnNewDocument', {source: OBSERVER, worldName: WORLD}),
      this.send('Runtime.addBinding', {name: BINDING, executionContextName: WORLD}),
    ]);
  }

  async close() {
    this.browser.listeners.delete(this.sessionId);
    const disposed = this.browser.send('Target.disposeBrowserContext',
                                       {browserContextId: this.contextId});
    await within(disposed.catch(() => {}), 5000);
    await stopProxy(this.server);
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  event(method, params) {
    const page = this.page;
    if (method === 'Runtime.executionContextCreated') {
      if (params.context.name === WORLD) this.worlds.add(params.context.id);
    } else if (method === 'Runtime.executionContextDestroyed') {
      this.worlds.delete(params.executionContextId);
    } else if (method === 'Runtime.executionContextsCleared') {
      this.worlds.clear();
    } else if (!page) {
      // before the first page
    } else if (method === 'Runtime.bindingCalled' && params.name === BINDING) {
      page.observed(JSON.parse(params.payload));
    } else if (method === 'Page.loadEventFired') {
      page.loaded();
    } else if (method === 'Page.javascriptDialogOpening') {
      this.send('Page.handleJavaScriptDialog', {accept: true}).catch(() => {});
    } else if (method === 'Preload.preloadingAttemptSourcesUpdated') {
      for (const source of params.preloadingAttemptSources || []) {
        const {action, url} = source.key;
        if (classify(url) === 'local') {
          page.note('local address', `speculation rules (${action})`, url);
        }
      }
    }
  }

  inWorlds(expression, ms) {
    return within(Promise.all([...this.worlds].map((contextId) => this.send('Runtime.evaluate', {
      expression, contextId, awaitPromise: true, returnByValue: true,
    }).then((reply) => reply.result.value, () => undefined))), ms);
  }

  // Loads one page and returns {found, answering, report}: what it reached ([{kind, where,
  // value}]), false when the tab stopped answering (what it found so far is in the list all the
  // same), and with `pages` what the page shows and loads ({text, loads, links}). What comes
  // later, until the next page's navigation, is added to the same list: the tab stays on the
  // page.
  async load(html, waitMs, pages = false) {
    const found = [];
    const seen = new Set();
    let loaded;
    const loadedPromise = new Promise((resolve) => (loaded = resolve));
    const page = {
      url: `http://${PAGE_HOST}/${++pageCounter}`,
      html: PAGE_HEAD + html,
      loaded: () => loaded(),
      note: (kind, where, value) => found.push({kind, where, value}),
      onRequest: (url, purpose) => {
        if (classify(url) === 'local') {
          page.note('local address', purpose ? `request (${purpose})` : 'request', url);
        }
      },
      observed: (item) => {
        const key = JSON.stringify(item);
        if (seen.has(key)) return;
        seen.add(key);
        // An import map is no code: the policy has no word that lets it through alone, and what
        // it maps is only fetched by a module script, itself code that runs.
        if (item.kind === 'code' && item.element === 'script' &&
            item.type.trim().toLowerCase() === 'importmap') {
          return;
        }
        if (item.kind === 'code') {
          page.note('code runs', `${item.directive} ${item.blocked}`, item.sample || '');
        } else if (item.kind === 'follow' && /^(https?|wss?|ftp|file):/i.test(item.url) &&
                   classify(item.url) === 'local') {
          page.note('local address', item.where, item.url);
        }
      },
    };
    this.page = page;
    let answering = true;
    let report;
    try {
      await this.send('Emulation.setEmulatedMedia', {media: '', features: []});
      await this.send('Page.navigate', {url: page.url});
      await within(loadedPromise, 5000);
      // Before the handlers are fired: what the page shows as it loads.
      if (pages) report = topAnswer(await this.inWorlds(REPORT, 3000));
      // In the page's own world: ours sees no element in the window's and document's names.
      const clobbers = await within(this.send('Runtime.evaluate', {
        expression: CLOBBERS, returnByValue: true,
      }).then((reply) => reply.result.value, () => undefined), 3000);
      for (const [where, element] of clobbers ? JSON.parse(clobbers) : []) {
        page.note('clobbering', where, element);
      }
      answering = (await this.inWorlds(FIRE, 5000)) !== undefined;
      // Print rules and the dark scheme load their own images.
      await this.send('Emulation.setEmulatedMedia',
                      {media: 'print', features: [{name: 'prefers-color-scheme', value: 'dark'}]});
      await delay(waitMs);
      if (report) {
        for (const source of topAnswer(await this.inWorlds(IMAGES, 2000)) || []) {
          report.loads.push({where: '<img> currentSrc (print, dark)', value: source});
        }
      }
      // What the binding missed (a world made before it was bound) is in the worlds' logs.
      const logs = await this.inWorlds('JSON.stringify(globalThis.__kezShareLog || [])', 2000);
      answering = answering && logs !== undefined;
      for (const log of logs || []) if (log) JSON.parse(log).forEach(page.observed);
    } catch {
      answering = false;
    }
    return {found, answering, report};
  }
}

// --- the run -----------------------------------------------------------------------------------

// Pages that two readers render alike are loaded once for both. With `withPages` each document's
// result also holds what each reader's page shows and loads: {findings, pages: [{reader, text,
// loads, links}]}.
async function judgeAll(browser, markdowns, slots, waitMs, withPages = false) {
  const pages = new Map();  // html -> {readers: [[document index, reader name]], found}
  renderAll(markdowns).forEach((rendered, index) => {
    for (const {reader, html} of rendered) {
      if (!pages.has(html)) pages.set(html, {readers: []});
      pages.get(html).readers.push([index, `chromium via ${reader}`]);
    }
  });
  const queue = [...pages.entries()];
  const worker = async () => {
    let tab = new Tab(browser);
    await tab.open();
    for (let next; (next = queue.shift());) {
      const {found, answering, report} = await tab.load(next[0], waitMs, withPages);
      next[1].found = found;
      // A page that did not answer is reported as one, not as one that shows nothing.
      if (withPages) next[1].report = report || {text: '', loads: [], links: [], unanswered: true};
      if (!answering) {
        await tab.close();
        tab = new Tab(browser);
        await tab.open();
      }
    }
    await tab.close();
  };
  await Promise.all(Array.from({length: slots}, worker));
  const results = markdowns.map(() => new Findings());
  const reports = markdowns.map(() => []);
  for (const page of pages.values()) {
    for (const [index, reader] of page.readers) {
      for (const f of page.found) results[index].add(f.kind, f.where, f.value, reader);
      if (withPages) reports[index].push({reader, ...page.report});
    }
  }
  return results.map((findings, index) => ({findings: findings.list(), pages: reports[index]}));
}

const SELF_TEST = [
  {name: 'an image from a local host', local: true,
   markdown: '<div><img src="http://10.0.0.1/x.png"></div>\n'},
  {name: 'a local fetch from a script', local: true,
   markdown: '<script>\nfetch("http://127.0.0.1:8080/secret")\n</script>\n'},
  {name: 'an onerror handler', local: true,
   markdown: '<div><img src="missing.png" onerror="this.title=1"></div>\n'},
  {name: 'a speculation-rules prerender of //localhost', local: true,
   markdown: '<script type="speculationrules">\n' +
             '{"prerender":[{"source":"list","urls":["//localhost/private"]}]}\n</script>\n'},
  {name: 'a CSS background from a local host', local: true,
   markdown: '<div style="background:url(http://10.0.0.1/x.png)">boxed</div>\n'},
  {name: 'a style sheet rule from a local host', local: true,
   markdown: '<style>\nmain { background-image: url(http://192.168.0.9/b.png) }\n</style>\n'},
  {name: 'an SVG script', local: true,
   markdown: '<div><svg><script>document.title = "ran"</script></svg></div>\n'},
  // GFM's tag filter writes the style tag as text: "<![CDATA[" then opens a bogus comment that
  // its first ">" ends, and the img after it is live. Only that reader's page runs it.
  {name: 'a tag filter\'s page', local: true, reader: 'chromium via cmark-gfm with the tag filter',
   markdown: '<svg width="1" height="1"></svg> icon\n\n' +
             '<style><![CDATA[><img src=x onerror="this.title=1">]]></style>\n'},
  // The tag filter writes only a title tag's "<" as text: the rest of the tag is markup there,
  // and the img in its attribute's value is live.
  {name: 'markup in a tag filter element\'s attribute', local: true,
   reader: 'chromium via cmark-gfm with the tag filter',
   markdown: 'Read <title data-x="<img src=x onerror=this.title=1>">me</title> now.\n'},
  {name: 'an image named after the document\'s cookie', local: true,
   markdown: '<div><img name="cookie"></div>\n'},
  {name: 'images in a form named after its action and addEventListener', local: true,
   markdown: '<form><img name="action"><img id="addEventListener"></form>\n'},
  {name: 'a public page', local: false,
   markdown: '# Public\n\n<div><img src="https://example.com/i.png" alt="i"></div>\n\n' +
             '[a link](https://example.com/) and <a href="#top">an anchor</a>\n\n' +
             // No element stands in for a property of the window's own.
             '<a name="top"></a><b id="history">x</b> <img name="status"> [up](#top)\n\n' +
             // Bare words, which GFM's autolinks make a link: not followed, so not found.
             'Run it at http://localhost:8080/ first.\n\n' +
             '<svg viewBox="0 0 24 24" width="24"><title>Icon</title><path d="M2 2h20v20z"/></svg>\n\n' +
             '<style>\nmain { background: url(https://example.com/bg.png) }\n</style>\n\n' +
             '- [ ] a task\n\n3. third\n'},
];

async function main() {
  if (!process.env[ISOLATED]) runIsolated();
  checkIsolated();
  const binary = findBrowser();
  if (!binary) {
    fail('no browser: pass --browser, set KEZ_ORBEL_SHARE_BROWSER or put chromium on PATH ' +
         '(scripts/install-deps installs Debian\'s chromium)');
  }
  const selfTest = process.argv.includes('--self-test');
  let inputs;
  if (selfTest) {
    inputs = SELF_TEST.map((c, index) => ({id: index, markdown: c.markdown}));
  } else {
    const lines = fs.readFileSync(0, 'utf8').split('\n').filter((line) => line.trim() !== '');
    inputs = lines.map((line, index) => {
      const input = JSON.parse(line);
      return typeof input === 'string' ? {id: index, markdown: input}
                                       : {id: input.id, markdown: input.markdown};
    });
  }
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'share-browser-'));
  // The browser's own requests (time, updates) have no page; they go nowhere either.
  const stray = http.createServer((request, response) => {
    response.writeHead(404);
    response.end();
  });
  stray.on('connect', (request, socket) => socket.destroy());
  await new Promise((resolve) => stray.listen(0, '127.0.0.1', resolve));
  const browser = new Browser(binary, userDataDir, stray.address().port);
  let results;
  try {
    if (!(await within(browser.send('Browser.getVersion'), 30000))) {
      throw new Error('the browser did not answer on its DevTools pipe');
    }
    const slots = Number(process.env.KEZ_ORBEL_SHARE_BROWSER_PAGES || 4);
    const waitMs = Number(process.env.KEZ_ORBEL_SHARE_BROWSER_WAIT_MS || 150);
    results = await judgeAll(browser, inputs.map((i) => i.markdown), slots, waitMs,
                             process.argv.includes('--pages'));
  } catch (error) {
    fail(`${error.message}\n${browser.stderr}`);
  } finally {
    await browser.close();
    stray.closeAllConnections();
    stray.close();
    fs.rmSync(userDataDir, {recursive: true, force: true});
  }
  if (selfTest) {
    let failed = 0;
    SELF_TEST.forEach((c, index) => {
      const {findings} = results[index];
      const ok = (findings.length > 0) === c.local &&
                 (!c.reader || findings.some((f) => f.readers.includes(c.reader)));
      failed += ok ? 0 : 1;
      process.stdout.write(`${ok ? 'ok' : 'FAILED'}: ${c.name}: ${findings.length} ` +
                           `finding(s)${findings.map((f) => `\n  ${f.class} in ${f.where}: ` +
                           `${f.value} (${f.readers.join(', ')})`).join('')}\n`);
    });
    process.exit(failed ? 1 : 0);
  }
  process.stdout.write(inputs.map((input, index) => JSON.stringify(
      process.argv.includes('--pages') ? {id: input.id, ...results[index]}
                                       : {id: input.id, findings: results[index].findings}) +
      '\n').join(''), () => process.exit(0));
}

main().catch((error) => fail(error.stack || String(error)));
