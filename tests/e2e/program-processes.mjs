// The processes that a walk's own program started. Other tests running beside the walk start
// the same servers, so a walk looks only below its program, whose pid the harness names.
import { readdirSync, readFileSync } from 'node:fs';

/** The parent of a process, or 0 once it has ended (the name in the middle may hold spaces). */
function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

/** The pids of processes started as `program` (its file name) with `script` among their arguments, below the process `root`. */
export function processesBelow(root, program, script) {
  const below = (pid) => {
    for (let up = parentOf(pid); up > 1; up = parentOf(up)) if (up === root) return true;
    return false;
  };
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const [first, ...rest] = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      if (first.split('/').at(-1) === program && rest.includes(script) && below(Number(name))) found.push(Number(name));
    } catch {
      // The process ended while the list was read.
    }
  }
  return found;
}
