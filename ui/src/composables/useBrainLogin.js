// The BRAIN login as the page holds it: who is signed in, the login form, the face-check dialog
// and the login actions. App creates it once (provideBrainLogin) and reads the flags that choose
// the screen; the login page reads it with useBrainLogin().
//
//   const login = provideBrainLogin({
//     afterSignIn: () => initialSync.ensureInitialAlphaBootstrap(),
//     onSignOut: () => initialSync.stopAlphaSyncPolling(),
//   });
//   login.brainAuthRequired.value   // true while the login screen shows
import { inject, provide, reactive, ref } from 'vue';
import { brainLogin, completeBiometricLogin } from '../api/index.js';
import { copyText } from '../lib/clipboard.js';
import { formatCommandError } from '../lib/commandError.js';
import { isConsultantPermissions } from '../lib/pills.js';
import { toast } from '../lib/toast.js';

const BRAIN_LOGIN = Symbol('brain-login');

const trimmed = (v) => String(v ?? '').trim();

// `afterSignIn`: awaited after a login or face-check confirmation succeeded (the initial-sync
// check); its failure counts as a failed login. `onSignOut`: called whenever the login screen
// is brought up.
export function createBrainLogin({ afterSignIn = async () => {}, onSignOut = () => {} } = {}) {
  const brainAuthRequired = ref(false);
  const brainUserId = ref('');
  const isBrainConsultant = ref(false);
  const isSubmittingBrainLogin = ref(false);
  const brainLoginStatusText = ref('');
  const brainLoginForm = reactive({ username: '', password: '' });
  const brainBiometricState = reactive({ visible: false, url: '', polling: false });

  function signOut() {
    brainUserId.value = '';
    isBrainConsultant.value = false;
    brainAuthRequired.value = true;
    onSignOut();
  }

  function showBrainLogin() {
    signOut();
    Object.assign(brainBiometricState, { visible: false, polling: false, url: '' });
  }

  function handleBrainBiometricRequired(link, message) {
    signOut();
    const url = trimmed(link);
    Object.assign(brainBiometricState, { url, visible: url !== '', polling: false });
    toast.warning(message || '当前 Brain 账号需要重新完成人脸认证');
  }

  // A session the backend already holds (start-up) or a login that just succeeded.
  function takeSignedInUser(userId, isConsultant) {
    brainUserId.value = userId || '';
    isBrainConsultant.value = Boolean(isConsultant);
    brainAuthRequired.value = false;
  }

  // The end of a good login or face-check confirmation: the user, the login's error toasts
  // closed, then the initial-sync check.
  async function finishSignIn(result, userId) {
    takeSignedInUser(userId, isConsultantPermissions(result?.authentication?.permissions));
    toast.dismiss('login');
    brainLoginStatusText.value = '正在准备本地数据...';
    await afterSignIn();
    toast.success('WorldQuant Brain 账号验证成功');
  }

  async function handleBrainVerify() {
    isSubmittingBrainLogin.value = true;
    brainLoginStatusText.value = '正在校验 WorldQuant Brain 账号...';
    try {
      brainLoginForm.username = trimmed(brainLoginForm.username);
      brainLoginForm.password = trimmed(brainLoginForm.password);
      const result = await brainLogin({
        username: brainLoginForm.username,
        password: brainLoginForm.password,
      });
      if (result?.status === 'biometricRequired') {
        const url = trimmed(result.biometricUrl ?? result.biometric_url);
        Object.assign(brainBiometricState, { url, visible: true, polling: false });
        brainLoginStatusText.value = '';
        toast.warning('请先在浏览器完成人脸认证');
        return;
      }
      brainLoginStatusText.value = '正在同步 Brain 账号信息...';
      await finishSignIn(result, result?.authentication?.userId || result?.stored_user?.brainUserId);
    } catch (error) {
      showBrainLogin();
      toast.error(formatCommandError(error, '验证失败'), 'login');
    } finally {
      isSubmittingBrainLogin.value = false;
      brainLoginStatusText.value = '';
    }
  }

  async function completeBrainBiometricLogin() {
    brainBiometricState.polling = true;
    brainLoginStatusText.value = '正在确认人脸认证结果...';
    try {
      const result = await completeBiometricLogin({
        username: trimmed(brainLoginForm.username),
        password: trimmed(brainLoginForm.password),
      });
      Object.assign(brainBiometricState, { visible: false, polling: false, url: '' });
      await finishSignIn(result, result?.stored_user?.brainUserId || result?.authentication?.userId);
    } catch (error) {
      toast.error(formatCommandError(error, '人脸认证确认失败'), 'login');
    } finally {
      brainBiometricState.polling = false;
      brainLoginStatusText.value = '';
    }
  }

  async function copyBrainBiometricUrl() {
    const url = trimmed(brainBiometricState.url);
    if (!url) return;
    if (await copyText(url)) toast.success('已复制认证链接');
    else toast.error('复制失败，请手动复制链接');
  }

  function closeBrainBiometricDialog() {
    if (!brainBiometricState.polling) brainBiometricState.visible = false;
  }

  return {
    brainAuthRequired,
    brainUserId,
    isBrainConsultant,
    isSubmittingBrainLogin,
    brainLoginStatusText,
    brainLoginForm,
    brainBiometricState,
    showBrainLogin,
    handleBrainBiometricRequired,
    takeSignedInUser,
    handleBrainVerify,
    completeBrainBiometricLogin,
    copyBrainBiometricUrl,
    closeBrainBiometricDialog,
  };
}

export function provideBrainLogin(options) {
  const login = createBrainLogin(options);
  provide(BRAIN_LOGIN, login);
  return login;
}

export function useBrainLogin() {
  const login = inject(BRAIN_LOGIN, null);
  if (!login) throw new Error('brain login is not available');
  return login;
}
