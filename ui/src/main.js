import './placeholder.css';
// Placeholder page of the main window until the full interface arrives: it proves the command
// bridge (timing configuration, splash hand-over) and marks when it mounted and first drew.
const bridge = window.__SIGNALYARD__;

function element(tag, props = {}, text = '') {
  const node = document.createElement(tag);
  Object.assign(node, props);
  if (text) node.textContent = text;
  return node;
}

function errorText(e) {
  return typeof e === 'string' ? e : (e && e.message) || String(e);
}

function mount(root) {
  const page = element('main', { className: 'shell-page' });
  page.append(
    element('img', { src: '/app-logo.png', alt: '' }),
    element('h1', {}, 'VelmoraAlpha辅助工具'),
  );
  const status = element('div', { className: 'status', id: 'startup-status' }, '正在连接后台...');
  const check = element('button', { type: 'button', id: 'bridge-check' }, '检查命令通道');
  const result = element('pre', { id: 'bridge-result' });
  page.append(status, check, result);
  root.replaceChildren(page);

  check.addEventListener('click', async () => {
    result.textContent = '';
    try {
      const config = await bridge.invoke('get_runtime_timing_config', {});
      result.textContent = JSON.stringify(config);
    } catch (e) {
      result.textContent = `错误：${errorText(e)}`;
    }
  });
  return status;
}

async function start() {
  const status = mount(document.getElementById('app'));
  // Start-up marks (milliseconds since the epoch): the page is mounted, and its first frame is
  // drawn (which waits until the main window is shown).
  window.__syMountedAt = performance.timeOrigin + performance.now();
  requestAnimationFrame(() => {
    window.__syFirstFrameAt = performance.timeOrigin + performance.now();
  });
  if (!bridge) {
    status.textContent = '命令通道不可用';
    return;
  }
  try {
    const config = await bridge.invoke('get_runtime_timing_config', {});
    status.textContent = `同步间隔 ${config.alphaSyncDetailIntervalMs} ms`;
  } catch (e) {
    status.textContent = `读取配置失败：${errorText(e)}`;
  }
  try {
    window.__syCloseCalledAt = Date.now();
    await bridge.invoke('close_startup_splashscreen', {});
  } catch (e) {
    status.textContent = `切换窗口失败：${errorText(e)}`;
  }
}

start();
