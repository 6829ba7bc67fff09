// note_overlay_testing: test-only controls of the note overlay.
#pragma once

// Selection, editing and gesture forgotten (the icon stays).
void note_overlay_testing_reset(void);
// The window size a new note is centred in (0: the window's).
void note_overlay_testing_set_window_size(float w, float h);
