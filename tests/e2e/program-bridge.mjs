// The running program's bridge as the walks against the real program (run by qir_chat_e2e,
// tests/e2e/chat_harness.cpp) reach it beside the page: a command sent the way the page sends
// it, with the key the launch's address carries.

/** The key after "#key=" in a launch's address. */
export const keyOf = (address) => new URL(address).hash.replace(/^#key=/, '');

/**
 * Sends `command` with `args` to the program at `address` (a launch's address) and answers its
 * value; a refusal throws with the command's name and the back end's reason.
 */
export async function callProgram(address, command, args = {}) {
  const url = new URL(address);
  const response = await fetch(`${url.origin}/ipc/${command}`, { method: 'POST', headers: { 'X-QIR-Key': keyOf(address), 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  const value = await response.json();
  if (response.status !== 200) throw new Error(`${command}: ${typeof value === 'string' ? value : JSON.stringify(value)}`);
  return value;
}
