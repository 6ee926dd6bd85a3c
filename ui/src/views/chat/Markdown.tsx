// Renders chat text as Markdown with React elements (never as HTML text): headings, lists,
// quotes, tables, fenced code with its language and a Copy button, and links that open in
// the default browser through the shell. Each top-level block is its own memoised element, so
// a streaming reply re-renders only the block that is still growing.
import { Check, Copy } from 'lucide-react';
import { Fragment, memo, useMemo, useState, type ReactNode } from 'react';
import { fenceLanguage, isLinkable, markdownBlocks, type MarkdownBlock as Block, type Token } from '../../lib/markdown';
import { openUrl } from '../../platform/shellServices';
import { copyText } from './copyText';

function CodeBlock({ code, language }: { code: string; language: string }) {
  const [copied, setCopied] = useState(false);
  return (
    <figure className="qir-md-code overflow-hidden rounded-lg border border-qir-border bg-qir-canvas">
      <figcaption className="flex items-center gap-2 border-b border-qir-border px-3 py-1 text-xs text-qir-text-muted">
        <span className="font-mono">{language || 'text'}</span>
        <button
          type="button"
          className="qir-text-button ml-auto inline-flex items-center gap-1 text-xs"
          aria-label={copied ? 'Code copied' : `Copy ${language || 'code'}`}
          onClick={() =>
            void copyText(code).then(() => {
              setCopied(true);
              setTimeout(() => setCopied(false), 1500);
            })
          }
        >
          {copied ? <Check size={12} aria-hidden="true" /> : <Copy size={12} aria-hidden="true" />}
          {copied ? 'Copied' : 'Copy'}
        </button>
      </figcaption>
      <pre className="overflow-x-auto p-3 font-mono text-xs leading-relaxed">
        <code>{code}</code>
      </pre>
    </figure>
  );
}

function Link({ href, children }: { href: string; children: ReactNode }) {
  return (
    <a
      href={href}
      className="text-[var(--accent-text)] underline underline-offset-2"
      rel="noreferrer noopener"
      onClick={(event) => {
        event.preventDefault();
        void openUrl(href).catch(() => window.open(href, '_blank', 'noopener,noreferrer'));
      }}
    >
      {children}
    </a>
  );
}

interface Built {
  nodes: ReactNode[];
  next: number;
}

const BLOCK_CLOSE: Record<string, string> = {
  paragraph_open: 'paragraph_close',
  heading_open: 'heading_close',
  bullet_list_open: 'bullet_list_close',
  ordered_list_open: 'ordered_list_close',
  list_item_open: 'list_item_close',
  blockquote_open: 'blockquote_close',
  table_open: 'table_close',
  thead_open: 'thead_close',
  tbody_open: 'tbody_close',
  tr_open: 'tr_close',
  th_open: 'th_close',
  td_open: 'td_close',
  strong_open: 'strong_close',
  em_open: 'em_close',
  s_open: 's_close',
  link_open: 'link_close',
};

const HEADING_CLASS: Record<string, string> = {
  h1: 'text-xl font-semibold',
  h2: 'text-lg font-semibold',
  h3: 'text-base font-semibold',
  h4: 'text-sm font-semibold',
  h5: 'text-sm font-semibold',
  h6: 'text-sm font-semibold text-qir-text-muted',
};

function attr(token: Token, name: string): string {
  const value = token.attrGet(name);
  return value === null ? '' : String(value);
}

function cellAlign(token: Token): 'left' | 'right' | 'center' | undefined {
  const style = attr(token, 'style');
  const match = /text-align:\s*(left|right|center)/.exec(style);
  return match ? (match[1] as 'left' | 'right' | 'center') : undefined;
}

/** Builds the elements of tokens[from..] until the closing token `until` (or the end). */
function build(tokens: Token[], from: number, until: string | null, tight: boolean): Built {
  const nodes: ReactNode[] = [];
  let i = from;
  while (i < tokens.length) {
    const token = tokens[i] as Token;
    if (until !== null && token.type === until) return { nodes, next: i + 1 };
    const key = nodes.length;
    const close = BLOCK_CLOSE[token.type];
    if (close !== undefined) {
      const listTight = token.type === 'bullet_list_open' || token.type === 'ordered_list_open' ? isTight(tokens, i) : tight;
      const inner = build(tokens, i + 1, close, listTight);
      nodes.push(element(token, inner.nodes, key, tight));
      i = inner.next;
      continue;
    }
    switch (token.type) {
      case 'inline':
        nodes.push(<Fragment key={key}>{build(token.children ?? [], 0, null, tight).nodes}</Fragment>);
        break;
      case 'text':
        nodes.push(token.content);
        break;
      case 'softbreak':
        nodes.push('\n');
        break;
      case 'hardbreak':
        nodes.push(<br key={key} />);
        break;
      case 'code_inline':
        nodes.push(
          <code key={key} className="qir-chat-inline-code rounded bg-qir-canvas px-1 font-mono text-[0.9em]">
            {token.content}
          </code>,
        );
        break;
      case 'fence':
        nodes.push(<CodeBlock key={key} code={token.content.replace(/\n$/, '')} language={fenceLanguage(token.info)} />);
        break;
      case 'code_block':
        nodes.push(<CodeBlock key={key} code={token.content.replace(/\n$/, '')} language="" />);
        break;
      case 'hr':
        nodes.push(<hr key={key} className="border-qir-border" />);
        break;
      case 'image': {
        // Pictures from elsewhere are not loaded into the page; the address stays reachable.
        const src = attr(token, 'src');
        const alt = token.content || src;
        nodes.push(isLinkable(src) ? <Link key={key} href={src}>{alt}</Link> : alt);
        break;
      }
      default:
        if (token.content) nodes.push(token.content);
    }
    i += 1;
  }
  return { nodes, next: i };
}

