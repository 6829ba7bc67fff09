// The one translation unit that holds stb_ds's implementation; every other file includes
// <stb/stb_ds.h> for the array and hash-map macros only.
#define STB_DS_IMPLEMENTATION
#include <stb/stb_ds.h>
