import { describe, expect, it } from 'vitest';
import { emailSuggestions, moveHighlight, looksLikeEmail, EMAIL_DOMAINS } from '../../src/lib/emailSuggestions.js';
import { challengePill, isConsultantPermissions, quotaPill } from '../../src/lib/pills.js';

describe('e-mail suggestions', () => {
  it('offers every domain beginning with the typed letters, in list order', () => {
    expect(EMAIL_DOMAINS).toHaveLength(17);
    expect(emailSuggestions('ab@g')).toEqual(['ab@gmail.com']);
    expect(emailSuggestions(' ab @ 1 ')).toEqual(['ab@163.com', 'ab@126.com', 'ab@139.com']);
    expect(emailSuggestions('ab@')).toEqual(EMAIL_DOMAINS.map((d) => `ab@${d}`));
    expect(emailSuggestions('ab')).toEqual(EMAIL_DOMAINS.map((d) => `ab@${d}`));
    expect(emailSuggestions('ab@QQ.com')).toEqual(['ab@qq.com']);
    expect(emailSuggestions('ab@qq.com@x')).toEqual(['ab@qq.com']);
    expect(emailSuggestions('ab@nowhere')).toEqual([]);
    expect(emailSuggestions('@g')).toEqual([]);
    expect(emailSuggestions('')).toEqual([]);
  });

  it('moves the highlight around the list', () => {
    const cases = [
      // index, count, step, result
      [2, 3, 1, 0],
      [0, 3, 1, 1],
      [-1, 3, 1, 0],
      [-1, 3, -1, 2],
      [0, 3, -1, 2],
      [2, 3, -1, 1],
      [0, 0, 1, -1],
    ];
    for (const [index, count, step, result] of cases) {
      expect(moveHighlight(index, count, step), `${index}/${count}/${step}`).toBe(result);
    }
  });

  it('knows the shape of an address', () => {
    expect(looksLikeEmail('a@b.c')).toBe(true);
    expect(looksLikeEmail('a@b.')).toBe(false);
    expect(looksLikeEmail('a@.c')).toBe(false);
    expect(looksLikeEmail('a b@c.d')).toBe(false);
    expect(looksLikeEmail('a@@c.d')).toBe(false);
  });
});

describe('quota pill', () => {
  it.each([
    [
      { limit: 5000, remaining: 4200, resetSeconds: 3725 },
      { known: true, progress: 16, label: '4200/5000', tooltip: '今日已回测 800 次，可回测 4200 次，总额度 5000 次；预计 62分5秒 后重置' },
    ],
    [
      { limit: 10, remaining: 20, resetSeconds: null },
      { known: true, progress: 0, label: '20/10', tooltip: '今日已回测 0 次，可回测 20 次，总额度 10 次' },
    ],
    [
      { limit: 100, remaining: null, resetSeconds: 0 },
      { known: true, progress: 100, label: '0/100', tooltip: '今日已回测 100 次，可回测 0 次，总额度 100 次' },
    ],
    [
      { limit: 0, remaining: 0 },
      { known: false, progress: 0, label: '--/--', tooltip: '今日回测额度暂未获取，开始提交回测后会自动更新' },
    ],
    [null, { known: false, progress: 0, label: '--/--', tooltip: '今日回测额度暂未获取，开始提交回测后会自动更新' }],
  ])('%j', (snapshot, expected) => {
    expect(quotaPill(snapshot)).toEqual(expected);
  });
});

describe('challenge pill', () => {
  it.each([
    [{ score: 9999.6, level: ' Expert ' }, '银牌', '银牌 · 10,000', 'Brain Challenge 等级：Expert；当前积分：10,000；当前档位：银牌'],
    [{ score: 10000 }, '金牌', '金牌 · 10,000', 'Brain Challenge 等级：--；当前积分：10,000；当前档位：金牌'],
    [{ score: '2000' }, '铜牌', '铜牌 · 2,000', 'Brain Challenge 等级：--；当前积分：2,000；当前档位：铜牌'],
    [{ score: -5, level: 'x' }, '普通', '普通 · 0', 'Brain Challenge 等级：x；当前积分：0；当前档位：普通'],
    [{ level: 'Gold' }, '--', '-- · --', 'Brain Challenge 积分信息尚未刷新，可点击右侧按钮手动获取'],
    [null, '--', '-- · --', 'Brain Challenge 积分信息尚未刷新，可点击右侧按钮手动获取'],
  ])('%j', (leaderboard, tier, label, tooltip) => {
    expect(challengePill(leaderboard, false)).toMatchObject({ tier, label, tooltip, icon: 'military_tech' });
  });

  it('shows the consultant without a score', () => {
    expect(challengePill({ score: 50000 }, true)).toEqual({
      tone: 'consultant',
      tier: '顾问',
      label: '顾问',
      tooltip: '当前 Brain 账号为顾问权限账号',
      icon: 'crown',
    });
    expect(isConsultantPermissions(['TUTORIAL', 'consultant'])).toBe(true);
    expect(isConsultantPermissions(['CONSULTANT_X'])).toBe(false);
    expect(isConsultantPermissions('CONSULTANT')).toBe(false);
  });
});
