// The notes dock stands over the window's bottom edge; while it shows, the
// root's --dock-space holds the room it covers, and the workspace keeps that
// much free at its end: End brings the journal's last row above the dock,
// and focus navigation scrolls a control clear of it.
//
// When the dock shrinks or goes while the page is scrolled into that room,
// the room goes only as far as the view allows: the page would otherwise be
// pulled down under the pointer. What is left goes as the page scrolls back.
const GAP = 8;

export function reserveDockRoom(dock) {
  const doc = dock.ownerDocument;
  const view = doc.defaultView;
  const root = doc.documentElement;
  let space = 0;

  // The room the dock covers now, from its top to the window's bottom.
  const wanted = () => {
    const box = dock.getBoundingClientRect();
    if (box.height < 1) return 0;
    return Math.max(0, Math.ceil(view.innerHeight - box.top) + GAP);
  };

  const reserve = () => {
    const scroller = doc.scrollingElement ?? root;
    const content = scroller.scrollHeight - space;
    // The least room that keeps the page's present scroll where it is.
    const held = Math.ceil(scroller.scrollTop + view.innerHeight - content);
    const next = Math.max(wanted(), Math.min(space, held));
    if (next === space) return;
    space = next;
    root.style.setProperty("--dock-space", `${space}px`);
  };

  if (typeof view.ResizeObserver === "function") new view.ResizeObserver(reserve).observe(dock);
  view.addEventListener("resize", reserve);
  doc.addEventListener("scroll", reserve, { passive: true });
  reserve();
  return { reserve };
}
