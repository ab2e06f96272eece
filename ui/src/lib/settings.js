// Build settings of the page (Vite reads SIGNALYARD_* variables at build time).

// Where "查看如何配置" leads: Feishu's guide to custom group bots.
export const FEISHU_HELP_URL =
  import.meta.env.SIGNALYARD_FEISHU_HELP_URL ||
  'https://open.feishu.cn/document/client-docs/bot-v3/add-custom-bot';
