#include "platform/svg/svg.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <stdio.h>
#include <string.h>

struct SvgDocument {
    RsvgHandle* handle;
    double default_width, default_height;
};

SvgDocument* svg_document_load_from_data(const char* data, int length, float default_width, float default_height)
{
    if (!data || length <= 0) return nullptr;
    GError* err = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data((const guint8*)data, (gsize)length, &err);
    if (!handle) {
        fprintf(stderr, "svg_document_load_from_data: %s\n", err ? err->message : "not an SVG document");
        if (err) g_error_free(err);
        return nullptr;
    }
    SvgDocument* doc = g_new0(SvgDocument, 1);
    doc->handle = handle;
    doc->default_width = default_width;
    doc->default_height = default_height;
    return doc;
}

void svg_document_destroy(SvgDocument* doc)
{
    if (!doc) return;
    g_object_unref(doc->handle);
    g_free(doc);
}

bool svg_document_render(SvgDocument* doc, int width, int height, SvgSurface* out)
{
    if (!doc || !out || width <= 0 || height <= 0) return false;
    memset(out, 0, sizeof *out);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        fprintf(stderr, "svg_document_render: cannot make a %d x %d surface\n", width, height);
        cairo_surface_destroy(surface);
        return false;
    }
    cairo_t* cr = cairo_create(surface);
    // The document is laid out at its own size (its width and height, else the default
    // viewport), its view box fitted into that size as the document asks; that whole box is
    // then stretched to exactly width × height, as the icon pipeline expects: an icon whose
    // document is not square fills its target rather than being letterboxed.
    double doc_w = doc->default_width, doc_h = doc->default_height;
    gdouble iw = 0.0, ih = 0.0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(doc->handle, &iw, &ih) && iw > 0.0 && ih > 0.0) {
        doc_w = iw;
        doc_h = ih;
    }
    if (doc_w > 0.0 && doc_h > 0.0) {
        cairo_scale(cr, width / doc_w, height / doc_h);
    } else {
        doc_w = width;
        doc_h = height;
    }
    RsvgRectangle viewport = {0.0, 0.0, doc_w, doc_h};
    GError* err = nullptr;
    gboolean ok = rsvg_handle_render_document(doc->handle, cr, &viewport, &err);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    if (!ok) {
        fprintf(stderr, "svg_document_render: %s\n", err ? err->message : "render failed");
        if (err) g_error_free(err);
        cairo_surface_destroy(surface);
        return false;
    }
    out->width = cairo_image_surface_get_width(surface);
    out->height = cairo_image_surface_get_height(surface);
    out->stride = cairo_image_surface_get_stride(surface);
    out->pixels = cairo_image_surface_get_data(surface);
    out->impl = surface;
    return true;
}

void svg_surface_destroy(SvgSurface* surface)
{
    if (!surface || !surface->impl) return;
    cairo_surface_destroy((cairo_surface_t*)surface->impl);
    memset(surface, 0, sizeof *surface);
}
