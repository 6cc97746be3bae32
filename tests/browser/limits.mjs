// How long a browser test waits for what it checks: long enough for a
// two-core machine under full load, where the browser, its X server, the
// test host and the test share the cores with whatever else runs. Each wait
// ends as soon as its event came; only a wait that fails takes this long.
export const WAIT_LIMIT = 60000;
