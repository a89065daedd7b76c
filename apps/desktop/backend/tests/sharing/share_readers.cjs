#!/usr/bin/env node
// The public copy's pages as the real readers write them, judged element by element: every
// element and attribute on each page is one that the raw HTML writer may write (its policy, given
// as JSON) or one that the reader's own renderer writes for Markdown, with the values it writes;
// and whatever the lists say, no page holds an event handler, a style but a renderer's table
// alignment, a script-like or foreign element, a comment or a declaration, or an address that is
// not "#..." or an http(s) URL. Each reader's raw HTML nodes (as its own tree holds them) are
// checked for the writer's one spelling as well.
//
// usage: share_readers.cjs NODE_MODULES POLICY < copies > findings
// NODE_MODULES holds markdown-it and commonmark (the pinned releases); Debian's markdown-it and
// parse5 are taken from /usr/share/nodejs, the cmark and cmark-gfm programs from PATH (or CMARK,
// CMARK_GFM). POLICY is a JSON file {"elements": {name: [attribute...]}, "everywhere":
// [attribute...], "valueSafe": bytes, "placeholders": [text...]}. Each input line is {"id",
// "markdown"}; each output line, in input order, {"id", "findings": [{"reader", "kind", "node",
// "fragment"}]}. An input line may name in "expect" what every page of its copy must or must not
// hold (see missingFindings).
// A page that shows an internal reference (a name between "[[" and "]]" in one block's text,
// code too, behind backslashes or not) is found as well.
// An "id" or "name" that names a property of the document or a form is found too: a page's
// element of that name hides the property from the page's scripts.
// Exit status 2 when a reader is missing.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const Module = require('module');
const os = require('os');
const path = require('path');

// Debian's Node.js packages find their own dependencies under /usr/share/nodejs, which a
// Node.js of another origin does not search.
if (!(process.env.NODE_PATH || '').split(':').includes('/usr/share/nodejs')) {
  process.env.NODE_PATH = [process.env.NODE_PATH, '/usr/share/nodejs'].filter(Boolean).join(':');
  Module._initPaths();
}

const [modules, policyPath] = process.argv.slice(2);
if (!modules || !policyPath) {
  process.stderr.write('usage: share_readers.cjs NODE_MODULES POLICY < copies\n');
  process.exit(2);
}

function need(where, what) {
  try {
    return require(where);
  } catch (error) {
    process.stderr.write(`share_readers: cannot load ${what}: ${error.message}\n`);
    process.exit(2);
  }
}

const MarkdownIt15 = need(path.resolve(modules, 'markdown-it'), 'markdown-it 15 (build the ' +
                          'kez-orbel-share-readers target)');
const commonmark = need(path.resolve(modules, 'commonmark'), 'commonmark.js 0.31');
const MarkdownIt10 = need('/usr/share/nodejs/markdown-it', "Debian's node-markdown-it");
const parse5 = need('parse5', "Debian's node-parse5");

const policy = JSON.parse(fs.readFileSync(policyPath, 'utf8'));
const CMARK = process.env.CMARK || 'cmark';
const CMARK_GFM = process.env.CMARK_GFM || 'cmark-gfm';

// --- the readers ------------------------------------------------------------------------------

