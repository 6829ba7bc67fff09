// The one translation unit that holds stb_image's implementation. The program decodes only its
// own embedded PNG artwork, so the other formats stay out.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
