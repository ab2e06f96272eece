// Routes (hash history). Screen routes follow App's screen; work routes are the top bar's tabs.
// The alpha library and the statistics page load on demand, so their table and charts are not
// part of the first script.
import { createRouter, createWebHashHistory } from 'vue-router';
import AppLoadingPage from './pages/AppLoadingPage.vue';
import BrainLoginPage from './pages/BrainLoginPage.vue';
import AlphaBootstrapPage from './pages/AlphaBootstrapPage.vue';
import { Step1Page, Step2Page, Step3Page } from './pages/workPages.js';

export const SCREEN_ROUTES = ['loading', 'brain-login', 'alpha-bootstrap'];
export const STAGE_ROUTES = ['step1', 'step2', 'step3'];
export const WORK_ROUTES = [...STAGE_ROUTES, 'alphas', 'stats'];

export const routes = [
  { path: '/', redirect: { name: 'loading' } },
  { path: '/loading', name: 'loading', component: AppLoadingPage },
  { path: '/brain-login', name: 'brain-login', component: BrainLoginPage },
  { path: '/alpha-bootstrap', name: 'alpha-bootstrap', component: AlphaBootstrapPage },
  { path: '/step1', name: 'step1', component: Step1Page },
  { path: '/step2', name: 'step2', component: Step2Page },
  { path: '/step3', name: 'step3', component: Step3Page },
  { path: '/alphas', name: 'alphas', component: () => import('./pages/AlphasPage.vue') },
  { path: '/stats', name: 'stats', component: () => import('./pages/StatsPage.vue') },
];

export function createAppRouter(history = createWebHashHistory()) {
  return createRouter({ history, routes });
}
