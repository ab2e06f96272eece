// The app shell context: one reactive record that App provides to every page (login state and
// actions, initial sync state and actions). Pages read it with useAppShellContext().
import { inject } from 'vue';

export const APP_SHELL_CONTEXT = 'app-shell-context';

export function useAppShellContext() {
  const context = inject(APP_SHELL_CONTEXT, null);
  if (!context) throw new Error('app shell context is not available');
  return context;
}
