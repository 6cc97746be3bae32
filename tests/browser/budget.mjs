// The suite's budget: once a page or window test has failed, every later one
// stops at once with that failure's cause instead of spending its own waits,
// so a fault that breaks every page is reported within minutes. CTest names
// the mark file in VELTRIN_UI_SUITE_MARK (emptied when a run starts, by the
// fixture ui-suite-start); budget_reporter.mjs writes the first failure into
// it; harness.mjs checks before each test and in its waits. A file run by
// hand, without the variable, has no budget.
import fs from "node:fs";

export const MARK = process.env.VELTRIN_UI_SUITE_MARK || "";

// The cause of the suite's first failure, or "" while none has failed.
export function earlierFailure() {
  if (!MARK) return "";
  try {
    return fs.readFileSync(MARK, "utf8").trim() || "(the cause was not written)";
  } catch (err) {
    if (err.code === "ENOENT") return "";
    throw err;
  }
}

// Throws when an earlier page or window test of the suite has failed.
export function stopIfAnEarlierFailed() {
  const cause = earlierFailure();
  if (cause) throw new Error(`stopped: an earlier page or window test failed first: ${cause}`);
}

// Writes `cause` as the suite's first failure unless one is written already.
export function markFailure(cause) {
  if (!MARK) return;
  try {
    fs.writeFileSync(MARK, `${cause}\n`, { flag: "wx" });
  } catch (err) {
    if (err.code !== "EEXIST") throw err;
  }
}