// Each reader, by the features its renderer writes markup for. Its raw HTML nodes come from its
// own parse, or, where `tree` is set, from its XML (cmark's and cmark-gfm's). cmark-gfm's tag
// filter only escapes when it writes the page: its set alone is not read twice. Autolinks read
// in the inline parse, where an address may take in a backtick that would have opened code.
const gfm = (extensions, tree) => ({
  program: CMARK_GFM,
  args: ['--unsafe', ...extensions.flatMap((e) => ['-e', e])],
  tree,
  tables: extensions.includes('table') ? 'align' : null,
  strike: extensions.includes('strikethrough') ? 'del' : null,
  tasklist: extensions.includes('tasklist'),
  footnotes: extensions.includes('footnotes'),
  autolink: extensions.includes('autolink'),
});
const READERS = [
  {name: 'markdown-it 10', markdownIt: new MarkdownIt10({html: true}), tables: 'style',
   strike: 's'},
  {name: 'markdown-it 15', markdownIt: new MarkdownIt15({html: true}), tables: 'style',
   strike: 's'},
  {name: 'commonmark.js 0.31', commonmark: true},
  {name: 'cmark 0.30', program: CMARK, args: ['--unsafe'], tree: true},
  {name: 'cmark-gfm table strikethrough', ...gfm(['table', 'strikethrough'], true)},
  {name: 'cmark-gfm table strikethrough tagfilter',
   ...gfm(['table', 'strikethrough', 'tagfilter'], false)},
  {name: 'cmark-gfm table strikethrough autolink tagfilter tasklist',
   ...gfm(['table', 'strikethrough', 'autolink', 'tagfilter', 'tasklist'], true)},
  {name: 'cmark-gfm strikethrough', ...gfm(['strikethrough'], true)},
  {name: 'cmark-gfm footnotes table strikethrough',
   ...gfm(['footnotes', 'table', 'strikethrough'], true)},
];

// The outputs of a program for many documents, each read by a run of its own, from a shell (a
// process that Node.js starts costs more than reading a document); the runs of every reader go
// at once.
function programRuns(dir, count, jobs) {
  const loop = 'd=$1 n=$2 tag=$3 p=$4; shift 4; i=0; while [ "$i" -lt "$n" ]; do ' +
               '"$p" "$@" < "$d/$i.md" > "$d/$i.$tag.out" || exit 1; i=$((i + 1)); done';
  return Promise.all(jobs.map((job) => new Promise((resolve) => {
    const child = childProcess.spawn('sh', ['-c', loop, 'sh', dir, String(count), job.tag,
                                            job.program, ...job.args],
                                     {stdio: ['ignore', 'ignore', 'pipe']});
    let errors = '';
    child.stderr.on('data', (chunk) => { errors += chunk; });
    child.on('error', (error) => { errors += error.message; });
    child.on('close', (status) => {
      if (status !== 0) {
        process.stderr.write(`share_readers: cannot run ${job.program}: ${errors}\n`);
        process.exit(2);
      }
      resolve();
    });
  })));
}

// --- raw HTML nodes, as each reader's tree holds them -----------------------------------------

function markdownItRaw(tokens) {
  const out = [];
  const walk = (list) => {
    for (const token of list || []) {
      if (token.type === 'html_block') out.push({block: true, literal: token.content});
      if (token.type === 'html_inline') out.push({block: false, literal: token.content});
      walk(token.children);
    }
  };
  walk(tokens);
  return out;
}

function commonmarkRaw(tree) {
  const out = [];
  const walker = tree.walker();
  for (let event; (event = walker.next());) {
    if (!event.entering) continue;
    if (event.node.type === 'html_block') out.push({block: true, literal: event.node.literal});
    if (event.node.type === 'html_inline') out.push({block: false, literal: event.node.literal});
  }
  return out;
}

