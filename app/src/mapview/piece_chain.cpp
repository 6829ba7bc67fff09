/*
 * Edits a body of bytes by rearranging a list of pieces that point into a base and an append-only
 * insert buffer. An insert secures room in the list, appends its bytes, and only then turns the
 * position into a piece index; a delete trims or drops pieces and copies no body bytes. With a
 * slot, the store holds the bytes and can write the body back to make room; without one, the
 * caller's fixed buffers are used and running out is fatal. Reads walk the same list and copy each
 * run from its source. Edits keep total_len in step with the pieces and reset the version.
 */
#include "mapview/piece_chain.h"

#include "mapview/piece_chain_store.h"
#include "platform/os/os_crash.h"

#include <string.h>

OS_FATAL_MODULE(piece_chain, "app/src/mapview/piece_chain.cpp")

#define PC_CHECK(cond, msg) OS_CHECK(piece_chain_fatal, cond, msg)

// ---- Helpers ---------------------------------------------------------------------------

static uint32_t piece_chain__sum(const PieceChain* pc) { return pc->total_len; }

// Versions are drawn from one counter for all chains, so a chain made again where another was
// never shows that one's version.
static uint64_t s_piece_chain_versions;

// Zero means no number has been drawn for the present body. Resetting costs an edit almost
// nothing, and the next piece_chain_version call draws the number, so many edits between two such
// calls use up one number.
void piece_chain_touch(PieceChain* pc)
{
    PC_CHECK(pc, "piece_chain_touch: pc null");
    pc->version = 0;
}

uint64_t piece_chain_version(PieceChain* pc)
{
    PC_CHECK(pc, "piece_chain_version: pc null");
    // The counter is raised before it is used, so callers get 1 or more and 0 stays free as the
    // mark for a body that changed since the last call.
    if (pc->version == 0) pc->version = ++s_piece_chain_versions;
    return pc->version;
}

// The invariants of pieces [from, to). An edit checks only the pieces it touched: the others
// were checked when they were made, and their sources only grow until a write-back replaces them
// all with one piece.
static uint64_t piece_chain__verify_range(const PieceChain* pc, int64_t from, int64_t to)
{
    PC_CHECK(pc->piece_count <= pc->piece_cap, "piece_count > piece_cap");
    // The bounds are signed so that a caller can pass i - 1 or i + 2 around an edited piece
    // without checking for the ends of the list; they are cut to the list here.
    if (from < 0) from = 0;
    if (to > pc->piece_count) to = pc->piece_count;
    uint64_t base_len = pc->slot ? pc->slot->file_size : pc->base_len;
    uint64_t ins_len = pc->slot ? pc->slot->insert_len : pc->insert_len;
    uint64_t total = 0;
    for (int64_t i = from; i < to; i++) {
        const Piece* p = &pc->pieces[i];
        PC_CHECK(p->origin == PIECE_ORIGIN_FILE || p->origin == PIECE_ORIGIN_INSERT, "piece origin must be FILE or INSERT");
        PC_CHECK(p->length > 0, "piece length must be > 0");
        uint64_t limit = p->origin == PIECE_ORIGIN_FILE ? base_len : ins_len;
        PC_CHECK(p->offset + p->length <= limit, "piece extends past backing buffer");
        total += p->length;
    }
    // This is the sum of the checked range only, so it can be compared with total_len only when
    // the range was the whole list.
    return total;
}

// Position -> (piece index, offset inside it); the end of the body is (piece_count, 0).
static void piece_chain__locate(const PieceChain* pc, uint32_t pos, uint32_t* out_i, uint32_t* out_off)
{
    uint64_t start = 0;
    for (uint32_t i = 0; i < pc->piece_count; i++) {
        uint64_t end = start + pc->pieces[i].length;
        // The comparison is strict, so a position on a boundary belongs to the later piece at
        // offset 0. With pieces of 5 and 3 bytes, position 5 gives (1, 0) and position 8, the end,
        // gives (2, 0). Callers rely on a nonzero offset meaning that the position is strictly
        // inside a piece.
        if (end > pos) {
            *out_i = i;
            *out_off = (uint32_t)(pos - start);
            return;
        }
        start = end;
    }
    PC_CHECK(pos == start, "piece_chain__locate: pos past end");
    *out_i = pc->piece_count;
    *out_off = 0;
}

// Opens `n` empty places at index `at`, moving later pieces up.
static void piece_chain__splice(PieceChain* pc, uint32_t at, uint32_t n)
{
    PC_CHECK(at <= pc->piece_count, "piece_chain__splice: at > count");
    PC_CHECK(pc->piece_count + n <= pc->piece_cap, "piece_chain__splice: piece cap exceeded");
    // The opened places still hold old contents, so the caller must fill each of them before the
    // pieces are verified or read.
    memmove(&pc->pieces[at + n], &pc->pieces[at], (size_t)(pc->piece_count - at) * sizeof(Piece));
    pc->piece_count += n;
}

