// The page's build. Output names carry no content hash: the program embeds whatever the build
// writes, and fixed names keep the host document, the embedding and the tests in step.
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

export default defineConfig({
  plugins: [vue()],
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
