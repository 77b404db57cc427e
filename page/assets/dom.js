// Small DOM helpers. Text from outside the page always goes in as text nodes or
// attribute values, never as markup.

export const $ = (id) => document.getElementById(id);

export function setText(id, text) {
  $(id).textContent = text;
}

// el('div', {className: 'x'}, 'text', child, ...)
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'className') node.className = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

export function spinner() {
  return el('span', { className: 'spinner', 'aria-hidden': 'true' });
}

// A button's content while it waits: a spinner and a label.
export function setBusy(node, label) {
  node.replaceChildren(spinner(), ` ${label}`);
}

export function saveContent(node) {
  return Array.from(node.childNodes);
}

export function restoreContent(node, saved) {
  node.replaceChildren(...saved);
}

// "prefix <b>bold</b>suffix" built from text.
export function setTextWithBold(node, prefix, bold, suffix = '') {
  node.replaceChildren(prefix, el('strong', {}, bold), suffix);
}

export function option(text, value) {
  return new Option(text, value);
}

// A value from an answer as display text: null and undefined become ''.
export function textOf(value) {
  return value === null || value === undefined ? '' : String(value);
}

export function capitalize(text) {
  return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
