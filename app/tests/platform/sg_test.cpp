// ctest-labels: gpu platform framespeed
#include "platform/gpu/sg.h"
#include "platform/gpu/sgl.h"
#include "support/gl_fixture.h"
#include "toolkit/gfx.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// Texel i of an integer texture, read with texelFetch and written to pixel column i: two
// components per pass, each as (value + 32768) split into a high and a low byte.
const char* INT_VS =
    "#version 330\n"
    "in vec2 a_pos;\n"
    "void main() { gl_Position = vec4(a_pos, 0.0, 1.0); }\n";
// `fs_params[0].x` chooses the pair: 0 for xy, 1 for zw. Each byte is divided by 255 so that an
// 8-bit target stores it back exactly. Alpha carries data as well, so the result must reach the
// target unblended.
const char* INT_FS =
    "#version 330\n"
    "uniform isampler2D atlas;\n"
    "uniform vec4 fs_params[1];\n"
    "out vec4 frag_color;\n"
    "void main() {\n"
    "    ivec4 t = texelFetch(atlas, ivec2(int(gl_FragCoord.x), 0), 0);\n"
    "    ivec2 v = fs_params[0].x > 0.5 ? t.zw : t.xy;\n"
    "    ivec2 u = v + 32768;\n"
    "    frag_color = vec4(float(u.x >> 8), float(u.x & 255), float(u.y >> 8), float(u.y & 255)) / 255.0;\n"
    "}\n";

// Undoes the shader's split. For -1 the shader writes 32767 as the bytes 127 and 255, and 127 *
// 256 + 255 - 32768 is -1 again. The limits -32768 and 32767 become 0, 0 and 255, 255.
int decode(uint8_t hi, uint8_t lo) { return ((int)hi << 8 | (int)lo) - 32768; }

class Sg : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gl_fixture_up(); }
};

TEST_F(Sg, IntegerTexturesKeepSignedSixteenBitTexels)
{
    ASSERT_TRUE(sg_query_pixelformat_sampleable(SG_PIXELFORMAT_RGBA16SI));
    // Both ends of the 16-bit range and small values of either sign, so a texture that clamped,
    // normalised or dropped the sign would show.
    const int16_t texels[4][4] = {{0, 1, -1, 2}, {32767, -32768, 1234, -4321}, {-7, 7, 300, -300}, {5, 6, 7, 8}};
    sg_image_desc id;
    memset(&id, 0, sizeof id);
    id.width = 4;
    id.height = 1;
    id.pixel_format = SG_PIXELFORMAT_RGBA16SI;
    // A stream image is made without data; the texels come with `sg_update_image` inside the
    // frame.
    id.usage = SG_USAGE_STREAM;
    sg_image atlas = sg_make_image(&id);
    sg_view_desc vd = {atlas, "atlas-view"};
    sg_view view = sg_make_view(&vd);
    sg_sampler_desc smpd;
    memset(&smpd, 0, sizeof smpd);
    smpd.wrap_u = smpd.wrap_v = SG_WRAP_CLAMP_TO_EDGE;
    sg_sampler smp = sg_make_sampler(&smpd);
    sg_shader_desc sd;
    memset(&sd, 0, sizeof sd);
    sd.vertex_source = INT_VS;
    sd.fragment_source = INT_FS;
    sd.attrs[0].name = "a_pos";
    // 16 bytes are the one vec4 of `fs_params`.
    sd.uniform_blocks[0] = {SG_SHADERSTAGE_FRAGMENT, 16, "fs_params"};
    sd.textures[0] = {SG_SHADERSTAGE_FRAGMENT, "atlas"};
    sg_shader shd = sg_make_shader(&sd);
    ASSERT_EQ(sg_query_shader_state(shd), SG_RESOURCESTATE_VALID);
    sg_pipeline_desc pd;
    memset(&pd, 0, sizeof pd);
    pd.shader = shd;
    pd.layout.buffers[0].stride = 8;
    pd.layout.attrs[0].format = SG_VERTEXFORMAT_FLOAT2;
    pd.index_type = SG_INDEXTYPE_UINT32;
    sg_pipeline pip = sg_make_pipeline(&pd);
    ASSERT_EQ(sg_query_pipeline_state(pip), SG_RESOURCESTATE_VALID);
    // Two quads in clip space: pixels 0 to 3 of the top row and of the row below it.
    float w = 2.0f / (float)GL_FIXTURE_W * 4, h = 2.0f / (float)GL_FIXTURE_H;
    // Clip space is 2 wide and 2 high with y = 1 at the top, so a pixel measures 2 / GL_FIXTURE_W
    // by 2 / GL_FIXTURE_H. The second quad starts at 1 - h, one row further down.
    const float verts[] = {-1, 1, -1 + w, 1, -1 + w, 1 - h, -1, 1 - h,
                           -1, 1 - h, -1 + w, 1 - h, -1 + w, 1 - 2 * h, -1, 1 - 2 * h};
    // Six indices per quad, so the second quad begins at index 6.
    const uint32_t indices[] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    sg_buffer_desc vb;
    memset(&vb, 0, sizeof vb);
    vb.data = {verts, sizeof verts};
    sg_buffer vbuf = sg_make_buffer(&vb);
    sg_buffer_desc ib;
    memset(&ib, 0, sizeof ib);
    ib.type = SG_BUFFERTYPE_INDEXBUFFER;
    ib.data = {indices, sizeof indices};
    sg_buffer ibuf = sg_make_buffer(&ib);

    Pixels px = gl_fixture_frame([&] {
        sg_range data = {texels, sizeof texels};
        sg_update_image(atlas, &data);
        sg_apply_pipeline(pip);
        sg_bindings b;
        memset(&b, 0, sizeof b);
        b.vertex_buffers[0] = vbuf;
        b.index_buffer = ibuf;
        b.views[0] = view;
        b.samplers[0] = smp;
        sg_apply_bindings(&b);
        // Pass 0 writes x and y of each texel to row 0, pass 1 writes z and w to row 1. The
        // uniforms must be set before each draw, or both rows would show the same pair.
        for (int pass = 0; pass < 2; pass++) {
            float select[4] = {(float)pass, 0, 0, 0};
            sg_range u = {select, sizeof select};
            sg_apply_uniforms(0, &u);
            sg_draw(pass * 6, 6, 1);
        }
    });
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        // Column i holds texel i, as the shader fetches by the pixel's x.
        Rgba xy = px.at(i, 0), zw = px.at(i, 1);
        EXPECT_EQ(decode(xy.r, xy.g), texels[i][0]);
        EXPECT_EQ(decode(xy.b, xy.a), texels[i][1]);
        EXPECT_EQ(decode(zw.r, zw.g), texels[i][2]);
        EXPECT_EQ(decode(zw.b, zw.a), texels[i][3]);
    }
    sg_destroy_pipeline(pip);
    sg_destroy_shader(shd);
    sg_destroy_buffer(ibuf);
    sg_destroy_buffer(vbuf);
    sg_destroy_sampler(smp);
    sg_destroy_view(view);
    sg_destroy_image(atlas);
    // After the destroy the old handle must read as invalid, not as some live image.
    EXPECT_EQ(sg_query_image_state(atlas), SG_RESOURCESTATE_INVALID);
}

