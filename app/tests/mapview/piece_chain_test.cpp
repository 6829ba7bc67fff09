// ctest-labels: notes mapview loadproof
// The piece chain: the piece shapes its edits leave, bounds, and long random edit runs checked
// against a std::string, in memory and backed by a real body file (with the write-backs at a
// full piece list and at a full insert buffer).
#include "mapview/piece_chain.h"
#include "mapview/piece_chain_store.h"

#include "support/fuzz_rng.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

static const char* kId = "0a1b2c3d-0000-4000-8000-000000000001";

struct MemChain {
    std::vector<uint8_t> base = std::vector<uint8_t>(1 << 16);
    std::vector<uint8_t> ins = std::vector<uint8_t>(1 << 20);
    std::vector<Piece> pieces = std::vector<Piece>(PIECE_CHAIN_PIECE_CAP);
    PieceChain pc = {};
    MemChain()
    {
        pc.pieces = pieces.data();
        pc.piece_cap = PIECE_CHAIN_PIECE_CAP;
        pc.base = base.data();
        pc.base_cap = (uint32_t)base.size();
        pc.insert = ins.data();
        pc.insert_cap = (uint32_t)ins.size();
    }
};

static std::string body_of(PieceChain* pc)
{
    std::string out(piece_chain_len(pc), '\0');
    uint32_t n = 0;
    EXPECT_EQ(piece_chain_flatten(pc, (uint8_t*)out.data(), out.size(), &n), PIECE_CHAIN_OK);
    out.resize(n);
    return out;
}

static int ins(PieceChain* pc, uint32_t pos, const std::string& s)
{
    return piece_chain_insert(pc, pos, (const uint8_t*)s.data(), (uint32_t)s.size());
}

TEST(PieceChain, EditsLeaveTheExpectedPieces)
{
    MemChain m;
    PieceChain* pc = &m.pc;
    // Typing at one place stays one INSERT piece.
    ins(pc, 0, "ab");
    ins(pc, 2, "cd");
    ASSERT_EQ(pc->piece_count, 1u);
    EXPECT_EQ(pc->pieces[0].origin, PIECE_ORIGIN_INSERT);
    EXPECT_EQ(body_of(pc), "abcd");

    // A middle insert into a FILE piece: head FILE, new INSERT, tail FILE moved by the head.
    piece_chain_load_flat(pc, (const uint8_t*)"0123456789", 10);
    ins(pc, 4, "XY");
    ASSERT_EQ(pc->piece_count, 3u);
    EXPECT_EQ(pc->pieces[0].origin, PIECE_ORIGIN_FILE);
    EXPECT_EQ(pc->pieces[0].length, 4u);
    EXPECT_EQ(pc->pieces[1].origin, PIECE_ORIGIN_INSERT);
    EXPECT_EQ(pc->pieces[2].origin, PIECE_ORIGIN_FILE);
    EXPECT_EQ(pc->pieces[2].offset, 4u);
    EXPECT_EQ(body_of(pc), "0123XY456789");

    // Inserting before a piece that follows an INSERT piece whose bytes are not the last
    // appended adds a piece instead of extending.
    ins(pc, 0, "Q");   // last appended is now Q
    ins(pc, 7, "Z");   // start of the tail piece, after the XY piece: XY is not last
    EXPECT_EQ(body_of(pc), "Q0123XYZ456789");
    EXPECT_EQ(pc->piece_count, 5u);

    // A delete across pieces trims both ends and drops those between.
    piece_chain_delete(pc, 2, 9);
    EXPECT_EQ(body_of(pc), "Q0789");
    // Deleting the first bytes of a piece moves its offset; the middle splits it.
    piece_chain_load_flat(pc, (const uint8_t*)"abcdefgh", 8);
    piece_chain_delete(pc, 0, 2);
    ASSERT_EQ(pc->piece_count, 1u);
    EXPECT_EQ(pc->pieces[0].offset, 2u);
    piece_chain_delete(pc, 2, 2);
    ASSERT_EQ(pc->piece_count, 2u);
    EXPECT_EQ(pc->pieces[0].origin, pc->pieces[1].origin);
    EXPECT_EQ(body_of(pc), "cdgh");

    // Zero-length reads and deletes at the end do nothing; loading nothing leaves no pieces.
    uint8_t b = 0;
    EXPECT_EQ(piece_chain_read(pc, 4, 0, &b), PIECE_CHAIN_OK);
    EXPECT_EQ(piece_chain_delete(pc, 4, 0), PIECE_CHAIN_OK);
    piece_chain_load_flat(pc, nullptr, 0);
    EXPECT_EQ(pc->piece_count, 0u);
    EXPECT_EQ(piece_chain_len(pc), 0u);
}

