// Routes (hash history). Screen routes follow App's screen; work routes are the top bar's tabs.
// Every page but the start-up check loads on demand: the first script holds the shell and the
// start-up check, and the screen the check decides on brings its own code and components.
import { createRouter, createWebHashHistory } from 'vue-router';
import AppLoadingPage from './pages/AppLoadingPage.vue';

export const SCREEN_ROUTES = ['loading', 'brain-login', 'alpha-bootstrap'];
export const STAGE_ROUTES = ['step1', 'step2', 'step3'];
export const WORK_ROUTES = [...STAGE_ROUTES, 'alphas', 'stats'];

const stagePage = (name) => () => import('./pages/workPages.js').then((pages) => pages[name]);

export const routes = [
  { path: '/', redirect: { name: 'loading' } },
  { path: '/loading', name: 'loading', component: AppLoadingPage },
  { path: '/brain-login', name: 'brain-login', component: () => import('./pages/BrainLoginPage.vue') },
  {
    path: '/alpha-bootstrap',
    name: 'alpha-bootstrap',
    component: () => import('./pages/AlphaBootstrapPage.vue'),
  },
  { path: '/step1', name: 'step1', component: stagePage('Step1Page') },
  { path: '/step2', name: 'step2', component: stagePage('Step2Page') },
  { path: '/step3', name: 'step3', component: stagePage('Step3Page') },
  { path: '/alphas', name: 'alphas', component: () => import('./pages/AlphasPage.vue') },
  { path: '/stats', name: 'stats', component: () => import('./pages/StatsPage.vue') },
];

export function createAppRouter(history = createWebHashHistory()) {
  return createRouter({ history, routes });
}
