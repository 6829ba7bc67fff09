/*
 * Keeps one pointer to the application's callback table and hands it to whoever looks it up, and
 * turns error values into fixed texts. Registration checks each slot before it stores the pointer,
 * so a table registered this way needs no null test where a slot is called.
 */
#include "collab/qel_net.h"

#include "collab/qel_net_testing.h"
#include "platform/os/os_crash.h"

OS_FATAL_MODULE(qel_net, "app/src/collab/qel_net.cpp")

#define CHECK(cond, msg) OS_CHECK(qel_net_fatal, cond, msg)

static struct {
    const NetAppHook* hook;
} s_qel_net;

void net_register_app_hook(const NetAppHook* hook)
{
    CHECK(hook, "net_register_app_hook: NULL hook");
    CHECK(hook->on_message, "NetAppHook.on_message NULL");
    CHECK(hook->on_peer_join, "NetAppHook.on_peer_join NULL");
    CHECK(hook->on_peer_leave, "NetAppHook.on_peer_leave NULL");
    CHECK(hook->on_blob_complete, "NetAppHook.on_blob_complete NULL");
    CHECK(hook->on_upload_payload_encode, "NetAppHook.on_upload_payload_encode NULL");
    CHECK(hook->on_upload_complete, "NetAppHook.on_upload_complete NULL");
    CHECK(hook->on_ingest_worker, "NetAppHook.on_ingest_worker NULL");
    CHECK(hook->on_ingest_complete, "NetAppHook.on_ingest_complete NULL");
    CHECK(!s_qel_net.hook, "net_register_app_hook: already registered");
    s_qel_net.hook = hook;
}

const NetAppHook* net_app_hook_get(void) { return s_qel_net.hook; }

// Skips the checks of registration, so a test can pass null to clear the table and register again.
void net_app_hook_testing_replace(const NetAppHook* hook) { s_qel_net.hook = hook; }

const char* net_strerror(uint32_t err)
{
    // Indexed by the error value, so the texts must stay in the enum's order.
    static const char* const TEXTS[NET_ERR_COUNT] = {
        "ok", "not connected", "send failed", "queue full", "message too large",
        "encode failed", "decode failed", "protocol violation", "not handled by domain hook",
    };
    CHECK(err < NET_ERR_COUNT, "unknown NetError");
    return TEXTS[err];
}
