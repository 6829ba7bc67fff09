// keybind_testing: test-only access to the key bindings.
#pragma once

// Forgets the loaded table so that keybind_init may run again.
void keybind_testing_reset(void);