// Drops pieces [from, to).
static void piece_chain__remove_range(PieceChain* pc, uint32_t from, uint32_t to)
{
    PC_CHECK(from <= to, "piece_chain__remove_range: from>to");
    PC_CHECK(to <= pc->piece_count, "piece_chain__remove_range: to>count");
    memmove(&pc->pieces[from], &pc->pieces[to], (size_t)(pc->piece_count - to) * sizeof(Piece));
    pc->piece_count -= to - from;
}

// Makes room for `need` more pieces: a store-backed chain writes its body back and starts
// again from one piece; an in-memory chain has no such way out.
static int piece_chain__room(PieceChain* pc, uint32_t need, const char* inmem_message)
{
    // A write-back replaces the list, so piece indexes found before this call are no longer good
    // after it. Both edits therefore ask for room first and locate afterwards.
    if (pc->piece_count + need <= pc->piece_cap) return PIECE_CHAIN_OK;
    PC_CHECK(pc->slot, inmem_message);
    pcs_mark_dirty(pc->slot);
    int rc = pcs_flush_slot(pc->slot);
    if (rc != PIECE_CHAIN_OK) return rc;
    PC_CHECK(pc->piece_count <= 1, "piece_chain_insert: piece list not collapsed by flush");
    return PIECE_CHAIN_OK;
}

// Two free places are asked for even when the chunk will need one or none, because where it lands
// is not known yet. An in-memory chain must therefore have two spare pieces for every insert that
// adds bytes.
static int piece_chain__insert_chunk(PieceChain* pc, uint32_t pos, const uint8_t* src, uint32_t n)
{
    // 1. Room for a split.
    int rc = piece_chain__room(pc, 2, "piece_chain_insert: inmem piece cap exceeded");
    if (rc != PIECE_CHAIN_OK) return rc;
    // 2. Append to the insert buffer (a store-backed append may write back and collapse first,
    // so positions are located only after it).
    uint32_t d = 0;
    if (pc->slot) {
        rc = pcs_insert_append(pc->slot, src, n, &d);
        if (rc != PIECE_CHAIN_OK) return rc;
    } else {
        PC_CHECK((uint64_t)pc->insert_len + n <= pc->insert_cap, "piece_chain_insert: inmem insert buffer full");
        memcpy(pc->insert + pc->insert_len, src, n);
        d = pc->insert_len;
        pc->insert_len += n;
    }
    piece_chain_touch(pc);
    // 3. Split inside a piece.
    uint32_t i = 0, e = 0;
    piece_chain__locate(pc, pos, &i, &e);
    if (e > 0) {
        PC_CHECK(pc->piece_count + 2 <= pc->piece_cap, "piece_chain_insert: piece cap exceeded by split");
        // The copy keeps the full length, which is needed for the tail after the head has been
        // cut. Inserting 3 bytes at e = 4 into a file piece with offset 100 and length 10, with d
        // = 20, gives file (100, 4), insert (20, 3) and file (104, 6).
        Piece old = pc->pieces[i];
        piece_chain__splice(pc, i + 1, 2);
        pc->pieces[i].length = e;
        pc->pieces[i + 1] = Piece{PIECE_ORIGIN_INSERT, d, n};
        pc->pieces[i + 2] = Piece{old.origin, old.offset + e, old.length - e};
        pc->total_len += n;
        piece_chain__verify_range(pc, i, i + 3);
        return PIECE_CHAIN_OK;
    }
    // 4. At a piece boundary: typing at one place extends the piece it just made.
    if (i > 0) {
        Piece* prev = &pc->pieces[i - 1];
        // The previous piece can grow only if its bytes end exactly where the new ones were
        // appended. A piece (20, 3) followed by an append at d = 23 becomes one longer piece; if
        // other text was appended in between, d is larger and a new piece is made.
        if (prev->origin == PIECE_ORIGIN_INSERT && prev->offset + prev->length == d) {
            prev->length += n;
            pc->total_len += n;
            piece_chain__verify_range(pc, i - 1, i);
            return PIECE_CHAIN_OK;
        }
    }
    PC_CHECK(pc->piece_count + 1 <= pc->piece_cap, "piece_chain_insert: piece cap exceeded");
    piece_chain__splice(pc, i, 1);
    pc->pieces[i] = Piece{PIECE_ORIGIN_INSERT, d, n};
    pc->total_len += n;
    piece_chain__verify_range(pc, i, i + 1);
    return PIECE_CHAIN_OK;
}

// ---- Queries ---------------------------------------------------------------------------

uint32_t piece_chain_len(const PieceChain* pc)
{
    PC_CHECK(pc, "piece_chain_len: pc null");
    return piece_chain__sum(pc);
}

