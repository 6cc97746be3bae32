// Work done a slice per idle period. A callback that comes because its
// timeout ran out (the page was never idle meanwhile) gets no time left from
// the browser; it then finishes the work, so a busy page cannot starve it.

// Whether an idle callback's `deadline` leaves room for another slice.
export function idleTimeLeft(deadline) {
  return deadline.didTimeout === true || deadline.timeRemaining() > 2;
}

// Every piece of idle work is scheduled here: requestIdleCallback, or where
// the engine has none (WebKitGTK, the engine of the program's window) a short
// timer whose callback gets a slice of time as an idle period would, so long
// work still goes a slice per turn and the page answers in between.
const SLICE_MS = 10;
export const whenIdle =
  globalThis.requestIdleCallback?.bind(globalThis) ??
  ((fn) =>
    setTimeout(() => {
      const end = performance.now() + SLICE_MS;
      fn({ didTimeout: false, timeRemaining: () => Math.max(0, end - performance.now()) });
    }, 20));
