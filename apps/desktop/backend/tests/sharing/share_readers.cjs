#!/usr/bin/env node
// The raw HTML and the pages of the readers that the reader check models, from the readers
// themselves, compared with what the check read for each.
//
// usage: share_readers.cjs NODE_MODULES < documents > differences
// NODE_MODULES holds markdown-it and commonmark (the pinned releases); Debian's markdown-it is
// taken from /usr/share/nodejs, and the cmark and cmark-gfm programs from PATH (or CMARK,
// CMARK_GFM). Each input line is {"id", "markdown", "html": {reader: items}, "pages": {set:
// page}}:
// - items: the raw HTML the check read for that reader, in text order: ["block", literal] for an
//   HTML block, ["leaf", [literal...]] for the inline HTML of one paragraph, heading or table
//   row, ["withheld"] for a leaf that the check withholds whatever it holds (it stands for any
//   run of the reader's items). A reader is "markdown-it 15", "commonmark.js 0.31", "cmark 0.30"
//   or "markdown-it 10".
// - pages: the page the check read for a cmark-gfm reader, by the extensions it is written with
//   ("table strikethrough tagfilter", "table strikethrough autolink tasklist", "footnotes ...").
// Each output line is {"id", "differences": [{"reader", "check", "real"}]}, in input order:
// where the two first part (the items, or the pages' tokens around it).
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

