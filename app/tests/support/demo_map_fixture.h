// The demo workspace installed into a temporary data directory with the program's own modules
// started over it (databases, workers, body store, UI runtime, map view, input), one of its maps
// opened as the user opens it, and frames drawn by the frame's own steps (view update, view
// sync, panels, GPU) on the GL fixture, for the map view's screenshot tests. With `chrome` the
// canvas (which draws the notes as its last step) and the note overlay are started and shown too,
// and the pointer's owner is worked out each frame as the shell does.
#pragma once
#include "support/gl_fixture.h"
#include "support/temp_dir.h"

#include <string>

struct Db;
struct UiContext;

struct DemoMap {
    TempDir data;
    Db* db = nullptr;
    UiContext* ui = nullptr;
    std::string map_id;
    bool chrome = false;  // set before demo_map_up
};

// Starts everything at 1280 x 800 over a fresh install; false (with a test failure) when any
// step fails.
bool demo_map_up(DemoMap* d);
// Opens the map of the first workspace with that name and draws frames until its labels and a
// cell window have arrived; false when it never gets ready.
bool demo_map_open(DemoMap* d, const char* map_name);
Pixels demo_map_frame(void);
// Stops and forgets everything demo_map_up started.
void demo_map_down(DemoMap* d);
