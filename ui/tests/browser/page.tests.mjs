// What the page does in a real browser, with the stub bridge in place of the program.
import { expect, expectEqual } from './harness.mjs';

// Each test's `answers(base)` gets the answers of a signed-in account with a library (`base`,
// defined in harness.mjs) and returns the table the stub uses.
const signedIn = (base) => base;
const signedOut = (base) => ({ ...base, brain_bootstrap_auth_state: { authenticated: false, biometricRequired: false } });

export const tests = [
  {
    name: 'signed-in account opens the work area',
    answers: signedIn,
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.locator('[data-test=pill-version]').waitFor();
      expectEqual(await h.text('[data-test=pill-version]'), 'v1.0.9', 'version pill');
      expectEqual(
        await page.locator('.top-bar__tab').allInnerTexts(),
        ['一阶段', '二阶段', '三阶段', 'Alphas', '统计'],
        'tabs',
      );
      await page.waitForFunction(() => window.__syFirstScreenAt > 0);
      await page.waitForTimeout(300);
      expectEqual((await h.calls('close_startup_splashscreen')).length, 1, 'splash close calls');
    },
  },
  {
    name: 'signed-out account sees the login',
    answers: signedOut,
    async run(page, h) {
      await h.waitHash('#/brain-login');
      await page.locator('[data-test=login-submit]').waitFor();
      expectEqual(await h.text('[data-test=login-status]'), '验证 WorldQuant Brain 的账号密码', 'status line');
      expectEqual((await h.calls('close_startup_splashscreen')).length, 1, 'splash close calls');
    },
  },
  {
    name: 'face check demanded by the login opens the dialog with its link',
    answers: (base) => ({
      ...base,
      brain_bootstrap_auth_state: { authenticated: false },
      brain_login: { status: 'biometricRequired', biometric_url: ' https://brain.example/face?id=7 ' },
      brain_complete_biometric_login: { error: '人脸认证超时，请回到浏览器完成人脸认证后重新尝试', delayMs: 200 },
    }),
    async run(page, h) {
      await page.locator('input[data-test=login-username]').fill('ab@example.com');
      await page.locator('input[data-test=login-password]').fill('secret');
      await page.locator('[data-test=login-submit]').click();
      await page.locator('[data-test=biometric-url]').waitFor();
      expectEqual(
        await page.locator('[data-test=biometric-url]').inputValue(),
        'https://brain.example/face?id=7',
        'face-check link',
      );
      expectEqual(await h.text('.brain-biometric-dialog .el-dialog__title'), '需要完成一次人脸认证', 'dialog title');
      await h.waitToast('请先在浏览器完成人脸认证');

      // A confirmation that fails keeps the dialog and its link; it cannot be closed meanwhile.
      const complete = page.locator('[data-test=biometric-complete]');
      await complete.click();
      expectEqual(await complete.innerText(), '正在确认...', 'confirming');
      expectEqual(await page.locator('[data-test=biometric-copy]').isDisabled(), true, 'copy while confirming');
      await h.waitToast('人脸认证超时，请回到浏览器完成人脸认证后重新尝试');
      expectEqual(await complete.innerText(), '我已完成认证', 'after the failure');
      expectEqual(await page.locator('[data-test=biometric-url]').inputValue(), 'https://brain.example/face?id=7', 'link kept');

      // The copy button, then a confirmation that succeeds: the dialog closes, the work area opens.
      await page.locator('[data-test=biometric-copy]').click();
      await h.waitToast('已复制认证链接');
      expectEqual(await page.evaluate(() => navigator.clipboard.readText()), 'https://brain.example/face?id=7', 'clipboard');
      await h.set('brain_complete_biometric_login', `{ value: {
        authentication: { userId: 'UA9', permissions: ['CONSULTANT'] },
        stored_user: { brainUserId: 'UA9' },
      } }`);
      await complete.click();
      await h.waitHash('#/step1');
      await h.waitToast('WorldQuant Brain 账号验证成功');
      expectEqual(await h.calls('brain_complete_biometric_login'), [
        { input: { username: 'ab@example.com', password: 'secret' } },
        { input: { username: 'ab@example.com', password: 'secret' } },
      ], 'confirmations');
      expectEqual(await h.text('[data-test=pill-challenge]'), '顾问', 'consultant');
    },
  },
  {
    name: 'login sends trimmed fields and opens the work area',
    answers: (base) => ({
      ...base,
      brain_bootstrap_auth_state: { authenticated: false },
      brain_login: {
        status: 'authenticated',
        authentication: { userId: 'UB777', permissions: ['consultant'] },
        stored_user: { brainUserId: 'UB777' },
      },
      brain_get_simulation_rate_limit_status: { limit: 5000, remaining: 4200, resetSeconds: 3725, updatedAt: null },
      brain_get_task_concurrency_status: { activeCount: 0, maxConcurrent: 8, availableCount: 8 },
    }),
    async run(page, h) {
      const user = page.locator('input[data-test=login-username]');
      await user.pressSequentially('  ab@example.com ');
      // Pasted at once: the inner blank stays, the outer ones go.
      await page.locator('input[data-test=login-password]').fill(' pass word ');
      // The field keeps the trimmed text as it is typed.
      expectEqual(await user.inputValue(), 'ab@example.com', 'username field');
      await page.locator('[data-test=login-submit]').click();
      await h.waitToast('WorldQuant Brain 账号验证成功');
      await h.waitHash('#/step1');
      expectEqual(await h.calls('brain_login'), [{ input: { username: 'ab@example.com', password: 'pass word' } }], 'login arguments');
      expectEqual(await h.text('[data-test=pill-challenge]'), '顾问', 'consultant pill');
      expectEqual(await h.text('[data-test=pill-quota]'), '4200/5000', 'quota pill');
      expect(
        await page.evaluate(() => document.getElementById('__app_watermark_dark__') !== null),
        'watermark after login',
      );
    },
  },
  {
    name: 'empty library syncs first and the poll opens the work area',
    clock: true,
    answers: (base) => {
      let polls = 0;
      return {
        ...base,
        brain_bootstrap_auth_state: { authenticated: true, userId: 'UC1' },
        brain_get_alpha_bootstrap_state: { alphaCount: 0, requiresInitialSync: true },
        brain_sync_all_alphas: {
          isRunning: true, hasAttempted: false, succeeded: false, phase: '正在读取线上 Alpha 列表',
          totalCount: 0, scannedCount: 0, syncedCount: 0, skippedCount: 0, failedCount: 0,
        },
        brain_get_alpha_sync_status: () => {
          polls += 1;
          if (polls === 1) {
            return { isRunning: false, hasAttempted: false, succeeded: false, phase: '', totalCount: 0, scannedCount: 0,
              syncedCount: 0, skippedCount: 0, failedCount: 0 };
          }
          return { isRunning: false, hasAttempted: true, succeeded: true, phase: '同步完成', totalCount: 4,
            scannedCount: 4, syncedCount: 4, skippedCount: 0, failedCount: 0 };
        },
          };
    },
    async run(page, h) {
      await h.waitHash('#/alpha-bootstrap');
      await page.locator('[data-test=sync-counter]').waitFor();
      expectEqual(
        await h.text('[data-test=sync-counter]'),
        '已扫描 0 / 总数 0（6%） / 新增 0 / 跳过 0 / 失败 0',
        'counter while starting',
      );
      expectEqual(await h.text('[data-test=sync-phase]'), '正在读取线上 Alpha 列表', 'phase');
      expectEqual((await h.calls('brain_sync_all_alphas')), [{ request: { dateCreatedGte: null, dateCreatedLte: null } }], 'sync request');
      expectEqual((await h.calls('close_startup_splashscreen')).length, 1, 'splash closed once');
      await page.clock.runFor(1500);
      await h.waitHash('#/step1');
      await h.waitToast('线上 Alpha 数据同步完成，正在进入主界面');
    },
  },
  {
    name: 'a face check demanded on the alphas page returns there after the login',
    answers: (base) => ({
      ...base,
      brain_bootstrap_auth_state: { authenticated: true, userId: 'UD1' },
      brain_login: { status: 'authenticated', authentication: { userId: 'UD1', permissions: [] } },
    }),
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.locator('[data-tab=alphas]').click();
      await h.waitHash('#/alphas');
      await h.emit('brain:biometric-required', { message: '运行已暂停，请完成人脸认证', biometricUrl: '' });
      await h.waitHash('#/brain-login');
      await h.waitToast('运行已暂停，请完成人脸认证');
      expectEqual(await page.locator('.brain-biometric-dialog').isVisible(), false, 'no dialog without a link');
      expect(
        await page.evaluate(() => document.getElementById('__app_watermark_dark__') === null),
        'watermark gone with the user',
      );
      await page.locator('input[data-test=login-username]').fill('d@example.com');
      await page.locator('input[data-test=login-password]').fill('pw');
      await page.locator('[data-test=login-submit]').click();
      await h.waitHash('#/alphas');
    },
  },
  {
    name: 'right-click without a selection shows no menu',
    answers: signedIn,
    async run(page, h) {
      await h.waitHash('#/step1');
      const prevented = await page.evaluate(() => {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 200, clientY: 200 });
        document.querySelector('.stage-page').dispatchEvent(e);
        return e.defaultPrevented;
      });
      expect(prevented, "the browser's own menu is suppressed");
      await page.waitForTimeout(100);
      expectEqual(await page.locator('[data-test=copy-menu]').count(), 0, 'menus');
      // With a selection the menu offers exactly "复制".
      await page.evaluate(() => {
        const range = document.createRange();
        range.selectNodeContents(document.querySelector('[data-test=stage-title]'));
        getSelection().removeAllRanges();
        getSelection().addRange(range);
      });
      await page.locator('[data-test=stage-title]').click({ button: 'right' });
      expectEqual(await page.locator('[data-test=copy-menu]').innerText(), '复制', 'menu');
      await page.locator('[data-test=copy-menu] button').click();
      await h.waitToast('已复制选中文本');
      expectEqual(await page.evaluate(() => navigator.clipboard.readText()), '任务配置', 'clipboard');
      expectEqual(await page.locator('[data-test=copy-menu]').count(), 0, 'menu closed');
    },
  },
  {
    name: 'watermark layers come back and tiles follow the pixel ratio',
    deviceScaleFactor: 2,
    answers: signedIn,
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.waitForFunction(() => document.getElementById('__app_watermark_light__'));
      await page.evaluate(() => document.getElementById('__app_watermark_dark__').remove());
      await page.waitForFunction(
        () => document.getElementById('__app_watermark_dark__') && document.getElementById('__app_watermark_light__'),
      );
      const tile = await page.evaluate(async () => {
        const layer = document.getElementById('__app_watermark_dark__');
        const url = /url\("?(.*?)"?\)$/.exec(getComputedStyle(layer).backgroundImage)[1];
        const img = new Image();
        img.src = url;
        await img.decode();
        const style = getComputedStyle(layer);
        return {
          size: [img.naturalWidth, img.naturalHeight],
          layout: style.backgroundSize,
          position: style.position,
          pointer: style.pointerEvents,
          z: style.zIndex,
          layers: document.querySelectorAll('#__app_watermark_dark__, #__app_watermark_light__').length,
        };
      });
      expectEqual(tile, { size: [840, 600], layout: '420px 300px', position: 'fixed', pointer: 'none', z: '99999', layers: 2 }, 'tile');
    },
  },
  {
    name: 'saving the notification settings twice saves and tests once; a failed test keeps the dialog',
    answers: (base) => ({
      ...base,
      get_feishu_notification_config: { webhookUrl: '', secret: '', eventSettings: { taskFailed: false } },
      save_feishu_notification_config: { value: null, delayMs: 300 },
      send_feishu_test_notification: { error: '飞书返回错误：sign match fail or timestamp is not within one hour from current time', delayMs: 100 },
    }),
    async run(page, h) {
      await h.openMenu('notifications');
      await page.locator('input[data-test=notify-webhook]').waitFor();
      await page.waitForFunction(() => window.__stub.callsOf('get_feishu_notification_config').length === 1);
      const switches = await page.evaluate(() =>
        [...document.querySelectorAll('.notification-dialog__switch')].map((row) => [
          row.querySelector('span').textContent,
          row.querySelector('.el-switch').classList.contains('is-checked'),
        ]),
      );
      expectEqual(switches, [
        ['跑出达标时提醒我', true], ['任务跑完提醒我', true], ['任务出问题提醒我', false],
        ['同步完成提醒我', true], ['检查完成提醒我', true],
      ], 'switches');
      await page.locator('input[data-test=notify-webhook]').fill('https://open.feishu.cn/hook/x');
      await page.locator('input[data-test=notify-secret]').fill('s3');
      const save = page.locator('[data-test=notify-save]');
      await save.click();
      await save.click({ force: true });
      await h.waitToast('飞书返回错误：sign match fail or timestamp is not within one hour from current time');
      expectEqual(await h.calls('save_feishu_notification_config'), [{
        input: { webhookUrl: 'https://open.feishu.cn/hook/x', secret: 's3', eventSettings: {
          qualifiedFound: true, taskCompleted: true, taskFailed: false, alphaSyncCompleted: true, qualifiedCheckCompleted: true,
        } },
      }], 'one save');
      expectEqual((await h.calls('send_feishu_test_notification')).length, 1, 'one test');
      expectEqual(await page.locator('.notification-dialog').isVisible(), true, 'dialog stays open');
    },
  },
  {
    name: 'download progress before its start shows only the downloaded size',
    answers: (base) => ({
      ...base,
      fetch_app_update: { version: '1.1.0', notes: '1、修复同步\n2. 提升速度\n<b>粗体</b>', isForceUpdate: false },
      install_app_update: (args) => {
        window.__installArgs = JSON.parse(JSON.stringify(args));
        window.__installChannel = args.onEvent;
        return new Promise(() => {});
      },
    }),
    async run(page, h) {
      await h.openMenu('update');
      await page.locator('.update-notes-dialog').waitFor();
      const notes = await page.evaluate(() => document.querySelector('.update-notes__body').innerHTML);
      expectEqual(notes, '<ol><li>修复同步</li><li>提升速度</li></ol><p>&lt;b&gt;粗体&lt;/b&gt;</p>', 'notes');
      expectEqual(
        await page.evaluate(() => document.querySelector('.update-notes__intro').textContent),
        '检测到新版本 v1.1.0，是否立即下载安装？',
        'question',
      );
      await page.locator('.update-notes-dialog .el-button--primary').click();
      await page.locator('[data-test=update-progress]').waitFor();
      expectEqual(
        await page.evaluate(() => window.__installArgs),
        { metadata: { version: '1.1.0', notes: '1、修复同步\n2. 提升速度\n<b>粗体</b>', isForceUpdate: false }, onEvent: { __syChannel: 1 } },
        'install arguments',
      );
      await page.evaluate(() => window.__installChannel.onmessage({ event: 'Progress', data: { chunkLength: 1536 } }));
      expectEqual(await h.text('[data-test=update-detail]'), '1.5 KB', 'detail');
      expectEqual(await h.text('[data-test=update-percent]'), '0%', 'percent');
      expectEqual(await h.text('[data-test=update-version]'), 'v1.1.0', 'version');
      await page.evaluate(() => {
        window.__installChannel.onmessage({ event: 'Started', data: { contentLength: 4096 } });
        window.__installChannel.onmessage({ event: 'Progress', data: { chunkLength: 1024 } });
      });
      expectEqual(await h.text('[data-test=update-detail]'), '1.0 KB / 4.0 KB', 'detail with total');
      expectEqual(await h.text('[data-test=update-percent]'), '25%', 'percent with total');
    },
  },
  {
    name: 'an installation failing with closed shows no toast',
    answers: (base) => ({
      ...base,
      fetch_app_update: { version: '2.0.0', notes: '', isForceUpdate: true },
      install_app_update: { error: 'the updater channel was Closed', delayMs: 200 },
    }),
    async run(page, h) {
      await h.openMenu('update');
      await page.locator('.update-notes-dialog').waitFor();
      expectEqual(await page.locator('.update-notes-dialog .el-button').count(), 1, 'forced: one button');
      expectEqual(await page.locator('.update-notes-dialog .el-message-box__headerbtn').count(), 0, 'forced: no close');
      await page.locator('.update-notes-dialog .el-button--primary').click();
      await page.waitForFunction(() => window.__stub.callsOf('install_app_update').length === 1);
      // The dialog goes once the failure is handled; a toast would have come with it.
      await page.locator('[data-test=update-progress]').waitFor({ state: 'hidden', timeout: 10000 });
      expectEqual(await h.toasts(), [], 'toasts');
    },
  },
  {
    name: 'e-mail completion follows the keys and Enter takes a suggestion without logging in',
    answers: signedOut,
    async run(page, h) {
      const user = page.locator('input[data-test=login-username]');
      await user.pressSequentially('ab@1');
      const options = () => page.locator('.brain-login__suggestions li').allInnerTexts();
      const active = () => page.locator('.brain-login__suggestions li.is-active').innerText();
      expectEqual(await options(), ['ab@163.com', 'ab@126.com', 'ab@139.com'], 'suggestions');
      expectEqual(await active(), 'ab@163.com', 'first highlighted');
      await user.press('ArrowUp');
      expectEqual(await active(), 'ab@139.com', 'Up from the first');
      await user.press('ArrowDown');
      expectEqual(await active(), 'ab@163.com', 'Down from the last');
      await user.press('ArrowDown');
      await user.press('Enter');
      expectEqual(await user.inputValue(), 'ab@126.com', 'taken');
      expectEqual(await page.locator('.brain-login__suggestions').count(), 0, 'list closed');
      expectEqual((await h.calls('brain_login')).length, 0, 'no login');
      // A right-click on part of the field offers "复制" for exactly that part.
      await user.evaluate((input) => input.setSelectionRange(3, 6));
      await user.evaluate((input) =>
        input.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 700, clientY: 320 })),
      );
      await page.locator('[data-test=copy-menu] button').click();
      await h.waitToast('已复制选中文本');
      expectEqual(await page.evaluate(() => navigator.clipboard.readText()), '126', 'clipboard');
      // Element Plus speaks Chinese: the password toggle and dialogs carry no English.
      const english = await page.evaluate(() =>
        [...document.querySelectorAll('[aria-label], [placeholder]')]
          .map((e) => e.getAttribute('aria-label') || e.getAttribute('placeholder'))
          .filter((t) => /^[A-Za-z ]+$/.test(t)),
      );
      expectEqual(english, [], 'English labels');
    },
  },
  {
    name: 'the work area refreshes the leaderboard after 2.6 s and checks for updates silently after 10 s',
    clock: 'paused',
    answers: (base) => ({
      ...base,
      brain_get_challenge_leaderboard: { score: 9999.6, level: 'Expert' },
      fetch_app_update: { version: '1.2.0', notes: '- 新功能', isForceUpdate: false },
    }),
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.locator('[data-test=pill-challenge]').waitFor();
      expectEqual(await h.text('[data-test=pill-challenge]'), '-- · --', 'before the refresh');
      await page.clock.runFor(2599);
      expectEqual((await h.calls('brain_get_challenge_leaderboard')).length, 0, 'not yet');
      await page.clock.runFor(1);
      await page.waitForFunction(() => document.querySelector('[data-test=pill-challenge]').innerText.includes('10,000'));
      expectEqual(await h.text('[data-test=pill-challenge]'), '银牌 · 10,000', 'after the refresh');
      expectEqual(
        await page.evaluate(() => JSON.parse(localStorage.getItem('brain.challengeLeaderboard'))),
        { score: 9999.6, level: 'Expert' },
        'cached leaderboard',
      );
      // The concurrency pill asks 3 s after the stage page opened.
      expectEqual((await h.calls('brain_get_task_concurrency_status')).length, 0, 'concurrency before 3 s');
      await page.clock.runFor(400);
      expectEqual((await h.calls('brain_get_task_concurrency_status')).length, 1, 'concurrency at 3 s');
      await page.clock.runFor(6999);
      expectEqual((await h.calls('fetch_app_update')).length, 0, 'no update check before 10 s');
      await page.clock.runFor(1);
      await page.locator('.update-notes-dialog').waitFor();
      expectEqual(await h.calls('fetch_app_update'), [{}], 'one silent check');
      await page.locator('.update-notes-dialog .el-button:not(.el-button--primary)').click();
      await page.clock.runFor(20000);
      expectEqual((await h.calls('fetch_app_update')).length, 1, 'declining ends the flow');
      expectEqual(await h.toasts(), [], 'no toasts');
    },
  },
];
