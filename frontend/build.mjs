// Builds the pages into ../frontend-build/, the tree that the executables
// embed and the test host serves:
//
//   index.html       storage page
//   quillon.html     quillon page
//   assets/          scripts (ES modules), styles, fonts, marks
//   licenses/        licences of the packages bundled into assets/
//
// The tree is built in a temporary folder beside the target; a failed build
// leaves the previous tree as it was. Only files whose bytes changed are
// written into the target (and files no longer built are removed), so an
// unchanged page keeps its timestamps and the embedding step of the C++
// build has nothing to redo.
import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, "src");
const target = path.resolve(here, "..", "frontend-build");
const staging = `${target}.tmp-${process.pid}`;

function copyFile(from, to) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(from, to);
}

function listFiles(root, dir = root, out = []) {
  if (!fs.existsSync(dir)) return out;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) listFiles(root, full, out);
    else out.push(path.relative(root, full));
  }
  return out;
}

// Makes `to` hold exactly the files of `from`; returns how many changed.
function syncTree(from, to) {
  let changed = 0;
  const wanted = new Set(listFiles(from));
  for (const rel of wanted) {
    const next = fs.readFileSync(path.join(from, rel));
    const dest = path.join(to, rel);
    if (fs.existsSync(dest) && fs.readFileSync(dest).equals(next)) continue;
    fs.mkdirSync(path.dirname(dest), { recursive: true });
    const tmp = `${dest}.tmp-${process.pid}`;
    fs.writeFileSync(tmp, next);
    fs.renameSync(tmp, dest);
    changed++;
  }
  for (const rel of listFiles(to)) {
    if (!wanted.has(rel)) {
      fs.rmSync(path.join(to, rel));
      changed++;
    }
  }
  return changed;
}

// Lucide's icon files carry a licence comment and indentation; the licence
// goes to licenses/, the markup is kept on one line.
const compactSvg = {
  name: "compact-svg",
  setup(build) {
    build.onLoad({ filter: /\.svg$/ }, async (args) => {
      const text = await fs.promises.readFile(args.path, "utf8");
      const contents = text
        .replace(/<!--[\s\S]*?-->/g, "")
        .replace(/\s+/g, " ")
        .replace(/>\s+</g, "><")
        .replace(/\s*(\/?>)/g, "$1")
        .trim();
      return { contents, loader: "text" };
    });
  },
};

// The package folder (inside node_modules) that an esbuild input path belongs
// to, or null for our own sources.
function packageOf(input) {
  const parts = input.split("/");
  const at = parts.lastIndexOf("node_modules");
  if (at < 0) return null;
  const scoped = parts[at + 1].startsWith("@");
  const name = scoped ? `${parts[at + 1]}/${parts[at + 2]}` : parts[at + 1];
  return { name, dir: path.join(here, ...parts.slice(0, at + 1), ...name.split("/")) };
}

function writeLicenses(metafile, outDir) {
  const packages = new Map();
  for (const input of Object.keys(metafile.inputs)) {
    const pkg = packageOf(input);
    if (pkg) packages.set(pkg.name, pkg.dir);
  }
  const names = [...packages.keys()].sort();
  const found = new Map();
  for (const name of names) {
    const dir = packages.get(name);
    const manifest = JSON.parse(fs.readFileSync(path.join(dir, "package.json"), "utf8"));
    const licence = fs.readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.|$)/i.test(f));
    found.set(name, { manifest, text: licence ? fs.readFileSync(path.join(dir, licence), "utf8") : null });
  }
  // A package that ships no licence file (@orchidjs/sifter) gets the text of
  // the same standard licence from another bundled package.
  const byLicence = new Map();
  for (const { manifest, text } of found.values()) if (text) byLicence.set(manifest.license, text);
  for (const name of names) {
    const { manifest } = found.get(name);
    let { text } = found.get(name);
    if (!text && manifest.license === "Apache-2.0" && byLicence.has(manifest.license)) {
      text =
        `(The package ships no licence file; the standard ${manifest.license} text follows.)\n\n` +
        byLicence.get(manifest.license);
    }
    if (!text) throw new Error(`${name}: no licence file in ${packages.get(name)}`);
    const header = `${name} ${manifest.version} (${manifest.license})\n\n`;
    const file = path.join(outDir, "licenses", `${name.replace(/^@/, "").replace("/", "-")}.txt`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, header + text);
  }
  return names;
}

