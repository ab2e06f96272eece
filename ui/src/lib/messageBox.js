// Message boxes (alert and confirm) in the page's locale. ElMessageBox is imported with its style
// sheet by the build (vite.config.js); a box lives outside the component tree, so each call hands
// it the page's application context. The update question imports this module when it asks, so
// the boxes stay out of the first script.
import { pageAppContext } from '../element.js';

export const alertBox = (message, title, options) =>
  ElMessageBox.alert(message, title, options, pageAppContext());

export const confirmBox = (message, title, options) =>
  ElMessageBox.confirm(message, title, options, pageAppContext());
