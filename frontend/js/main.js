// The page's entry: the bridge, the navigation and the views.
import { invoke, onEvent, emitReady } from './bridge.js';

onEvent('view:zoom-in', () => {});
emitReady();
export { invoke };
