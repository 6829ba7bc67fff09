// The baseline of the drawing benchmarks: a bare pass of a frame's own draw commands. One frame's
// GPU commands are recorded as the GPU layer (sg) carries them out, then drawn again exactly as
// they were (the same buffer uploads, pipelines' vertex stage and blending, bindings, uniforms,
// scissors and draws, so the same quads) with every fragment stage replaced by one texture fetch
// from a small texture. What a frame costs beyond its bare pass is the building of the frame on
// the CPU and its fragment shading.
//
// Use:
//   bench_bare_pass_install()     before gfx_init (or the program's start), so that every shader
//                                 and pipeline made gets its bare twin;
//   bench_bare_pass_record_next() then draw one frame: its commands, up to its sg_commit, are kept
//                                 (a frame the GPU layer skips as unchanged records nothing);
//   bench_bare_pass_draw()        draws the kept commands as one bare frame into the same target
//                                 and waits for the GPU, like the benchmarks' one-pixel read-back;
//   bench_bare_pass_draws()       draw calls kept (0: nothing recorded yet).
// Threads: the GL context's thread.
#pragma once
#include "platform/gpu/sg.h"

#include <epoxy/gl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

namespace bench_bare {

enum OpKind { OP_UPDATE_BUFFER, OP_BEGIN_PASS, OP_VIEWPORT, OP_SCISSOR, OP_PIPELINE, OP_BINDINGS, OP_UNIFORMS, OP_DRAW, OP_END_PASS };

struct Op {
    OpKind kind;
    int a[4];
    bool flag;
    uint32_t id;
    sg_bindings bindings;
    sg_pass pass;
    std::vector<uint8_t> bytes;
};

struct Recorder {
    bool installed, making_twin, armed, recording;
    std::map<uint32_t, sg_shader> twin_shader;      // shader id -> its bare twin
    std::map<uint32_t, sg_pipeline> twin_pipeline;  // pipeline id -> its bare twin
    std::vector<Op> ops, recording_ops;
    size_t draws;
    sg_image image;
    sg_view view;
    sg_sampler sampler;
};

inline Recorder& state(void)
{
    static Recorder s;
    return s;
}

// One fetch per fragment, at the fragment's place in a 64 x 64 tile: nothing the compiler can
// fold away, and the same cost wherever the quad lies.
inline const char* fragment_source(void)
{
    return "#version 330\n"
           "uniform sampler2D bare_tex;\n"
           "out vec4 frag_color;\n"
           "void main() { frag_color = texture(bare_tex, gl_FragCoord.xy * (1.0 / 64.0)); }\n";
}

inline void on_make_shader(const sg_shader_desc* desc, sg_shader made)
{
    Recorder& s = state();
    if (s.making_twin) return;
    sg_shader_desc d = *desc;
    d.fragment_source = fragment_source();
    for (int i = 0; i < SG_MAX_TEXTURES; i++) d.textures[i] = {};
    d.textures[0] = {SG_SHADERSTAGE_FRAGMENT, "bare_tex"};
    d.label = "bare-pass-twin";
    s.making_twin = true;
    sg_shader twin = sg_make_shader(&d);
    s.making_twin = false;
    if (sg_query_shader_state(twin) != SG_RESOURCESTATE_VALID) {
        fprintf(stderr, "bench_bare_pass: no bare twin of shader '%s'\n", desc->label ? desc->label : "(no label)");
        exit(1);
    }
    s.twin_shader[made.id] = twin;
}

inline void on_make_pipeline(const sg_pipeline_desc* desc, sg_pipeline made)
{
    Recorder& s = state();
    if (s.making_twin) return;
    auto it = s.twin_shader.find(desc->shader.id);
    if (it == s.twin_shader.end()) return;
    sg_pipeline_desc d = *desc;
    d.shader = it->second;
    d.label = "bare-pass-twin";
    s.making_twin = true;
    sg_pipeline twin = sg_make_pipeline(&d);
    s.making_twin = false;
    if (sg_query_pipeline_state(twin) != SG_RESOURCESTATE_VALID) {
        fprintf(stderr, "bench_bare_pass: no bare twin of pipeline '%s'\n", desc->label ? desc->label : "(no label)");
        exit(1);
    }
    s.twin_pipeline[made.id] = twin;
}

inline Op& push(OpKind kind)
{
    Recorder& s = state();
    s.recording_ops.push_back(Op{});
    s.recording_ops.back().kind = kind;
    return s.recording_ops.back();
}

inline bool recording(void) { return state().recording; }

inline void on_update_buffer(sg_buffer buf, const sg_range* data)
{
    if (!recording()) return;
    Op& op = push(OP_UPDATE_BUFFER);
    op.id = buf.id;
    op.bytes.assign((const uint8_t*)data->ptr, (const uint8_t*)data->ptr + data->size);
}

inline void on_begin_pass(const sg_pass* pass)
{
    if (!recording()) return;
    push(OP_BEGIN_PASS).pass = *pass;
}

inline void on_viewport(int x, int y, int w, int h, bool top_left)
{
    if (!recording()) return;
    Op& op = push(OP_VIEWPORT);
    op.a[0] = x, op.a[1] = y, op.a[2] = w, op.a[3] = h;
    op.flag = top_left;
}

inline void on_scissor(int x, int y, int w, int h, bool top_left)
{
    if (!recording()) return;
    Op& op = push(OP_SCISSOR);
    op.a[0] = x, op.a[1] = y, op.a[2] = w, op.a[3] = h;
    op.flag = top_left;
}

inline void on_pipeline(sg_pipeline pip)
{
    if (!recording()) return;
    push(OP_PIPELINE).id = pip.id;
}

inline void on_bindings(const sg_bindings* b)
{
    if (!recording()) return;
    push(OP_BINDINGS).bindings = *b;
}

inline void on_uniforms(int slot, const sg_range* data)
{
    if (!recording()) return;
    Op& op = push(OP_UNIFORMS);
    op.a[0] = slot;
    op.bytes.assign((const uint8_t*)data->ptr, (const uint8_t*)data->ptr + data->size);
}

inline void on_draw(int base, int n, int instances)
{
    if (!recording()) return;
    Op& op = push(OP_DRAW);
    op.a[0] = base, op.a[1] = n, op.a[2] = instances;
}

inline void on_end_pass(void)
{
    if (!recording()) return;
    push(OP_END_PASS);
}

// The frame ends with its commit: what it drew is kept, unless it drew nothing (skipped).
inline void on_commit(void)
{
    Recorder& s = state();
    if (!s.recording) return;
    s.recording = false;
    size_t draws = 0;
    for (const Op& op : s.recording_ops) draws += op.kind == OP_DRAW;
    if (draws == 0) {
        s.recording = true;  // an unchanged frame drew nothing: keep waiting for one that draws
        s.recording_ops.clear();
        return;
    }
    s.ops.swap(s.recording_ops);
    s.recording_ops.clear();
    s.draws = draws;
}

// The 64 x 64 texture the bare fragments read, half transparent so that blending does its work.
inline void texture_up(void)
{
    Recorder& s = state();
    if (sg_query_view_state(s.view) == SG_RESOURCESTATE_VALID) return;
    std::vector<uint8_t> px(64 * 64 * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = (uint8_t)(i * 7), px[i + 1] = (uint8_t)(i * 13), px[i + 2] = (uint8_t)(i * 29), px[i + 3] = 128;
    }
    sg_image_desc id = {};
    id.width = id.height = 64;
    id.data = {px.data(), px.size()};
    id.label = "bare-pass-texture";
    s.image = sg_make_image(&id);
    sg_view_desc vd = {};
    vd.image = s.image;
    s.view = sg_make_view(&vd);
    sg_sampler_desc sd = {};
    sd.label = "bare-pass-sampler";
    s.sampler = sg_make_sampler(&sd);
    if (sg_query_view_state(s.view) != SG_RESOURCESTATE_VALID ||
        sg_query_sampler_state(s.sampler) != SG_RESOURCESTATE_VALID) {
        fprintf(stderr, "bench_bare_pass: no texture for the bare fragments\n");
        exit(1);
    }
}

}  // namespace bench_bare

