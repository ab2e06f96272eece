// The login composable: what a login answer does to the signed-in state, and that a failure
// anywhere in the sign-in (the login or the initial-sync check after it) brings the login back;
// a good login closes the error toasts of the attempts before it. The login screen builds its
// face-check dialog only when it is first asked for.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { commandNames, eventNames } from '../../src/api/index.js';
import { createBrainLogin } from '../../src/composables/useBrainLogin.js';
import { createStubBridge } from '../stub-bridge.js';
import { mount } from '@vue/test-utils';
import BrainLoginScreen from '../../src/components/BrainLoginScreen.vue';

vi.mock('../../src/lib/toast.js', () => ({
  toast: { success: vi.fn(), warning: vi.fn(), error: vi.fn(), dismiss: vi.fn() },
}));
const { toast } = await import('../../src/lib/toast.js');

describe('createBrainLogin', () => {
  let stub;
  beforeEach(() => vi.clearAllMocks());
  afterEach(() => delete window.__SIGNALYARD__);

  function install(answers) {
    stub = createStubBridge(answers, { commands: commandNames(), events: eventNames() });
    window.__SIGNALYARD__ = stub.api;
  }

  const cases = [
    {
      what: 'a login takes the user id and the consultant permission',
      answer: { authentication: { userId: 'UA1', permissions: ['consultant'] } },
      want: { required: false, userId: 'UA1', consultant: true, signedIn: 1, toast: ['success', 'WorldQuant Brain 账号验证成功'] },
    },
    {
      what: 'the stored user stands in for a missing authentication id',
      answer: { authentication: {}, stored_user: { brainUserId: 'UA2' } },
      want: { required: false, userId: 'UA2', consultant: false, signedIn: 1, toast: ['success', 'WorldQuant Brain 账号验证成功'] },
    },
    {
      what: 'a face check opens the dialog and signs nobody in',
      answer: { status: 'biometricRequired', biometric_url: ' https://brain.example/face ' },
      want: { required: true, userId: '', consultant: false, signedIn: 0, toast: ['warning', '请先在浏览器完成人脸认证'], dialog: 'https://brain.example/face' },
    },
    {
      what: 'a refused login shows the login again with the text',
      answer: { error: '账号或密码错误' },
      want: { required: true, userId: '', consultant: false, signedIn: 0, toast: ['error', '账号或密码错误'], signedOut: 1 },
    },
    {
      what: 'a failed initial-sync check after the login counts as a failed login',
      answer: { authentication: { userId: 'UA3' } },
      afterSignIn: () => Promise.reject('当前 Brain 账号工作区未初始化，请先完成 Brain 登录'),
      want: { required: true, userId: '', consultant: false, signedIn: 1, toast: ['error', '当前 Brain 账号工作区未初始化，请先完成 Brain 登录'], signedOut: 1 },
    },
  ];

  it.each(cases)('$what', async ({ answer, afterSignIn, want }) => {
    install({ brain_login: answer });
    const signedIn = vi.fn(afterSignIn ?? (() => Promise.resolve()));
    const signedOut = vi.fn();
    const login = createBrainLogin({ afterSignIn: signedIn, onSignOut: signedOut });
    login.brainAuthRequired.value = true;
    Object.assign(login.brainLoginForm, { username: ' ab@example.com ', password: ' pw ' });
    await login.handleBrainVerify();
    expect(stub.callsOf('brain_login')).toEqual([{ name: 'brain_login', args: { input: { username: 'ab@example.com', password: 'pw' } } }]);
    expect({
      required: login.brainAuthRequired.value,
      userId: login.brainUserId.value,
      consultant: login.isBrainConsultant.value,
      signedIn: signedIn.mock.calls.length,
    }).toEqual({ required: want.required, userId: want.userId, consultant: want.consultant, signedIn: want.signedIn });
    expect(signedOut).toHaveBeenCalledTimes(want.signedOut ?? 0);
    expect(toast[want.toast[0]].mock.calls.map((c) => c[0])).toEqual([want.toast[1]]);
    // Error toasts belong to the login's group, which a successful sign-in dismisses.
    if (want.toast[0] === 'error') expect(toast.error.mock.calls[0][1]).toBe('login');
    expect(toast.dismiss.mock.calls).toEqual(want.signedIn ? [['login']] : []);
    expect(login.brainBiometricState.visible).toBe(Boolean(want.dialog));
    if (want.dialog) expect(login.brainBiometricState.url).toBe(want.dialog);
    expect(login.isSubmittingBrainLogin.value).toBe(false);
  });
});

describe('BrainLoginScreen face-check dialog', () => {
  it('is built only once asked for, and kept after it closes', async () => {
    const screen = mount(BrainLoginScreen, { props: { appName: 'x' }, attachTo: document.body });
    const dialog = () => screen.findComponent({ name: 'ElDialog' });
    expect(dialog().exists()).toBe(false);

    await screen.setProps({ biometricVisible: true, biometricUrl: 'https://brain.example/face' });
    expect(dialog().exists()).toBe(true);
    expect(dialog().props('modelValue')).toBe(true);

    await screen.setProps({ biometricVisible: false });
    expect(dialog().exists()).toBe(true);
    expect(dialog().props('modelValue')).toBe(false);
    screen.unmount();
  });
});