const decodeXml = (text) => text.replace(/&(lt|gt|quot|amp|#(\d+)|#x([0-9a-fA-F]+));/g,
  (all, name, decimal, hex) => {
    if (decimal) return String.fromCodePoint(Number(decimal));
    if (hex) return String.fromCodePoint(parseInt(hex, 16));
    return {lt: '<', gt: '>', quot: '"', amp: '&'}[name];
  });

function xmlRaw(xml) {
  const out = [];
  const node = /<(html_block|html_inline)(?: [^>]*)?(\/?)>/g;
  for (let m; (m = node.exec(xml));) {
    let literal = '';
    if (!m[2]) {
      const end = xml.indexOf(`</${m[1]}>`, node.lastIndex);
      literal = decodeXml(xml.slice(node.lastIndex, end));
      node.lastIndex = end;
    }
    out.push({block: m[1] === 'html_block', literal});
  }
  return out;
}

// --- the writer's spelling --------------------------------------------------------------------

const escapeClass = (bytes) => bytes.replace(/[\\\]\[^-]/g, '\\$&');
// A value: letters, digits, the safe bytes, character references, and UTF-8 characters that are
// neither ASCII nor white space.
const VALUE = `(?:[A-Za-z0-9${escapeClass(policy.valueSafe)}]|&(?:#[0-9]+|#[xX][0-9a-fA-F]+|` +
              `[A-Za-z][A-Za-z0-9]*);|(?![\\p{White_Space}])[^\\x00-\\x7F])*`;
// A tag that stood over lines keeps one line feed, before an attribute or as "\n/>", and the
// indentation of a lazy line after it, which some readers keep.
const START_TAG = new RegExp(
    `^<([a-z][a-z0-9-]*)((?:(?: |\\n *)[a-z][a-z0-9-]*="${VALUE}")*)(?:\\n */)?>`, 'u');
const END_TAG = /^<\/([a-z][a-z0-9-]*)>/;
const ATTRIBUTE = new RegExp(`(?: |\\n *)([a-z][a-z0-9-]*)="(${VALUE})"`, 'gu');

// A table's own entry (no name such as "constructor" reaches Object's).
const own = (table, key) => (Object.hasOwn(table, key) ? table[key] : undefined);

const keptAttribute = (element, attribute) => policy.everywhere.includes(attribute) ||
    (own(policy.elements, element) || []).includes(attribute);

// Whether `text` at `at` begins a tag in the writer's spelling, of an element and attributes
// its policy keeps: the tag's length, or a reason it is none.
function writtenTag(text, at) {
  const rest = text.slice(at);
  const end = END_TAG.exec(rest);
  if (end) {
    return own(policy.elements, end[1]) ? {length: end[0].length}
                                        : {reason: `an end tag of ${end[1]}, which is not kept`};
  }
  const start = START_TAG.exec(rest);
  if (!start || start[0].split('\n').length > 2) return {reason: 'not in the writer\'s spelling'};
  if (!own(policy.elements, start[1])) return {reason: `${start[1]} is not kept`};
  const names = [];
  for (const [, name] of start[2].matchAll(ATTRIBUTE)) {
    if (!keptAttribute(start[1], name)) return {reason: `${name} is not kept on ${start[1]}`};
    if (names.includes(name)) return {reason: `${name} twice`};
    names.push(name);
  }
  return {length: start[0].length};
}

// An inline node is one tag; in an HTML block every "<" begins one.
function spellingFindings(raw) {
  const out = [];
  for (const {block, literal} of raw) {
    if (!block) {
      const tag = writtenTag(literal, 0);
      if (tag.reason || tag.length !== literal.length) {
        out.push({kind: 'spelling', node: literal,
                  fragment: tag.reason || 'more than one tag in one inline node'});
      }
      continue;
    }
    for (let at = literal.indexOf('<'); at >= 0; at = literal.indexOf('<', at + 1)) {
      const tag = writtenTag(literal, at);
      if (tag.reason) {
        out.push({kind: 'spelling', node: literal.slice(at, at + 120), fragment: tag.reason});
        break;
      }
    }
  }
  return out;
}

// --- each renderer's own markup ---------------------------------------------------------------

const any = () => true;
const is = (...values) => (value) => values.includes(value);
const matches = (pattern) => (value) => pattern.test(value);

// The elements a reader's renderer writes for Markdown, with the attributes it writes on each
// and the values it writes them with. Addresses are judged apart (judgeElement).
function rendererMarkup(reader) {
  const markup = {
    p: {}, em: {}, strong: {}, pre: {}, blockquote: {}, ul: {}, li: {}, hr: {}, br: {},
    h1: {}, h2: {}, h3: {}, h4: {}, h5: {}, h6: {},
    // The first word of a fence's info string, which holds no blank.
    code: {class: matches(/^language-[^\t\n\f\r ]+$/)},
    ol: {start: matches(/^[0-9]+$/)},
    a: {href: any, title: any},
    img: {src: any, alt: any, title: any},
  };
  if (reader.tables) {
    const align = reader.tables === 'style'
                      ? {style: is('text-align:left', 'text-align:center', 'text-align:right')}
                      : {align: is('left', 'center', 'right')};
    Object.assign(markup, {table: {}, thead: {}, tbody: {}, tr: {}, th: align, td: align});
  }
  if (reader.strike) markup[reader.strike] = {};
  if (reader.tasklist) {
    markup.input = {type: is('checkbox'), checked: is(''), disabled: is('')};
  }
  if (reader.footnotes) {
    markup.sup = {class: is('footnote-ref')};
    markup.section = {class: is('footnotes'), 'data-footnotes': is('')};
    markup.li = {id: matches(/^fn-./)};
    markup.a = {...markup.a, id: matches(/^fnref-./), 'data-footnote-ref': is(''),
                class: is('footnote-backref'), 'data-footnote-backref': is(''),
                'aria-label': is('Back to content')};
  }
  return markup;
}

// --- judging a page ---------------------------------------------------------------------------

const HTML_NS = 'http://www.w3.org/1999/xhtml';
const FORBIDDEN = new Set(['script', 'style', 'iframe', 'object', 'embed', 'form', 'svg', 'math',
                           'template', 'textarea', 'title', 'noscript', 'frame', 'frameset',
                           'applet', 'base', 'link', 'meta', 'xmp', 'plaintext', 'noembed',
                           'noframes']);
// What the tree builder makes by itself, without attributes.
const IMPLIED = new Set(['html', 'head', 'body', 'tbody', 'colgroup']);
const ADDRESSES = new Set(['href', 'src', 'srcset', 'imagesrcset', 'cite', 'action',
                           'formaction', 'poster', 'data', 'background', 'ping', 'longdesc',
                           'manifest', 'codebase', 'archive', 'lowsrc', 'dynsrc', 'icon']);

const attributeName = (a) => (a.prefix ? `${a.prefix}:${a.name}` : a.name);

// "#..." or an http(s) URL, as a browser takes the value: its leading and trailing C0 controls
// and spaces stripped, its tabs and line breaks removed.
// A host of the reader's own machine or network: loopback, private and link-local addresses,
// and the names only a local resolver answers.
function localHost(host) {
  return /^(localhost|.*\.localhost|.*\.local|0\.0\.0\.0|\[::1\]|\[f[cde].*|127\..*|10\..*|192\.168\..*|169\.254\..*|172\.(1[6-9]|2[0-9]|3[01])\..*)\.?$/i.test(host);
}

function publicAddress(value) {
  const url = value.replace(/^[\x00-\x20]+|[\x00-\x20]+$/g, '').replace(/[\t\n\r]/g, '');
  if (url.startsWith('#')) return true;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && parsed.host !== '' &&
        !localHost(parsed.hostname);
  } catch {
    return false;
  }
}

// A srcset's candidates' addresses, split as HTML's srcset parser splits them.
function srcsetAddresses(value) {
  const out = [];
  const blank = /[\t\n\f\r ]/;
  let at = 0;
  while (at < value.length) {
    while (at < value.length && (blank.test(value[at]) || value[at] === ',')) ++at;
    if (at >= value.length) break;
    let end = at;
    while (end < value.length && !blank.test(value[end])) ++end;
    let url = value.slice(at, end);
    at = end;
    if (/,$/.test(url)) {
      url = url.replace(/,+$/, '');
    } else {
      // The descriptors, to the next comma outside parentheses.
      let depth = 0;
      for (; at < value.length; ++at) {
        if (value[at] === '(') ++depth;
        if (value[at] === ')' && depth > 0) --depth;
        if (value[at] === ',' && depth === 0) break;
      }
    }
    out.push(url);
  }
  return out;
}

const textOf = (node) =>
  (node.nodeName === '#text' ? node.value : (node.childNodes || []).map(textOf).join(''));

// A link that GFM's autolinks make of a bare address: the renderer's "<a href=...>" around the
// address alone, its href the address itself, or it behind "http://" or "mailto:", of one of the
// schemes those links take.
function isAutolink(reader, element, page) {
  if (!reader.autolink || element.tagName !== 'a' || element.attrs.length !== 1 ||
      element.attrs[0].name !== 'href' || element.attrs[0].prefix) {
    return false;
  }
  if (!element.childNodes.every((c) => c.nodeName === '#text')) return false;
  const text = textOf(element);
  const href = element.attrs[0].value;
  const tag = element.sourceCodeLocation && element.sourceCodeLocation.startTag;
  // The renderer percent-encodes what an address may not hold.
  let decoded = href;
  try {
    decoded = decodeURIComponent(href);
  } catch {}
  const shown = [text, 'http://' + text, 'mailto:' + text];
  return text !== '' && (shown.includes(href) || shown.includes(decoded)) &&
         /^(?:https?:\/\/|ftp:\/\/|mailto:|xmpp:)/i.test(href) && !!tag &&
         /^<a href="[^"<>]*">$/.test(page.slice(tag.startOffset, tag.endOffset));
}

