// ui_filter_panel (workspace, data and map panels): what the filter engine asks of the filter
// panel and the filter values panel. The panels are not built yet: the calls go through
// `g_filter_panel_hooks`, filled at start-up when they land; an empty hook does nothing and
// answers false.
// Threads: UI thread only.
#pragma once
#include <stdint.h>
#include "model/ports_panels.h"

