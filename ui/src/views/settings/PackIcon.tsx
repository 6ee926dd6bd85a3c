// A pack's icon: an emoji as written, a name from the icon set (what the shipped packs carry)
// as that icon, and anything else as the plain pack icon, so no word ever spills out of the box.
import { BookOpen, Calendar, Code, FileText, Folder, GitBranch, Globe, Mail, Package, Search, Terminal, Wrench, type LucideIcon } from 'lucide-react';

const NAMED: Readonly<Record<string, LucideIcon>> = {
  'book-open': BookOpen,
  calendar: Calendar,
  code: Code,
  'file-text': FileText,
  folder: Folder,
  'git-branch': GitBranch,
  globe: Globe,
  mail: Mail,
  package: Package,
  search: Search,
  terminal: Terminal,
  wrench: Wrench,
};

const EMOJI = /^\p{Extended_Pictographic}/u;

export function PackIcon({ icon }: { icon: string | undefined }) {
  const name = icon?.trim() ?? '';
  // One emoji fills the box; words after it would not fit.
  if (EMOJI.test(name)) return <span className="text-base">{new Intl.Segmenter().segment(name)[Symbol.iterator]().next().value?.segment}</span>;
  const Named = NAMED[name.toLowerCase()] ?? Package;
  return <Named size={18} />;
}
