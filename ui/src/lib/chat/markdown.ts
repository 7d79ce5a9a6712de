// An answer's text as HTML: Markdown through marked, then DOMPurify, then the citation markers.
//
// The whole answer is rendered at once and the markers are found afterwards in the text of the
// finished tree, so a marker inside a list item, a heading, a bold span or a table cell leaves that
// structure intact. Markers inside code, preformatted text and links stay as they were written.
//
// The model's text is outside input. Only http: and https: link targets survive, and every link
// opens outside the application; no element loads anything by itself (images, media, frames, forms
// and styles are dropped), since an address the model wrote could carry the user's genotypes away.

import DOMPurify, { type DOMPurify as Purifier } from 'dompurify';
import { marked } from 'marked';

/** "[n]" with n one or more digits. */
export const MARKER = /\[(\d+)\]/g;

/** The text split at citation markers: text pieces and marker numbers, in order. */
export function splitMarkers(text: string): (string | number)[] {
  const parts: (string | number)[] = [];
  let last = 0;
  for (const m of text.matchAll(MARKER)) {
    if (m.index > last) parts.push(text.slice(last, m.index));
    parts.push(Number(m[1]));
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push(text.slice(last));
  return parts;
}

/** The address when it is an absolute http: or https: URL, else null. */
export function safeUrl(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  try {
    const url = new URL(value.trim());
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch {
    return null;
  }
}

const FORBID_TAGS = [
  'img', 'picture', 'source', 'video', 'audio', 'track', 'iframe', 'frame', 'object', 'embed',
  'form', 'input', 'button', 'select', 'textarea', 'style', 'link', 'meta', 'base', 'svg', 'math'
];
const FORBID_ATTR = ['style', 'class', 'id', 'srcset', 'background', 'poster', 'formaction'];

let purifier: Purifier | null = null;

function getPurifier(): Purifier {
  if (purifier) return purifier;
  const p = DOMPurify(window);
  p.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName !== 'A') return;
    const href = safeUrl(node.getAttribute('href'));
    if (href) {
      node.setAttribute('href', href);
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    } else {
      node.removeAttribute('href');
      node.removeAttribute('target');
    }
  });
  purifier = p;
  return p;
}

const SKIP = new Set(['CODE', 'PRE', 'A']);

function insideSkipped(node: Node, root: Node): boolean {
  for (let p = node.parentNode; p && p !== root; p = p.parentNode) if (SKIP.has(p.nodeName)) return true;
  return false;
}

/**
 * Turns "[n]" in the tree's text into a citation chip when `cited` has n, otherwise into the bare
 * number. Text inside code, pre and links is left alone.
 */
export function chipMarkers(root: DocumentFragment | Element, cited: ReadonlySet<number>): void {
  const doc = root.ownerDocument ?? document;
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const found: Text[] = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    MARKER.lastIndex = 0;
    if (MARKER.test(n.nodeValue ?? '') && !insideSkipped(n, root)) found.push(n as Text);
  }
  MARKER.lastIndex = 0;
  for (const text of found) {
    const pieces = splitMarkers(text.nodeValue ?? '').map((part) => {
      if (typeof part === 'string') return doc.createTextNode(part);
      if (!cited.has(part)) return doc.createTextNode(String(part));
      const chip = doc.createElement('button');
      chip.type = 'button';
      chip.className = 'cite';
      chip.dataset.n = String(part);
      chip.setAttribute('aria-label', `source ${part}`);
      chip.textContent = String(part);
      return chip;
    });
    text.replaceWith(...pieces);
  }
}

/** The answer as a sanitised fragment with its citation chips, ready to be put into the page. */
export function renderAnswer(text: string, cited: ReadonlySet<number>): DocumentFragment {
  const html = marked.parse(text, { async: false, gfm: true, breaks: false });
  const fragment =
    getPurifier().sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS,
    FORBID_ATTR,
    ALLOW_DATA_ATTR: false,
    RETURN_DOM_FRAGMENT: true
  }) ?? document.createDocumentFragment();
  chipMarkers(fragment, cited);
  return fragment;
}