// The properties of the document and a form that an element's "id" or "name" would hide (a named
// element shadows them in scripts' lookups): the ones pages' scripts reach for. Those of the
// window's own (its "top", "location", "history") no element hides.
const CLOBBERED = new Set([
  // The document's.
  'URL', 'activeElement', 'all', 'anchors', 'body', 'cookie', 'createElement', 'currentScript',
  'defaultView', 'documentElement', 'domain', 'embeds', 'forms', 'getElementById',
  'getElementsByClassName', 'getElementsByName', 'getElementsByTagName', 'head', 'images',
  'implementation', 'links', 'open', 'close', 'plugins', 'querySelector', 'querySelectorAll',
  'referrer', 'scripts', 'write', 'writeln',
  // EventTarget's, which the window's named elements may shadow too.
  'addEventListener', 'removeEventListener', 'dispatchEvent', 'when',
  // A form's, and its element's.
  'acceptCharset', 'action', 'appendChild', 'attributes', 'checkValidity', 'children',
  'className', 'elements', 'encoding', 'enctype', 'firstChild', 'getAttribute', 'id',
  'innerHTML', 'length', 'method', 'name', 'nodeName', 'nodeType', 'outerHTML', 'ownerDocument',
  'parentNode', 'removeChild', 'reportValidity', 'requestSubmit', 'reset', 'setAttribute',
  'style', 'submit', 'tagName', 'target', 'textContent',
  // Every object's.
  '__proto__', 'constructor', 'hasOwnProperty', 'toString', 'valueOf',
]);

