// What the top bar's quota and challenge pills show, from the backend's records.

const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

export function quotaPill(snapshot) {
  const limit = snapshot?.limit;
  const remaining = snapshot?.remaining ?? 0;
  const resetSeconds = snapshot?.resetSeconds;
  const known = isFiniteNumber(limit) && limit > 0 && isFiniteNumber(remaining);
  let reset = '';
  if (isFiniteNumber(resetSeconds) && resetSeconds > 0) {
    reset = `${Math.floor(resetSeconds / 60)}分${resetSeconds % 60}秒`;
  }
  if (!known) {
    return {
      known: false,
      progress: 0,
      label: '--/--',
      tooltip: '今日回测额度暂未获取，开始提交回测后会自动更新',
    };
  }
  const l = Math.max(0, limit);
  const r = Math.max(0, remaining);
  const used = Math.max(0, l - r);
  const progress = l === 0 ? 0 : Math.min(100, Math.round((used / l) * 100));
  let tooltip = `今日已回测 ${used} 次，可回测 ${r} 次，总额度 ${l} 次`;
  if (reset) tooltip += `；预计 ${reset} 后重置`;
  return { known: true, progress, label: `${r}/${l}`, tooltip };
}

const scoreFormat = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 0 });

export function challengePill(leaderboard, isConsultant) {
  if (isConsultant) {
    return {
      tone: 'consultant',
      tier: '顾问',
      label: '顾问',
      tooltip: '当前 Brain 账号为顾问权限账号',
      icon: 'crown',
    };
  }
  const raw = leaderboard?.score;
  const converted = raw === null || raw === undefined || raw === '' ? NaN : Number(raw);
  const present = Number.isFinite(converted);
  const score = present ? converted : 0;
  const level = typeof leaderboard?.level === 'string' && leaderboard.level.trim()
    ? leaderboard.level.trim()
    : '--';
  const shown = scoreFormat.format(Math.max(0, score));
  let tier = '--';
  let tone = 'base';
  if (present) {
    if (score >= 10000) [tier, tone] = ['金牌', 'gold'];
    else if (score >= 5000) [tier, tone] = ['银牌', 'silver'];
    else if (score >= 2000) [tier, tone] = ['铜牌', 'bronze'];
    else [tier, tone] = ['普通', 'base'];
  }
  return {
    tone,
    tier,
    label: `${tier} · ${present ? shown : '--'}`,
    tooltip: present
      ? `Brain Challenge 等级：${level}；当前积分：${shown}；当前档位：${tier}`
      : 'Brain Challenge 积分信息尚未刷新，可点击右侧按钮手动获取',
    icon: 'military_tech',
  };
}

export function isConsultantPermissions(permissions) {
  return (
    Array.isArray(permissions) &&
    permissions.some((p) => typeof p === 'string' && p.toUpperCase() === 'CONSULTANT')
  );
}