const modules = process.argv[2];
if (!modules) {
  process.stderr.write('usage: share_readers.cjs NODE_MODULES < documents\n');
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

const MarkdownIt15 = need(path.join(modules, 'markdown-it'), 'markdown-it 15 (build the ' +
                          'kez-orbel-share-readers target)');
const commonmark = need(path.join(modules, 'commonmark'), 'commonmark.js 0.31');
const MarkdownIt10 = need('/usr/share/nodejs/markdown-it', "Debian's node-markdown-it");
const parse5 = need('parse5', "Debian's node-parse5");

// --- each reader's raw HTML ------------------------------------------------------------------

// A block's literal without its final line feeds, which readers keep or drop.
const blockLiteral = (literal) => literal.replace(/\n+$/, '');

function markdownItItems(md, markdown) {
  const items = [];
  let row = null;
  const inlineHtml = (tokens, into) => {
    for (const token of tokens || []) {
      if (token.type === 'html_inline') into.push(token.content);
      if (token.children) inlineHtml(token.children, into);
    }
  };
  for (const token of md.parse(markdown, {})) {
    if (token.type === 'html_block') items.push(['block', blockLiteral(token.content)]);
    if (token.type === 'tr_open') row = [];
    if (token.type === 'inline') {
      const found = [];
      inlineHtml(token.children, found);
      if (row) {
        row.push(...found);
      } else if (found.length) {
        items.push(['leaf', found]);
      }
    }
    if (token.type === 'tr_close') {
      if (row.length) items.push(['leaf', row]);
      row = null;
    }
  }
  return items;
}

function commonmarkItems(markdown) {
  const tree = new commonmark.Parser().parse(markdown);
  const walker = tree.walker();
  const items = [];
  let leaf = null;
  for (let event; (event = walker.next());) {
    const {node, entering} = event;
    if (node.type === 'paragraph' || node.type === 'heading') {
      if (entering) {
        leaf = [];
      } else {
        if (leaf.length) items.push(['leaf', leaf]);
        leaf = null;
      }
    } else if (node.type === 'html_block') {
      items.push(['block', blockLiteral(node.literal)]);
    } else if (node.type === 'html_inline' && leaf) {
      leaf.push(node.literal);
    }
  }
  return items;
}

const decodeXml = (text) => text.replace(/&(lt|gt|quot|amp|#(\d+)|#x([0-9a-fA-F]+));/g,
  (all, name, decimal, hex) => {
    if (decimal) return String.fromCodePoint(Number(decimal));
    if (hex) return String.fromCodePoint(parseInt(hex, 16));
    return {lt: '<', gt: '>', quot: '"', amp: '&'}[name];
  });

// cmark's and cmark-gfm's XML: its element tags, and the literals of its raw HTML.
function cmarkItems(xml) {
  const items = [];
  let leaf = null;
  const tag = /<(\/?)([a-z_]+)[^>]*?(\/?)>|<\?xml[^>]*>|<!DOCTYPE[^>]*>/g;
  for (let m; (m = tag.exec(xml));) {
    const [, closing, name, empty] = m;
    if (!name) continue;
    if (name === 'paragraph' || name === 'heading' || name === 'table_header' ||
        name === 'table_row') {
      if (!closing && !empty) {
        leaf = [];
      } else if (closing) {
        if (leaf && leaf.length) items.push(['leaf', leaf]);
        leaf = null;
      }
    } else if ((name === 'html_block' || name === 'html_inline') && !closing) {
      let literal = '';
      if (!empty) {
        const end = xml.indexOf(`</${name}>`, tag.lastIndex);
        literal = decodeXml(xml.slice(tag.lastIndex, end));
        tag.lastIndex = end + name.length + 3;
      }
      if (name === 'html_block') {
        items.push(['block', blockLiteral(literal)]);
      } else if (leaf) {
        leaf.push(literal);
      }
    }
  }
  return items;
}

// The output of a program for many documents, each read by a run of its own, started from a
// shell: a process that Node.js starts costs more than reading a document.
function programOutputs(program, args, markdowns) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'share-readers-'));
  try {
    markdowns.forEach((markdown, k) => fs.writeFileSync(path.join(dir, `${k}.md`), markdown));
    const loop = 'd=$1 n=$2 p=$3; shift 3; i=0; while [ "$i" -lt "$n" ]; do ' +
                 '"$p" "$@" < "$d/$i.md" > "$d/$i.out" || exit 1; i=$((i + 1)); done';
    const out = childProcess.spawnSync('sh', ['-c', loop, 'sh', dir, String(markdowns.length),
                                              program, ...args]);
    if (out.error || out.status !== 0) {
      process.stderr.write(`share_readers: cannot run ${program}: ` +
                           `${out.error ? out.error.message : out.stderr}\n`);
      process.exit(2);
    }
    return markdowns.map((_, k) => fs.readFileSync(path.join(dir, `${k}.out`), 'utf8'));
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

// Where the check's items and the reader's first part: null when they agree. A withheld item
// stands for any run of the reader's items.
function itemsDiffer(check, real) {
  // A leaf beside a withheld item may be the part of the reader's leaf that the withheld lines
  // leave: the reader's literals begin (before one) or end (after one) with the check's.
  const same = (a, b, i) => {
    if (JSON.stringify(a) === JSON.stringify(b)) return true;
    if (a[0] !== 'leaf' || b[0] !== 'leaf' || a[1].length > b[1].length) return false;
    const at = (k) => JSON.stringify(a[1]) === JSON.stringify(b[1].slice(k, k + a[1].length));
    return (i + 1 < check.length && check[i + 1][0] === 'withheld' && at(0)) ||
           (i > 0 && check[i - 1][0] === 'withheld' && at(b[1].length - a[1].length));
  };
  // reach[i][j]: check[i..] matches real[j..]
  const reach = Array.from({length: check.length + 1},
                           () => new Array(real.length + 1).fill(false));
  reach[check.length][real.length] = true;
  for (let i = check.length - 1; i >= 0; --i) {
    for (let j = real.length; j >= 0; --j) {
      if (check[i][0] === 'withheld') {
        reach[i][j] = reach[i + 1][j] || (j < real.length && reach[i][j + 1]);
      } else {
        reach[i][j] = j < real.length && same(check[i], real[j], i) && reach[i + 1][j + 1];
      }
    }
  }
  if (reach[0][0]) return null;
  // Where the longest run of the check's items that matches the reader's from the start ends.
  let front = [0];  // the reader's items matched by check[0..i)
  let i = 0;
  for (; i < check.length; ++i) {
    const next = new Set();
    for (const j of front) {
      if (check[i][0] === 'withheld') {
        for (let m = j; m <= real.length; ++m) next.add(m);
      } else if (j < real.length && same(check[i], real[j], i)) {
        next.add(j + 1);
      }
    }
    if (next.size === 0) break;
    front = [...next];
  }
  const j = Math.min(...front);
  return {at: i, check: check.slice(i, i + 3), real: real.slice(j, j + 3)};
}

// --- cmark-gfm's pages -----------------------------------------------------------------------

// A page's tokens as a browser's tokenizer reads them (parse5's, in its data state throughout):
// tags with their attributes, text, comments.
function tokens(html) {
  const out = [];
  let text = '';
  const flush = () => {
    if (text) out.push('text ' + JSON.stringify(text));
    text = '';
  };
  const attrs = (token) => token.attrs.map((a) => ` ${a.name}=${JSON.stringify(a.value)}`).join('');
  const handler = {
    onCharacter: (token) => { text += token.chars; },
    onWhitespaceCharacter: (token) => { text += token.chars; },
    onNullCharacter: (token) => { text += token.chars; },
    onStartTag: (token) => {
      flush();
      out.push(`<${token.tagName}${attrs(token)}${token.selfClosing ? '/' : ''}>`);
    },
    onEndTag: (token) => { flush(); out.push(`</${token.tagName}${attrs(token)}>`); },
    onComment: (token) => { flush(); out.push(`<!--${token.data}-->`); },
    onDoctype: (token) => { flush(); out.push(`<!doctype ${token.name}>`); },
    onEof: () => flush(),
    onParseError: () => {},
  };
  const tokenizer = new parse5.Tokenizer({sourceCodeLocationInfo: false}, handler);
  tokenizer.write(html, true);
  return out;
}

// The renderer's own formatting that the check's page, written leaf by leaf, does not repeat: a
// numbered list's start number, a task item's check box (both attributes of containers, no raw
// HTML), the line feed between an item's tag and its first block (but a tight list's text), a
// table's body section tags and the line feeds between a table's tags, and the footnotes'
// section at the page's end; and where GFM's autolinks read, the links they make of bare
// addresses, which the check leaves as text.
function withoutContainerFormatting(list, autolinks) {
  const out = [];
  for (let k = 0; k < list.length; ++k) {
    const token = list[k];
    // A bare address that GFM's autolinks make a link of, which the check's page leaves as text.
    const link = autolinks && /^<a href="([^"]*)">$/.exec(token);
    if (link && k + 2 < list.length && list[k + 2] === '</a>' && list[k + 1].startsWith('text ')) {
      const text = JSON.parse(list[k + 1].slice(5));
      const href = link[1].replace(/&amp;/g, '&');
      if ([text, 'http://' + text, 'mailto:' + text].includes(href)) {
        out.push(list[k + 1]);
        k += 2;
        continue;
      }
    }
    if (token.startsWith('<section class="footnotes"')) break;
    if (/^<ol start=/.test(token)) {
      out.push('<ol>');
      continue;
    }
    if (/^<input type="checkbox"/.test(token) && out.length && out[out.length - 1] === '<li>') {
      // The item's text then begins after the box's blank.
      if (k + 1 < list.length && list[k + 1].startsWith('text " ')) {
        const rest = JSON.parse(list[k + 1].slice(5)).slice(1);
        if (rest) out.push('text ' + JSON.stringify(rest));
        ++k;
      }
      continue;
    }
    if (token.startsWith('<li class="task-list-item"')) {
      out.push('<li>');
      continue;
    }
    // The line feed before an item's first block when it is no paragraph of a tight list.
    if (token.startsWith('text "\\n') && out.length && out[out.length - 1] === '<li>') {
      const rest = JSON.parse(token.slice(5)).slice(1);
      if (rest) out.push('text ' + JSON.stringify(rest));
      continue;
    }
    out.push(token);
  }
  // A table's body section tags (the check's page, written row by row, opens a section at each
  // body row and closes none) and the line feeds between a table's own tags.
  const tableTag = /^<\/?(?:table|thead|tbody|tr|th|td)[ >]/;
  for (let k = out.length - 1; k >= 0; --k) {
    if (out[k] === '<tbody>' || out[k] === '</tbody>') out.splice(k, 1);
  }
  // Text runs that the removals made neighbours.
  const merged = [];
  for (const token of out) {
    const last = merged.length ? merged[merged.length - 1] : '';
    if (token.startsWith('text ') && last.startsWith('text ')) {
      merged[merged.length - 1] = 'text ' + JSON.stringify(JSON.parse(last.slice(5)) +
                                                         JSON.parse(token.slice(5)));
    } else {
      merged.push(token);
    }
  }
  for (let k = merged.length - 2; k > 0; --k) {
    if (/^text "(?:\\n)+"$/.test(merged[k]) && tableTag.test(merged[k - 1]) &&
        tableTag.test(merged[k + 1])) {
      merged.splice(k, 1);
    }
  }
  return merged;
}