int piece_chain_read(PieceChain* pc, uint32_t pos, uint32_t len, uint8_t* out)
{
    PC_CHECK(pc, "piece_chain_read: pc null");
    uint32_t total = piece_chain__sum(pc);
    PC_CHECK(pos <= total, "piece_chain_read: byte_pos > total");
    PC_CHECK((uint64_t)pos + len <= total, "piece_chain_read: range past end");
    PC_CHECK(out || len == 0, "piece_chain_read: out null but len>0");
    if (len == 0) return PIECE_CHAIN_OK;
    uint32_t i = 0, off = 0;
    piece_chain__locate(pc, pos, &i, &off);
    uint32_t done = 0;
    int rc = PIECE_CHAIN_OK;
    // Only the first piece is entered part-way; later ones start at offset 0. With pieces of 5, 3
    // and 4 bytes, reading 6 bytes from position 3 takes 2, 3 and 1.
    while (done < len) {
        PC_CHECK(i < pc->piece_count, "piece_chain_read: ran out of pieces");
        const Piece* p = &pc->pieces[i];
        uint32_t take = p->length - off;
        if (take > len - done) take = len - done;
        uint64_t at = p->offset + off;
        if (p->origin == PIECE_ORIGIN_FILE) {
            if (pc->slot) {
                if (pcs_read_file(pc->slot, at, take, out + done) != PIECE_CHAIN_OK) {
                    // Only the run that failed is zeroed. The loop goes on, so the other runs are
                    // still copied, and the error is returned at the end.
                    memset(out + done, 0, take);
                    rc = PIECE_CHAIN_ERR_IO;
                }
            } else {
                PC_CHECK(at + take <= pc->base_len, "piece_chain_read: inmem original range past buffer");
                memcpy(out + done, pc->base + at, take);
            }
        } else if (p->origin == PIECE_ORIGIN_INSERT) {
            const uint8_t* ins = pc->slot ? pc->slot->insert_buf : pc->insert;
            uint32_t ins_len = pc->slot ? pc->slot->insert_len : pc->insert_len;
            PC_CHECK(at + take <= ins_len, "piece_chain_read: insert range past buffer");
            memcpy(out + done, ins + at, take);
        } else {
            PC_CHECK(false, "piece_chain_read: bad piece origin");
        }
        done += take;
        off = 0;
        i++;
    }
    return rc;
}

int piece_chain_flatten(PieceChain* pc, uint8_t* out, uint64_t out_cap, uint32_t* out_len)
{
    PC_CHECK(pc, "piece_chain_flatten: pc null");
    PC_CHECK(out_len, "piece_chain_flatten: out_len null");
    uint32_t total = piece_chain__sum(pc);
    PC_CHECK(total <= out_cap, "piece_chain_flatten: out_cap too small");
    *out_len = 0;
    if (total == 0) return PIECE_CHAIN_OK;
    PC_CHECK(out, "piece_chain_flatten: out null but total>0");
    int rc = piece_chain_read(pc, 0, total, out);
    *out_len = total;
    // The length is set even when the read failed, so a caller must look at the return code to
    // know whether the bytes are the real body.
    return rc;
}

// ---- Edits -----------------------------------------------------------------------------

int piece_chain_load_flat(PieceChain* pc, const uint8_t* src, uint32_t len)
{
    PC_CHECK(pc, "piece_chain_load_flat: pc null");
    PC_CHECK(src || len == 0, "piece_chain_load_flat: src null but len>0");
    if (pc->slot) {
        int rc = pcs_overwrite_file(pc->slot, src, len);
        if (rc != PIECE_CHAIN_OK) return rc;
    } else {
        PC_CHECK(len <= pc->base_cap, "piece_chain_load_flat: src too large for inmem original");
        if (len) memcpy(pc->base, src, len);
        pc->base_len = len;
        // The insert buffer and the piece list are emptied together: a piece left pointing into
        // the insert buffer would run past its new length of 0.
        pc->insert_len = 0;
        pc->piece_count = 0;
        pc->total_len = len;
        // An empty body has no pieces at all, since a piece of length 0 breaks the invariants.
        if (len) {
            PC_CHECK(pc->piece_cap >= 1, "piece_chain_load_flat: piece cap exceeded");
            pc->pieces[0] = Piece{PIECE_ORIGIN_FILE, 0, len};
            pc->piece_count = 1;
        }
    }
    piece_chain_touch(pc);
    // The whole list was replaced, so all of it is checked. For a store-backed chain this also
    // checks that the pieces and total_len left by pcs_overwrite_file agree.
    piece_chain_assert_invariants(pc);
    return PIECE_CHAIN_OK;
}

