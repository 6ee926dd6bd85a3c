// Judges preset parts with the tools their hosts use, for the C++ preset tests.
// Input: a JSON file {"npm": [name, ...], "github": [workflow text, ...], "gitlab": [pipeline text, ...]}.
// Output on stdout: {"npm": [validForNewPackages, ...], "github": [[parser error, ...], ...],
// "gitlab": [{"jobs": [name, ...]} or {"error": text}, ...]}.
// Run as: node --import ./json-modules.mjs oracle.mjs input.json (the workflow parser imports
// its schema as a plain JSON module).
import { parseWorkflow, NoOperationTraceWriter, convertWorkflowTemplate } from "@actions/workflow-parser";
import validate from "validate-npm-package-name";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));

const npm = input.npm.map((name) => validate(name).validForNewPackages);

const github = [];
for (const content of input.github) {
  const parsed = parseWorkflow({ name: "qir-lite.yml", content }, new NoOperationTraceWriter());
  const errors = parsed.context.errors.getErrors().map((e) => e.message);
  const template = parsed.value ? await convertWorkflowTemplate(parsed.context, parsed.value) : undefined;
  if (template && template.errors) errors.push(...template.errors.map((e) => e.Message));
  github.push(errors);
}

// gitlab-ci-local reads .gitlab-ci.yml from the folder it is given and lists the jobs it would run.
const gitlabCli = join(dirname(createRequire(import.meta.url).resolve("gitlab-ci-local/package.json")), "src", "index.js");
const gitlab = input.gitlab.map((content) => {
  const folder = mkdtempSync(join(tmpdir(), "qir-gitlab-"));
  try {
    writeFileSync(join(folder, ".gitlab-ci.yml"), content);
    const run = spawnSync(process.execPath, [gitlabCli, "--list-json"], { cwd: folder, encoding: "utf8", env: { ...process.env, HOME: folder } });
    if (run.status !== 0) return { error: (run.stderr || run.stdout).trim() };
    // Warnings may come first on standard output; the list is the last thing printed.
    const list = run.stdout.slice(run.stdout.search(/^\[/m));
    return { jobs: JSON.parse(list).map((job) => job.name) };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

process.stdout.write(JSON.stringify({ npm, github, gitlab }));
