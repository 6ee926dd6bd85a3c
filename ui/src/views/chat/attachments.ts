// Which files the composer takes, and how they become attachments.
import type { Attachment } from '../../lib/chatModel';

export const MAX_ATTACHMENTS = 5;
export const MAX_ATTACHMENT_BYTES = 20 * 1024 * 1024;

const IMAGE_TYPES = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp']);
const BY_EXTENSION: Record<string, string> = {
  pdf: 'application/pdf',
  txt: 'text/plain',
  text: 'text/plain',
  log: 'text/plain',
  md: 'text/markdown',
  markdown: 'text/markdown',
  csv: 'text/csv',
  tsv: 'text/tab-separated-values',
  json: 'application/json',
  xml: 'application/xml',
  yaml: 'text/yaml',
  yml: 'text/yaml',
  html: 'text/html',
  htm: 'text/html',
};
for (const ext of ['js', 'ts', 'tsx', 'jsx', 'py', 'rs', 'go', 'java', 'c', 'cpp', 'h', 'cs', 'sh', 'sql', 'toml', 'ini', 'env']) BY_EXTENSION[ext] = 'text/plain';

export const ACCEPT_LIST = [...IMAGE_TYPES, 'application/pdf', 'text/*', 'application/json', 'application/xml', ...Object.keys(BY_EXTENSION).map((e) => `.${e}`)].join(',');

/** The kind and media type a file is attached as, or null when it is not accepted. */
export function classifyFile(name: string, type: string): { kind: Attachment['type']; mediaType: string } | null {
  if (IMAGE_TYPES.has(type)) return { kind: 'image', mediaType: type };
  if (type === 'application/pdf') return { kind: 'document', mediaType: type };
  if (type.startsWith('text/') || type === 'application/json' || type === 'application/xml') return { kind: 'document', mediaType: type };
  const ext = name.includes('.') ? (name.split('.').pop() ?? '').toLowerCase() : '';
  const byExt = BY_EXTENSION[ext];
  return byExt ? { kind: 'document', mediaType: byExt } : null;
}

function base64(buffer: ArrayBuffer): string {
  let binary = '';
  const bytes = new Uint8Array(buffer);
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export interface Accepted {
  /** Documents, attached at once. */
  added: Attachment[];
  /** Images, which wait for the crop dialog before they are attached. */
  images: Attachment[];
  problems: string[];
  dropped: boolean;
  /** Images that did not fit beside the attachments and the images already waiting. */
  skippedImages: number;
}

export async function acceptAttachments(files: readonly File[], existing: number, waitingImages = 0): Promise<Accepted> {
  const added: Attachment[] = [];
  const images: Attachment[] = [];
  const problems: string[] = [];
  let dropped = false;
  let skippedImages = 0;
  for (const file of files) {
    const kind = classifyFile(file.name, file.type);
    if (!kind) {
      problems.push(`${file.name} — unsupported type`);
      continue;
    }
    if (file.size > MAX_ATTACHMENT_BYTES) {
      problems.push(`${file.name} — over 20 MB`);
      continue;
    }
    if (existing + waitingImages + added.length + images.length >= MAX_ATTACHMENTS) {
      if (kind.kind === 'image') skippedImages += 1;
      else dropped = true;
      continue;
    }
    try {
      const attachment: Attachment = { type: kind.kind, name: file.name, mediaType: kind.mediaType, data: base64(await file.arrayBuffer()) };
      (kind.kind === 'image' ? images : added).push(attachment);
    } catch {
      problems.push(`${file.name} — could not read`);
    }
  }
  return { added, images, problems, dropped, skippedImages };
}
