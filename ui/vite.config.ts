import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { defineConfig, type HtmlTagDescriptor, type Plugin } from 'vite';

// The page starts in two steps. The entry (src/main.tsx) is small, so it runs, and sends the
// reads the first screen waits on, while the interface (src/boot.tsx and what it imports) still
// downloads and compiles.
const ENTRY = fileURLToPath(new URL('./src/main.tsx', import.meta.url));
const BOOT = fileURLToPath(new URL('./src/boot.tsx', import.meta.url));

// The faces the chat's first screen sets its text in. A face that is not there when the page
// is first laid out sends that layout looking for a stand-in among the system's fonts, which
// costs more than the rest of the first screen together.
const FIRST_SCREEN_FACES = ['inter-latin-400-normal', 'inter-latin-500-normal', 'inter-latin-600-normal', 'space-grotesk-latin-600-normal', 'jetbrains-mono-latin-400-normal'];

// The chunks the first screen runs are compiled whole, ahead, while they download (V8's compile
// hint): the functions the first render calls are then ready, instead of each being compiled on
// the page's one thread the first time it runs, which cost about half of that render. The hint
// counts only as a script's first line, so it goes in after everything else has written the chunk.
const COMPILED_AHEAD = new Set(['start', 'framework', 'framework-routes', 'interface', 'interface-libraries', 'interface-state']);
const COMPILE_HINT = '//# allFunctionsCalledOnLoad\n';

function compileTheFirstScreenAhead(): Plugin {
  return {
    name: 'qir-compile-first-screen-ahead',
    apply: 'build',
    enforce: 'post',
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        for (const output of Object.values(bundle)) {
          if (output.type === 'chunk' && COMPILED_AHEAD.has(output.name)) output.code = COMPILE_HINT + output.code;
        }
      },
    },
  };
}

interface ModuleGraph {
  getModuleInfo(id: string): { importedIds: readonly string[] } | null;
}

/** The modules reached from `start` through static imports alone. */
function staticallyReached(graph: ModuleGraph, start: string): Set<string> {
  const reached = new Set<string>();
  const next = [start];
  for (let id = next.pop(); id !== undefined; id = next.pop()) {
    if (reached.has(id)) continue;
    reached.add(id);
    next.push(...(graph.getModuleInfo(id)?.importedIds ?? []));
  }
  return reached;
}

// The entry's modules make one chunk and the interface's start a few more (what boot.tsx imports,
// less the entry's part), so the page fetches a few files, not dozens. The interface's start is
// cut in three of about one size (its libraries, its state and rules, its views): the browser
// compiles each on a thread of its own while they download, and one chunk of it all was the
// longest wait before the first render.
type StartPart = 'start' | 'interface';
const startParts = new WeakMap<ModuleGraph, Map<string, StartPart>>();
function startPartOf(id: string, graph: ModuleGraph): StartPart | null {
  let parts = startParts.get(graph);
  if (!parts) {
    parts = new Map();
    for (const each of staticallyReached(graph, BOOT)) parts.set(each, 'interface');
    for (const each of staticallyReached(graph, ENTRY)) parts.set(each, 'start');
    if (parts.get(BOOT) !== 'interface') throw new Error(`${BOOT} is not loaded apart from the entry: the page's start moved`);
    startParts.set(graph, parts);
  }
  return parts.get(id) ?? null;
}

const INTERFACE_CHUNKS = ['interface-libraries', 'interface-state', 'interface'] as const;
function interfaceChunkOf(id: string): (typeof INTERFACE_CHUNKS)[number] {
  if (/[\\/]node_modules[\\/]/.test(id)) return 'interface-libraries';
  if (/[\\/]src[\\/](stores|lib|platform|generated)[\\/]/.test(id)) return 'interface-state';
  return 'interface';
}

// The page asks for the interface's chunks and the first screen's faces at once, beside the
// entry, instead of when the entry or the first layout finds it needs them.
function preloadTheFirstScreen(): Plugin {
  return {
    name: 'qir-preload-first-screen',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, context) {
        const bundle = context.bundle;
        const entry = context.chunk;
        if (!bundle || !entry) return [];
        const outputs = Object.values(bundle);
        const chunks = outputs.flatMap((output) => (output.type === 'chunk' ? [output] : []));
        if (!chunks.some((chunk) => chunk.moduleIds.includes(BOOT))) throw new Error(`no chunk holds ${BOOT}`);
        const byFile = new Map(chunks.map((chunk) => [chunk.fileName, chunk]));
        const loaded = new Set([entry.fileName, ...entry.imports]);
        const scripts: string[] = [];
        const visit = (file: string) => {
          if (loaded.has(file)) return;
          loaded.add(file);
          for (const imported of byFile.get(file)?.imports ?? []) visit(imported);
          scripts.push(file);
        };
        // What the entry's modules import dynamically is the interface's start.
        for (const file of [entry.fileName, ...entry.imports]) for (const start of byFile.get(file)?.dynamicImports ?? []) visit(start);
        const faces = FIRST_SCREEN_FACES.map((face) => {
          const font = outputs.find((output) => output.type === 'asset' && output.originalFileNames.some((name) => name.endsWith(`/${face}.woff2`)));
          if (!font) throw new Error(`the font face ${face} is not in the build`);
          return font.fileName;
        });
        const tags: HtmlTagDescriptor[] = [
          ...scripts.map((file) => ({ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${file}` }, injectTo: 'head' as const })),
          ...faces.map((file) => ({ tag: 'link', attrs: { rel: 'preload', as: 'font', type: 'font/woff2', crossorigin: true, href: `/${file}` }, injectTo: 'head' as const })),
        ];
        return tags;
      },
    },
  };
}

// The built page is embedded in the executable and served under a strict content
// security policy: every file gets a content-hashed name under /assets, nothing is
// inlined as a data: address (fonts could not load from one), and the page carries no
// inline script or style.
export default defineConfig({
  base: '/',
  plugins: [react(), tailwindcss(), preloadTheFirstScreen(), compileTheFirstScreenAhead()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    sourcemap: false,
    target: 'es2022',
    // The admin analytics view's chunk carries the chart library (about 500 kB) and loads only
    // on that route; the page's own chunks stay far below this.
    chunkSizeWarningLimit: 600,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/[hash].js',
        chunkFileNames: 'assets/[hash].js',
        assetFileNames: 'assets/[hash][extname]',
        codeSplitting: {
          groups: [
            // The framework changes far less often than the program: keep it in chunks of its own,
            // React apart from the router and the stores' library so the two compile side by side.
            { name: 'framework', priority: 4, test: /[\\/]node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
            { name: 'framework-routes', priority: 4, test: /[\\/]node_modules[\\/](react-router|zustand|cookie|set-cookie-parser)[\\/]/ },
            { debugName: 'start', priority: 3, name: (id, context) => (startPartOf(id, context) === 'start' ? 'start' : null) },
            ...INTERFACE_CHUNKS.map((chunk) => ({ debugName: chunk, priority: 2, name: (id: string, context: ModuleGraph) => (startPartOf(id, context) === 'interface' && interfaceChunkOf(id) === chunk ? chunk : null) })),
          ],
        },
      },
    },
  },
  server: {
    host: '127.0.0.1',
    port: 5173,
    strictPort: true,
  },
});