// The renderer's line feeds and section tags that the check's page, written leaf by leaf, writes
// otherwise, wherever they stand (in a comment or a raw text that raw HTML left open too): the
// line feed after an item's tag before a block that is no tight list's text, after a table's
// head and rows, and a table's body section tags. Raw HTML that holds these very bytes is
// compared without them.
const unformatted = (page) => page.replace(/<li>\n/g, '<li>').replace(/<\/?tbody>\n?/g, '')
    .replace(/<\/(thead|tr)>\n/g, '</$1>');

// The links GFM's autolinks make of bare addresses, which the check's page leaves as text,
// wherever they stand.
const unlinked = (page) => page.replace(/<a href="([^"<>]*)">([^<]*)<\/a>/g, (all, href, text) =>
  ([text, 'http://' + text, 'mailto:' + text].includes(href) ? text : all));

function pagesDiffer(check, real, autolinks) {
  const a = withoutContainerFormatting(tokens(unformatted(check)), autolinks);
  const b = withoutContainerFormatting(tokens(unformatted(autolinks ? unlinked(real) : real)),
                                       autolinks);
  let k = 0;
  while (k < a.length && k < b.length && a[k] === b[k]) ++k;
  if (k === a.length && k === b.length) return null;
  return {check: a.slice(Math.max(0, k - 1), k + 2), real: b.slice(Math.max(0, k - 1), k + 2)};
}

