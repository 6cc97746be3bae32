// Both pages carry one content policy: they load and run under it without a
// single refusal, and a script smuggled into the page's text (an inline
// handler, an inline script, a foreign origin) is refused.
import assert from "node:assert/strict";
import { test } from "node:test";

import { hostAndBrowser, until } from "./harness.mjs";
import { QUILLON_READY, openPage, quillonAnswers } from "./pages.mjs";

const env = hostAndBrowser();

// Opens `path` with the policy's refusals collected in window.__refused.
async function open(path, ready) {
  return openPage(env, path, {
    handlers: quillonAnswers(),
    ready,
    prepare: (page) =>
      page.addInitScript(() => {
        window.__refused = [];
        document.addEventListener("securitypolicyviolation", (e) =>
          window.__refused.push(`${e.effectiveDirective} ${e.blockedURI}`),
        );
      }),
  });
}

function policyOf(page) {
  return page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? "");
}

test("the quillon page runs under the storage page's policy and refuses injected scripts", async () => {
  const storage = await open("", "#app-shell");
  const quillon = await open("quillon.html", QUILLON_READY);
  try {
    const policy = await policyOf(storage.page);
    assert.match(policy, /script-src 'self' 'sha256-/);
    assert.equal(await policyOf(quillon.page), policy);
    // The inline theme script is the one the policy's hash admits.
    assert.match(await quillon.page.evaluate(() => document.documentElement.dataset.theme), /^(light|dark)$/);
    assert.deepEqual(await quillon.page.evaluate(() => window.__refused), []);
    assert.deepEqual(await storage.page.evaluate(() => window.__refused), []);

    // Text from a server shown as markup by mistake must not run.
    await quillon.page.evaluate(() => {
      window.__ran = [];
      const box = document.createElement("div");
      box.innerHTML =
        '<img src="data:," onerror="window.__ran.push(\'handler\')"><a href="javascript:window.__ran.push(\'link\')">x</a>';
      document.body.append(box);
      box.querySelector("a").click();
      const inline = document.createElement("script");
      inline.textContent = "window.__ran.push('inline')";
      document.body.append(inline);
      const foreign = document.createElement("script");
      foreign.src = "https://example.invalid/x.js";
      document.body.append(foreign);
    });
    const refused = await until(quillon.page, () => (window.__refused.length >= 4 ? window.__refused : null));
    assert.deepEqual(await quillon.page.evaluate(() => window.__ran), []);
    assert.ok(
      refused.some((r) => r.startsWith("script-src-elem https://example.invalid")),
      refused.join("; "),
    );
    assert.ok(refused.filter((r) => r === "script-src-attr inline").length >= 1, refused.join("; "));
    assert.ok(refused.filter((r) => r === "script-src-elem inline").length >= 1, refused.join("; "));
  } finally {
    await storage.close();
    await quillon.close();
  }
});
