// The stand-in signing tools for page tests over the real App: a program
// files folder whose "Crypto Pro/CSP/" links to the built tools (the test
// host takes it as --folders {"programFiles": ...}), the tools' state folder
// with a test certificate, and their time-stamp authority on loopback.
// CTest names the built tools in VELTRIN_CRYPTCP, VELTRIN_CERTMGR and
// VELTRIN_CSP_ADMIN.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

function tool(name) {
  const file = process.env[name];
  if (!file) throw new Error(`${name} must name a built stand-in signing tool (CTest sets it)`);
  return file;
}

// Prepares the tools under `dir`. Returns {programFiles, home, thumbprint,
// subject, tsaUrl, env, close()}: `env` goes to the test host (the tools
// find their state there); close() stops the time-stamp authority.
export async function startSignatureTools(dir, subject = "Тестовый подписант") {
  const programFiles = path.join(dir, "programs");
  const csp = path.join(programFiles, "Crypto Pro", "CSP");
  fs.mkdirSync(csp, { recursive: true });
  fs.symlinkSync(tool("VELTRIN_CRYPTCP"), path.join(csp, "cryptcp.exe"));
  fs.symlinkSync(tool("VELTRIN_CERTMGR"), path.join(csp, "certmgr.exe"));
  const home = path.join(dir, "csp");
  const env = { VELTRIN_CSP_HOME: home };
  const admin = tool("VELTRIN_CSP_ADMIN");
  const run = { env: { ...process.env, ...env }, encoding: "utf8", timeout: 20000 };
  execFileSync(admin, ["init"], run);
  const thumbprint = execFileSync(admin, ["issue", "--cn", subject], run).trim();

  const tsa = spawn(admin, ["tsa", "--listen", "127.0.0.1:0"], { env: run.env, stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => tsa.once("exit", resolve));
  const lines = readline.createInterface({ input: tsa.stdout });
  let timer;
  const tsaUrl = await new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error("the time-stamp authority did not start within 20 s")), 20000);
    lines.once("line", (line) =>
      /^http:\/\/127\.0\.0\.1:\d+\/$/.test(line)
        ? resolve(line)
        : reject(new Error(`unexpected line from the time-stamp authority: ${line}`)),
    );
    exited.then((code) => reject(new Error(`the time-stamp authority exited early (${code})`)));
  })
    .catch(async (err) => {
      lines.close();
      tsa.kill("SIGTERM");
      await exited;
      throw err;
    })
    .finally(() => clearTimeout(timer));

  return {
    programFiles,
    home,
    thumbprint,
    subject,
    tsaUrl,
    env,
    async close() {
      lines.close();
      if (tsa.exitCode === null && tsa.signalCode === null) tsa.kill("SIGTERM");
      await exited;
    },
  };
}
