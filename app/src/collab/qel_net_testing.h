// qel_net_testing: replaces the registered hook table, for tests that register their own.
#pragma once

struct NetAppHook;

// Replaces the registered table (null unregisters).
void net_app_hook_testing_replace(const NetAppHook* hook);
