// Single-flight tasks: at most one run in flight; a request while one runs
// shares it, and `again` waits for a running one and then starts a fresh run
// (for actions whose effect the running answer may not show yet).
export function singleFlight(task) {
  let running = null;
  const run = () => {
    if (!running)
      running = Promise.resolve()
        .then(task)
        .finally(() => (running = null));
    return running;
  };
  const again = async () => {
    if (running) await running.catch(() => {});
    return run();
  };
  return {
    run,
    again,
    get running() {
      return running !== null;
    },
  };
}

// Resolves after two animation frames.
export function afterTwoFrames() {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
}
