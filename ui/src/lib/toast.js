// Toasts (success, warning, error). Backend and platform texts are shown as plain text.
import { ElMessage } from 'element-plus';

function show(type, message) {
  ElMessage({ type, message: String(message), grouping: true, showClose: false });
}

export const toast = {
  success: (message) => show('success', message),
  warning: (message) => show('warning', message),
  error: (message) => show('error', message),
};