int piece_chain_insert(PieceChain* pc, uint32_t pos, const uint8_t* src, uint32_t len)
{
    PC_CHECK(pc, "piece_chain_insert: pc null");
    // 1. Preconditions.
    if (len == 0) return PIECE_CHAIN_OK;
    PC_CHECK(src, "piece_chain_insert: src null but len>0");
    uint32_t before = piece_chain__sum(pc);
    PC_CHECK(pos <= before, "piece_chain_insert: pos > len");
    // The sum is taken in 64 bits so that it cannot wrap, and a body of exactly the limit is
    // allowed. Loading has no such limit here: a longer body can be loaded, and then it refuses
    // inserts until deletes bring it down.
    if ((uint64_t)before + len > PIECE_CHAIN_EDIT_MAX_BYTES) return PIECE_CHAIN_ERR_TOO_LARGE;
    // 2. Chunk by chunk. When a write-back fails half-way, the chunks already in are taken out
    // again so that a refused insert leaves the body as it was.
    uint32_t chunk_max = pc->slot ? (uint32_t)PIECE_CHAIN_CHUNK_BYTES : len;
    uint32_t done = 0;
    while (done < len) {
        // For a store-backed chain, 2,500,000 bytes go in as 1,048,576, 1,048,576 and 402,848.
        // Each chunk starts where the last one ended, so it can extend the piece that one made.
        uint32_t n = len - done < chunk_max ? len - done : chunk_max;
        int rc = piece_chain__insert_chunk(pc, pos + done, src + done, n);
        if (rc != PIECE_CHAIN_OK) {
            if (done) piece_chain_delete(pc, pos, done);
            return rc;
        }
        done += n;
    }
    // 3. Postconditions.
    PC_CHECK(pc->total_len == before + len, "piece_chain_insert: post-len mismatch");
    return PIECE_CHAIN_OK;
}

int piece_chain_delete(PieceChain* pc, uint32_t pos, uint32_t len)
{
    PC_CHECK(pc, "piece_chain_delete: pc null");
    // 1. Preconditions.
    if (len == 0) return PIECE_CHAIN_OK;
    uint32_t before = piece_chain__sum(pc);
    PC_CHECK((uint64_t)pos + len <= before, "piece_chain_delete: range past end");
    // 2. Room for a split.
    int rc = piece_chain__room(pc, 1, "piece_chain_delete: inmem piece cap exceeded");
    if (rc != PIECE_CHAIN_OK) return rc;
    // 3. Both ends.
    uint32_t i = 0, a = 0, j = 0, b = 0;
    // Both ends are located before any piece is changed, because cutting the first would shift the
    // positions the second is found by.
    piece_chain__locate(pc, pos, &i, &a);
    piece_chain__locate(pc, pos + len, &j, &b);
    if (i == j) {
        // 4. Inside one piece.
        Piece* p = &pc->pieces[i];
        // The middle is cut out by splitting. Deleting from a = 4 to b = 7 in a piece with offset
        // 100 and length 10 leaves (100, 4) and a tail (107, 3).
        if (a > 0) {
            Piece tail = {p->origin, p->offset + b, p->length - b};
            p->length = a;
            piece_chain__splice(pc, i + 1, 1);
            pc->pieces[i + 1] = tail;
        } else {
            // The cut starts at the front of the piece, so moving its start is enough. Some bytes
            // remain, since an end on the piece's last boundary would have been located in the
            // next piece.
            p->offset += b;
            p->length -= b;
        }
    } else {
        // 5. Across pieces.
        if (a > 0) pc->pieces[i].length = a;
        if (b > 0 && j < pc->piece_count) {
            pc->pieces[j].offset += b;
            pc->pieces[j].length -= b;
        }
        // Piece i stays if its head was kept, and piece j stays with its front trimmed. With
        // pieces of 5, 3 and 4 bytes, deleting 6 from position 3 gives (0, 3) and (2, 1): the
        // first keeps 3 bytes, the last keeps 3, and piece 1 is dropped.
        piece_chain__remove_range(pc, a > 0 ? i + 1 : i, j);
    }
    // 6. Postconditions.
    if (pc->slot) pcs_mark_dirty(pc->slot);
    pc->total_len -= len;
    piece_chain_touch(pc);
    // The range covers the trimmed or split pieces and the neighbour before them. The casts let it
    // start at -1 when i is 0, where unsigned arithmetic would wrap.
    piece_chain__verify_range(pc, (int64_t)i - 1, (int64_t)i + 2);
    PC_CHECK(pc->total_len == before - len, "piece_chain_delete: post-len mismatch");
    return PIECE_CHAIN_OK;
}

void piece_chain_assert_invariants(const PieceChain* pc)
{
    PC_CHECK(pc, "piece_chain_assert_invariants: pc null");
    // This walks every piece, so edits that touch a few pieces check only their own range instead.
    PC_CHECK(piece_chain__verify_range(pc, 0, pc->piece_count) == pc->total_len, "piece_chain_len: cached length mismatch");
}
