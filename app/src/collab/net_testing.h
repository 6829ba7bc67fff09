// Test-only access to the message dispatcher.
#pragma once

// Empties every row and the once-per-kind reports, and restarts the correlation ids at 1.
void net_testing_reset(void);
