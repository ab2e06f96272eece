// E-mail address completion of the login form.

// Common public mail services, in the order they are offered.
export const EMAIL_DOMAINS = [
  'gmail.com',
  'outlook.com',
  'hotmail.com',
  'yahoo.com',
  'icloud.com',
  'qq.com',
  '163.com',
  '126.com',
  'foxmail.com',
  'sina.com',
  'sohu.com',
  'yeah.net',
  'live.com',
  'msn.com',
  'aliyun.com',
  '139.com',
  'protonmail.com',
];

export const EMAIL_EXAMPLE = 'name@example.com';

export function emailSuggestions(username) {
  const text = String(username ?? '').trim();
  const at = text.indexOf('@');
  const local = (at === -1 ? text : text.slice(0, at)).trim();
  if (!local) return [];
  let domain = '';
  if (at !== -1) {
    const rest = text.slice(at + 1);
    const next = rest.indexOf('@');
    domain = (next === -1 ? rest : rest.slice(0, next)).trim().toLowerCase();
  }
  return EMAIL_DOMAINS.filter((d) => d.startsWith(domain)).map((d) => `${local}@${d}`);
}

// The highlight after Down (+1) or Up (-1) in a list of `count` entries; -1 is none.
export function moveHighlight(index, count, step) {
  if (count <= 0) return -1;
  if (step > 0) return index >= count - 1 ? 0 : index + 1;
  return index <= 0 ? count - 1 : index - 1;
}

// Shape of an address: text@text.text with no blanks; the primary button's active look.
export function looksLikeEmail(text) {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(String(text ?? ''));
}
