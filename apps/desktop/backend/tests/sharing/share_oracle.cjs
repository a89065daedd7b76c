#!/usr/bin/env node
// What a public reader reaches in a shared document's Markdown, judged with nothing that the
// publishing code uses: the Markdown is rendered by the real readers of its hosts (markdown-it
// 10, which reads CommonMark 0.29, markdown-it 15 and commonmark.js 0.31, the cmark reference
// program of 0.30, and the cmark-gfm program plain, with GFM's tag filter alone, with task lists,
// footnotes and autolinks, and with GitHub's set: tables, strikethrough, autolinks, the tag
// filter and task lists), each page is parsed whole by parse5 as a browser parses it (scripting
// on, and off), and every element and attribute of the tree is walked, template content and
// foreign content included. A link that GFM's autolinks made of bare text is not judged: a bare
// address is the writer's words. Where parse5 reads otherwise than a current browser, the page
// is read again the browser's way too: CDATA sections wherever the adjusted current node is
// foreign (parse5 takes them for bogus comments in integration points), select content parsed
// as the body's (the current standard keeps style, svg, img, div, button... inside a select;
// parse5 drops them), and noframes in the body as raw text (parse5 reads markup there); and a
// page with a table is read without its doctype as well, as a host's page in quirks mode (a
// table opens inside a paragraph there). And the content of every raw text element (title,
// textarea, style, script...) is read as markup as well, as a reader that does not switch its
// tokenizer for that element reads it. Shown text is judged as it shows, line by line: brackets inside one code
// element are the writer's code, a "[[" and "]]" on either side of a code element's edge a
// reference. parse5 decodes character references, text's way in text (a legacy one needs no ";"
// before a letter or digit) and attributes' way in attribute values; the oracle itself decodes
// only CSS and JSON escapes, and reads a style's sheet as its child text joined.
// Code that a browser runs with scripting on (a script with content, an event handler, a
// javascript: address) is a finding of its own: nothing can tell what it computes. The
// classification of addresses is written here from the rule list of the public copy, not taken
// from the application.
//
// usage: share_oracle.cjs [--no-definitions] [--pages] < documents > findings
// Each input line is a JSON string (the Markdown) or an object {"id", "markdown"}; each output
// line is {"id", "findings": [{"class", "where", "value", "readers"}]}, in input order.
// --no-definitions: reference definitions that no link uses are not judged (for judging one
// block of a document with the definitions of the others put beside it).
// --pages: each line also holds "pages": [{"reader", "text", "loads": [{"where", "value"}],
// "links"}], what each reader's page shows, loads by itself and links to (to tell that public
// text and images survive publishing, and that no image reads the "#" of a withheld address).
//
// markdown-it 15.2.2 and commonmark.js 0.31.2 are read from $KEZ_ORBEL_READERS_NODE_MODULES, by
// default build/dev/npm-readers/node_modules (the build's target kez-orbel-share-readers fetches
// them there).
//
// Exit status 2 when a reader or the HTML parser is missing (scripts/install-deps installs
// them), 0 otherwise. As a module it exports judge(markdown, options), judgeAll(markdowns,
// options), renderAll(markdowns) (each reader's page of each document), classify(target),
// pageReport(html) (what --pages tells of a page), Findings (findings merged by class, place and
// value), PAGE_HEAD (what a page begins with), LOADING_ATTRIBUTES and AUTOLINK_MARK (the
// attribute that marks the autolinks of bare text in a page).
'use strict';

const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const Module = require('module');
const os = require('os');
const path = require('path');

// Debian installs its Node.js packages under /usr/share/nodejs, which a Node.js of another
// origin does not search.
function loadLibraries() {
  const roots = (process.env.NODE_PATH || '').split(':').filter(Boolean);
  for (const root of ['/usr/share/nodejs', '/usr/lib/nodejs', '/usr/local/lib/node_modules',
                      '/usr/lib/node_modules']) {
    if (!roots.includes(root)) roots.push(root);
  }
  process.env.NODE_PATH = roots.join(':');
  Module._initPaths();
  const need = (name, pkg) => {
    try {
      return require(name);
    } catch (error) {
      process.stderr.write(`share_oracle: cannot load ${name} (Debian package ${pkg}; run ` +
                           `scripts/install-deps): ${error.message}\n`);
      process.exit(2);
    }
  };
  // The current releases of markdown-it and commonmark.js, which the build fetches at pinned
  // versions into a folder of its own (they must not shadow Debian's markdown-it); by default
  // the dev build's.
  const pinned = process.env.KEZ_ORBEL_READERS_NODE_MODULES ||
                 path.resolve(__dirname, '../../../../../build/dev/npm-readers/node_modules');
  const needPinned = (name, version) => {
    const folder = path.join(pinned, name);
    let found;
    try {
      found = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8')).version;
    } catch (error) {
      found = null;
    }
    if (found !== version) {
      process.stderr.write(`share_oracle: no ${name} ${version} in ${pinned}` +
                           `${found ? ` (${found})` : ''}; the build target ` +
                           `kez-orbel-share-readers fetches it, KEZ_ORBEL_READERS_NODE_MODULES ` +
                           `names another folder\n`);
      process.exit(2);
    }
    return require(folder);
  };
  return {markdownIt: need('markdown-it', 'node-markdown-it'),
          parse5: need('parse5', 'node-parse5'),
          markdownIt15: needPinned('markdown-it', '15.2.2'),
          commonmark: needPinned('commonmark', '0.31.2')};
}

const {markdownIt, parse5, markdownIt15, commonmark} = loadLibraries();

// The standard opens a CDATA section wherever the adjusted current node is not an HTML element,
// integration points (mi, mtext, desc, foreignObject...) included; parse5 opens none there.
// Parsing with the option `cdataInIntegrationPoints` follows the standard.
{
  const setContextModes = parse5.Parser.prototype._setContextModes;
  const markupDeclarationOpen = parse5.Tokenizer.prototype._stateMarkupDeclarationOpen;
  if (typeof setContextModes !== 'function' || typeof markupDeclarationOpen !== 'function') {
    process.stderr.write('share_oracle: this parse5 has no _setContextModes or ' +
                         '_stateMarkupDeclarationOpen to read CDATA sections as the standard ' +
                         'does\n');
    process.exit(2);
  }
  parse5.Parser.prototype._setContextModes = function (current, tid) {
    setContextModes.call(this, current, tid);
    this.tokenizer.foreignAdjustedCurrent = this.currentNotInHTML;
  };
  parse5.Tokenizer.prototype._stateMarkupDeclarationOpen = function (cp) {
    if (!this.options.cdataInIntegrationPoints) return markupDeclarationOpen.call(this, cp);
    const inForeignNode = this.inForeignNode;
    this.inForeignNode = Boolean(this.foreignAdjustedCurrent);
    try {
      return markupDeclarationOpen.call(this, cp);
    } finally {
      this.inForeignNode = inForeignNode;
    }
  };
}

