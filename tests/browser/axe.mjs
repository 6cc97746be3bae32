// axe-core (npm) run inside a page: the violations a person with a screen
// reader, the keyboard only or low vision would meet first.
import fs from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// The violations of impact "serious" or "critical" in the page (or in the
// element matched by `include`), one line each: the rule, its help text and
// the first offending nodes. An empty list is a pass.
export async function seriousViolations(page, { include } = {}) {
  // Evaluated by the browser's debugging protocol, so the page's own
  // content policy does not stop it.
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async (include) => {
    const result = await window.axe.run(include ? { include: [include] } : document, {
      resultTypes: ["violations"],
      rules: { region: { enabled: false } },
    });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map(
        (v) =>
          `${v.id} (${v.impact}): ${v.help} — ${v.nodes
            .slice(0, 4)
            .map(
              (n) =>
                `${n.target.join(" ")}${n.failureSummary ? ` [${n.failureSummary.replace(/\s+/g, " ").slice(0, 160)}]` : ""}`,
            )
            .join("; ")}`,
      );
  }, include ?? null);
}
