// The text shown for a failed command: the backend's Chinese sentences as they are, English
// texts turned into a Chinese sentence built on the caller's context.
const DEFAULT_CONTEXT = '操作失败，请稍后重试';
const RETRY = '请稍后重试';
const NETWORK_MARKERS = [
  'failed to call',
  'returned error status',
  'timed out',
  'timeout',
  'network',
  'expected iso 8601',
  'invalid args',
  'missing required key',
  'http',
  'status code',
];

function messageOf(error) {
  if (typeof error === 'string') return error.trim();
  if (error && typeof error.message === 'string') return error.message.trim();
  return '';
}

function withContext(context, hasRetry, replacement) {
  return hasRetry ? context.replace(RETRY, replacement) : `${context}，${replacement}`;
}

export function formatCommandError(error, context = DEFAULT_CONTEXT) {
  const message = messageOf(error);
  const ctx = (context || '操作失败').trim();
  const hasRetry = ctx.includes(RETRY);
  if (!message) return hasRetry ? ctx : `${ctx}，${RETRY}`;
  if (/[\u4e00-\u9fa5]/.test(message)) return message;
  const lower = message.toLowerCase();
  if (lower.includes('alpha submit rejected') || lower.includes('alpha submit failed')) {
    return '提交未通过';
  }
  if (lower.includes('polling timed out')) {
    return withContext(ctx, hasRetry, '等待时间过长，请稍后重试');
  }
  if (NETWORK_MARKERS.some((m) => lower.includes(m))) {
    return withContext(ctx, hasRetry, '请求服务失败，请检查网络后重试');
  }
  return hasRetry ? ctx : `${ctx}，${RETRY}`;
}
