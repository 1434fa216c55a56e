// An action for the drop-down menus: calls `close` on any click whose target
// lies outside the element (the menu's button and the menu itself).
export function outsideClick(node, close) {
  let handler = close;
  const listener = (event) => {
    if (!node.contains(event.target)) handler();
  };
  document.addEventListener('click', listener, true);
  return {
    update(next) {
      handler = next;
    },
    destroy() {
      document.removeEventListener('click', listener, true);
    },
  };
}
