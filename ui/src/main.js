// Page start: the app with its router and the Element Plus parts, mounted on #app.
// Start-up mark (read by the start-up benchmark): the first script runs. Imports are hoisted, so
// this is after the first script's modules were evaluated.
import { createApp } from 'vue';
import App from './App.vue';
import { installElementPlus } from './element.js';
import { createAppRouter } from './router.js';
import './styles/main.css';

async function start() {
  window.__syScriptAt = performance.timeOrigin + performance.now();
  // The development server has no program behind it: it answers with the stub backend.
  if (import.meta.env.DEV && !window.__SIGNALYARD__) {
    const { installDevBridge } = await import('../tests/dev-bridge.js');
    installDevBridge(window);
  }
  const app = createApp(App);
  app.use(createAppRouter());
  installElementPlus(app);
  app.mount('#app');
}

start();