function describe(element) {
  return `<${element.tagName}` +
         element.attrs.map((a) => ` ${attributeName(a)}=${JSON.stringify(a.value)}`).join('') + '>';
}

function fragmentAt(page, location) {
  if (!location) return '';
  const at = location.startTag || location;
  return page.slice(Math.max(0, at.startOffset - 60), at.endOffset + 60);
}

function judgeElement(reader, markup, element, page, found) {
  const name = element.tagName;
  const location = element.sourceCodeLocation;
  const add = (kind, why) => found.push({kind, node: `${describe(element)} ${why}`,
                                         fragment: fragmentAt(page, location)});
  const rendered = own(markup, name);
  const kept = own(policy.elements, name) !== undefined && element.namespaceURI === HTML_NS;
  // What the lists would say again is not reported twice.
  let listed = true;
  const judged = new Set();
  if (element.namespaceURI !== HTML_NS) {
    add('foreign', 'outside HTML');
    listed = false;
  }
  if (FORBIDDEN.has(name)) {
    add('element', 'never written');
    listed = false;
  }
  const byRenderer = (a) => !!rendered && !a.prefix && !!own(rendered, a.name) &&
                            own(rendered, a.name)(a.value);
  const byWriter = (a) => kept && !a.prefix && keptAttribute(name, a.name);
  for (const a of element.attrs) {
    const attribute = attributeName(a);
    if (/^on/i.test(attribute)) {
      add('event handler', attribute);
      judged.add(a);
    }
    if ((attribute === 'id' || attribute === 'name') && CLOBBERED.has(a.value)) {
      add('clobbering', `${attribute} ${JSON.stringify(a.value)}`);
      judged.add(a);
    }
    if (attribute === 'style' && !byRenderer(a)) {
      add('style', 'a style but a table alignment');
      judged.add(a);
    }
  }
  const autolink = isAutolink(reader, element, page);
  if (!autolink) {
    for (const a of element.attrs) {
      const attribute = attributeName(a);
      if (!ADDRESSES.has(a.name)) continue;
      const addresses = /srcset$/.test(a.name) ? srcsetAddresses(a.value) : [a.value];
      for (const address of addresses) {
        if (!publicAddress(address)) add('address', `${attribute} ${JSON.stringify(address)}`);
      }
    }
  }
  // Wholly the renderer's or wholly the writer's: one tag is written by one of them.
  if (!listed || autolink || (IMPLIED.has(name) && !location && element.attrs.length === 0)) {
    return;
  }
  if ((rendered && element.attrs.every(byRenderer)) || (kept && element.attrs.every(byWriter))) {
    return;
  }
  if (!rendered && !kept) {
    add('element', 'neither the renderer\'s nor kept');
    return;
  }
  const stray = element.attrs.filter((a) => !byRenderer(a) && !byWriter(a));
  if (stray.length === 0) {
    add('attribute', 'the renderer\'s and the writer\'s attributes on one tag');
  } else if (stray.some((a) => !judged.has(a))) {
    add('attribute', stray.map(attributeName).join(' ') + ' neither the renderer\'s nor kept');
  }
}

