// Lists the models of the Anthropic API at the given address with the official SDK, page by
// page as models.list() follows has_more and last_id, and prints their ids as a JSON array.
//   node list-models.mjs <base URL> <API key> <page size>
import Anthropic from "@anthropic-ai/sdk";

const [baseURL, apiKey, limit] = process.argv.slice(2);
const client = new Anthropic({ baseURL, apiKey, maxRetries: 0 });
const ids = [];
for await (const model of client.models.list({ limit: Number(limit) })) ids.push(model.id);
process.stdout.write(JSON.stringify(ids) + "\n");
