// attachments (editing panels): the host's side of cell attachments for its participants:
// loading a stored attachment whole so that the collaboration layer can serve it, and storing
// an attachment a participant uploaded, then announcing the new value to every participant.
// Registered in g_net_file_hooks by attachments_register_hooks, which also gives the context
// actions a participant's senders. Owns nothing between calls.
// Threads: UI thread only (inside the handling of a received message).
#pragma once
#include "core/arena.h"

#include <stdint.h>

// Start-up: fills the host's attachment slots of g_net_file_hooks and a participant's senders in
// g_context_panel_net_hooks (upload, download registry, fetch).
void attachments_register_hooks(void);

// The host user's attachment `attachment_id` read whole into `arena` (the caller's, passed on
// to the serving job): true with the bytes and their count (an empty file gives true and 0);
// false with NULL and 0 without a database, for a text that is not an id, another user's or a
// missing attachment, and a file that cannot be read whole. NULL arguments are fatal.
bool net_host_load_attachment(const char* attachment_id, uint8_t** out_bytes, uint64_t* out_size, Arena* arena);
// Stores a participant's upload for the cell as the host user's attachment (a given value id is
// kept, an empty one gets a new id; an empty value name becomes the file name; an empty MIME
// type comes from the name), marks the cell contents changed and announces one cell_value
// upsert. False when storing failed (nothing is announced). NULL file name or MIME type is fatal.
bool net_apply_remote_attachment_upload(uint64_t row_hash, uint64_t col_hash, const char* file_name,
                                        const char* mime_type, const char* value_name, const char* value_id,
                                        const char* object_id, const char* scope_id, const uint8_t* bytes,
                                        uint64_t size);