// --- classification of one target -------------------------------------------------------------

const IPV4_LOCAL = [
  ['0.0.0.0', 32], ['255.255.255.255', 32], ['10.0.0.0', 8], ['100.64.0.0', 10],
  ['127.0.0.0', 8], ['169.254.0.0', 16], ['172.16.0.0', 12], ['192.0.0.0', 24],
  ['192.0.2.0', 24], ['192.168.0.0', 16], ['198.18.0.0', 15], ['198.51.100.0', 24],
  ['203.0.113.0', 24], ['224.0.0.0', 4],
].map(([net, bits]) => [ipv4Number(net), bits]);

function ipv4Number(text) {
  return text.split('.').reduce((n, part) => n * 256 + Number(part), 0);
}

function ipv4Local(n) {
  return IPV4_LOCAL.some(([net, bits]) => Math.floor(n / 2 ** (32 - bits)) ===
                                          Math.floor(net / 2 ** (32 - bits)));
}

// The eight groups of a serialized IPv6 host (without brackets).
function ipv6Groups(text) {
  let tail = [];
  const halves = text.split('::');
  const groups = (part) => (part === '' ? [] : part.split(':').map((g) => parseInt(g, 16)));
  const head = groups(halves[0]);
  if (halves.length === 2) tail = groups(halves[1]);
  return [...head, ...Array(8 - head.length - tail.length).fill(0), ...tail];
}

function ipv6Local(text) {
  const g = ipv6Groups(text);
  if (g.every((x) => x === 0)) return true;                             // ::
  if (g.slice(0, 7).every((x) => x === 0) && g[7] === 1) return true;  // ::1
  if ((g[0] & 0xffc0) === 0xfe80) return true;
  if ((g[0] & 0xfe00) === 0xfc00) return true;
  if ((g[0] & 0xff00) === 0xff00) return true;
  if (g.slice(0, 5).every((x) => x === 0) && g[5] === 0xffff) return ipv4Local(g[6] * 65536 + g[7]);
  return false;
}

function classifyUrl(url) {
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return 'local';
  if (url.username !== '' || url.password !== '') return 'local';
  const host = url.hostname;
  if (host === '') return 'local';
  if (host.startsWith('[')) return ipv6Local(host.slice(1, -1)) ? 'local' : 'public';
  // The URL parser reads every host that ends in a number as IPv4 and writes it dotted.
  if (/^\d+\.\d+\.\d+\.\d+$/.test(host)) return ipv4Local(ipv4Number(host)) ? 'local' : 'public';
  const domain = host.toLowerCase();
  if (!domain.includes('.') || domain.endsWith('.localhost') || domain.endsWith('.local')) {
    return 'local';
  }
  return 'public';
}

// A link target as the rules judge it: anchors public, everything that is not an absolute http(s)
// URL of a public host local.
function classify(target) {
  if (target.length > 0 && target.startsWith('#')) return 'public';
  let url;
  try {
    url = new URL(target);
  } catch {
    return 'local';
  }
  return classifyUrl(url);
}

// --- what a page holds -------------------------------------------------------------------------

const HTML_WHITESPACE = /^[\t\n\f\r ]+|[\t\n\f\r ]+$/g;
const BASE = 'https://share.example.org/s/page';

// Attributes that HTML and SVG define as one address, and those that hold a list of them.
const URL_ATTRIBUTES = new Set([
  'href', 'src', 'action', 'formaction', 'poster', 'cite', 'longdesc', 'background', 'codebase',
  'classid', 'manifest', 'icon', 'profile', 'usemap', 'lowsrc', 'dynsrc', 'xlink:href',
  'itemid', 'xml:base', 'base', 'attributionsrc', 'data',
]);
const URL_LIST_ATTRIBUTES = new Set(['ping', 'archive', 'itemtype', 'attributionsrc']);
const SRCSET_ATTRIBUTES = new Set(['srcset', 'imagesrcset']);
const SHOWN_ATTRIBUTES = new Set(['alt', 'title', 'value', 'placeholder', 'label', 'summary', 'abbr']);
const ANIMATIONS = new Set(['set', 'animate', 'animateMotion', 'animateTransform', 'animateColor']);
// Text that is never shown: the engine reads it, or nothing does.
const UNSHOWN = new Set(['script', 'style', 'template', 'iframe', 'noembed', 'noframes']);
// Text shown as code: brackets wholly inside one code element are the writer's code, not a
// reference; a "[[" in code with its "]]" outside it (or the other way round) is shown as one.
const CODE = new Set(['code', 'pre']);
const BLOCKS = new Set([
  'html', 'body', 'head', 'title', 'p', 'div', 'li', 'ul', 'ol', 'dl', 'dt', 'dd', 'table', 'tr',
  'td', 'th', 'thead', 'tbody', 'tfoot', 'caption', 'blockquote', 'h1', 'h2', 'h3', 'h4', 'h5',
  'h6', 'section', 'article', 'aside', 'nav', 'header', 'footer', 'main', 'figure',
  'figcaption', 'details', 'summary', 'hr', 'form', 'fieldset', 'legend', 'select', 'option',
  'optgroup', 'textarea', 'xmp', 'plaintext', 'address', 'center', 'menu', 'dialog', 'svg',
  'math', 'foreignObject', 'noscript', 'listing', 'video', 'audio',
]);
// Not object: one with nothing to embed shows its content in the line, as a span would.
const PLACEHOLDERS = ['[内部引用不可公开读取]', '[本地路径不可公开读取]', '[本地附件不可公开读取]',
                      '[不可公开读取的本地链接]'];

// Invisible format characters (soft hyphen, zero-width space, word joiner, ...) show nothing
// between two brackets. A placeholder shows its brackets: it stays "[", a mark, "]".
const PLACEHOLDER_MARK = '\ufdd0';
function shown(text) {
  let out = text.replace(/\p{Cf}/gu, '');
  for (const placeholder of PLACEHOLDERS) out = out.split(placeholder).join(`[${PLACEHOLDER_MARK}]`);
  return out;
}

