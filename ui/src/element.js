// Element Plus for the whole page: its base and dark-mode variables (the `dark` class on <html>
// in index.html), the Chinese locale for every component, and the application context for
// toasts and message boxes, which live outside the component tree. The components themselves,
// ElMessage and ElMessageBox are imported with their style sheets where they are used
// (vite.config.js), so pages loaded on demand bring their own.
import { provideGlobalConfig } from 'element-plus';
import zhCn from 'element-plus/es/locale/lang/zh-cn.mjs';

import 'element-plus/theme-chalk/base.css';
import 'element-plus/theme-chalk/dark/css-vars.css';

export { zhCn };

let appContext;

export function installElementPlus(app) {
  app.use(ElMessage);
  provideGlobalConfig({ locale: zhCn }, app, true);
  appContext = app._context;
}

// The page's application context for a message box (lib/messageBox.js); undefined before
// installElementPlus.
export const pageAppContext = () => appContext;