TEST(PieceChainDeathTest, OutOfRangeCallsAreFatal)
{
    MemChain m;
    ins(&m.pc, 0, "abc");
    uint8_t b = 0;
    EXPECT_DEATH(piece_chain_read(&m.pc, 3, 1, &b), "piece_chain_read: range past end");
    EXPECT_DEATH(ins(&m.pc, 4, "x"), "piece_chain_insert: pos > len");
    EXPECT_DEATH(piece_chain_delete(&m.pc, 2, 2), "piece_chain_delete: range past end");
    EXPECT_DEATH(piece_chain_len(nullptr), "piece_chain_len: pc null");
}

TEST(PieceChain, EditPastTheBodyCapIsRefused)
{
    MemChain m;
    std::vector<uint8_t> big(m.ins.size());
    m.pc.insert_cap = 1 << 20;
    ASSERT_EQ(piece_chain_insert(&m.pc, 0, big.data(), (uint32_t)big.size()), PIECE_CHAIN_OK);
    // Four more MiB would pass the cap: refused, body unchanged.
    std::vector<uint8_t> more(PIECE_CHAIN_EDIT_MAX_BYTES);
    EXPECT_EQ(piece_chain_insert(&m.pc, 0, more.data(), (uint32_t)more.size()), PIECE_CHAIN_ERR_TOO_LARGE);
    EXPECT_EQ(piece_chain_len(&m.pc), big.size());
}

// The cap is a size the body may have: an insert that brings it to exactly the cap is taken, one
// byte more is not.
TEST(PieceChain, AnInsertToExactlyTheCapIsAccepted)
{
    MemChain m;
    m.ins.assign(PIECE_CHAIN_EDIT_MAX_BYTES, 'x');
    m.pc.insert = m.ins.data();
    m.pc.insert_cap = (uint32_t)m.ins.size();
    std::vector<uint8_t> most(PIECE_CHAIN_EDIT_MAX_BYTES - 1, 'a');
    ASSERT_EQ(piece_chain_insert(&m.pc, 0, most.data(), (uint32_t)most.size()), PIECE_CHAIN_OK);
    const uint8_t last = 'z';
    EXPECT_EQ(piece_chain_insert(&m.pc, 0, &last, 1), PIECE_CHAIN_OK);
    EXPECT_EQ(piece_chain_len(&m.pc), (uint32_t)PIECE_CHAIN_EDIT_MAX_BYTES);
    EXPECT_EQ(piece_chain_insert(&m.pc, 0, &last, 1), PIECE_CHAIN_ERR_TOO_LARGE);
    EXPECT_EQ(piece_chain_len(&m.pc), (uint32_t)PIECE_CHAIN_EDIT_MAX_BYTES);
}

// One random run: short inserts and deletes, in its second half also long inserts (so a
// store-backed chain fills its piece list first, then its insert buffer), the body checked against
// a std::string at intervals and at the end.
static void random_run(PieceChain* pc, uint32_t edits, uint32_t long_max, int* out_piece_flushes, int* out_buffer_flushes)
{
    FuzzRng rng(47);
    std::string model;
    std::string text;
    for (uint32_t e = 0; e < edits; e++) {
        uint32_t len = (uint32_t)model.size();
        uint32_t kind = rng.below(100);
        if (kind < 60 || len == 0) {
            uint32_t n = kind == 0 && long_max && e >= edits / 2 ? 1 + rng.below(long_max) : 1 + rng.below(8);
            if (len + n > 512 * 1024) n = 1;
            text.assign(n, '\0');
            for (uint32_t k = 0; k < n; k++) text[k] = (char)('a' + rng.below(26));
            uint32_t pos = rng.below(len + 1);
            uint32_t pieces_before = pc->piece_count;
            uint32_t ins_before = pc->slot ? pc->slot->insert_len : 0;
            ASSERT_EQ(ins(pc, pos, text), PIECE_CHAIN_OK);
            model.insert(pos, text);
            if (pc->slot && pieces_before + 2 > pc->piece_cap) (*out_piece_flushes)++;
            else if (pc->slot && ins_before + n > PIECE_CHAIN_STORE_INSERT_BYTES) (*out_buffer_flushes)++;
        } else {
            uint32_t pos = rng.below(len);
            uint32_t n = 1 + rng.below(len - pos < 4 ? len - pos : 4);
            if (len > 256 * 1024) n = len - pos < 4096 ? len - pos : 4096;
            ASSERT_EQ(piece_chain_delete(pc, pos, n), PIECE_CHAIN_OK);
            model.erase(pos, n);
        }
        if (e % 5000 == 0 || e + 1 == edits) {
            piece_chain_assert_invariants(pc);
            ASSERT_EQ(body_of(pc), model) << "after edit " << e;
        }
    }
}

