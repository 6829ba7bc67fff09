#include "collab/net_mutation.h"

#include "platform/os/os_crash.h"

OS_FATAL_MODULE(net_mutation, "app/src/collab/net_mutation.cpp")

#define CHECK(cond, msg) OS_CHECK(net_mutation_fatal, cond, msg)

static struct {
    const NetEntityOps* kinds[NET_ENTITY_KINDS];
} s_net_mutation;

void net_entity_register_kind(uint8_t kind, const NetEntityOps* ops)
{
    CHECK(kind <= NET_ENTITY_KIND_MAX, "net_entity_register: entity type out of range");
    CHECK(ops, "net_entity_register: ops NULL");
    CHECK(ops->name, "net_entity_register: name NULL");
    CHECK(!s_net_mutation.kinds[kind], "net_entity_register: entity type already registered");
    s_net_mutation.kinds[kind] = ops;
}

const NetEntityOps* net_entity_lookup(uint8_t kind)
{
    return kind <= NET_ENTITY_KIND_MAX ? s_net_mutation.kinds[kind] : nullptr;
}

void net_entity_registry_testing_reset(void)
{
    for (int i = 0; i < NET_ENTITY_KINDS; i++) s_net_mutation.kinds[i] = nullptr;
}
