// Test-only access to the entity registry.
#pragma once

// Empties every slot, so a test can register its own descriptors.
void net_entity_registry_testing_reset(void);