inline void bench_bare_pass_install(void)
{
    bench_bare::Recorder& s = bench_bare::state();
    if (s.installed) return;
    using namespace bench_bare;
    static const sg_trace_hooks hooks = {on_make_shader, on_make_pipeline, on_update_buffer, on_begin_pass,
                                         on_viewport,    on_scissor,       on_pipeline,      on_bindings,
                                         on_uniforms,    on_draw,          on_end_pass,      on_commit};
    sg_set_trace_hooks(&hooks);
    s.installed = true;
}

inline void bench_bare_pass_record_next(void)
{
    bench_bare::Recorder& s = bench_bare::state();
    if (!s.installed) {
        fprintf(stderr, "bench_bare_pass: install before the GPU layer starts\n");
        exit(1);
    }
    s.recording_ops.clear();
    s.recording = true;
}

inline size_t bench_bare_pass_draws(void) { return bench_bare::state().draws; }

inline void bench_bare_pass_draw(void)
{
    bench_bare::Recorder& s = bench_bare::state();
    if (s.draws == 0) {
        fprintf(stderr, "bench_bare_pass: no frame recorded\n");
        exit(1);
    }
    bench_bare::texture_up();
    bool in_pass = false;
    for (const bench_bare::Op& op : s.ops) {
        switch (op.kind) {
        case bench_bare::OP_UPDATE_BUFFER: {
            sg_range r = {op.bytes.data(), op.bytes.size()};
            sg_update_buffer(sg_buffer{op.id}, &r);
            break;
        }
        case bench_bare::OP_BEGIN_PASS: sg_begin_pass(&op.pass), in_pass = true; break;
        case bench_bare::OP_VIEWPORT: sg_apply_viewport(op.a[0], op.a[1], op.a[2], op.a[3], op.flag); break;
        case bench_bare::OP_SCISSOR: sg_apply_scissor_rect(op.a[0], op.a[1], op.a[2], op.a[3], op.flag); break;
        case bench_bare::OP_PIPELINE: {
            auto it = s.twin_pipeline.find(op.id);
            if (it == s.twin_pipeline.end()) {
                fprintf(stderr, "bench_bare_pass: a pipeline made before bench_bare_pass_install\n");
                exit(1);
            }
            sg_apply_pipeline(it->second);
            break;
        }
        case bench_bare::OP_BINDINGS: {
            sg_bindings b = op.bindings;
            b.views[0] = s.view;
            b.samplers[0] = s.sampler;
            sg_apply_bindings(&b);
            break;
        }
        case bench_bare::OP_UNIFORMS: {
            sg_range r = {op.bytes.data(), op.bytes.size()};
            sg_apply_uniforms(op.a[0], &r);
            break;
        }
        case bench_bare::OP_DRAW: sg_draw(op.a[0], op.a[1], op.a[2]); break;
        case bench_bare::OP_END_PASS: sg_end_pass(), in_pass = false; break;
        }
    }
    if (in_pass) sg_end_pass();
    sg_commit();
    glFinish();
}
