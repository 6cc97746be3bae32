// The suite's budget itself (budget.mjs, budget_reporter.mjs and the window
// tests' side in tests/app/quillon_window.py): the first failure of a run is
// written to the mark, later failures leave it alone, and every later test
// stops at once with that first cause. Each case runs node's test runner (or
// Python) on small files of its own, against a mark file of its own: the
// suite's real mark is never touched.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const budget = pathToFileURL(path.join(here, "budget.mjs")).href;
const reporter = path.join(here, "budget_reporter.mjs");
const windowSide = path.join(here, "..", "app");
const STOPPED = "stopped: an earlier page or window test failed first: ";

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "veltrin-budget-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs node's test runner on `source` (written as `name` in `dir`) the way
// CTest runs a page test file: node's default text reporter on stdout, the
// budget's reporter beside it. `mark` undefined: a run by hand, without the
// variable.
function runFile(dir, name, source, mark, browser = "chromium") {
  const file = path.join(dir, name);
  fs.writeFileSync(file, source);
  const env = { ...process.env, VELTRIN_BROWSER: browser };
  // Not a subtest of this run: a runner of its own, reporting as CTest sees it.
  delete env.NODE_TEST_CONTEXT;
  delete env.VELTRIN_UI_SUITE_MARK;
  if (mark !== undefined) env.VELTRIN_UI_SUITE_MARK = mark;
  const run = spawnSync(
    process.execPath,
    [
      "--test",
      "--test-reporter=spec",
      "--test-reporter-destination=stdout",
      `--test-reporter=${reporter}`,
      "--test-reporter-destination=/dev/null",
      file,
    ],
    { cwd: dir, env, encoding: "utf8", timeout: 60000 },
  );
  assert.equal(run.error, undefined, `node --test ${name}: ${run.error}`);
  return run;
}

// A page test file: each entry of `tests` is [name, body source]; every test
// first checks the budget, as harness.mjs does before each test.
function pageFile(tests) {
  const cases = tests.map(([name, body]) => `test(${JSON.stringify(name)}, () => { ${body} });`).join("\n");
  return [
    `import { test, beforeEach } from "node:test";`,
    `import { stopIfAnEarlierFailed } from ${JSON.stringify(budget)};`,
    `beforeEach(() => stopIfAnEarlierFailed());`,
    cases,
    "",
  ].join("\n");
}

function readMark(mark) {
  return fs.existsSync(mark) ? fs.readFileSync(mark, "utf8") : null;
}

// The cases share nothing (a folder and a mark each): side by side.
describe("the suite's budget", { concurrency: true }, () => {
  test("the first failure of a run is the mark's one line, and later files stop with it", (t) => {
    const dir = scratch(t);
    const mark = path.join(dir, "first-failure.txt");

    const first = runFile(
      dir,
      "grid.test.mjs",
      pageFile([
        ["passes", ""],
        ["fails first", `throw new Error("the grid has 3 rows\\nsecond line of the message");`],
        ["fails later", `throw new Error("a later cause");`],
      ]),
      mark,
      "webkit",
    );
    assert.notEqual(first.status, 0, first.stdout);
    assert.equal(readMark(mark), "webkit grid.test.mjs › fails first: the grid has 3 rows\n");

    // The next file of the run: its tests stop before they start, say the
    // first cause, and leave the mark as it was.
    const later = runFile(
      dir,
      "journal.test.mjs",
      pageFile([["would fail differently", `throw new Error("another cause");`]]),
      mark,
    );
    assert.notEqual(later.status, 0);
    assert.match(later.stdout, new RegExp(`${STOPPED}webkit grid\\.test\\.mjs › fails first: the grid has 3 rows`));
    assert.doesNotMatch(later.stdout, /another cause/);
    assert.equal(readMark(mark), "webkit grid.test.mjs › fails first: the grid has 3 rows\n");
  });

  test("passing tests and a failure that is only the budget's stop leave no mark", (t) => {
    const dir = scratch(t);
    const mark = path.join(dir, "first-failure.txt");
    const run = runFile(
      dir,
      "fine.test.mjs",
      pageFile([
        ["one", ""],
        ["stopped by hand", `throw new Error(${JSON.stringify(STOPPED + "elsewhere")});`],
        ["two", ""],
      ]),
      mark,
    );
    assert.notEqual(run.status, 0);
    assert.match(run.stdout, /✔ one/);
    assert.match(run.stdout, /✔ two/);
    assert.equal(readMark(mark), null);
  });

  test("without the variable (a file run by hand) there is no budget", (t) => {
    const dir = scratch(t);
    const run = runFile(
      dir,
      "by_hand.test.mjs",
      pageFile([
        ["fails", `throw new Error("a cause");`],
        ["still runs after it", ""],
      ]),
      undefined,
    );
    assert.notEqual(run.status, 0);
    assert.match(run.stdout, /✔ still runs after it/);
    assert.deepEqual(fs.readdirSync(dir), ["by_hand.test.mjs"]);
  });

  // The window tests (Python) and the page tests share the one mark: whichever
  // fails first is the cause the other side stops with.
  test("the window tests' side writes and reads the same mark", (t) => {
    const python = spawnSync("python3", ["--version"], { encoding: "utf8" });
    if (python.error) return t.skip("python3 is not installed");
    const dir = scratch(t);
    const mark = path.join(dir, "first-failure.txt");
    const py = (code) =>
      spawnSync(
        "python3",
        ["-c", `import sys; sys.path.insert(0, ${JSON.stringify(windowSide)}); import quillon_window as w\n${code}`],
        { env: { ...process.env, VELTRIN_UI_SUITE_MARK: mark }, encoding: "utf8", timeout: 60000 },
      );

    // A window test fails first: the page test after it stops with its cause.
    let r = py(`sys.argv[0] = "quillon_close_test.py"; w.mark_failure("the window did not close\\nmore")`);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(readMark(mark), "quillon_close_test.py: the window did not close\n");
    const later = runFile(dir, "page.test.mjs", pageFile([["after the window", ""]]), mark);
    assert.match(later.stdout, new RegExp(`${STOPPED}quillon_close_test\\.py: the window did not close`));

    // A page test fails first: the window test after it stops with that cause,
    // and its own failure does not replace it.
    fs.rmSync(mark);
    runFile(dir, "page.test.mjs", pageFile([["fails", `throw new Error("no rows");`]]), mark);
    r = py(`try:\n  w.fail("a window cause")\nexcept SystemExit:\n  pass\nw.stop_if_an_earlier_failed()`);
    assert.equal(r.status, 1);
    assert.match(r.stderr, new RegExp(`${STOPPED}chromium page\\.test\\.mjs › fails: no rows`));
    assert.equal(readMark(mark), "chromium page.test.mjs › fails: no rows\n");
  });
});
