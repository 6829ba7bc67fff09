// Test-only controls of qel_net_blob: the free space its disk check sees.
#pragma once
#include <stdint.h>

// Bytes the disk check takes as free on the temporary drive; a negative value restores the
// real query.
void net_blob_testing_set_free_bytes(int64_t bytes);
