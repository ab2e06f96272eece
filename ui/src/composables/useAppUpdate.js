// The update check (silent at start, or from the menu), the install question and the download
// progress fed by the install command's channel. Created once by App.
import { computed, reactive, ref } from 'vue';
import { createChannel, fetchAppUpdate, installAppUpdate } from '../api/index.js';
import { formatCommandError } from '../lib/commandError.js';
import { toast } from '../lib/toast.js';
import { escapeHtml, formatByteSize, renderUpdateNotes } from '../lib/updateNotes.js';

export const STARTUP_UPDATE_CHECK_DELAY_MS = 10000;
const RESET_AFTER_INSTALL_MS = 1200;

function idleDownloadState() {
  return {
    isDownloading: false,
    version: '',
    phase: '',
    totalBytes: 0,
    downloadedBytes: 0,
    progress: 0,
    isForceUpdate: false,
  };
}

function isCancelOrClose(error) {
  if (error === 'cancel' || error === 'close') return true;
  const text = typeof error === 'string' ? error : error?.message;
  return typeof text === 'string' && /cancel|close/i.test(text);
}

// The question box's body: the intro, then the escaped notes (the only HTML the page renders
// from backend text).
export function updateQuestionHtml(update) {
  const version = escapeHtml(update?.version ?? '');
  const intro = update?.isForceUpdate
    ? `检测到强制更新 <strong>v${version}</strong>，更新完成前将无法继续使用当前版本。`
    : `检测到新版本 <strong>v${version}</strong>，是否立即下载安装？`;
  return (
    '<div class="update-notes">' +
    `<p class="update-notes__intro">${intro}</p>` +
    `<div class="update-notes__panel"><div class="update-notes__body">${renderUpdateNotes(update?.notes)}</div></div>` +
    '</div>'
  );
}

export function useAppUpdate() {
  const isCheckingUpdate = ref(false);
  const updateDownloadState = reactive(idleDownloadState());
  let startupScheduled = false;
  let startupTimer = null;

  const updateButtonText = computed(() => {
    if (isCheckingUpdate.value) return '检查中...';
    if (updateDownloadState.isDownloading) {
      return updateDownloadState.progress > 0 ? `更新中 ${updateDownloadState.progress}%` : '更新中...';
    }
    return '检查更新';
  });

  const updateProgressDetail = computed(() => {
    const s = updateDownloadState;
    if (!s.isDownloading || (s.totalBytes <= 0 && s.downloadedBytes <= 0)) return '';
    if (s.totalBytes > 0) return `${formatByteSize(s.downloadedBytes)} / ${formatByteSize(s.totalBytes)}`;
    return formatByteSize(s.downloadedBytes);
  });

  function resetDownloadState() {
    Object.assign(updateDownloadState, idleDownloadState());
  }

  function onProgress(message) {
    const s = updateDownloadState;
    const data = message?.data ?? {};
    switch (message?.event) {
      case 'Started':
        s.phase = '正在下载更新包...';
        s.totalBytes = Number(data.contentLength) > 0 ? Number(data.contentLength) : 0;
        s.downloadedBytes = 0;
        s.progress = 0;
        break;
      case 'Progress':
        if (Number(data.chunkLength) > 0) s.downloadedBytes += Number(data.chunkLength);
        if (s.totalBytes > 0) {
          s.progress = Math.min(100, Math.max(0, Math.round((s.downloadedBytes / s.totalBytes) * 100)));
        }
        break;
      case 'Finished':
        s.phase = '下载完成，正在启动安装...';
        s.progress = 100;
        break;
      default:
        break;
    }
  }

  async function askToInstall(update) {
    const options = {
      dangerouslyUseHTMLString: true,
      customClass: 'update-notes-dialog',
      confirmButtonText: '立即更新',
      distinguishCancelAndClose: false,
    };
    const title = update.isForceUpdate ? '发现强制更新' : '发现新版本';
    const html = updateQuestionHtml(update);
    const { alertBox, confirmBox } = await import('../lib/messageBox.js');
    if (update.isForceUpdate) {
      await alertBox(html, title, {
        ...options,
        type: 'warning',
        showClose: false,
        closeOnClickModal: false,
        closeOnPressEscape: false,
      });
    } else {
      await confirmBox(html, title, {
        ...options,
        type: 'info',
        cancelButtonText: '稍后再说',
      });
    }
  }

  async function checkForUpdate({ silentIfNoUpdate = false, silentIfError = false } = {}) {
    if (isCheckingUpdate.value || updateDownloadState.isDownloading) return;
    isCheckingUpdate.value = true;
    let stage = 'check';
    try {
      const update = await fetchAppUpdate();
      if (!update) {
        if (!silentIfNoUpdate) toast.success('当前已是最新版本');
        return;
      }
      await askToInstall(update);
      stage = 'download';
      Object.assign(updateDownloadState, {
        isDownloading: true,
        version: String(update.version ?? ''),
        phase: '正在下载更新包...',
        totalBytes: 0,
        downloadedBytes: 0,
        progress: 0,
        isForceUpdate: Boolean(update.isForceUpdate),
      });
      const channel = createChannel(onProgress);
      await installAppUpdate(update, channel);
      updateDownloadState.phase = '更新包已安装，应用即将重启...';
    } catch (error) {
      if (isCancelOrClose(error) || silentIfError) return;
      toast.error(
        formatCommandError(
          error,
          stage === 'download' ? '下载安装更新失败，请稍后重试' : '检查更新失败，请稍后重试',
        ),
      );
    } finally {
      isCheckingUpdate.value = false;
      if (stage === 'download' && updateDownloadState.isDownloading && updateDownloadState.progress >= 100) {
        setTimeout(resetDownloadState, RESET_AFTER_INSTALL_MS);
      } else {
        resetDownloadState();
      }
    }
  }

  const handleCheckForUpdate = () => checkForUpdate();

  function triggerStartupUpdateCheck() {
    if (startupScheduled) return;
    startupScheduled = true;
    startupTimer = setTimeout(() => {
      startupTimer = null;
      checkForUpdate({ silentIfNoUpdate: true, silentIfError: true }).catch(() => {});
    }, STARTUP_UPDATE_CHECK_DELAY_MS);
  }

  function dispose() {
    if (startupTimer !== null) clearTimeout(startupTimer);
    startupTimer = null;
  }

  return {
    isCheckingUpdate,
    updateDownloadState,
    updateButtonText,
    updateProgressDetail,
    handleCheckForUpdate,
    triggerStartupUpdateCheck,
    checkForUpdate,
    dispose,
  };
}
