// What the page opens over itself (the drop-down menus, the confirmations,
// the rename form, the picture dialog) and how the keyboard leaves it:
// Escape closes the innermost open layer, and focus goes back to the control
// that opened it instead of getting lost on the page's body.
import { tick } from 'svelte';

// Open layers, the innermost last: the order in which they were opened.
const open = [];

function onKey(event) {
  if (event.key !== 'Escape' || event.defaultPrevented || open.length === 0) return;
  event.preventDefault();
  open[open.length - 1].close();
}

function push(layer) {
  if (open.length === 0) document.addEventListener('keydown', onKey);
  open.push(layer);
}

function pop(layer) {
  const at = open.indexOf(layer);
  if (at >= 0) open.splice(at, 1);
  if (open.length === 0) document.removeEventListener('keydown', onKey);
}

// `opener` gives the control to return to. It is looked up after the page
// has redrawn, since closing often brings that control back (the confirmation
// gives way to its "Uninstall" button again).
function returnFocus(opener) {
  tick().then(() => {
    const target = opener?.();
    if (target?.isConnected) target.focus();
  });
}

// Focus is returned only when it was inside the layer as it closed (or had
// already fallen back to the page's body): a click elsewhere keeps its focus.
function focusWasInside(node) {
  const active = document.activeElement;
  return !active || active === document.body || node.contains(active);
}

// An action for an element that exists while its layer is open.
// `close` closes it as its own cancel does; `opener` gives the control that
// opened it.
export function layer(node, options) {
  const entry = { close: () => entry.options.close(), options };
  push(entry);
  return {
    update(next) {
      entry.options = next;
    },
    destroy() {
      pop(entry);
      if (focusWasInside(node)) returnFocus(entry.options.opener);
    },
  };
}

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]';

function focusables(node) {
  return [...node.querySelectorAll(FOCUSABLE)].filter(
    (e) => !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0,
  );
}

// Every element beside the dialog and beside each of its ancestors becomes
// inert, so that nothing behind the dialog can be focused, clicked or read
// out; an element that already was inert stays so afterwards.
function makeRestInert(node) {
  const changed = [];
  for (let at = node; at && at !== document.body; at = at.parentElement) {
    for (const sibling of at.parentElement?.children ?? []) {
      if (sibling !== at && !sibling.inert) {
        sibling.inert = true;
        changed.push(sibling);
      }
    }
  }
  return () => changed.forEach((e) => (e.inert = false));
}

// An action for a modal dialog: a layer that takes the focus when it opens
// and keeps it. Tab and Shift+Tab go round inside it, and the rest of the
// page is inert while it is open. Something the page adds behind it later
// (a banner) is not inert, so focus that lands there is brought back.
export function modal(node, options) {
  const asLayer = layer(node, options);
  const restore = makeRestInert(node);

  function onKeydown(event) {
    if (event.key !== 'Tab') return;
    const list = focusables(node);
    if (list.length === 0) return event.preventDefault();
    const first = list[0];
    const last = list[list.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || !node.contains(active))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !node.contains(active))) {
      event.preventDefault();
      first.focus();
    }
  }
  function onFocusin(event) {
    if (!node.contains(event.target)) focusables(node)[0]?.focus();
  }

  document.addEventListener('keydown', onKeydown);
  document.addEventListener('focusin', onFocusin);
  focusables(node)[0]?.focus();
  return {
    update: asLayer.update,
    destroy() {
      document.removeEventListener('keydown', onKeydown);
      document.removeEventListener('focusin', onFocusin);
      restore();
      // The opener was inert a moment ago: it can take the focus again only
      // now, and the focus was inside the dialog.
      asLayer.destroy();
    },
  };
}
