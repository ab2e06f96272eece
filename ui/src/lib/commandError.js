// The text shown for a failed command: the backend's Chinese sentences as they are; any other
// text is never shown, but replaced by a Chinese sentence built on the caller's context and
// chosen by the failure's kind, the word the program sends beside the text.
//   toast.error(formatCommandError(error, '启动任务失败'));
const DEFAULT_CONTEXT = '操作失败，请稍后重试';
const RETRY = '请稍后重试';
const SERVICE_FAILED = '请求服务失败，请检查网络后重试';
const TOO_LONG = '等待时间过长，请稍后重试';

/**
 * Every kind the program sends (its table is kPageErrorKinds in src/shell/bridge.h; a test keeps
 * the two the same), with what the page says of a failure of that kind: a service that could not
 * be called or refused the call, or null for the context's own retry sentence. The face-check
 * and other-user failures come with Chinese texts of their own.
 * @type {Readonly<Record<string, string | null>>}
 */
export const ERROR_KIND_WORDING = Object.freeze({
  other: null,
  transport: SERVICE_FAILED,
  timeout: SERVICE_FAILED,
  rate_limited: SERVICE_FAILED,
  server_error: SERVICE_FAILED,
  rejected: SERVICE_FAILED,
  face_check: null,
  other_user: null,
  invalid_input: SERVICE_FAILED,
  not_found: SERVICE_FAILED,
  aborted: SERVICE_FAILED,
  busy: null,
});

/** @param {unknown} error */
function messageOf(error) {
  if (typeof error === 'string') return error.trim();
  const message = /** @type {{message?: unknown} | null | undefined} */ (error)?.message;
  return typeof message === 'string' ? message.trim() : '';
}

/** @param {unknown} error */
function fieldsOf(error) {
  if (error === null || typeof error !== 'object') return {};
  return /** @type {{kind?: unknown, checks?: unknown, timeoutSeconds?: unknown}} */ (error);
}

/**
 * @param {string} context
 * @param {boolean} hasRetry
 * @param {string} replacement
 */
function withContext(context, hasRetry, replacement) {
  return hasRetry ? context.replace(RETRY, replacement) : `${context}，${replacement}`;
}

/**
 * @param {unknown} error a command's rejection (lib: bridge CommandRejection), or a text
 * @param {string} [context] what failed, in the caller's words
 * @returns {string}
 */
export function formatCommandError(error, context = DEFAULT_CONTEXT) {
  const message = messageOf(error);
  const ctx = (context || '操作失败').trim();
  const hasRetry = ctx.includes(RETRY);
  if (!message) return hasRetry ? ctx : `${ctx}，${RETRY}`;
  if (/[\u4e00-\u9fa5]/.test(message)) return message;
  const { kind, checks, timeoutSeconds } = fieldsOf(error);
  // The platform's verdict on a submission lists its checks; the verdict poll's own time limit
  // names its seconds.
  if (kind === 'rejected' && Array.isArray(checks)) return '提交未通过';
  if (kind === 'timeout' && timeoutSeconds !== null && timeoutSeconds !== undefined) {
    return withContext(ctx, hasRetry, TOO_LONG);
  }
  const wording = typeof kind === 'string' && Object.hasOwn(ERROR_KIND_WORDING, kind) ? ERROR_KIND_WORDING[kind] : null;
  if (wording) return withContext(ctx, hasRetry, wording);
  return hasRetry ? ctx : `${ctx}，${RETRY}`;
}