// A list is tight when its paragraphs are hidden (no blank lines between its items).
function isTight(tokens: Token[], open: number): boolean {
  for (let i = open + 1; i < tokens.length; i++) {
    const token = tokens[i] as Token;
    if (token.type === 'paragraph_open') return token.hidden;
    if (token.type === 'bullet_list_close' || token.type === 'ordered_list_close') break;
  }
  return true;
}

function element(token: Token, children: ReactNode[], key: number, tight: boolean): ReactNode {
  switch (token.type) {
    case 'paragraph_open':
      return token.hidden && tight ? <span key={key}>{children}</span> : <p key={key} className="whitespace-pre-wrap break-words">{children}</p>;
    case 'heading_open': {
      const Tag = token.tag as 'h1' | 'h2' | 'h3' | 'h4' | 'h5' | 'h6';
      return (
        <Tag key={key} className={HEADING_CLASS[token.tag] ?? 'font-semibold'}>
          {children}
        </Tag>
      );
    }
    case 'bullet_list_open':
      return (
        <ul key={key} className="list-disc space-y-1 pl-6">
          {children}
        </ul>
      );
    case 'ordered_list_open': {
      const start = Number(attr(token, 'start') || '1');
      return (
        <ol key={key} start={Number.isFinite(start) ? start : 1} className="list-decimal space-y-1 pl-6">
          {children}
        </ol>
      );
    }
    case 'list_item_open':
      return <li key={key}>{children}</li>;
    case 'blockquote_open':
      return (
        <blockquote key={key} className="space-y-2 border-l-4 border-qir-border pl-3 text-qir-text-muted">
          {children}
        </blockquote>
      );
    case 'table_open':
      return (
        <div key={key} className="overflow-x-auto">
          <table className="min-w-full border-collapse text-left text-xs">{children}</table>
        </div>
      );
    case 'thead_open':
      return <thead key={key}>{children}</thead>;
    case 'tbody_open':
      return <tbody key={key}>{children}</tbody>;
    case 'tr_open':
      return <tr key={key}>{children}</tr>;
    case 'th_open':
      return (
        <th key={key} scope="col" className="border-b border-qir-border px-2 py-1 font-semibold" style={{ textAlign: cellAlign(token) }}>
          {children}
        </th>
      );
    case 'td_open':
      return (
        <td key={key} className="border-b border-qir-border px-2 py-1" style={{ textAlign: cellAlign(token) }}>
          {children}
        </td>
      );
    case 'strong_open':
      return <strong key={key}>{children}</strong>;
    case 'em_open':
      return <em key={key}>{children}</em>;
    case 's_open':
      return <s key={key}>{children}</s>;
    case 'link_open': {
      const href = attr(token, 'href');
      return isLinkable(href) ? (
        <Link key={key} href={href}>
          {children}
        </Link>
      ) : (
        <span key={key}>{children}</span>
      );
    }
    default:
      return <span key={key}>{children}</span>;
  }
}

/** One top-level block; a block whose source is unchanged (a finished one while the reply streams) is not rendered again. */
const MarkdownBlock = memo(
  function MarkdownBlock({ block }: { block: Block }) {
    return <>{build(block.tokens, 0, null, false).nodes}</>;
  },
  (before, after) => before.block.source === after.block.source,
);

/** Chat text rendered as Markdown. */
export const Markdown = memo(function Markdown({ text, testId }: { text: string; testId?: string }) {
  const blocks = useMemo(() => markdownBlocks(text), [text]);
  return (
    <div className="qir-markdown space-y-2 text-sm leading-relaxed text-qir-text" data-testid={testId}>
      {blocks.map((block, index) => (
        <MarkdownBlock key={index} block={block} />
      ))}
    </div>
  );
});
