/*
 * Supplies the sample count, size and GL framebuffer that sg renders with, switching between the
 * window and a single offscreen target. Creating the target fills one static record, and while
 * that record is active the swapchain reports its framebuffer and size instead of the window's.
 * The read functions copy pixels back from the same framebuffer and flip GL's bottom-up rows to
 * top-down. Creation must come before any read, and a second creation needs a destroy in between;
 * breaking either order is fatal.
 */
#include "platform/gpu/sglue.h"

#include "platform/os/os_crash.h"
#include "platform/window/sapp.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

OS_FATAL_MODULE(sglue, "app/platform/gpu/sglue.cpp")

static struct {
    bool active;
    // The context that was current at creation; destroy compares against it, since the GL names
    // below mean nothing in an unrelated context.
    SDL_GLContext context;
    GLuint framebuffer;
    GLuint color;
    GLuint depth_stencil;
    int width, height;
} s_sglue;

sg_environment sglue_environment(void)
{
    sg_environment env;
    memset(&env, 0, sizeof env);
    env.sample_count = 1;
    return env;
}

sg_swapchain sglue_swapchain(void)
{
    sg_swapchain sc;
    memset(&sc, 0, sizeof sc);
    sc.sample_count = 1;
    if (s_sglue.active) {
        sc.width = s_sglue.width;
        sc.height = s_sglue.height;
        sc.gl_framebuffer = s_sglue.framebuffer;
    } else {
        // gl_framebuffer stays 0 from the memset, which is GL's default framebuffer. A size that
        // is not positive is reported as 1, so the swapchain never has an empty extent.
        sc.width = sapp_width() > 0 ? sapp_width() : 1;
        sc.height = sapp_height() > 0 ? sapp_height() : 1;
    }
    return sc;
}

bool sglue_offscreen_create(int width, int height)
{
    OS_CHECK(sglue_fatal, !s_sglue.active, "sglue_offscreen_create: a target already exists");
    OS_CHECK(sglue_fatal, width > 0 && height > 0, "sglue_offscreen_create: size not positive");
    SDL_GLContext context = SDL_GL_GetCurrentContext();
    OS_CHECK(sglue_fatal, context, "sglue_offscreen_create: no current GL context");
    glGenRenderbuffers(1, &s_sglue.color);
    glBindRenderbuffer(GL_RENDERBUFFER, s_sglue.color);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glGenRenderbuffers(1, &s_sglue.depth_stencil);
    glBindRenderbuffer(GL_RENDERBUFFER, s_sglue.depth_stencil);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &s_sglue.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, s_sglue.framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, s_sglue.color);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s_sglue.depth_stencil);
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The record is filled before the status is examined because destroy returns early while
    // inactive and deletes only under the recorded context; the failure path below relies on both.
    s_sglue.context = context;
    s_sglue.width = width;
    s_sglue.height = height;
    s_sglue.active = true;
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        fprintf(stderr, "sglue_offscreen_create: framebuffer incomplete (0x%04X)\n", (unsigned)status);
        sglue_offscreen_destroy();
        return false;
    }
    return true;
}

void sglue_offscreen_destroy(void)
{
    if (!s_sglue.active) return;
    // Under another context the same numbers could name that context's own objects, so nothing is
    // deleted then and the record is only cleared.
    if (SDL_GL_GetCurrentContext() == s_sglue.context) {
        glDeleteFramebuffers(1, &s_sglue.framebuffer);
        glDeleteRenderbuffers(1, &s_sglue.color);
        glDeleteRenderbuffers(1, &s_sglue.depth_stencil);
    }
    memset(&s_sglue, 0, sizeof s_sglue);
}

bool sglue_offscreen_active(void) { return s_sglue.active; }

void sglue_offscreen_read_rgba(uint8_t* out)
{
    OS_CHECK(sglue_fatal, s_sglue.active, "sglue_offscreen_read_rgba: no offscreen target");
    OS_CHECK(sglue_fatal, out, "sglue_offscreen_read_rgba: out NULL");
    size_t row = (size_t)s_sglue.width * 4;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, s_sglue.framebuffer);
    // Rows must be packed exactly `row` bytes apart for the flip below: at width 3 a row is 12
    // bytes, which an alignment of 8 would pad to 16.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, s_sglue.width, s_sglue.height, GL_RGBA, GL_UNSIGNED_BYTE, out);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // GL reads the bottom row first.
    uint8_t* tmp = (uint8_t*)malloc(row);
    OS_CHECK(sglue_fatal, tmp, "sglue_offscreen_read_rgba: out of memory");
    // Swaps rows from both ends inward; with height 5, rows 0 and 4 then 1 and 3 trade places, and
    // row 2 stays.
    for (int y = 0; y < s_sglue.height / 2; y++) {
        uint8_t* a = out + (size_t)y * row;
        uint8_t* b = out + (size_t)(s_sglue.height - 1 - y) * row;
        memcpy(tmp, a, row);
        memcpy(a, b, row);
        memcpy(b, tmp, row);
    }
    free(tmp);
}

void sglue_offscreen_read_pixel(int x, int y, uint8_t out[4])
{
    OS_CHECK(sglue_fatal, s_sglue.active, "sglue_offscreen_read_pixel: no offscreen target");
    OS_CHECK(sglue_fatal, x >= 0 && x < s_sglue.width && y >= 0 && y < s_sglue.height,
             "sglue_offscreen_read_pixel: pixel outside the target");
    glBindFramebuffer(GL_READ_FRAMEBUFFER, s_sglue.framebuffer);
    // Converts y from top-down to GL's bottom-up: with height 100, y 0 reads GL row 99.
    glReadPixels(x, s_sglue.height - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}
