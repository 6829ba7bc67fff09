#include "shell/prebuilt_seed.h"

// Builds without the generated demo carry none.
const PrebuiltDemo* prebuilt_embedded_demo(void) { return nullptr; }
