// map_save: the save action of the open map. Alone or hosting it writes the staged label edits
// into the axis data files and the map into the database; a participant stages the same changes
// and its label edits as one save batch for the host. Owns the label-row slab buffers. What it
// asks of the tiers above (the edit-label panel, the view, the filters, the save outbox) goes
// through g_map_save_hooks and g_view_hooks.
// Threads: UI thread only.
#pragma once
#include "model/ports_maps.h"

#include <stdint.h>

struct NetMutItem;

enum {
    LABEL_ROW_SLAB_ITEMS = 192,
    LABEL_ROW_SLAB_BLOB = 101376,   // 192 records of 528 bytes
    LABEL_ROW_SLAB_HEADROOM = 528,  // the largest record (513 bytes) and some
};

// A batch of label_row items under construction; items point into `blob`.
struct LabelRowSlab {
    NetMutItem* items;
    uint8_t* blob;
    int32_t item_cap;
    int32_t blob_cap;
    int32_t count;
    int32_t used;
    const char* scope;  // the map id
    uint32_t batch;     // the save batch id, 0 for none
    uint8_t host;       // 1: broadcast from the host; 0: send or stage for the host
};

// ---- Save action.
// Saves the open map. False when it did nothing (a participant's batch still in flight) or the
// save was refused or failed; the save-needed flag then stays set. True otherwise, with the flag
// cleared. A participant's refused save (a frame the outbox or the link refused, too many label
// shifts or heading changes) leaves the baselines and the label stage as they were, so the next
// save sends the same changes.
bool save_map_button(void);

// ---- Label flushes.
// Flushes the staged label edits of `map_id`; false when the stage holds none for it.
// Participant: sends them as label_row items in batch `batch_id` and, when every frame was
// taken, empties the stage and counts a view change (stage kept otherwise). Alone or hosting:
// writes them into the axis data files (rows, then columns; inserts, renames, deletes), rebuilds
// each written axis's files once, broadcasts them when hosting, empties the stage and reports
// edits that found no writable axis in the status line.
bool flush_pending_local(const char* map_id, uint32_t batch_id);
// The stage's edits as label_row items through one slab; false when a frame was refused.
// A host flush with a non-zero batch is a programming error.
bool flush_pending_mutations(const char* map_id, uint32_t batch_id, uint8_t host);

// ---- Slab. `wire_axis` 0 rows / 1 columns. A NULL slab or old text, or a delete with an old
// text, is a programming error; an empty text is skipped. A full slab ships first. False when a
// shipped frame was refused (the item is still put).
bool label_row_slab_put(LabelRowSlab* slab, int32_t wire_axis, const char* text, const char* old_text, bool is_delete);
// Hands the items to the network layer and empties the slab; false when a frame was refused.
bool label_row_slab_ship(LabelRowSlab* slab);
