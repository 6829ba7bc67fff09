// view (states, sorting and filtering): what a participant's map copy asks of the view code before
// it sends the copy request. The states subsystem is not built yet: the calls go through
// `g_view_hooks`, filled at start-up when it lands; an empty hook sends and changes nothing.
// Threads: UI thread only.
#pragma once
#include "maps/maps.h"

struct ViewHooks {
    // Participant: sends the open map's view as one map_view item (staged in the save batch when
    // batch_id is not 0) and writes it into the local map record.
    void (*map_view_stage_current)(uint32_t batch_id);
    // Replaces a map's two legend lists in the participant's local copy.
    void (*legend_order_mirror_replace)(const char* map_id, const LegendEntry* legend, int32_t legend_n,
                                        const LegendEntry* comp, int32_t comp_n);
};
inline ViewHooks g_view_hooks = {};
