// The page's typed access to the backend: one named function per command and one subscription
// function per event. Only this folder and ui/src/bridge know the wire names.
//   import { listLocalAlphas, onAlphasChanged, stageRuns } from '../api/index.js';
//   const page = await listLocalAlphas(query);
//   const unlisten = onAlphasChanged(() => reload());
//   const runs = await stageRuns('step1').listRuns();
export * from './commands.js';
export * from './events.js';
export { stageRuns } from './stageRuns.js';
export { commandNames, eventNames } from './registry.js';
export { createChannel } from '../bridge/index.js';