TEST_F(Sg, ImmediateModePastItsCapacityDropsTheExcessForOneFrame)
{
    // Filled inside the frame, because the error is expected to be gone in the next one.
    sgl_error_t during = SGL_NO_ERROR;
    Pixels px = gl_fixture_frame([&] {
        // 22,000 quads are 132,000 vertices: the last ones do not fit.
        for (int i = 0; i < 22000; i++) draw_line_crisp(10, 10, 20, 10, 1, 0xFF000000u);
        // Drawn when the buffer is already full and at a row of its own, so its absence shows that
        // the excess was dropped.
        draw_line_crisp(10, 30, 20, 30, 1, 0xFF000000u);
        during = sgl_error();
        EXPECT_LE(sgl_num_vertices(), GFX_SGL_MAX_VERTICES);
    });
    EXPECT_EQ(during, SGL_ERROR_VERTICES_FULL);
    // The lines that did fit are still drawn; overflowing does not cost the whole frame.
    EXPECT_EQ(px.at(15, 10), (Rgba{0, 0, 0, 255}));
    EXPECT_TRUE(px.near(15, 30, Rgba{255, 255, 255, 255}, 0));
    gl_fixture_frame([] { EXPECT_EQ(sgl_error(), SGL_NO_ERROR); });
    // The pipeline stack holds 64 entries; popping the last is an error, not a crash.
    gl_fixture_frame([] {
        // 70 pushes against 64 places: the last six find the stack full.
        for (int i = 0; i < 70; i++) sgl_push_pipeline();
        EXPECT_EQ(sgl_error(), SGL_ERROR_STACK_OVERFLOW);
    });
    gl_fixture_frame([] {
        // The frame before left its pushes unpopped, yet the first pop here underflows: each frame
        // starts with a fresh stack.
        sgl_pop_pipeline();
        EXPECT_EQ(sgl_error(), SGL_ERROR_STACK_UNDERFLOW);
    });
}

const char* SOLID_VS =
    "#version 330\n"
    "in vec2 a_pos;\n"
    "void main() { gl_Position = vec4(a_pos, 0.0, 1.0); }\n";
const char* SOLID_FS =
    "#version 330\n"
    "out vec4 frag_color;\n"
    "void main() { frag_color = vec4(0.0, 0.0, 0.0, 1.0); }\n";

// Two triangles covering pixels [x0, x1) × [y0, y1) of the fixture's target, in clip space.
void quad_vertices(float* v, int x0, int y0, int x1, int y1)
{
    // Pixel 0 maps to -1 and GL_FIXTURE_W to 1. Rows count downward while clip y points up, so row
    // 0 maps to 1. `v` must have room for 12 floats, six corners of two each.
    float l = -1 + 2.0f * x0 / GL_FIXTURE_W, r = -1 + 2.0f * x1 / GL_FIXTURE_W;
    float t = 1 - 2.0f * y0 / GL_FIXTURE_H, b = 1 - 2.0f * y1 / GL_FIXTURE_H;
    const float q[12] = {l, t, r, t, r, b, l, t, r, b, l, b};
    memcpy(v, q, sizeof q);
}

