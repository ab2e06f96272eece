// The page's build. Output names carry no content hash: the program embeds whatever the build
// writes, and fixed names keep the host document, the embedding and the tests in step.
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import AutoImport from 'unplugin-auto-import/vite';
import Components from 'unplugin-vue-components/vite';
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers';

// Element Plus is imported per component where it is used, each with its style sheet: the
// `el-*` tags and `v-loading` of templates, and ElMessage / ElMessageBox in scripts. So a page
// loaded on demand (src/router.js) brings its own components, and the first script holds only
// the shell and the start-up check. No declaration files are written (the page is plain
// JavaScript).
const elementPlus = () => ElementPlusResolver({ importStyle: 'css' });

// Element Plus's style sheets go into a cascade layer beneath the page's own rules, so the page's
// rules win whatever order the sheets of pages loaded on demand arrive in (a component's sheet
// may come after the page's). The start-up benchmark's floor pages are built with it too.
export const elementPlusLayer = {
  name: 'signalyard:element-plus-layer',
  enforce: 'pre',
  transform(code, id) {
    if (!/[\\/]element-plus[\\/]theme-chalk[\\/].*\.css$/.test(id)) return null;
    return { code: `@layer element-plus {\n${code}\n}\n`, map: null };
  },
};

export default defineConfig({
  plugins: [
    elementPlusLayer,
    vue(),
    AutoImport({ resolvers: [elementPlus()], dts: false }),
    Components({ resolvers: [elementPlus()], dts: false, dirs: [] }),
  ],
  // Served from the root of the program's scheme.
  base: '/',
  // Build settings come from SIGNALYARD_* variables (src/lib/settings.js).
  envPrefix: ['VITE_', 'SIGNALYARD_'],
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  preview: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.js'],
    server: { deps: { inline: ['element-plus'] } },
  },
});