TEST(PieceChain, RandomEditsMatchAStringInMemory)
{
    static MemChain m;  // large buffers
    m.ins.resize(64u << 20);
    m.pc.insert = m.ins.data();
    m.pc.insert_cap = (uint32_t)m.ins.size();
    m.pieces.resize(1u << 20);  // an in-memory chain has no write-back to fall back on
    m.pc.pieces = m.pieces.data();
    m.pc.piece_cap = (uint32_t)m.pieces.size();
    int a = 0, b = 0;
    random_run(&m.pc, 100000, 0, &a, &b);
}

TEST(PieceChain, RandomEditsMatchAStringInTheStore)
{
    TempDir dir;
    ASSERT_EQ(piece_chain_store_init(dir.path().c_str()), 0);
    PieceChain* pc = piece_chain_store_create(kId);
    ASSERT_NE(pc, nullptr);
    int piece_flushes = 0, buffer_flushes = 0;
    random_run(pc, 100000, 65536, &piece_flushes, &buffer_flushes);
    EXPECT_GT(piece_flushes, 0);
    EXPECT_GT(buffer_flushes, 0);
    printf("write-backs: %d at the piece cap, %d at a full insert buffer\n", piece_flushes, buffer_flushes);
    // The written-back file is the body.
    std::string body = body_of(pc);
    ASSERT_EQ(piece_chain_store_ensure_durable(kId), 0);
    EXPECT_EQ(read_file(dir.file(std::string("content/") + kId + ".bin")), body);
    piece_chain_store_release(kId);
    piece_chain_store_shutdown();
}

TEST(PieceChain, StoreFlushesAtTheLastPieceAndChunksLongInserts)
{
    TempDir dir;
    ASSERT_EQ(piece_chain_store_init(dir.path().c_str()), 0);
    PieceChain* pc = piece_chain_store_create(kId);
    ASSERT_NE(pc, nullptr);
    // 16,383 pieces: alternate inserts at the front keep each its own piece.
    std::string model;
    for (int i = 0; pc->piece_count < PIECE_CHAIN_PIECE_CAP - 1; i++) {
        std::string t(1, (char)('a' + i % 26));
        ASSERT_EQ(ins(pc, i % 2 ? 0 : piece_chain_len(pc), t), PIECE_CHAIN_OK);
        model.insert(i % 2 ? 0 : model.size(), t);
        if (pc->piece_count == 1 && i > 2) FAIL() << "collapsed early";
    }
    ASSERT_EQ(ins(pc, 3, "MID"), PIECE_CHAIN_OK);
    model.insert(3, "MID");
    EXPECT_EQ(pc->piece_count, 3u);
    EXPECT_EQ(body_of(pc), model);

    // 3 MiB goes in as 1 MiB chunks, the file rewritten as the buffer fills.
    std::string big(3u << 20, 'z');
    ASSERT_EQ(ins(pc, 1, big), PIECE_CHAIN_OK);
    model.insert(1, big);
    EXPECT_EQ(body_of(pc), model);
    EXPECT_LE(pc->slot->insert_len, (uint32_t)PIECE_CHAIN_STORE_INSERT_BYTES);
    piece_chain_store_release(kId);
    piece_chain_store_shutdown();
}
