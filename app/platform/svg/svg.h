// svg: SVG documents parsed from memory and rendered into pixel surfaces (librsvg over cairo).
// Owns the parsed document and the rendered surface; both are released by their destroy calls.
// Threads: any thread, one document per thread at a time.
#pragma once
#include <stdint.h>

struct SvgDocument;

// A rendered surface: premultiplied pixels, bytes B, G, R, A in memory, rows top to bottom,
// `stride` bytes apart (at least width × 4).
struct SvgSurface {
    int width, height;
    int stride;
    uint8_t* pixels;
    void* impl;
};

// ---- Documents. load parses `length` bytes of SVG text; default_width and default_height are
// the viewport of a document that gives no size of its own. NULL when the text is not SVG
// (one line on standard error with the parser's reason).
SvgDocument* svg_document_load_from_data(const char* data, int length, float default_width, float default_height);
void svg_document_destroy(SvgDocument* doc);  // NULL is ignored

// ---- Rendering. Lays the document out at its own size (its width and height, else the
// default viewport; its view box fitted into that as the document asks) and stretches that
// whole box to exactly width × height pixels of a new transparent surface; false on failure
// (logged).
bool svg_document_render(SvgDocument* doc, int width, int height, SvgSurface* out);
void svg_surface_destroy(SvgSurface* surface);  // clears the record; a cleared one is ignored
