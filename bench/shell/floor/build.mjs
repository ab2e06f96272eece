// Builds the floor pages of the start-up benchmark with the page's own tools and versions (the
// packages installed in ui/): the Vue and Vue Router app (vue/) and the same with one Element
// Plus input and button (element/), each as the page is built (single-file components, Element
// Plus per component with its style sheet in a cascade layer). Copies the plain page (text.html).
//
//   node bench/shell/floor/build.mjs <output folder>
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const modules = resolve(here, '../../../ui/node_modules');
const out = resolve(process.argv[2] ?? 'floor');
const load = async (name, file) => import(join(modules, name, file));

const { build } = await load('vite', 'dist/node/index.js');
const { default: vue } = await load('@vitejs/plugin-vue', 'dist/index.mjs');
const { default: Components } = await load('unplugin-vue-components', 'dist/vite.mjs');
const { ElementPlusResolver } = await load('unplugin-vue-components', 'dist/resolvers.mjs');
const { elementPlusLayer } = await import(resolve(here, '../../../ui/vite.config.js'));

// The fixtures live outside ui/, so bare imports of the page's packages resolve there.
const alias = ['vue', 'vue-router', 'element-plus'].map((name) => ({
  find: new RegExp(`^${name}(?=/|$)`),
  replacement: join(modules, name),
}));

mkdirSync(out, { recursive: true });
copyFileSync(join(here, 'text.html'), join(out, 'text.html'));
for (const name of ['vue', 'element']) {
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(here, name),
    base: './',
    resolve: { alias },
    plugins: [
      elementPlusLayer,
      vue(),
      Components({
        resolvers: [ElementPlusResolver({ importStyle: 'css' })],
        dts: false,
        dirs: [],
      }),
    ],
    build: { outDir: join(out, name), emptyOutDir: true, assetsInlineLimit: 0 },
  });
}