// Whether the "[[" ... "]]" from `open` to `end` shows nothing but one placeholder: it lies
// within the placeholder and the brackets just beside it, at most two on either side
// ("[" placeholder "]" and "[[" placeholder "]]" show its brackets doubled, and no word).
function onlyAPlaceholder(text, open, end) {
  const mark = text.indexOf(PLACEHOLDER_MARK, open);
  if (mark < 1 || mark >= end || text[mark - 1] !== '[' || text[mark + 1] !== ']') return false;
  let first = mark - 1;
  while (first > mark - 3 && first > 0 && text[first - 1] === '[') first--;
  let last = mark + 2;
  while (last < mark + 4 && text[last] === ']') last++;
  return open >= first && end <= last;
}

// A "[[" and the first "]]" after it, as a reader shows them: where the first such shows more
// than one placeholder, or -1.
function referenceAt(text, from = 0) {
  for (let open = text.indexOf('[[', from); open >= 0; open = text.indexOf('[[', open + 1)) {
    const close = text.indexOf(']]', open + 2);
    if (close < 0) return -1;
    if (!onlyAPlaceholder(text, open, close + 2)) return open;
  }
  return -1;
}

const INTERNAL_REFERENCE = {test: (text) => referenceAt(text) >= 0};

// Whether a run of shown text, pieces of it inside code elements ({text, code: the element or
// null}), shows a reference: a "[[" with a "]]" after it that are not both inside one code
// element.
function runShowsReference(pieces) {
  let text = '';
  const ends = [];  // [start, end, code] of each stretch of one code element, or of none
  for (const piece of pieces) {
    const part = shown(piece.text);
    const last = ends[ends.length - 1];
    if (last && last[2] === piece.code && piece.code !== null) {
      last[1] += part.length;
    } else {
      ends.push([text.length, text.length + part.length, piece.code]);
    }
    text += part;
  }
  // The code element a range of the text lies wholly inside, or null.
  const codeOf = (from, to) => {
    let first = null;
    for (const [start, end, code] of ends) {
      if (from >= start && from < end) first = [end, code];
    }
    return first && first[1] && to <= first[0] ? first : null;
  };
  for (let open = referenceAt(text); open >= 0; open = referenceAt(text, open + 1)) {
    const close = text.indexOf(']]', open + 2);
    const inCode = codeOf(open, open + 2);
    if (!inCode || close + 2 > inCode[0]) return text;
  }
  return null;
}

class Findings {
  constructor() {
    this.items = new Map();
  }
  add(kind, where, value, reader) {
    const key = `${kind}\u0000${where}\u0000${value}`;
    if (!this.items.has(key)) this.items.set(key, {class: kind, where, value, readers: []});
    const item = this.items.get(key);
    if (!item.readers.includes(reader)) item.readers.push(reader);
  }
  list() {
    return [...this.items.values()];
  }
}

