// What the page's scripts use without importing it, declared for the type check of the plain
// JavaScript (jsconfig.json); the build needs none of it.
import type { ElMessage as ElMessageApi, ElMessageBox as ElMessageBoxApi } from 'element-plus';

declare global {
  // Imported where used by the build (vite.config.js: unplugin-auto-import).
  const ElMessage: typeof ElMessageApi;
  const ElMessageBox: typeof ElMessageBoxApi;

  // The program's command bridge (src/shell/bridge.h), injected before the page loads; tests
  // inject a stub of the same shape. ui/src/bridge is its one user.
  interface SignalyardShell {
    invoke(name: string, args: object): Promise<unknown>;
    listen(event: string, handler: (envelope: { event: string; payload: unknown }) => void): () => void;
    Channel: new (onmessage?: (message: unknown) => void) => {
      readonly id: number;
      onmessage: ((message: unknown) => void) | null;
    };
    app: { getVersion(): Promise<string> };
    opener: { openUrl(url: string): Promise<null> };
  }

  interface Window {
    __SIGNALYARD__?: SignalyardShell;
  }
}

export {};