// The maker's web domain, the build setting VELTRIN_WEB_DOMAIN: from the
// environment when set (a build folder configured with another value passes
// it), else the default in cmake/BuildSettings.cmake. The pages get it as
// the constant __VELTRIN_WEB_DOMAIN__ and keep no copy of their own.
function webDomain() {
  const fromEnv = process.env.VELTRIN_WEB_DOMAIN;
  const domain =
    fromEnv ||
    /set\(VELTRIN_WEB_DOMAIN\s+"([^"]*)"/.exec(
      fs.readFileSync(path.resolve(here, "..", "cmake", "BuildSettings.cmake"), "utf8"),
    )?.[1];
  if (!domain || !/^([a-z0-9]([a-z0-9-]*[a-z0-9])?\.)+[a-z0-9]([a-z0-9-]*[a-z0-9])?$/.test(domain)) {
    throw new Error(`VELTRIN_WEB_DOMAIN is not a lower-case domain name: ${domain}`);
  }
  return domain;
}

// The scripts of the grid layer and of the grid element's parts, which the
// element's loader imports one after another as each part is first drawn
// (the workbook writer, loaded for an export, is left out): paths relative
// to the built tree.
function gridScripts(metafile) {
  const outputs = metafile.outputs;
  const entry = (input) => Object.keys(outputs).find((file) => outputs[file].entryPoint === input);
  const excel = entry("src/grid/excel.js");
  const seen = new Set();
  const walk = (file) => {
    if (seen.has(file) || file === excel || !outputs[file]) return;
    seen.add(file);
    for (const imp of outputs[file].imports)
      if (imp.kind === "import-statement" || imp.kind === "dynamic-import") walk(imp.path);
  };
  walk(entry("src/grid/index.js"));
  return [...seen].map((file) => path.relative(staging, path.resolve(here, file)).split(path.sep).join("/")).sort();
}

// The storage page asks for the grid's scripts as it starts (fetched and
// compiled, not run): a list screen that loads the grid layer then finds
// every part of it at hand, instead of fetching them one by one once its
// list has arrived.
function withPreloads(html, scripts) {
  const mark = '<script type="module" src="assets/storage.js"></script>';
  if (!html.includes(mark)) throw new Error("index.html: the storage page's script tag is missing");
  const links = scripts.map((file) => `<link rel="modulepreload" href="${file}">\n`).join("");
  return html.replace(mark, `${links}${mark}`);
}

async function main() {
  fs.rmSync(staging, { recursive: true, force: true });
  const assets = path.join(staging, "assets");

  const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: {
      // The about dialog and the bound-call bridge as modules of their own.
      about: "src/about/about.js",
      bridge: "src/bridge.js",
      storage: "src/storage/main.js",
      "storage-backend": "src/storage/backend.js",
      // The shared form parts on their own, for pages and test fixtures.
      "storage-forms": "src/storage/forms.js",
      // The element builder on its own, for test fixtures.
      dom: "src/dom.js",
      // The journal grid layer, loaded on demand by the storage page.
      grid: "src/grid/index.js",
      "grid-style": "src/grid/grid.css",
      "grid-excel": "src/grid/excel.js",
      quillon: "src/quillon/main.js",
      shared: "src/styles/shared.css",
      "storage-page": "src/storage/page.css",
      "quillon-page": "src/quillon/page.css",
    },
    outdir: assets,
    bundle: true,
    splitting: true,
    format: "esm",
    target: ["chrome110", "safari16"],
    minify: true,
    sourcemap: false,
    legalComments: "none",
    charset: "utf8",
    metafile: true,
    chunkNames: "chunk-[hash]",
    assetNames: "fonts/[name]-[hash]",
    loader: { ".svg": "text", ".woff2": "file" },
    plugins: [compactSvg],
    define: { __VELTRIN_WEB_DOMAIN__: JSON.stringify(webDomain()) },
    logLevel: "warning",
  });

  copyFile(path.join(src, "quillon.html"), path.join(staging, "quillon.html"));
  fs.writeFileSync(
    path.join(staging, "index.html"),
    withPreloads(fs.readFileSync(path.join(src, "index.html"), "utf8"), gridScripts(result.metafile)),
  );
  for (const mark of fs.readdirSync(path.join(src, "marks"))) {
    copyFile(path.join(src, "marks", mark), path.join(assets, "marks", mark));
  }
  const bundled = writeLicenses(result.metafile, staging);

  const changed = syncTree(staging, target);
  fs.rmSync(staging, { recursive: true, force: true });
  console.log(`frontend-build: ${changed} file(s) changed; licences of ${bundled.join(", ")}`);
}

main().catch((err) => {
  fs.rmSync(staging, { recursive: true, force: true });
  console.error(`frontend build failed: ${err.message}`);
  process.exit(1);
});
