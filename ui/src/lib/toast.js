// Toasts (success, warning, error). Backend and platform texts are shown as plain text.
// A toast may belong to a named group, and `dismiss(group)` closes that group's open toasts:
// a good login takes away the error toasts of the attempts before it. ElMessage is imported with
// its style sheet by the build (vite.config.js).

const groups = new Map();

function show(type, message, group) {
  let handle = null;
  const onClose = group ? () => groups.get(group)?.delete(handle) : undefined;
  handle = ElMessage({ type, message: String(message), grouping: true, showClose: false, onClose });
  if (group) {
    if (!groups.has(group)) groups.set(group, new Set());
    groups.get(group).add(handle);
  }
  return handle;
}

export const toast = {
  success: (message, group) => show('success', message, group),
  warning: (message, group) => show('warning', message, group),
  error: (message, group) => show('error', message, group),
  dismiss(group) {
    for (const handle of [...(groups.get(group) ?? [])]) handle.close();
    groups.delete(group);
  },
};
