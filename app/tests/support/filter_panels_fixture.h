// The filter, filter values and sort panels headless over the map context: the real filter and
// sort engine on its test clock, the data-file registry's column types, the panel harness, and
// everything they fill put back after each test.
#pragma once
#include "editors/assets.h"
#include "panels/files.h"
#include "panels/ui_filter_panel.h"
#include "editors/ui_sort_panel.h"
#include "states/sort_filter.h"
#include "support/map_context_fixture.h"
#include "support/panel_shape_harness.h"

class FilterPanelsTest : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        sort_filter_testing_reset();
        sort_filter_testing_set_clock(1000.0);
        files_register_hooks();
        p.init();
    }
    void TearDown() override
    {
        g_filter_panel_hooks = {};
        g_sort_panel_hooks = {};
        g_assets_hooks = {};
        sort_filter_testing_reset();
        files_shutdown();
        p.done();
        MapContextTest::TearDown();
    }
    PanelShapeHarness p;
};
