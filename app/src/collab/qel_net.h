// qel_net: the one table through which the network layer reaches the application
// (`NetAppHook`, registered once at start before the network starts) and the error values of
// received-message handling and network operations, each with a fixed text.
// Threads: registration on the UI thread before any network thread exists; lookups anywhere.
#pragma once
#include "model/wire.h"

#include <stdint.h>

// Every slot is required. The body handed to on_message is the frame after its kind byte and is
// valid only during the call. The user context of the job slots is the submitter's, passed back
// untouched. on_ingest_worker runs on a job thread; every other slot on the UI thread.
struct NetAppHook {
    NetError (*on_message)(uint32_t conn, uint8_t kind, const uint8_t* body, int32_t len);
    void (*on_peer_join)(uint32_t conn, bool is_host, uint16_t proto, uint32_t schema, const char* user_id,
                         const char* display_name);
    void (*on_peer_leave)(uint32_t conn, bool is_host);
    void (*on_blob_complete)(void);
    int32_t (*on_upload_payload_encode)(uint8_t* out, int32_t cap, uint32_t correlation, const uint8_t blob_id[16],
                                        void* user);
    void (*on_upload_complete)(uint32_t correlation, void* user, bool ok);
    bool (*on_ingest_worker)(const char* blob_path, void* user);
    void (*on_ingest_complete)(void* user, bool ok);
};

// ---- Registration. The table must outlive the process. A null table or slot, and a second
// registration, are programming errors (fatal).
void net_register_app_hook(const NetAppHook* hook);
const NetAppHook* net_app_hook_get(void);  // null before registration

// ---- Error texts. A value of NET_ERR_COUNT or more is fatal.
const char* net_strerror(uint32_t err);
