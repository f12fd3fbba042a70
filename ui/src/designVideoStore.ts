// The one design video store of this window: unfinished videos are followed again from the start, so the store
// lives apart from the design view's code, which is loaded when that view is first shown.
import { errorText } from './bridge';
import { invoke } from './generated/commands';
import { pageStorage } from './durableStore';
import { DesignVideoStore } from './state/designVideos';

/** Cards outlive the view. */
export const designVideoStore = new DesignVideoStore({ invoke: invoke, storage: pageStorage(), errorText });