// The cell instances are uploaded into a store sized for the largest frame: an update must
// write the bytes it covers and leave the store alone, not re-specify (and so clear) all of it.
TEST_F(Sg, AStreamUpdateWritesOnlyItsRangeAndKeepsTheRest)
{
    sg_shader_desc sd;
    memset(&sd, 0, sizeof sd);
    sd.vertex_source = SOLID_VS;
    sd.fragment_source = SOLID_FS;
    sd.attrs[0].name = "a_pos";
    sg_shader shd = sg_make_shader(&sd);
    sg_pipeline_desc pd;
    memset(&pd, 0, sizeof pd);
    pd.shader = shd;
    pd.layout.buffers[0].stride = 8;
    pd.layout.attrs[0].format = SG_VERTEXFORMAT_FLOAT2;
    sg_pipeline pip = sg_make_pipeline(&pd);
    ASSERT_EQ(sg_query_pipeline_state(pip), SG_RESOURCESTATE_VALID);
    sg_buffer_desc bd;
    memset(&bd, 0, sizeof bd);
    // One MiB of store against uploads of 96 and 48 bytes, so nearly all of it is outside every
    // update.
    bd.size = 1 << 20;
    bd.usage = SG_USAGE_STREAM;
    sg_buffer buf = sg_make_buffer(&bd);
    float verts[24];
    // Uploads the first `upload_bytes` of `verts` to the start of the buffer, then draws. The size
    // of the draw does not depend on the size of the upload.
    auto draw = [&](size_t upload_bytes) {
        return gl_fixture_frame([&] {
            sg_range r = {verts, upload_bytes};
            sg_update_buffer(buf, &r);
            sg_apply_pipeline(pip);
            sg_bindings b;
            memset(&b, 0, sizeof b);
            b.vertex_buffers[0] = buf;
            sg_apply_bindings(&b);
            // Always 12 vertices, both quads, even when only the first was uploaded.
            sg_draw(0, 12, 1);
        });
    };
    quad_vertices(verts, 0, 0, 10, 10);
    // A quad takes 12 floats, so the second one starts at byte 48 of the buffer.
    quad_vertices(verts + 12, 20, 0, 30, 10);
    Pixels first = draw(sizeof verts);
    EXPECT_TRUE(first.near(5, 5, Rgba{0, 0, 0, 255}, 0));
    EXPECT_TRUE(first.near(25, 5, Rgba{0, 0, 0, 255}, 0));
    // The next frame moves the first quad only and draws both.
    quad_vertices(verts, 0, 20, 10, 30);
    // 48 bytes cover just the first quad. The second has to come from what the first frame left in
    // the buffer.
    Pixels second = draw(sizeof verts / 2);
    EXPECT_TRUE(second.near(5, 25, Rgba{0, 0, 0, 255}, 0));
    // The quad's old place is background again, so the update did replace its vertices.
    EXPECT_TRUE(second.near(5, 5, Rgba{255, 255, 255, 255}, 0));
    EXPECT_TRUE(second.near(25, 5, Rgba{0, 0, 0, 255}, 0)) << "the second quad's vertices were lost";
    sg_destroy_buffer(buf);
    sg_destroy_pipeline(pip);
    sg_destroy_shader(shd);
}

// No frame ends between the two updates, so the second must abort. Meant to run inside
// EXPECT_DEATH, where the process ends before anything could be destroyed.
void update_stream_buffer_twice(void)
{
    sg_buffer_desc bd;
    memset(&bd, 0, sizeof bd);
    bd.size = 64;
    bd.usage = SG_USAGE_STREAM;
    sg_buffer buf = sg_make_buffer(&bd);
    char data[64] = {};
    sg_range r = {data, sizeof data};
    sg_update_buffer(buf, &r);
    sg_update_buffer(buf, &r);
}

void update_immutable_buffer(void)
{
    char data[16] = {};
    sg_buffer_desc bd;
    memset(&bd, 0, sizeof bd);
    // Data is given at creation and `usage` stays zero, which makes the buffer immutable.
    bd.data = {data, sizeof data};
    sg_buffer buf = sg_make_buffer(&bd);
    sg_range r = {data, sizeof data};
    sg_update_buffer(buf, &r);
}

TEST(SgDeathTest, StreamingResourcesTakeOneUpdatePerFrame)
{
    // This test does not use the `Sg` fixture, so it brings up the GL context itself. EXPECT_DEATH
    // runs each call in a child process and matches its error output, so the abort leaves the test
    // program running.
    gl_fixture_up();
    EXPECT_DEATH(update_stream_buffer_twice(), "sg_update_buffer: second update in one frame");
    EXPECT_DEATH(update_immutable_buffer(), "sg_update_buffer: buffer is immutable");
}

}  // namespace