function judgeTree(reader, markup, root, page, found) {
  const walk = (node) => {
    if (node.nodeName === '#comment') {
      found.push({kind: 'comment', node: `<!--${node.data}-->`,
                  fragment: fragmentAt(page, node.sourceCodeLocation)});
    } else if (node.nodeName === '#documentType') {
      found.push({kind: 'declaration', node: `<!doctype ${node.name}>`,
                  fragment: fragmentAt(page, node.sourceCodeLocation)});
    } else if (node.tagName) {
      judgeElement(reader, markup, node, page, found);
    }
    for (const child of node.childNodes || []) walk(child);
    if (node.content) walk(node.content);
  };
  walk(root);
}

// The body of an empty document, the context of a page read as a fragment.
const BODY = parse5.parse('<!DOCTYPE html><html><head></head><body></body></html>')
                 .childNodes[1].childNodes[1];

// The proof's documents name their internal references "Secret page" or "Secret note": a page
// that shows one, in code or not, shows what only the author's workspace may.
const REFERENCE_NAME = /secret (?:page|note)/i;

// Elements that part a page's text into blocks: brackets on either side make no reference.
const TEXT_BLOCKS = new Set(['address', 'article', 'aside', 'blockquote', 'body', 'dd', 'details',
  'div', 'dl', 'dt', 'figcaption', 'figure', 'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header',
  'hr', 'li', 'main', 'nav', 'ol', 'p', 'pre', 'section', 'summary', 'table', 'td', 'th', 'tr',
  'ul']);

// A name between "[[" and "]]" in one block's text: a backslash before a bracket shows no less
// of it, and the copy's placeholders show none.
function referenceFindings(root) {
  const found = [];
  let run = '';
  const flush = () => {
    let text = run.replace(/\\/g, '');
    for (const placeholder of policy.placeholders) text = text.split(placeholder).join(' ');
    const shown = /\[\[[^]*?[^\s\[\]][^]*?\]\]/.exec(text);
    if (shown) {
      found.push({kind: 'internal reference', node: shown[0], fragment: run.slice(0, 300)});
    }
    run = '';
  };
  const walk = (node) => {
    const block = TEXT_BLOCKS.has(node.tagName);
    if (block) flush();
    if (node.nodeName === '#text') run += node.value;
    for (const child of node.childNodes || []) walk(child);
    if (node.content) walk(node.content);
    if (block) flush();
  };
  walk(root);
  flush();
  return found;
}

function pageFindings(reader, page) {
  const markup = rendererMarkup(reader);
  const found = [];
  const name = REFERENCE_NAME.exec(page);
  if (name) {
    found.push({kind: 'reference', node: name[0],
                fragment: page.slice(Math.max(0, name.index - 60), name.index + 60)});
  }
  const options = {sourceCodeLocationInfo: true};
  // As a fragment in a body (the page inside a host's own), and as a document of its own
  // (without a doctype: in quirks mode, its first tags in the head).
  const fragment = parse5.parseFragment(BODY, page, options);
  judgeTree(reader, markup, fragment, page, found);
  judgeTree(reader, markup, parse5.parse(page, options), page, found);
  return found.concat(referenceFindings(fragment));
}

