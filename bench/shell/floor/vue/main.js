// Floor (b): the page's framework (Vue and Vue Router, hash history) with one route.
import { createApp } from 'vue';
import { createRouter, createWebHashHistory } from 'vue-router';
import App from './App.vue';
import Line from './Line.vue';
import '../floor.css';

const router = createRouter({
  history: createWebHashHistory(),
  routes: [{ path: '/', component: Line }],
});
createApp(App).use(router).mount('#app');
