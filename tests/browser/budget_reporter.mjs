// A reporter for node's test runner, beside the usual one: the first failed
// test of the suite is written to the budget's mark (see budget.mjs), with
// its file, its name and the first line of its error. Prints nothing.
import path from "node:path";

import { markFailure } from "./budget.mjs";

export default async function* budgetReporter(source) {
  for await (const event of source) {
    if (event.type !== "test:fail" || event.data.todo) continue;
    const error = event.data.details?.error;
    const message = String(error?.cause?.message ?? error?.message ?? error ?? "").split("\n")[0];
    // A test stopped by the budget says the first cause already.
    if (message.startsWith("stopped: an earlier page or window test failed first")) continue;
    const file = event.data.file ? path.basename(event.data.file) : "?";
    markFailure(`${process.env.VELTRIN_BROWSER || "chromium"} ${file} › ${event.data.name}: ${message}`);
  }
}
