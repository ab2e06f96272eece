// Floor (c): floor (b) with Element Plus as the page uses it: its base and dark-mode variables,
// and components imported one by one with their style sheets (the build's resolver).
import { createApp } from 'vue';
import { createRouter, createWebHashHistory } from 'vue-router';
import 'element-plus/theme-chalk/base.css';
import 'element-plus/theme-chalk/dark/css-vars.css';
import App from '../vue/App.vue';
import Form from './Form.vue';
import '../floor.css';

const router = createRouter({
  history: createWebHashHistory(),
  routes: [{ path: '/', component: Form }],
});
createApp(App).use(router).mount('#app');
