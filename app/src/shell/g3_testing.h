// g3_testing: test-only access to the current-state module.
#pragma once
#include <stdint.h>

// Back to the state of a fresh process: record zeroed (visible ranges -1), hooks empty,
// revision 0, pending table and save batch empty.
void g3_testing_reset(void);
void g3_testing_set_next_batch_id(uint32_t id);
