// Submitting one alpha from the "可提交" tab: submit, wait for the platform's verdict, refresh
// the local row, rerun the fast check and wait for it to end. One submission at a time; the
// status drives the task panel's third card.
import { computed, reactive, ref } from 'vue';
import {
  getAlphaSubmitResult,
  getQualifiedAlphaCheckStatus,
  startQualifiedAlphaCheck,
  submitAlpha,
  syncAlphaDetail,
} from '../api/index.js';
import { formatCommandError } from '../lib/commandError.js';
import { alertBox, confirmBox } from '../lib/messageBox.js';
import { runtimeTimingConfig } from '../lib/runtimeTiming.js';
import { formatDuration } from '../lib/syncEta.js';
import { toast } from '../lib/toast.js';
import {
  checkPercent,
  initialSubmitStatus,
  SELF_CORRELATION_LIMIT,
  submitElapsedMs,
  submitPollCount,
  submitShownProgress,
  submitSummaryLine,
  summarizeFailedChecks,
} from '../lib/alphas.js';

export const RECHECK_WAIT_MS = 2000;

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `tasks`: useAlphaTasks(); `isConsultant`: getter; `reloadList`: reloads the table.
export function useAlphaSubmission({ tasks, isConsultant, reloadList }) {
  const status = reactive(initialSubmitStatus());
  const now = ref(Date.now());
  let clock = null;
  let alive = true;

  function stopClock() {
    if (clock !== null) clearInterval(clock);
    clock = null;
  }

  function update(fields) {
    const stageChanged = fields.stage !== undefined && fields.stage !== status.stage;
    const startedAt = fields.phaseStartedAt ?? (stageChanged ? new Date().toISOString() : status.phaseStartedAt);
    Object.assign(status, fields, { phaseStartedAt: startedAt });
    now.value = Date.now();
    if (status.isRunning) {
      tasks.setDismissed('submit', false);
      if (clock === null) clock = setInterval(() => (now.value = Date.now()), 1000);
    } else {
      stopClock();
    }
  }

  async function confirmHighCorrelation(row) {
    const corr = row.selfCorrelation;
    if (corr === null || corr === undefined || corr === '' || !Number.isFinite(Number(corr))) return true;
    if (Number(corr) < SELF_CORRELATION_LIMIT || row.submissionOverride) return true;
    try {
      await confirmBox(
        `当前 Alpha 自相关值为 ${Number(corr).toFixed(4)}，超过阈值 ${SELF_CORRELATION_LIMIT}，平台可能会拒绝提交。是否继续？`,
        '自相关过高警告',
        { type: 'warning', confirmButtonText: '继续提交', cancelButtonText: '取消' },
      );
      return true;
    } catch {
      return false;
    }
  }

  async function runSequence(alphaId) {
    try {
      update({
        isRunning: true, stage: 'submitting', phase: '正在发起提交', stageDetail: '正在向平台提交当前 Alpha',
        alphaId, submitted: false, progress: 15, lastError: null,
      });
      await submitAlpha(alphaId);
      update({ stage: 'polling', phase: '正在等待提交结果', stageDetail: '平台正在轮询提交结果', progress: 45 });
      const result = await getAlphaSubmitResult(alphaId);
      if (result?.submitted !== true) throw 'Alpha 提交未成功通过';
      update({
        stage: 'syncing', phase: '正在同步提交结果', stageDetail: '正在拉取最新 Alpha 详情并同步到本地',
        progress: 65, submitted: true,
      });
      await syncAlphaDetail(alphaId);
      update({
        stage: 'starting_recheck', phase: '正在启动可提交重算', stageDetail: '正在发起达标 Alpha 的可提交重算任务',
        progress: 75,
      });
      await startQualifiedAlphaCheck({ query: {}, mode: 'fast' });
      update({
        stage: 'waiting_recheck', phase: '正在重算自相关', stageDetail: '正在逐条重算达标池的可提交状态', progress: 78,
      });
      for (;;) {
        const check = await getQualifiedAlphaCheckStatus();
        if (!alive) return;
        tasks.takeCheckStatus(check);
        if (!check?.isRunning) break;
        await wait(RECHECK_WAIT_MS);
        if (!alive) return;
      }
      update({ stage: 'completed', phase: '提交完成', stageDetail: '已完成提交，并已刷新可提交状态', progress: 100 });
      reloadList();
      toast.success(`Alpha ${alphaId} 已提交，并已触发自相关重算`);
    } catch (error) {
      if (!alive) return;
      const summary = summarizeFailedChecks(error);
      const text = formatCommandError(error, '提交 Alpha 失败');
      const message = summary ? `${text}：${summary}` : text;
      update({ stage: 'failed', phase: '提交失败', stageDetail: summary || '提交过程出现错误', lastError: message });
      toast.error(message);
    } finally {
      if (alive) update({ isRunning: false });
    }
  }

  async function submitRow(row) {
    if (status.isRunning) return;
    if (!(await confirmHighCorrelation(row))) return;
    if (isConsultant()) {
      try {
        await alertBox(
          '顾问请前往官网提交alpha，因顾问提交alpha策略比较复杂，暂时关闭程序内的提交入口',
          '提交入口已关闭',
          { type: 'warning', confirmButtonText: '知道了' },
        );
      } catch {
        // closed
      }
      return;
    }
    await runSequence(row.alphaId);
  }

  const card = computed(() => {
    const elapsed = submitElapsedMs(status, now.value);
    const waitText = status.isRunning && elapsed > 0 ? formatDuration(elapsed) : '';
    const polls = submitPollCount(status.stage, elapsed, runtimeTimingConfig.alphaSubmitPollIntervalMs);
    const progress = submitShownProgress(status, checkPercent(tasks.checkStatus.value));
    return {
      progress,
      progressText: status.isRunning || status.phase ? `${progress}%` : '已结束',
      headline: status.phase || '等待提交',
      summary: submitSummaryLine(status, tasks.checkStatus.value, waitText, polls),
    };
  });

  function dispose() {
    alive = false;
    stopClock();
  }

  return { status, card, submitRow, dispose };
}
