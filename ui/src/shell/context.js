// The app shell context: the little that App provides to the start-up pages besides the login
// (useBrainLogin) and the initial sync (useProvidedInitialAlphaSync): the product name and the
// start-up check's message. Pages read it with useAppShellContext().
import { inject } from 'vue';

export const APP_SHELL_CONTEXT = 'app-shell-context';

export function useAppShellContext() {
  const context = inject(APP_SHELL_CONTEXT, null);
  if (!context) throw new Error('app shell context is not available');
  return context;
}
