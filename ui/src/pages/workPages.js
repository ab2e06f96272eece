// The stage pages behind the top bar's first three tabs: one workspace with the stage's
// settings.
import { defineComponent, h } from 'vue';
import StageRunWorkspace from './StageRunWorkspace.vue';

// What distinguishes the three stage pages: the workspace takes one of these as its `stage`; its
// commands and events follow from `stageName` (api/stageRuns.js).
export const STAGE_PAGES = {
  step1: {
    headerTitle: '任务配置',
    headerDescription: '参数设置',
    stageName: 'step1',
    strategyId: 'step1_default',
    generatedMessage: '已生成表达式池并启动新任务',
    resumedMessage: '已复用表达式池并继续执行任务',
    emptyMessage: '点击左侧“添加任务”创建第一条 step1 任务。',
  },
  step2: {
    headerTitle: '二阶段配置',
    headerDescription: '参数设置',
    stageName: 'step2',
    strategyId: 'step2_default',
    generatedMessage: '已生成二阶段表达式池并启动新任务',
    resumedMessage: '已复用二阶段表达式池并继续执行任务',
    emptyMessage: '点击左侧“添加任务”创建第一条 step2 任务。',
  },
  step3: {
    headerTitle: '三阶段配置',
    headerDescription: '参数设置',
    stageName: 'step3',
    strategyId: 'step3_default',
    generatedMessage: '已生成三阶段表达式池并启动新任务',
    resumedMessage: '已复用三阶段表达式池并继续执行任务',
    emptyMessage: '点击左侧“添加任务”创建第一条 step3 任务。',
  },
};

function stagePage(name, stage) {
  return defineComponent({ name, setup: () => () => h(StageRunWorkspace, { stage }) });
}

export const Step1Page = stagePage('Step1Page', STAGE_PAGES.step1);
export const Step2Page = stagePage('Step2Page', STAGE_PAGES.step2);
export const Step3Page = stagePage('Step3Page', STAGE_PAGES.step3);
