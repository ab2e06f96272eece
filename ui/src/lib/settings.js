// Build settings of the page. The CMake build passes its SIGNALYARD_* cache variables to the
// page build as environment variables (vite.config.js lets them through).

// Where "查看如何配置" leads: a guide to Feishu's custom group bots.
export const FEISHU_HELP_URL =
  import.meta.env.SIGNALYARD_FEISHU_HELP_URL ||
  'https://open.feishu.cn/document/client-docs/bot-v3/add-custom-bot';
