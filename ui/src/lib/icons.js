// The Material Symbols (Outlined, weight 400) the page draws, as inline SVG from the icon set's
// own package: only these ship, instead of the whole icon font. SyIcon draws them by name; a
// name missing here draws nothing, and tests/unit/icons.test.js finds every name the page uses.

import calendarMonth from '@material-symbols/svg-400/outlined/calendar_month.svg?raw';
import crown from '@material-symbols/svg-400/outlined/crown.svg?raw';
import error from '@material-symbols/svg-400/outlined/error.svg?raw';
import groupAdd from '@material-symbols/svg-400/outlined/group_add.svg?raw';
import hourglassEmpty from '@material-symbols/svg-400/outlined/hourglass_empty.svg?raw';
import inbox from '@material-symbols/svg-400/outlined/inbox.svg?raw';
import keyboardArrowDown from '@material-symbols/svg-400/outlined/keyboard_arrow_down.svg?raw';
import keyboardArrowUp from '@material-symbols/svg-400/outlined/keyboard_arrow_up.svg?raw';
import memory from '@material-symbols/svg-400/outlined/memory.svg?raw';
import militaryTech from '@material-symbols/svg-400/outlined/military_tech.svg?raw';
import monitoring from '@material-symbols/svg-400/outlined/monitoring.svg?raw';
import pendingActions from '@material-symbols/svg-400/outlined/pending_actions.svg?raw';
import playArrow from '@material-symbols/svg-400/outlined/play_arrow.svg?raw';
import playlistAddCheckCircle from '@material-symbols/svg-400/outlined/playlist_add_check_circle.svg?raw';
import refresh from '@material-symbols/svg-400/outlined/refresh.svg?raw';
import removeModerator from '@material-symbols/svg-400/outlined/remove_moderator.svg?raw';
import supportAgent from '@material-symbols/svg-400/outlined/support_agent.svg?raw';
import sync from '@material-symbols/svg-400/outlined/sync.svg?raw';
import systemUpdateAlt from '@material-symbols/svg-400/outlined/system_update_alt.svg?raw';
import target from '@material-symbols/svg-400/outlined/target.svg?raw';
import taskAlt from '@material-symbols/svg-400/outlined/task_alt.svg?raw';
import upload from '@material-symbols/svg-400/outlined/upload.svg?raw';
import verified from '@material-symbols/svg-400/outlined/verified.svg?raw';
import warning from '@material-symbols/svg-400/outlined/warning.svg?raw';
import workspacePremium from '@material-symbols/svg-400/outlined/workspace_premium.svg?raw';

export const ICONS = {
  calendar_month: calendarMonth,
  crown: crown,
  error: error,
  group_add: groupAdd,
  hourglass_empty: hourglassEmpty,
  inbox: inbox,
  keyboard_arrow_down: keyboardArrowDown,
  keyboard_arrow_up: keyboardArrowUp,
  memory: memory,
  military_tech: militaryTech,
  monitoring: monitoring,
  pending_actions: pendingActions,
  play_arrow: playArrow,
  playlist_add_check_circle: playlistAddCheckCircle,
  refresh: refresh,
  remove_moderator: removeModerator,
  support_agent: supportAgent,
  sync: sync,
  system_update_alt: systemUpdateAlt,
  target: target,
  task_alt: taskAlt,
  upload: upload,
  verified: verified,
  warning: warning,
  workspace_premium: workspacePremium,
  // the set draws these two as the keyboard arrows
  expand_less: keyboardArrowUp,
  expand_more: keyboardArrowDown,
};

export const iconSvg = (name) => ICONS[name] ?? '';
