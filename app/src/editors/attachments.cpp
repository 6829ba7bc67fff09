/*
 * Serves the host's side of cell attachments in both directions: an id is resolved to a stored
 * file whose bytes land in the caller's arena, and received bytes are written to the local
 * database under the host's own user id and then announced. Both paths describe the row in one
 * shared arena that is emptied at the start of the database work, so a row described by one call
 * is gone after the next. Two small adapters fit these operations to the collaboration layer's
 * hook signatures, and they are reachable once the registration function has run.
 */
#include "editors/attachments.h"

#include "collab/net.h"
#include "collab/qel_net_gns.h"
#include "editors/ui_cell_panel.h"
#include "editors/ui_context_panel.h"
#include "platform/os/os_crash.h"
#include "queries/db_query_attachments.h"
#include "shell/g3.h"
#include "storage/qel_db.h"

OS_FATAL_MODULE(att, "app/src/editors/attachments.cpp")

#define CHECK(cond, msg) OS_CHECK(att_fatal, cond, msg)

// The stored row is described into this arena, emptied per call: the frame arena may still be
// held by other modules while a message is handled.
static Arena s_att_arena;

bool net_host_load_attachment(const char* attachment_id, uint8_t** out_bytes, uint64_t* out_size, Arena* arena)
{
    CHECK(attachment_id, "net_host_load_attachment: id NULL");
    CHECK(out_bytes && out_size, "net_host_load_attachment: out NULL");
    CHECK(arena, "net_host_load_attachment: arena NULL");
    // 1.
    *out_bytes = nullptr;
    *out_size = 0;
    G3Context* g = g3_context();
    DbIdReq req{};
    req.user_id = g3_local_user_id();
    // The parse returns 0 on success and fills the id the query reads, so a malformed id ends here
    // without touching the database.
    if (!g->db || db_uuid_from_str(attachment_id, req.id) != 0) return false;
    // 2. Only the host user's attachments are found.
    arena_reset(&s_att_arena);
    // The path found here lives apart from the caller's arena, which receives the file's bytes.
    AttachmentInfo info{};
    if (db_get_attachment_info(g->db, &s_att_arena, &req, &info) != 0 || !info.path) return false;
    // 3.-4. The size comes from the open file in 64 bits.
    return context_panel_read_attachment_file(info.path, arena, out_bytes, out_size);
}

bool net_apply_remote_attachment_upload(uint64_t row_hash, uint64_t col_hash, const char* file_name,
                                        const char* mime_type, const char* value_name, const char* value_id,
                                        const char* object_id, const char* scope_id, const uint8_t* bytes,
                                        uint64_t size)
{
    CHECK(file_name, "net_apply_remote_attachment_upload: filename NULL");
    CHECK(mime_type, "net_apply_remote_attachment_upload: mime NULL");
    // 1.
    G3Context* g = g3_context();
    if (!g->db) return false;
    // 2. A peer's file name is stored only as its cleaned last part.
    char name[CP_FILE_NAME_CAP];
    context_panel_safe_file_name(file_name, name, sizeof name);
    arena_reset(&s_att_arena);
    DbUploadAttachmentReq up{};
    up.user_id = g3_local_user_id();
    up.row_hash = row_hash;
    up.col_hash = col_hash;
    up.file_name = name;
    // The two optional texts turn from NULL into empty here; the object and scope ids are passed
    // on as they came.
    up.value_name = value_name ? value_name : "";
    up.id = value_id ? value_id : "";
    up.object_id = object_id;
    up.scope_id = scope_id;
    up.mime_type = mime_type;
    up.data = bytes;
    up.size = size;
    // The upload fills this and the announcement reads it, so the arena handed to both is not
    // emptied in between.
    CellAttachment stored{};
    if (db_upload_cell_attachment(g->db, &s_att_arena, &up, &stored) != 0) return false;
    // 3.
    g->cell_panel_refill_armed = 1;
    // 4.
    context_panel_announce_attachment(&stored, row_hash, col_hash, name, size, &s_att_arena);
    return true;
}

// The collaboration layer's two host slots over the operations above.
static bool att__host_load(Arena* arena, const char* attachment_id, const uint8_t** out_bytes, uint64_t* out_size)
{
    // The slot wants a pointer to const bytes, and C++ does not convert the address of one pointer
    // type to the other, hence the local.
    uint8_t* bytes = nullptr;
    bool ok = net_host_load_attachment(attachment_id, &bytes, out_size, arena);
    *out_bytes = bytes;
    return ok;
}

// The sender's connection is ignored: whoever uploads, the row is stored for the host's user.
static bool att__host_store(uint32_t, const NetAttachmentUpload* u, const uint8_t* bytes, uint64_t size)
{
    return net_apply_remote_attachment_upload(u->row_hash, u->col_hash, u->file_name, u->mime_type, u->value_name,
                                              u->attachment_id, u->object_id, u->scope_id, bytes, size);
}

void attachments_register_hooks(void)
{
    g_net_file_hooks.host_load_attachment = att__host_load;
    g_net_file_hooks.host_store_attachment = att__host_store;
    ContextPanelNetHooks& n = g_context_panel_net_hooks;
    n.upload_attachment = net_client_upload_attachment;
    n.download_registered = net_io_download_registered;
    n.register_download = net_io_register_download;
    n.request_attachment = net_client_request_attachment;
}
