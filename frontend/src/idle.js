// Work done a slice per idle period. A callback that comes because its
// timeout ran out (the page was never idle meanwhile) gets no time left from
// the browser; it then finishes the work, so a busy page cannot starve it.

// Whether an idle callback's `deadline` leaves room for another slice.
export function idleTimeLeft(deadline) {
  return deadline.didTimeout === true || deadline.timeRemaining() > 2;
}

// requestIdleCallback, or (where the browser lacks it) a short timer whose
// callback counts as timed out.
export const whenIdle =
  globalThis.requestIdleCallback?.bind(globalThis) ??
  ((fn) => setTimeout(() => fn({ didTimeout: true, timeRemaining: () => 0 }), 50));
