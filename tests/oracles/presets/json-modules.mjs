// Loads .json files as JSON modules without an import attribute, as the bundlers that
// @actions/workflow-parser is published for do; node itself insists on one.
import { register } from "node:module";

register("data:text/javascript," + encodeURIComponent(`
import { readFile } from "node:fs/promises";
export async function load(url, context, nextLoad) {
  if (url.startsWith("file:") && url.endsWith(".json"))
    return { format: "json", source: await readFile(new URL(url), "utf8"), shortCircuit: true };
  return nextLoad(url, context);
}`));