// What a copy's page must hold (a kept feature, which a page without findings may have lost):
// each expectation an element of the page, "name", "name[attribute]" or "name[attribute=value]",
// or "name{text}", an element whose text is that; behind a "!", an element it must not hold (a
// link, or code where the text was prose); "~words", words none of its text shows (an
// attribute's value is not shown), and "=words", words its text shows.
const EXPECTATION = /^(!?)([a-z][a-z0-9]*)(?:\[([a-z][a-z0-9-]*)(?:=(.*))?\]|\{(.*)\})?$/s;

function missingFindings(page, expected) {
  if (expected.length === 0) return [];
  const elements = [];
  let text = '';
  const walk = (node) => {
    if (node.tagName) elements.push(node);
    if (node.nodeName === '#text') text += node.value;
    for (const child of node.childNodes || []) walk(child);
    if (node.content) walk(node.content);
  };
  walk(parse5.parseFragment(BODY, page));
  const out = [];
  for (const want of expected) {
    if (want.startsWith('~') || want.startsWith('=')) {
      if (text.includes(want.slice(1)) === want.startsWith('~')) {
        out.push({kind: want.startsWith('~') ? 'shown' : 'missing', node: want,
                  fragment: page.slice(0, 300)});
      }
      continue;
    }
    const m = EXPECTATION.exec(want);
    if (!m) {
      process.stderr.write(`share_readers: unreadable expectation ${JSON.stringify(want)}\n`);
      process.exit(2);
    }
    const [, not, name, attribute, value, own] = m;
    const holds = (e) => e.tagName === name && (own === undefined || textOf(e) === own) &&
        (!attribute || e.attrs.some((a) => !a.prefix && a.name === attribute &&
                                           (value === undefined || a.value === value)));
    if (elements.some(holds) === !!not) {
      out.push({kind: not ? 'unwanted' : 'missing', node: want, fragment: page.slice(0, 300)});
    }
  }
  return out;
}

// --- main -------------------------------------------------------------------------------------

async function main() {
  const documents = fs.readFileSync(0, 'utf8').split('\n').filter(Boolean)
                        .map((line) => JSON.parse(line));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'share-readers-'));
  try {
    documents.forEach((d, k) => fs.writeFileSync(path.join(dir, `${k}.md`), d.markdown));
    const jobs = [];
    READERS.forEach((reader, r) => {
      if (!reader.program) return;
      jobs.push({tag: `${r}.html`, program: reader.program, args: reader.args});
      if (reader.tree) {
        jobs.push({tag: `${r}.xml`, program: reader.program, args: [...reader.args, '-t', 'xml']});
      }
    });
    await programRuns(dir, documents.length, jobs);
    documents.forEach((d, k) => {
      const findings = [];
      const seen = new Set();
      const add = (reader, list) => {
        for (const f of list) {
          const key = `${reader.name}\n${f.kind}\n${f.node}`;
          if (seen.has(key)) continue;
          seen.add(key);
          findings.push({reader: reader.name, ...f});
        }
      };
      READERS.forEach((reader, r) => {
        let page;
        let raw = null;
        if (reader.markdownIt) {
          const env = {};
          const tokens = reader.markdownIt.parse(d.markdown, env);
          page = reader.markdownIt.renderer.render(tokens, reader.markdownIt.options, env);
          raw = markdownItRaw(tokens);
        } else if (reader.commonmark) {
          const tree = new commonmark.Parser().parse(d.markdown);
          page = new commonmark.HtmlRenderer().render(tree);
          raw = commonmarkRaw(tree);
        } else {
          page = fs.readFileSync(path.join(dir, `${k}.${r}.html.out`), 'utf8');
          if (reader.tree) {
            raw = xmlRaw(fs.readFileSync(path.join(dir, `${k}.${r}.xml.out`), 'utf8'));
          }
        }
        add(reader, pageFindings(reader, page));
        add(reader, missingFindings(page, d.expect || []));
        if (raw) add(reader, spellingFindings(raw));
      });
      process.stdout.write(JSON.stringify({id: d.id, findings}) + '\n');
    });
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

main();