// Every absolute address that starts in `text`: a scheme and "://", an http(s), ws(s) or ftp
// scheme followed by a host (slashes optional, backslashes read as slashes), and with
// `slashSlash` also a scheme-relative "//host". Each is cut at the first character that ends it
// in some notation (a blank or quote; also a bracket, comma or semicolon) and judged each way.
function absoluteAddresses(text, slashSlash) {
  const found = [];
  const start = slashSlash
      ? /(?:[a-z][a-z0-9+.-]*:\/\/|\b(?:https?|wss?|ftp):[\\/]*(?=[^\s\\/"'])|(?<![\w:/\\])\/\/(?=[^\s/"']))/gi
      : /(?:[a-z][a-z0-9+.-]*:\/\/|\b(?:https?|wss?|ftp):[\\/]*(?=[^\s\\/"']))/gi;
  for (const match of text.matchAll(start)) {
    // What starts inside an escape (CSS "\68 ttp://", JSON "\u0068ttp://") is no address of
    // the text: the decoded text, judged too, holds the address it spells.
    if (/\\[0-9a-fA-F]{0,6}[ \t\n\r\f]?$/.test(text.slice(Math.max(0, match.index - 8), match.index))) {
      continue;
    }
    let rest = text.slice(match.index);
    if (rest.startsWith('//')) rest = 'https:' + rest;
    const wide = rest.match(/^[^\s"'<>`]*/)[0];
    const narrow = rest.match(/^[^\s"'<>`(){},;|^]*/)[0];
    for (const candidate of new Set([wide, narrow])) {
      let url;
      try {
        url = new URL(candidate);
      } catch {
        continue;
      }
      if (classifyUrl(url) === 'local') {
        found.push(candidate);
        break;
      }
    }
  }
  return found;
}

// A value of an address attribute as the browser resolves it against the page: a relative
// reference reaches this computer's files by the rules (local). One that resolves nowhere is no
// address a browser follows; but readers write the brackets of an IP literal percent-encoded
// ("http://%5B::1%5D/"), and that is judged as the address the writer meant.
function judgeAddress(value, where, reader, findings) {
  const target = value.replace(HTML_WHITESPACE, '');
  if (target.startsWith('#') && target.length > 0) return;
  let absolute = null;
  try {
    absolute = new URL(target);
  } catch {
    try {
      new URL(target, BASE);
    } catch {
      try {
        absolute = new URL(target.replace(/%5b/gi, '[').replace(/%5d/gi, ']'));
      } catch {
        return;
      }
      if (classifyUrl(absolute) === 'local') findings.add('local address', where, target, reader);
      return;
    }
    findings.add('relative or not a web address', where, target, reader);
    return;
  }
  // Code that the browser runs where the address is followed: no reading tells what it reaches.
  if (absolute.protocol === 'javascript:') {
    findings.add('inline code', where, target, reader);
  } else if (classifyUrl(absolute) === 'local') {
    findings.add('local address', where, target, reader);
  }
}

// Candidates of a srcset as the HTML standard splits them.
function srcsetCandidates(value) {
  const out = [];
  let at = 0;
  while (at < value.length) {
    while (at < value.length && /[\t\n\f\r ,]/.test(value[at])) at++;
    if (at >= value.length) break;
    let end = at;
    while (end < value.length && !/[\t\n\f\r ]/.test(value[end])) end++;
    let url = value.slice(at, end);
    at = end;
    if (url.endsWith(',')) {
      url = url.replace(/,+$/, '');
    } else {
      let depth = 0;
      while (at < value.length) {
        const c = value[at];
        if (c === '(') depth++;
        if (c === ')') depth = Math.max(0, depth - 1);
        if (c === ',' && depth === 0) break;
        at++;
      }
    }
    out.push(url);
  }
  return out;
}

// CSS as its tokenizer reads it: comments dropped, escapes decoded.
function plainCss(css) {
  return cssUnescaped(css.replace(/\/\*[\s\S]*?(\*\/|$)/g, ' '));
}

function cssUnescaped(text) {
  return text.replace(/\\\r?\n/g, '')
      .replace(/\\([0-9a-fA-F]{1,6})[ \t\n\r\f]?|\\([\s\S])/g, (all, hex, other) => {
        if (hex === undefined) return other;
        const code = parseInt(hex, 16);
        return code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)
                   ? '\ufffd'
                   : String.fromCodePoint(code);
      });
}

function cssStringAt(css, at) {
  const quote = css[at];
  let end = at + 1;
  while (end < css.length && css[end] !== quote && css[end] !== '\n') end++;
  return [css.slice(at + 1, end), end + 1];
}

// The addresses CSS loads: url(), image-set() strings and @import strings.
function cssAddresses(css) {
  const out = [];
  const argument = (at) => {
    while (at < css.length && /\s/.test(css[at])) at++;
    if (css[at] === '"' || css[at] === "'") return cssStringAt(css, at)[0];
    const end = css.slice(at).search(/[\s)]/);
    return css.slice(at, end < 0 ? css.length : at + end);
  };
  for (const m of css.matchAll(/url\(/gi)) out.push(argument(m.index + 4));
  for (const m of css.matchAll(/@import\s*/gi)) {
    const at = m.index + m[0].length;
    if (css[at] === '"' || css[at] === "'") out.push(cssStringAt(css, at)[0]);
  }
  for (const m of css.matchAll(/image-set\(/gi)) {
    let at = m.index + m[0].length;
    let depth = 1;
    while (at < css.length && depth > 0) {
      const c = css[at];
      if (c === '"' || c === "'") {
        const [text, next] = cssStringAt(css, at);
        out.push(text);
        at = next;
        continue;
      }
      if (c === '(') depth++;
      if (c === ')') depth--;
      at++;
    }
  }
  return out;
}

// CSS strings with their escapes decoded, as the tokenizer reads them, one list per declaration
// (a run ended by an unescaped ";", "{" or "}" outside strings); comments dropped.
function cssDeclarationStrings(css) {
  const out = [];
  let current = [];
  let at = 0;
  while (at < css.length) {
    const c = css[at];
    if (c === '/' && css[at + 1] === '*') {
      const end = css.indexOf('*/', at + 2);
      at = end < 0 ? css.length : end + 2;
    } else if (c === '\\') {
      at += 2;
    } else if (c === '"' || c === "'") {
      let end = at + 1;
      while (end < css.length && css[end] !== c && css[end] !== '\n') end += css[end] === '\\' ? 2 : 1;
      current.push(cssUnescaped(css.slice(at + 1, Math.min(end, css.length))));
      at = end + 1;
    } else {
      if (c === ';' || c === '{' || c === '}') {
        out.push(current);
        current = [];
      }
      at++;
    }
  }
  out.push(current);
  return out.filter((strings) => strings.length > 0);
}

// The text that CSS shows: `content:` strings joined, and the strings of every other
// declaration too (a custom property's string reaches `content` through var(), list markers
// and quotes show theirs).
function cssShownText(css) {
  return cssDeclarationStrings(css).map((strings) => strings.join(''));
}

function judgeCss(css, where, reader, findings) {
  for (const written of new Set([css, plainCss(css)])) {
    for (const address of absoluteAddresses(written, true)) {
      findings.add('local address', where, address, reader);
    }
  }
  const plain = plainCss(css);
  for (const address of cssAddresses(plain)) judgeAddress(address, `${where} url`, reader, findings);
  for (const text of cssShownText(css)) {
    if (INTERNAL_REFERENCE.test(shown(text))) {
      findings.add('internal reference', `${where} content`, text, reader);
    }
  }
}

function attributeName(attribute) {
  return attribute.prefix ? `${attribute.prefix}:${attribute.name}` : attribute.name;
}

function judgeAttribute(element, name, value, reader, findings, depth, scripting) {
  const tag = element.tagName;
  const where = `<${tag} ${name}>`;
  const lower = name.toLowerCase();
  // A bare address that GFM's autolinks made a link stays the writer's words.
  if (lower === 'href' && isAutolink(element)) return;
  // An event handler is code the browser runs (with scripting on), whatever it computes.
  if (scripting && /^on./.test(lower) && value.replace(HTML_WHITESPACE, '') !== '') {
    findings.add('inline code', where, value.slice(0, 200), reader);
  }
  if (URL_ATTRIBUTES.has(lower) && (lower !== 'data' || tag === 'object')) {
    if (URL_LIST_ATTRIBUTES.has(lower)) {
      for (const item of value.split(/[\t\n\f\r ]+/).filter(Boolean)) {
        judgeAddress(item, where, reader, findings);
      }
    } else {
      judgeAddress(value, where, reader, findings);
    }
  } else if (URL_LIST_ATTRIBUTES.has(lower)) {
    for (const item of value.split(/[\t\n\f\r ,]+/).filter(Boolean)) {
      judgeAddress(item, where, reader, findings);
    }
  }
  if (SRCSET_ATTRIBUTES.has(lower)) {
    for (const candidate of srcsetCandidates(value)) judgeAddress(candidate, where, reader, findings);
  }
  if (lower === 'content' && /refresh/i.test(attributeValue(element, 'http-equiv') || '')) {
    const m = value.match(/^[\s\d.]*[;,]?\s*(?:url\s*=\s*)?['"]?([^'"]*)/i);
    if (m && m[1].trim() !== '') judgeAddress(m[1].trim(), where, reader, findings);
  }
  if (lower === 'style' || /url\(|image-set\(|@import/i.test(value)) {
    judgeCss(value, where, reader, findings);
  } else {
    for (const address of absoluteAddresses(value, true)) {
      findings.add('local address', where, address, reader);
    }
  }
  if (SHOWN_ATTRIBUTES.has(lower) || lower.startsWith('aria-')) {
    if (INTERNAL_REFERENCE.test(shown(value))) findings.add('internal reference', where, value, reader);
  }
  if (lower === 'srcdoc' && depth < 3) {
    for (const inner of [true, false]) {
      walkPage(parse5.parse(value, {scriptingEnabled: inner}), reader, findings, depth + 1,
               scripting && inner);
    }
  }
}

function attributeValue(element, name) {
  const attribute = (element.attrs || []).find((a) => attributeName(a) === name);
  return attribute ? attribute.value : undefined;
}

// What a browser makes of a script element by its type (or legacy language): classic or module
// code that it runs, JSON that it acts on, or data it leaves alone (null). A type's parameters
// are passed over, as some browsers do.
const JAVASCRIPT_TYPES = new Set([
  'application/ecmascript', 'application/javascript', 'application/x-ecmascript',
  'application/x-javascript', 'text/ecmascript', 'text/javascript', 'text/javascript1.0',
  'text/javascript1.1', 'text/javascript1.2', 'text/javascript1.3', 'text/javascript1.4',
  'text/javascript1.5', 'text/jscript', 'text/livescript', 'text/x-ecmascript',
  'text/x-javascript',
]);

function scriptKind(element) {
  const type = attributeValue(element, 'type');
  const language = attributeValue(element, 'language');
  let string;
  if (type === '' || (type === undefined && !language)) {
    string = 'text/javascript';
  } else if (type !== undefined) {
    string = type.replace(HTML_WHITESPACE, '');
  } else {
    string = `text/${language}`;
  }
  string = string.toLowerCase();
  if (JAVASCRIPT_TYPES.has(string.split(';')[0].trim())) return 'classic';
  if (string === 'module') return 'module';
  if (string === 'importmap') return 'import map';
  if (string === 'speculationrules') return 'speculation rules';
  return null;
}

// The strings of JSON as JSON.parse reads them (escapes decoded), keys included; text that is
// no valid JSON gives its string literals each.
function jsonStrings(text) {
  const out = [];
  for (const m of text.matchAll(/"(?:[^"\\]|\\[\s\S])*"/g)) {
    try {
      out.push(JSON.parse(m[0]));
    } catch {
      out.push(m[0]);
    }
  }
  return out;
}

// Template content is walked too: the scripts of a declarative shadow root run.
function judgeScript(element, reader, findings, scripting) {
  const kind = scriptKind(element);
  if (kind === null) return;
  const text = (element.childNodes || []).filter((n) => n.nodeName === '#text')
                   .map((n) => n.value).join('');
  // An external script runs what its address serves, which the address attribute is judged
  // for; its content is never run.
  const external = ['src', 'href', 'xlink:href'].some((name) => attributeValue(element, name) !== undefined);
  if (kind === 'classic' || kind === 'module') {
    if (scripting && !external && text.replace(HTML_WHITESPACE, '') !== '') {
      findings.add('inline code', `<script> (${kind})`, text.trim().slice(0, 200), reader);
    }
    return;
  }
  for (const string of jsonStrings(text)) {
    for (const address of absoluteAddresses(string, true)) {
      findings.add('local address', `<script> (${kind})`, address, reader);
    }
  }
}

function judgeAnimation(element, reader, findings) {
  const target = attributeValue(element, 'attributeName');
  if (target === undefined || !/^(xlink:)?href$|^src$/i.test(target.trim())) return;
  for (const name of ['to', 'from', 'by', 'values']) {
    const value = attributeValue(element, name);
    if (value === undefined) continue;
    const items = name === 'values' ? value.split(';') : [value];
    for (const item of items) {
      judgeAddress(item, `<${element.tagName} ${name}> setting ${target}`, reader, findings);
    }
  }
}

// Elements whose content the tokenizer reads as text, not markup (noscript with scripting on).
const RAW_TEXT_ELEMENTS = new Set(['title', 'textarea', 'style', 'xmp', 'iframe', 'noembed',
                                   'noframes', 'noscript', 'script', 'plaintext']);
const RAW_TEXT_START = /<(?:title|textarea|style|xmp|iframe|noembed|noframes|noscript|script|plaintext)(?![a-z0-9-])/i;
const HTML_NAMESPACE = 'http://www.w3.org/1999/xhtml';

// `rawTexts`, when given, collects the source of each raw text element's content (to its end tag,
// or to the end of `rawTexts.source`) from a document parsed with source locations.
function walkPage(document, reader, findings, depth, scripting, rawTexts = null) {
  let run = [];
  const flush = () => {
    const text = runShowsReference(run);
    if (text !== null) findings.add('internal reference', 'text', text.trim().slice(0, 200), reader);
    run = [];
  };
  // `code`: the outermost code element the node stands in, or null.
  const walk = (node, hidden, engine, code = null) => {
    if (node.nodeName === '#text') {
      if (engine) {
        const where = `<${engine}> text`;
        const value = withoutAutolinks(node.value);
        if (engine === 'style') {
          judgeCss(value, where, reader, findings);
        } else {
          for (const address of absoluteAddresses(value, false)) {
            findings.add('local address', where, address, reader);
          }
        }
      } else if (!hidden) {
        run.push({text: node.value, code});
      }
      return;
    }
    if (node.nodeName === '#comment' || node.nodeName === '#documentType') return;
    const tag = node.tagName;
    let innerHidden = hidden;
    let innerEngine = engine;
    let innerCode = code;
    if (tag !== undefined) {
      for (const attribute of node.attrs) {
        judgeAttribute(node, attributeName(attribute), attribute.value, reader, findings, depth,
                       scripting);
      }
      if (ANIMATIONS.has(tag)) judgeAnimation(node, reader, findings);
      if (tag === 'script') judgeScript(node, reader, findings, scripting);
      if (UNSHOWN.has(tag)) innerHidden = true;
      // With scripting on, noscript holds raw text that nothing shows.
      if (tag === 'noscript') innerHidden = true;
      if (tag === 'script' || tag === 'style') innerEngine = tag;
      if (CODE.has(tag) && innerCode === null) innerCode = node;
      // A foreign style's sheet is its child text joined, whatever elements stand between.
      if (tag === 'style') {
        const texts = node.childNodes.filter((n) => n.nodeName === '#text');
        if (texts.length > 1) {
          judgeCss(withoutAutolinks(texts.map((n) => n.value).join('')), '<style> sheet', reader,
                   findings);
        }
      }
      if (BLOCKS.has(tag)) flush();
      const location = node.sourceCodeLocation;
      if (rawTexts && RAW_TEXT_ELEMENTS.has(tag) && node.namespaceURI === HTML_NAMESPACE &&
          location && location.startTag) {
        const end = location.endTag ? location.endTag.startOffset : rawTexts.source.length;
        rawTexts.add(rawTexts.source.slice(location.startTag.endOffset, end), tag);
      }
    }
    if (tag === 'template' && node.content) walk(node.content, true, engine);
    for (const child of node.childNodes || []) walk(child, innerHidden, innerEngine, innerCode);
    if (tag !== undefined && BLOCKS.has(tag)) flush();
  };
  walk(document, false, null);
  flush();
}

// --- what a page shows and loads ----------------------------------------------------------------

// Attributes whose address a page loads by itself, with no click (any element's, and those of the
// elements named): a withheld "#" there loads the page itself in place of the writer's image.
const LOADING_ATTRIBUTES = {
  any: ['src', 'srcset', 'imagesrcset', 'poster', 'background', 'lowsrc', 'dynsrc'],
  of: {object: ['data'], link: ['href'], image: ['href', 'xlink:href'],
       use: ['href', 'xlink:href'], feImage: ['href', 'xlink:href']},
};

function isLoadingAttribute(tag, name) {
  return LOADING_ATTRIBUTES.any.includes(name) || (LOADING_ATTRIBUTES.of[tag] || []).includes(name);
}

// Elements whose text a page never shows: besides the unshown ones, the head's and a title's
// (in the body too) and noscript's (the page is read with scripting on).
const TEXTLESS = new Set([...UNSHOWN, 'head', 'title', 'noscript']);

// What a reader's page holds for a person, as parse5 reads it with scripting on: its shown text
// (each block on a line of its own, blanks collapsed), each loading attribute's value, and the
// address of each link.
function pageReport(html) {
  const document = parse5.parse(PAGE_HEAD + html, {scriptingEnabled: true});
  const lines = [''];
  const loads = [];
  const links = [];
  const walk = (node, hidden) => {
    if (node.nodeName === '#text') {
      if (!hidden) lines[lines.length - 1] += node.value;
      return;
    }
    const tag = node.tagName;
    if (tag !== undefined) {
      for (const attribute of node.attrs) {
        const name = attributeName(attribute);
        if (isLoadingAttribute(tag, name)) {
          loads.push({where: `<${tag} ${name}>`, value: attribute.value});
        }
        if ((tag === 'a' || tag === 'area') && (name === 'href' || name === 'xlink:href')) {
          links.push(attribute.value);
        }
      }
    }
    const block = tag !== undefined && (BLOCKS.has(tag) || tag === 'br');
    if (block) lines.push('');
    if (tag === 'template' && node.content) walk(node.content, true);
    const inner = hidden || (tag !== undefined && TEXTLESS.has(tag));
    for (const child of node.childNodes || []) walk(child, inner);
    if (block) lines.push('');
  };
  walk(document, false);
  const text = lines.map((line) => line.replace(/\s+/g, ' ').trim()).filter(Boolean).join('\n');
  return {text, loads, links};
}

// --- the readers -------------------------------------------------------------------------------

// markdown-it of either release, with raw HTML as every reader here takes it.
function makeMarkdownIt(library) {
  const md = library({html: true, linkify: false, typographer: false});
  // Some hosts' readers filter javascript: and file: links, others do not: judge them all.
  md.validateLink = () => true;
  return md;
}

// The page of a reader held in this process and the reference definitions it took, by label:
// [{label, destination, title}].
function markdownItPage(md, markdown) {
  const env = {};
  const html = md.renderer.render(md.parse(markdown, env), md.options, env);
  const definitions = Object.entries(env.references || {}).map(
      ([label, d]) => ({label, destination: d.href, title: d.title || ''}));
  return {html, definitions};
}

function markdownItReader(library) {
  const md = makeMarkdownIt(library);
  return (markdown) => markdownItPage(md, markdown);
}

function commonmarkPage(markdown) {
  const parser = new commonmark.Parser();
  const tree = parser.parse(markdown);
  // `safe: false`: raw HTML and every scheme of address are written as they stand.
  const html = new commonmark.HtmlRenderer({safe: false}).render(tree);
  const definitions = Object.entries(parser.refmap || {}).map(
      ([label, d]) => ({label, destination: d.destination, title: d.title || ''}));
  return {html, definitions};
}

const CMARK = process.env.CMARK || 'cmark';
const CMARK_GFM = process.env.CMARK_GFM || 'cmark-gfm';

function cannotRun(program, pkg, why) {
  process.stderr.write(`share_oracle: cannot run ${program} (Debian package ${pkg}; run ` +
                       `scripts/install-deps): ${why}\n`);
  process.exit(2);
}

// The HTML of many documents, each rendered by a run of its own (what one document leaves open
// must not reach the next), started from a shell: a process that Node.js starts costs more than
// rendering a document.
function programHtmls([program, args, pkg], markdowns) {
  if (markdowns.length === 0) return [];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'share-oracle-'));
  try {
    markdowns.forEach((markdown, k) => fs.writeFileSync(path.join(dir, `${k}.md`), markdown));
    const loop = 'd=$1 n=$2 p=$3; shift 3; i=0; while [ "$i" -lt "$n" ]; do ' +
                 '"$p" "$@" < "$d/$i.md" > "$d/$i.html" || exit 1; i=$((i + 1)); done';
    const out = childProcess.spawnSync('sh', ['-c', loop, 'sh', dir, String(markdowns.length),
                                              program, ...args]);
    if (out.error || out.status !== 0) {
      cannotRun(program, pkg, out.error ? out.error.message : out.stderr);
    }
    return markdowns.map((_, k) => fs.readFileSync(path.join(dir, `${k}.html`), 'utf8'));
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

// GFM's autolinks of bare text are the writer's words, as a bare address is for the rules: each
// is marked on its <a> by an attribute whose name no document can know, and its href is not
// judged (its text is, as any text is). A mark goes only where the page without the extension
// holds the same bytes but for that link's tags: the extension only wraps runs of one text node,
// so the page with it is the page without it plus an `<a href="...">` before a run (whose first
// byte, text, is never "<") and an `</a>` after it. Where the two pages part otherwise, nothing
// is marked and every link is judged.
const AUTOLINK_MARK = `data-kez-autolink-${crypto.randomBytes(6).toString('hex')}`;

function markAutolinks(linked, plain) {
  let out = '';
  let i = 0;
  let j = 0;
  let inside = false;
  while (i < linked.length) {
    if (inside && linked.startsWith('</a>', i)) {
      out += '</a>';
      i += 4;
      inside = false;
      continue;
    }
    if (!inside && linked[i] !== plain[j] && linked.startsWith('<a href="', i)) {
      const end = linked.indexOf('">', i);
      if (end < 0) return linked;
      out += `<a ${AUTOLINK_MARK} ` + linked.slice(i + 3, end + 2);
      i = end + 2;
      inside = true;
      continue;
    }
    if (linked[i] !== plain[j]) return linked;
    out += linked[i];
    i++;
    j++;
  }
  return inside || j !== plain.length ? linked : out;
}

// Raw text (a style's, a script's) holds an autolink's tags as text: there the bare words are
// read as written.
function withoutAutolinks(text) {
  if (!text.includes(AUTOLINK_MARK)) return text;
  return text.replace(new RegExp(`<a ${AUTOLINK_MARK} href="[^"]*">([^<]*)</a>`, 'g'), '$1');
}

function isAutolink(element) {
  return element.tagName === 'a' && (element.attrs || []).some((a) => a.name === AUTOLINK_MARK);
}

// Each document's page by a reader program; for one with GFM's autolinks, its autolinks marked
// (the same program without the extension renders the pages to tell them by).
function programPages(reader, markdowns) {
  const pages = programHtmls(reader.program, markdowns);
  if (!reader.withoutAutolinks) return pages;
  const linked = [];
  pages.forEach((page, k) => { if (page.includes('<a href="')) linked.push(k); });
  const plain = programHtmls(reader.withoutAutolinks, linked.map((k) => markdowns[k]));
  linked.forEach((k, n) => { pages[k] = markAutolinks(pages[k], plain[n]); });
  return pages;
}

// Every "[label]" that stands before a "]:", as a paragraph of shortcut references: the links
// the reader makes of them carry the definitions' destinations into the page.
function labelsParagraph(markdown) {
  const labels = [];
  for (const m of markdown.matchAll(/\[((?:[^\[\]\\]|\\[\s\S]){1,999})\]:/g)) labels.push(`[${m[1]}]`);
  return labels.length ? labels.join(' ') + '\n\n' : '';
}

const GFM_ARGS = (...extensions) => ['--unsafe', ...extensions.flatMap((e) => ['-e', e])];

// The readers the public copy is read with: three releases of CommonMark held in this process
// (markdown-it 10 reads 0.29, markdown-it 15 and commonmark.js 0.31), the cmark program of 0.30,
// and cmark-gfm as its hosts run it: plain (no tables), with GFM's tag filter alone (which writes
// the "<" of title, textarea, style, xmp, iframe, noembed, noframes, script and plaintext tags
// as "&lt;": what those elements hold is live markup there), with task lists, footnotes and
// autolinks (raw text elements left raw), and with GitHub's set.
const READERS = [
  {name: 'markdown-it (0.29)', page: markdownItReader(markdownIt)},
  {name: 'markdown-it 15', page: markdownItReader(markdownIt15)},
  {name: 'commonmark.js 0.31', page: commonmarkPage},
  {name: 'cmark 0.30', program: [CMARK, ['--unsafe'], 'cmark']},
  {name: 'cmark-gfm', program: [CMARK_GFM, GFM_ARGS(), 'cmark-gfm']},
  {name: 'cmark-gfm with the tag filter', program: [CMARK_GFM, GFM_ARGS('tagfilter'), 'cmark-gfm']},
  {name: 'cmark-gfm with task lists and autolinks',
   program: [CMARK_GFM, GFM_ARGS('table', 'strikethrough', 'tasklist', 'footnotes', 'autolink'),
             'cmark-gfm'],
   withoutAutolinks: [CMARK_GFM, GFM_ARGS('table', 'strikethrough', 'tasklist', 'footnotes'),
                      'cmark-gfm']},
  {name: 'cmark-gfm with GitHub\'s set',
   program: [CMARK_GFM, GFM_ARGS('table', 'strikethrough', 'autolink', 'tagfilter', 'tasklist'),
             'cmark-gfm'],
   withoutAutolinks: [CMARK_GFM, GFM_ARGS('table', 'strikethrough', 'tagfilter', 'tasklist'),
                      'cmark-gfm']},
];

const PAGE_HEAD = '<!DOCTYPE html><html><head><meta charset="utf-8"><title>Shared</title></head><body><main>';

// The readings of a page besides parse5's own, each named by what it reads otherwise: where
// parse5 reads otherwise than a current browser, the browser's reading. A select respelled to an
// element name of the same length (so that source offsets stay) keeps its content as the body
// does, as the current standard's select keeps it.
const SELECT_TAG = /<(\/?)select(?=[\t\n\f\r />])/gi;
// In the body parse5 reads noframes as an element holding markup; the standard (and a browser)
// as raw text, which an end tag inside a later tag's quoted value ends. Respelled noembed (raw
// text for parse5 too), a blank after it keeping the length.
const NOFRAMES_TAG = /<(\/?)noframes(?=[\t\n\f\r />])/gi;
const NOFRAMES_READING = ' / noframes as the standard parses it';
const CDATA_READING = ' / CDATA as the standard reads it';
const SELECT_READING = ' / select as the current standard parses it';
const QUIRKS_READING = ' / a page in quirks mode';
const RAW_TEXT_READING = ' / raw text read as markup';

function readingsOf(page) {
  const readings = [{suffix: '', text: page, options: {}}];
  if (page.includes('<![CDATA[')) {
    readings.push({suffix: CDATA_READING, text: page, options: {cdataInIntegrationPoints: true}});
  }
  // A host's page without a doctype: there a table opens inside a paragraph, and the text the
  // table puts before itself stays in that paragraph's line.
  if (page.startsWith(PAGE_HEAD) && /<table/i.test(page)) {
    readings.push({suffix: QUIRKS_READING, text: page.slice('<!DOCTYPE html>'.length),
                   options: {}});
  }
  SELECT_TAG.lastIndex = 0;
  if (SELECT_TAG.test(page)) {
    readings.push({suffix: SELECT_READING, text: page.replace(SELECT_TAG, '<$1selekt'),
                   options: {}});
  }
  NOFRAMES_TAG.lastIndex = 0;
  if (NOFRAMES_TAG.test(page)) {
    readings.push({suffix: NOFRAMES_READING, text: page.replace(NOFRAMES_TAG, '<$1noembed '),
                   options: {}});
  }
  return readings;
}

// The content of raw text elements, each with the scripting of its reading as markup: noscript's
// is markup only with scripting off, where nothing runs.
class RawTexts {
  constructor() {
    this.source = '';
    this.contents = new Map();
  }
  add(content, tag) {
    const scripting = tag !== 'noscript';
    this.contents.set(content, this.contents.get(content) || scripting);
  }
}

const MARKUP_DEPTH = 3;

function readRawTexts(rawTexts, findings, depth) {
  for (const [content, scripting] of rawTexts.contents) {
    if (!/[<&]/.test(content)) {
      if (INTERNAL_REFERENCE.test(shown(content))) {
        findings.add('internal reference', 'text', content.trim().slice(0, 200), RAW_TEXT_READING);
      }
      continue;
    }
    const inner = depth + 1 < MARKUP_DEPTH ? new RawTexts() : null;
    for (const reading of readingsOf(content)) {
      if (inner) inner.source = reading.text;
      const document = parse5.parse(reading.text, {scriptingEnabled: scripting,
                                                   sourceCodeLocationInfo: inner !== null,
                                                   ...reading.options});
      walkPage(document, RAW_TEXT_READING + reading.suffix, findings, depth + 1, scripting, inner);
    }
    if (inner) readRawTexts(inner, findings, depth + 1);
  }
}

// The findings of one rendered page in every reading, each reader named by its reading's suffix.
function pageFindings(body) {
  const findings = new Findings();
  const rawTexts = RAW_TEXT_START.test(body) ? new RawTexts() : null;
  for (const reading of readingsOf(PAGE_HEAD + body)) {
    for (const scripting of [true, false]) {
      const collect = scripting ? rawTexts : null;
      if (collect) collect.source = reading.text;
      const document = parse5.parse(reading.text, {scriptingEnabled: scripting,
                                                   sourceCodeLocationInfo: collect !== null,
                                                   ...reading.options});
      walkPage(document, reading.suffix + (scripting ? '' : ', scripting off'), findings, 0,
               scripting, collect);
    }
  }
  if (rawTexts) readRawTexts(rawTexts, findings, 0);
  return findings.list();
}

// The markdown a reader program renders: with the shortcut references of the definitions.
function programInput(markdown, definitions) {
  return (definitions ? labelsParagraph(markdown) : '') + markdown;
}

// options.definitions: false when unused definitions are not judged; options.rendered: the HTML
// of the reader programs by reader name, when rendered beforehand.
function judge(markdown, options = {}) {
  const definitions = options.definitions !== false;
  const findings = new Findings();
  const rendered = options.rendered ||
      Object.fromEntries(READERS.filter((r) => r.program).map(
          (r) => [r.name, programPages(r, [programInput(markdown, definitions)])[0]]));
  // Readers often render a document alike: each page is read once.
  const pages = new Map();
  for (const reader of READERS) {
    let html;
    if (reader.page) {
      const page = reader.page(markdown);
      html = page.html;
      if (definitions) {
        for (const {label, destination, title} of page.definitions) {
          judgeAddress(destination, `definition [${label}]`, reader.name, findings);
          if (INTERNAL_REFERENCE.test(shown(title))) {
            findings.add('internal reference', `definition [${label}] title`, title, reader.name);
          }
        }
      }
    } else {
      html = rendered[reader.name];
    }
    if (!pages.has(html)) pages.set(html, pageFindings(html));
    for (const item of pages.get(html)) {
      for (const reading of item.readers) {
        findings.add(item.class, item.where, item.value, reader.name + reading);
      }
    }
  }
  return findings.list();
}

// judge() of each document, the reader programs run once for all.
function judgeAll(markdowns, options = {}) {
  const definitions = options.definitions !== false;
  const rendered = markdowns.map(() => ({}));
  for (const reader of READERS.filter((r) => r.program)) {
    const htmls = programPages(reader, markdowns.map((m) => programInput(m, definitions)));
    htmls.forEach((html, k) => { rendered[k][reader.name] = html; });
  }
  return markdowns.map((markdown, k) => judge(markdown, {...options, rendered: rendered[k]}));
}

// The page each reader renders of each document, as a browser gets it (no definitions' labels
// before it, autolinks marked with AUTOLINK_MARK): [{reader, html}] per document, the reader
// programs run once for all.
function renderAll(markdowns) {
  const programs = new Map();
  for (const reader of READERS.filter((r) => r.program)) {
    programs.set(reader.name, programPages(reader, markdowns));
  }
  return markdowns.map((markdown, k) => READERS.map((reader) => ({
    reader: reader.name,
    html: reader.page ? reader.page(markdown).html : programs.get(reader.name)[k],
  })));
}

module.exports = {judge, judgeAll, renderAll, classify, pageReport, Findings, PAGE_HEAD,
                  LOADING_ATTRIBUTES, AUTOLINK_MARK};

if (require.main === module) {
  const definitions = !process.argv.includes('--no-definitions');
  const withPages = process.argv.includes('--pages');
  const chunks = [];
  process.stdin.on('data', (chunk) => chunks.push(chunk));
  process.stdin.on('end', () => {
    const lines = Buffer.concat(chunks).toString('utf8').split('\n');
    const ids = [];
    const markdowns = [];
    for (const line of lines) {
      if (line.trim() === '') continue;
      const input = JSON.parse(line);
      ids.push(typeof input === 'string' ? ids.length : input.id);
      markdowns.push(typeof input === 'string' ? input : input.markdown);
    }
    const judged = judgeAll(markdowns, {definitions});
    const rendered = withPages ? renderAll(markdowns) : null;
    const out = judged.map((findings, k) => JSON.stringify(rendered
        ? {id: ids[k], findings,
           pages: rendered[k].map(({reader, html}) => ({reader, ...pageReport(html)}))}
        : {id: ids[k], findings}));
    process.stdout.write(out.length ? out.join('\n') + '\n' : '');
  });
}