function cmarkGfmArguments(set) {
  const args = ['--unsafe'];
  for (const name of set.split(' ').filter(Boolean)) {
    if (name === 'footnotes') {
      args.push('--footnotes');
    } else {
      args.push('-e', name);
    }
  }
  return args;
}

// --- main ------------------------------------------------------------------------------------

const documents = fs.readFileSync(0, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const markdowns = documents.map((d) => d.markdown);
const md15 = new MarkdownIt15({html: true});
const md10 = new MarkdownIt10({html: true});
const real = documents.map(() => ({}));
const wanted = (reader) => documents.some((d) => d.html && d.html[reader]);
if (wanted('markdown-it 15')) {
  markdowns.forEach((m, k) => { real[k]['markdown-it 15'] = markdownItItems(md15, m); });
}
if (wanted('markdown-it 10')) {
  markdowns.forEach((m, k) => { real[k]['markdown-it 10'] = markdownItItems(md10, m); });
}
if (wanted('commonmark.js 0.31')) {
  markdowns.forEach((m, k) => { real[k]['commonmark.js 0.31'] = commonmarkItems(m); });
}
if (wanted('cmark 0.30')) {
  programOutputs(process.env.CMARK || 'cmark', ['--to', 'xml'], markdowns)
      .forEach((xml, k) => { real[k]['cmark 0.30'] = cmarkItems(xml); });
}
// cmark-gfm's trees, by the extensions they are read with ("cmark-gfm table strikethrough").
for (const reader of new Set(documents.flatMap((d) => Object.keys(d.html || {})))) {
  if (!reader.startsWith('cmark-gfm ')) continue;
  const which = documents.map((d, k) => (d.html && reader in d.html ? k : -1))
      .filter((k) => k >= 0);
  const args = cmarkGfmArguments(reader.slice('cmark-gfm '.length)).concat(['--to', 'xml']);
  programOutputs(process.env.CMARK_GFM || 'cmark-gfm', args, which.map((k) => markdowns[k]))
      .forEach((xml, n) => { real[which[n]][reader] = cmarkItems(xml); });
}
const sets = new Set();
for (const d of documents) for (const set of Object.keys(d.pages || {})) sets.add(set);
const realPages = {};
for (const set of sets) {
  const which = documents.map((d, k) => (d.pages && set in d.pages ? k : -1)).filter((k) => k >= 0);
  const out = programOutputs(process.env.CMARK_GFM || 'cmark-gfm', cmarkGfmArguments(set),
                             which.map((k) => markdowns[k]));
  realPages[set] = new Map(which.map((k, n) => [k, out[n]]));
}

documents.forEach((d, k) => {
  const differences = [];
  for (const [reader, written] of Object.entries(d.html || {})) {
    // cmark 0.30's XML writes each control character but a tab and line breaks as U+FFFD.
    const items = reader !== 'cmark 0.30' ? written : JSON.parse(
        JSON.stringify(written).replace(/\\u00(?:0[0-8bBeEfF]|1[0-9a-fA-F])|\\[bf]/g, '\ufffd'));
    // markdown-it reads a CR LF or a CR as a line feed, and NUL as U+FFFD, before it parses.
    const found = itemsDiffer(!reader.startsWith('markdown-it') ? items : JSON.parse(
        JSON.stringify(items).replace(/\\r\\n|\\r/g, '\\n').replace(/\\u0000/g, '\ufffd')),
                              real[k][reader]);
    if (found) differences.push({reader, ...found});
  }
  for (const [set, page] of Object.entries(d.pages || {})) {
    const found = pagesDiffer(page, realPages[set].get(k), set.includes('autolink'));
    if (found) differences.push({reader: 'cmark-gfm ' + set, ...found});
  }
  process.stdout.write(JSON.stringify({id: d.id, differences}) + '\n');
});
