// ctest-labels: cellwindows
// The states: the byte body and its limits, building runtime trees from stored rows, flattening
// them for the queries and the wire, the loads of the runtime list from a real application
// database (in place and full) and what a load refreshes, and the legend lists losing deleted
// states.
#include "states/states.h"

#include "axes/labels.h"
#include "core/arena.h"
#include "panels/ui_comp_legend_panel.h"
#include "panels/ui_legend_panel.h"
#include "shell/g3.h"
#include "states/states_testing.h"
#include "support/fuzz_rng.h"
#include "support/map_context_fixture.h"

#include <stb/stb_ds.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Five well-formed ids of 36 characters. Tests shorten or lengthen them by one character to get
// texts that are not ids.
const char* const ID_A = "aaaaaaaa-0000-4000-8000-000000000001";
const char* const ID_B = "bbbbbbbb-0000-4000-8000-000000000002";
const char* const ID_C = "cccccccc-0000-4000-8000-000000000003";
const char* const ID_D = "dddddddd-0000-4000-8000-000000000004";
const char* const ID_E = "eeeeeeee-0000-4000-8000-000000000005";

// The hooks set in SetUp add their names here, so a comparison checks both which refreshes ran and
// in what order.
std::vector<std::string> g_calls;

// Operator code 4 is "="; a zeroed node would mean ">" instead. The child fields stay zero,
// because the runtime tree is built from the parent indexes.
DbDerivedNode nd(int32_t type, int32_t parent)
{
    DbDerivedNode n = {};
    n.node_type = type;
    n.parent_idx = parent;
    n.op = 4;
    return n;
}

// A stored row as the database lists it; the texts must outlive it.
DbStateRow state_row(const char* id, const char* name, const std::vector<DbDerivedNode>& nodes, int32_t expr = 0)
{
    DbStateRow r = {};
    EXPECT_EQ(db_uuid_from_str(id, r.id), 0);
    r.name = (char*)name;
    r.name_len = strlen(name);
    r.expr_type = expr;
    // The row has a fixed array of nodes, so a longer list is cut at STATE_NODES_MAX instead of
    // running past it.
    r.node_count = nodes.size() < STATE_NODES_MAX ? (int32_t)nodes.size() : STATE_NODES_MAX;
    for (int32_t i = 0; i < r.node_count; i++) r.nodes[i] = nodes[(size_t)i];
    return r;
}

// One node of a hand-written body.
struct RawNode {
    // The index of the parent node, with -1 for a root. Indexes outside the body are allowed here,
    // since tests need them.
    int32_t parent;
    std::string ref;
    std::string asset;
};

// A StateBody written field by field, free of the record's widths.
std::vector<uint8_t> raw_body(const std::string& id, const std::vector<RawNode>& nodes, const std::string& updated_at,
                              int actions)
{
    // The sequence of writes below is the body's layout, so it has to change together with
    // state_wire_encode. Writing it by hand allows ids of 37 characters, 129 nodes or 9 actions,
    // which a StateWire has no room for.
    std::vector<uint8_t> buf(1 << 20);
    NetWb wb;
    net_wb_init(&wb, buf.data(), buf.size());
    net_wb_str8(&wb, id.c_str());
    net_wb_str8(&wb, "name");
    net_wb_u32(&wb, 7);
    net_wb_u8(&wb, 0);
    net_wb_u8(&wb, 0);
    // The count takes one byte, so a test can go past the limit of 128 nodes but not past 255.
    net_wb_u8(&wb, (uint8_t)nodes.size());
    for (const RawNode& n : nodes) {
        net_wb_u8(&wb, 0);
        net_wb_str8(&wb, n.ref.c_str());
        // The root's -1 is written as 0xFFFFFFFF and read back as -1.
        net_wb_u32(&wb, (uint32_t)n.parent);
        // This and the next write leave the child fields at zero. The 65-level chain is still
        // refused, so the depth is measured along the parent indexes.
        net_wb_u32(&wb, 0);
        net_wb_u32(&wb, 0);
        net_wb_u8(&wb, 0);
        net_wb_u8(&wb, 0);
        net_wb_str8(&wb, "");
        net_wb_u8(&wb, 4);
        net_wb_str8(&wb, "");
        net_wb_str8(&wb, "");
        net_wb_str8(&wb, "");
        net_wb_u8(&wb, 0);
        net_wb_str8(&wb, n.asset.c_str());
    }
    net_wb_str8(&wb, "");
    net_wb_str8(&wb, updated_at.c_str());
    net_wb_u8(&wb, (uint8_t)actions);
    for (int i = 0; i < actions; i++) {
        net_wb_u8(&wb, 1);
        net_wb_str8(&wb, "v");
        net_wb_str8(&wb, "t");
    }
    // The flag tells whether the writes all fitted, so a test never works on a body that was cut
    // short by accident.
    EXPECT_TRUE(wb.ok);
    buf.resize(wb.pos);
    return buf;
}

// Field by field on a zeroed node, so that a record compares byte for byte.
void set_node(DerivedNode* d, uint8_t type, int32_t parent, int32_t first, int32_t count, uint8_t negated,
              uint8_t op_and, const char* attribute, uint8_t op, const char* value, const char* from, const char* to,
              uint8_t value_type)
{
    // Also clears the reference and the asset id, which have no parameter here; a caller that
    // needs them sets them after this call.
    memset(d, 0, sizeof *d);
    d->node_type = type;
    d->parent_idx = parent;
    d->first_child = first;
    d->child_count = count;
    d->negated = negated;
    d->op_and = op_and;
    snprintf(d->attribute, sizeof d->attribute, "%s", attribute);
    d->op = op;
    snprintf(d->value, sizeof d->value, "%s", value);
    snprintf(d->range_from, sizeof d->range_from, "%s", from);
    snprintf(d->range_to, sizeof d->range_to, "%s", to);
    d->value_type = value_type;
}

// A false result is the refusal that many tests look for, so it is returned and not checked here.
bool decode(const std::vector<uint8_t>& body, StateWire* out)
{
    NetRb rb;
    net_rb_init(&rb, body.data(), body.size());
    return state_wire_decode(&rb, out);
}

// Builds a single line of nodes: three levels have the parents -1, 0 and 1.
std::vector<RawNode> chain(int levels)
{
    std::vector<RawNode> v;
    for (int i = 0; i < levels; i++) v.push_back({i - 1, "", ""});
    return v;
}

// A node without children counts as one level, and arrlen of a null array is 0, so leaves need no
// special case. The node itself must not be null.
int levels_of(const DerivedTreeNode* n)
{
    int deepest = 0;
    for (ptrdiff_t i = 0; i < arrlen(n->children); i++) {
        int d = levels_of(&n->children[i]);
        if (d > deepest) deepest = d;
    }
    return deepest + 1;
}

// Replaces the refresh hooks with recorders and clears the loader's test counters, so that each
// test can count full loads from zero and read the order of refreshes from g_calls.
class States : public MapContextTest {
protected:
    void SetUp() override
    {
        MapContextTest::SetUp();
        states_testing_reset();
        g_calls.clear();
        // The whole struct is emptied first, so hooks that a test doesn't record stay unset.
        g_labels_hooks = {};
        g_labels_hooks.lazy_cell_buffer_clear = [] { g_calls.push_back("cell_buffer_clear"); };
        g_labels_hooks.set_empty_cell_color_from_states = [] { g_calls.push_back("empty_color"); };
        g_labels_hooks.cell_data_query_refetch = [] { g_calls.push_back("cell_data_refetch"); };
        g_states_hooks = {};
        g_states_hooks.state_counts_refresh = [] { g_calls.push_back("counts"); };
        g_legend_panel_hooks.refresh_rows = [] { g_calls.push_back("legend_rows"); };
        g_comp_legend_panel_hooks.refresh_rows = [] { g_calls.push_back("comp_rows"); };
    }
    void TearDown() override
    {
        // The recorders and counters are dropped before the base fixture goes, in the reverse of
        // SetUp.
        states_testing_reset();
        g_labels_hooks = {};
        g_states_hooks = {};
        g_legend_panel_hooks = {};
        g_comp_legend_panel_hooks = {};
        MapContextTest::TearDown();
    }
    // Writes to the database only; the runtime list follows at the next reload_states_from_db().
    // The request is filled by position, so it depends on the order of the DbStateReq fields.
    std::string create(const std::string& name, std::vector<DbDerivedNode> nodes, uint32_t expr = 0)
    {
        DbStateReq req = {user_.c_str(), {}, name.c_str(), 0x112233u, expr, 1, nodes.data(), (uint32_t)nodes.size(),
                          nullptr, 0};
        uint8_t id[16] = {};
        EXPECT_EQ(db_create_state(db_, &arena_, &req, id), 0);
        return id_text(id);
    }
    // Uses another colour than create(), so a test can tell that a load has picked up the update.
    // Like create(), it leaves the runtime list as it was.
    void update(const std::string& id, const std::string& name, std::vector<DbDerivedNode> nodes, uint32_t expr = 0)
    {
        DbStateReq req = {user_.c_str(), {}, name.c_str(), 0x445566u, expr, 0, nodes.data(), (uint32_t)nodes.size(),
                          nullptr, 0};
        id_bytes(id, req.id);
        uint8_t flag = 0;
        EXPECT_EQ(db_update_state(db_, &arena_, &req, &flag), 0);
    }
    // Fetches the list on each call, because a load may have rebuilt it. An index past the end
    // fails the test and gives null, so a caller that goes on must not read through it.
    const State* state(int i)
    {
        int32_t n = 0;
        const State* list = states_runtime_list(&n);
        EXPECT_LT(i, n);
        return i < n ? &list[i] : nullptr;
    }
    int32_t count()
    {
        int32_t n = 0;
        states_runtime_list(&n);
        return n;
    }
};

}  // namespace

// ---- StateBody ---------------------------------------------------------------------------------

TEST_F(States, ABodyRoundTripsEveryFieldAndAStateTooBigForAMutationDoesNotEncode)
{
    // Two separate records are needed: with a single one the comparison below would compare it
    // with itself.
    StateWire* a = state_wire_record(STATE_WIRE_EDITOR_SAVE);
    StateWire* b = state_wire_record(STATE_WIRE_MUTATION_DECODE);
    ASSERT_NE(a, b);
    memset(a, 0, sizeof *a);
    snprintf(a->id, sizeof a->id, "%s", ID_A);
    // No terminator is written; the zero after the 255 characters comes from the memset of the
    // whole record.
    memset(a->name, 'n', 255);  // the longest name a record holds
    a->color = (int32_t)0x80FF0102u;
    a->expr_type = 3;
    a->attribute_axis = 1;
    a->node_count = 3;
    // Node 0 has its two children at indexes 1 and 2. The leaves give 3 as their first child,
    // which is just past the last node.
    set_node(&a->nodes[0], 6, -1, 1, 2, 0, 1, "", 0, "", "", "", 0);
    set_node(&a->nodes[1], 3, 0, 3, 0, 1, 0, "", 4, "", "", "", 0);
    snprintf(a->nodes[1].ref_state_id, sizeof a->nodes[1].ref_state_id, "%s", ID_B);
    set_node(&a->nodes[2], 4, 0, 3, 0, 0, 0, "price", 5, "x", "10", "20", 2);
    snprintf(a->nodes[2].asset_id, sizeof a->nodes[2].asset_id, "%s", ID_C);
    // 63 characters is the longest time text, as one byte is left for the terminator.
    memset(a->created_at, '1', 63);
    a->action_count = 2;
    a->actions[0].action_kind = 1;
    snprintf(a->actions[0].value_name, sizeof a->actions[0].value_name, "name");
    snprintf(a->actions[0].value_text, sizeof a->actions[0].value_text, "text");
    a->actions[1].action_kind = 2;
    snprintf(a->actions[1].value_text, sizeof a->actions[1].value_text, "second");
    static uint8_t buf[1 << 16];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    ASSERT_TRUE(state_wire_encode(&wb, a));
    // Copied out because buf is written again further down.
    std::vector<uint8_t> body(buf, buf + wb.pos);
    ASSERT_TRUE(decode(body, b));
    // The test doesn't clear b itself. The comparison therefore also covers the bytes behind the
    // terminators and the unused nodes and actions, which have to be zero in both records.
    EXPECT_EQ(memcmp(a, b, sizeof *a), 0) << "every field, and zeros past what is used";
    EXPECT_EQ(b->nodes[1].parent_idx, 0);
    EXPECT_EQ(b->nodes[0].parent_idx, -1);
    EXPECT_EQ((uint32_t)b->color, 0x80FF0102u);

    // 128 nodes with four long texts each pass 65536 bytes: the writer runs out of room.
    a->node_count = STATE_NODES_MAX;
    // Two texts of 255 bytes on 128 nodes make 65280 bytes. That leaves 256 bytes, or two per
    // node, which the remaining fields of the nodes exceed.
    for (int i = 0; i < STATE_NODES_MAX; i++) {
        set_node(&a->nodes[i], 4, i == 0 ? -1 : 0, 0, 0, 0, 0, "", 0, "", "", "", 0);
        memset(a->nodes[i].attribute, 'a', 255);
        memset(a->nodes[i].value, 'v', 255);
    }
    net_wb_init(&wb, buf, sizeof buf);
    EXPECT_FALSE(state_wire_encode(&wb, a));
    // Back to one node, so that the body is small and the number of actions alone decides the next
    // two results.
    a->node_count = 1;
    a->action_count = 8;
    net_wb_init(&wb, buf, sizeof buf);
    EXPECT_TRUE(state_wire_encode(&wb, a));
    a->action_count = 9;
    net_wb_init(&wb, buf, sizeof buf);
    // Refused on the count, since the buffer has plenty of room.
    EXPECT_FALSE(state_wire_encode(&wb, a)) << "9 actions";
}

TEST_F(States, BodiesBreakingALimitAreRefusedWholeAndCyclesAreLeftUnreachable)
{
    std::string id36 = ID_A, id37 = id36 + "f";
    // Node 0 is the root and the other 128 hang directly under it. The tree has two levels, so the
    // number of nodes is the one limit it can break.
    std::vector<RawNode> many(129, RawNode{0, "", ""});
    many[0].parent = -1;
    // Nodes 1 and 2 name each other, node 3 names itself and node 4 names index 9, which is
    // outside the five nodes. None of the four leads to the root.
    std::vector<RawNode> cycle = {{-1, "", ""}, {2, "", ""}, {1, "", ""}, {3, "", ""}, {9, "", ""}};
    std::vector<RawNode> ring(128, RawNode{0, "", ""});
    ring[0].parent = -1;
    // Node 1 points to 127 and each later node to the one before it, so nodes 1 to 127 form a
    // single loop. A walk up the parents must end without ever finding a root, and must not take
    // the loop for a depth of 127.
    for (int i = 1; i < 128; i++) ring[i].parent = i == 1 ? 127 : i - 1;
    std::vector<RawNode> deep_under_cycle = chain(64);
    // Nodes 0 to 63 are a chain of exactly 64 levels. Node 64 points to 127 and nodes 65 to 127 to
    // the one before, which makes a loop of 64 beside the chain. The body has 128 nodes and breaks
    // neither limit.
    for (int i = 0; i < 64; i++) deep_under_cycle.push_back({i == 0 ? 127 : 63 + i, "", ""});
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        bool accepted;
    } cases[] = {
        {"plain", raw_body(id36, chain(1), "", 0), true},
        {"id 37 bytes", raw_body(id37, chain(1), "", 0), false},
        {"reference 37 bytes", raw_body(id36, {{-1, id37, ""}}, "", 0), false},
        {"asset id 37 bytes", raw_body(id36, {{-1, "", id37}}, "", 0), false},
        {"updated_at 63 bytes", raw_body(id36, chain(1), std::string(63, '2'), 0), true},
        {"updated_at 64 bytes", raw_body(id36, chain(1), std::string(64, '2'), 0), false},
        {"128 nodes", raw_body(id36, std::vector<RawNode>(many.begin(), many.begin() + 128), "", 0), true},
        {"129 nodes", raw_body(id36, many, "", 0), false},
        {"8 actions", raw_body(id36, chain(1), "", 8), true},
        {"9 actions", raw_body(id36, chain(1), "", 9), false},
        {"64 levels", raw_body(id36, chain(64), "", 0), true},
        {"65 levels", raw_body(id36, chain(65), "", 0), false},
        {"parent cycle and parent outside", raw_body(id36, cycle, "", 0), true},
        {"127-node ring below nothing", raw_body(id36, ring, "", 0), true},
        {"64 levels and a 64-node cycle", raw_body(id36, deep_under_cycle, "", 0), true},
    };
    StateWire* w = state_wire_record(STATE_WIRE_MUTATION_DECODE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.body, w), c.accepted);
    }
    // Every cut of a body is refused.
    std::vector<uint8_t> whole = raw_body(id36, {{-1, ID_B, ID_C}, {0, "", ""}}, "now", 2);
    ASSERT_TRUE(decode(whole, w));
    // Starts at the empty body and stops one byte short of the whole, which was accepted just
    // above.
    for (size_t len = 0; len < whole.size(); len++) {
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + (long)len);
        EXPECT_FALSE(decode(cut, w)) << len << " of " << whole.size() << " bytes";
    }
    // The cycle's nodes are kept as read and are unreachable when the state is built.
    ASSERT_TRUE(decode(raw_body(id36, cycle, "", 0), w));
    EXPECT_EQ(w->node_count, 5);
    EXPECT_EQ(w->nodes[1].parent_idx, 2);
    // On the heap and zeroed, because a row holds its full array of nodes inside the struct.
    DbStateRow* row = (DbStateRow*)calloc(1, sizeof(DbStateRow));
    wire_state_to_dbstate(w, row);
    ui_load_flat_states(row, 1);
    // The row can go before the state is read, as the runtime list keeps nothing that points into
    // it.
    free(row);
    ASSERT_NE(state(0)->tree, nullptr);
    EXPECT_EQ(arrlen(state(0)->tree->children), 0);
}

TEST_F(States, DamagedBodiesFromAPeerDecodeWithinTheLimitsOrAreRefusedAndLoadSafely)
{
    // 40 nodes whose parents make a tree, a ring and strays; mutated bytes hit counts, lengths,
    // parent indexes and texts alike.
    std::vector<RawNode> nodes;
    // Nodes 1 to 19 form a binary tree under node 0; node 5, for example, hangs under 2. Nodes 20
    // to 29 name each other in pairs, such as 21 and 28 or 24 and 25. Nodes 30 to 39 name index
    // 300, which doesn't exist. References and asset ids are spread over the nodes so that damage
    // can hit their lengths as well.
    for (int i = 0; i < 40; i++) nodes.push_back({i == 0 ? -1 : i < 20 ? (i - 1) / 2 : i < 30 ? 29 - (i - 20) : 300,
                                                  i % 7 == 3 ? ID_B : "", i % 5 == 4 ? ID_C : ""});
    nodes[20].parent = 29;
    const std::vector<uint8_t> base = raw_body(ID_A, nodes, "2024-01-01T00:00:00Z", 3);
    StateWire* w = state_wire_record(STATE_WIRE_MUTATION_DECODE);
    // A second record, so that reading the encoded body back doesn't overwrite w.
    StateWire* again = state_wire_record(STATE_WIRE_SNAPSHOT_ENCODE);
    static uint8_t buf[1 << 16];
    // The seed is fixed, so the round number printed by a failing check leads back to the same
    // bytes.
    FuzzRng rng(40);
    int accepted = 0;
    for (int round = 0; round < 3000; round++) {
        // Each round starts from the undamaged body, so the damage doesn't pile up over the
        // rounds.
        std::vector<uint8_t> body = base;
        int flips = 1 + (int)rng.below(4);
        for (int k = 0; k < flips; k++) body[rng.below((uint32_t)body.size())] = (uint8_t)rng.next();
        // About one round in eight also loses its end, which tests cuts and changed bytes
        // together.
        if (rng.below(8) == 0) body.resize(rng.below((uint32_t)body.size()));
        // Refusing a damaged body is a correct result; the checks below are for those that got
        // through.
        if (!decode(body, w)) continue;
        accepted++;
        ASSERT_LE(w->node_count, STATE_NODES_MAX);
        ASSERT_LE(w->action_count, STATE_ACTIONS_MAX);
        // A length below the field's size means that there is a terminator inside the field.
        ASSERT_LT(strnlen(w->id, sizeof w->id), sizeof w->id);
        ASSERT_LT(strnlen(w->updated_at, sizeof w->updated_at), sizeof w->updated_at);
        // What was accepted encodes again to a body that reads back and encodes the same (texts
        // end at their first NUL).
        NetWb wb;
        net_wb_init(&wb, buf, sizeof buf);
        ASSERT_TRUE(state_wire_encode(&wb, w)) << round;
        // Kept as a copy, because the second encoding goes into the same buffer.
        std::vector<uint8_t> first(buf, buf + wb.pos);
        ASSERT_TRUE(decode(first, again)) << round;
        net_wb_init(&wb, buf, sizeof buf);
        ASSERT_TRUE(state_wire_encode(&wb, again)) << round;
        ASSERT_EQ(std::vector<uint8_t>(buf, buf + wb.pos), first) << round;
        // And it builds a runtime state no deeper than the limit.
        DbStateRow* row = (DbStateRow*)calloc(1, sizeof(DbStateRow));
        wire_state_to_dbstate(w, row);
        ui_load_flat_states(row, 1);
        free(row);
        // Damage may leave the state without a root, and then there is no tree to measure.
        if (state(0)->tree) {
            ASSERT_LE(levels_of(state(0)->tree), STATE_TREE_LEVELS_MAX) << round;
        }
    }
    // The two bounds keep the test meaningful: too few accepted bodies would leave the checks
    // above nearly unused, and if none were refused the damage would have missed the limits.
    EXPECT_GT(accepted, 300) << "most damage lands in texts and flags, which decode";
    EXPECT_LT(accepted, 3000);
}

// ---- Building from stored rows ------------------------------------------------------------------

TEST_F(States, StoredRowsBuildTheTreeAsStoredWithOddValuesMadeSafe)
{
    // One character too short and one too long, to show that a reference or an asset id of the
    // wrong length is dropped and not cut or kept.
    std::string ref35(ID_B, 35), ref37 = std::string(ID_B) + "0";
    // Nodes 1 to 6 hang under the root at 0. Node 7 is a second root with node 8 below it, and
    // nodes 9 and 10 name each other. That leaves six children in the built tree.
    std::vector<DbDerivedNode> n = {nd(7, -1), nd(-1, 0), nd(200, 0), nd(3, 0), nd(3, 0), nd(3, 0), nd(4, 0),
                                    nd(1, -1), nd(4, 7),  nd(4, 10), nd(4, 9)};
    n[3].ref_state_id = ref35.c_str();
    n[4].ref_state_id = ref37.c_str();
    n[5].ref_state_id = ID_B;
    n[6].op = 9;
    n[6].attribute = "price";
    n[6].value = "";
    n[6].asset_id = ref35.c_str();
    n[6].value_type = 1;
    n[1].negated = 1;
    // state_row copies the nodes, so n has to be finished before this line; later changes to it
    // would not reach the rows.
    std::vector<DbStateRow> rows = {state_row(ID_A, "A", n), state_row(ID_B, "", {}), state_row(ID_C, "C", {nd(4, -1)}),
                                    state_row(ID_D, "D", {})};
    // Of the four stored axis values only 1 becomes 2 at run time. The values 0, 2 and 7 all
    // become 1, so an unknown value falls back to the same axis as 0.
    rows[0].attribute_axis = 1;
    rows[1].attribute_axis = 0;
    rows[2].attribute_axis = 2;
    rows[3].attribute_axis = 7;
    // Three actions are announced and two are filled in. The runtime state has room for one, and
    // the first is taken.
    rows[0].action_count = 3;
    rows[0].actions[0] = {1, "first", "one"};
    rows[0].actions[1] = {1, "second", "two"};
    rows[2].nodes[0].op = 5;
    rows[2].nodes[0].asset_id = ID_E;
    ui_load_flat_states(rows.data(), (int64_t)rows.size());
    ASSERT_EQ(count(), 4);

    const State* a = state(0);
    EXPECT_STREQ(a->id, ID_A);
    EXPECT_EQ(a->attribute_axis, 2);
    EXPECT_EQ(state(1)->attribute_axis, 1);
    EXPECT_EQ(state(2)->attribute_axis, 1);
    EXPECT_EQ(state(3)->attribute_axis, 1);
    EXPECT_EQ(a->action_kind, 1);
    EXPECT_STREQ(a->value_name.buffer, "first") << "the first action is kept";
    EXPECT_EQ(state(1)->name.length, 0u);
    // A row without nodes gives a null tree and not an empty root, so readers of a state must
    // check for it.
    EXPECT_EQ(state(1)->tree, nullptr);
    EXPECT_EQ(state(3)->list_index, 3);

    const DerivedTreeNode* root = a->tree;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->node_type, 0) << "type 7 builds AND";
    ASSERT_EQ(arrlen(root->children), 6) << "the second root, its child and the cycle are left out";
    EXPECT_EQ(root->children[0].node_type, 0) << "type -1";
    EXPECT_EQ(root->children[0].negated, 1);
    EXPECT_EQ(root->children[1].node_type, 0) << "type 200";
    EXPECT_STREQ(root->children[2].ref_state_id, "") << "35-character reference";
    EXPECT_STREQ(root->children[3].ref_state_id, "") << "37-character reference";
    EXPECT_STREQ(root->children[4].ref_state_id, ID_B);
    const DerivedTreeNode& cond = root->children[5];
    EXPECT_STREQ(cond.op.buffer, "=") << "operator code 9";
    EXPECT_STREQ(cond.attribute.buffer, "price");
    EXPECT_STREQ(cond.asset_id, "");
    // The value type goes through unchanged even though the operator and the asset id of the same
    // node were replaced.
    EXPECT_EQ(cond.value_type, 1);
    EXPECT_STREQ(state(2)->tree->op.buffer, "range");
    EXPECT_STREQ(state(2)->tree->asset_id, ID_E);
}

TEST_F(States, AStoredTreeDeeperThan64LevelsLosesItsDeepPartWithOneLine)
{
    std::vector<DbDerivedNode> deep;
    // Node i hangs under i - 1, which makes 70 levels. A body from a peer would be refused as a
    // whole at this depth, whereas a stored row keeps its upper levels.
    for (int i = 0; i < 70; i++) deep.push_back(nd(0, i - 1));
    std::vector<DbStateRow> rows = {state_row(ID_A, "A", deep), state_row(ID_B, "B", {nd(4, -1)})};
    testing::internal::CaptureStderr();
    ui_load_flat_states(rows.data(), 2);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(count(), 2);
    // The top 64 levels stay and the lowest 6 go.
    EXPECT_EQ(levels_of(state(0)->tree), 64);
    EXPECT_NE(state(1)->tree, nullptr) << "the rest of the list is usable";
    // One line for the state, however many nodes are lost, and it names the state's id.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(ID_A), std::string::npos) << err;
}

// ---- Flattening and conversions ------------------------------------------------------------------

TEST_F(States, FlatteningKeeps128NodesBreadthFirstWithEachNodesChildrenContiguous)
{
    // A root with three children and 124 grandchildren stored interleaved (128 rows, what a
    // stored state holds), then two more nodes added at run time: 130 nodes.
    std::vector<DbDerivedNode> n = {nd(6, -1), nd(1, 0), nd(0, 0), nd(6, 0)};
    // The parents go 1, 2, 3, 1 and so on. As 124 is 3 times 41 plus 1, node 1 gets 42 children
    // and nodes 2 and 3 get 41 each.
    for (int i = 0; i < 124; i++) n.push_back(nd(4, 1 + i % 3));
    std::vector<DbStateRow> rows = {state_row(ID_A, "A", n)};
    ui_load_flat_states(rows.data(), 1);
    // The cast allows the test to edit the listed state directly, which is the way to get more
    // nodes than a row can hold.
    State* s = (State*)state(0);
    for (int i = 0; i < 2; i++) {
        // Both additions go under the third child, which is node 3 once flattened, and give it 43
        // children.
        DerivedTreeNode extra = {};
        extra.node_type = 4;
        extra.op = create_text_from_char_string(i == 0 ? "!=" : "range");
        arrput(s->tree->children[2].children, extra);
    }
    Arena arena = {};
    DbStateDef def;
    state_to_db_request(&arena, s, &def);
    ASSERT_EQ(def.node_count, 128);
    EXPECT_EQ(def.nodes[0].parent_idx, -1);
    int32_t children = 0;
    for (int32_t j = 0; j < def.node_count; j++) {
        const DbDerivedNode& p = def.nodes[j];
        // Adds up the child counts to show that they match what was written: 127, which is every
        // node but the root.
        children += p.child_count;
        for (int32_t k = p.first_child; k < p.first_child + p.child_count; k++) {
            // A child range must end inside the 128 nodes that were kept. A parent that still
            // counted its dropped children would point past them.
            ASSERT_LT(k, 128);
            EXPECT_EQ(def.nodes[k].parent_idx, j) << "node " << k;
        }
        if (j > 0) {
            // Parent indexes that never fall mean that the children of an earlier node come before
            // those of a later one.
            EXPECT_LE(def.nodes[j - 1].parent_idx, p.parent_idx) << "breadth first";
        }
    }
    EXPECT_EQ(children, 127);
    EXPECT_EQ(def.nodes[0].child_count, 3);
    EXPECT_EQ(def.nodes[1].child_count, 42);
    EXPECT_EQ(def.nodes[2].child_count, 41);
    EXPECT_EQ(def.nodes[3].child_count, 41) << "43 children, the last two past the 128th node";
    // Four nodes come first, then the 42 children of node 1 and the 41 of node 2: 4 + 42 + 41 =
    // 87. The 41 children kept for node 3 end exactly at 128.
    EXPECT_EQ(def.nodes[3].first_child, 87);
    EXPECT_EQ(def.nodes[4].first_child, 128) << "a leaf's first child is where the queue stood";
    // The two added nodes are the last of node 3: out, so no "!=" or "range" survives.
    for (int32_t j = 4; j < 128; j++) EXPECT_EQ(def.nodes[j].op, 4) << j;
    arena_free(&arena);

    // An unknown operator text codes as "=".
    DbDerivedNode one[] = {nd(4, -1)};
    DbStateRow r1 = state_row(ID_B, "B", {one[0]});
    ui_load_flat_states(&r1, 1);
    s = (State*)state(0);
    struct {
        const char* text;
        int32_t code;
    } ops[] = {{">", 0}, {"<", 1}, {">=", 2}, {"<=", 3}, {"=", 4}, {"range", 5}, {"!=", 4}, {"", 4}};
    for (const auto& o : ops) {
        s->tree->op = create_text_from_char_string(o.text);
        state_to_db_request(&arena, s, &def);
        EXPECT_EQ(def.nodes[0].op, o.code) << o.text;
    }
    // One action, only of kind 1 with a value name.
    struct {
        int32_t kind;
        const char* name;
        int32_t want;
    } acts[] = {{1, "v", 1}, {2, "v", 0}, {1, "", 0}, {0, "", 0}};
    for (const auto& a : acts) {
        s->action_kind = a.kind;
        s->value_name = create_text_from_char_string(a.name);
        state_to_db_request(&arena, s, &def);
        EXPECT_EQ(def.action_count, a.want) << a.kind << " " << a.name;
    }
    arena_free(&arena);
}

TEST_F(States, AStateSurvivesRuntimeToWireToBodyToRowAndBack)
{
    // The nodes are already in breadth-first order, so flattening keeps their indexes, and node 1
    // in the row below is still the reference set here.
    std::vector<DbDerivedNode> n = {nd(6, -1), nd(3, 0), nd(4, 0), nd(2, 0), nd(4, 3)};
    n[0].op_and = 1;
    n[1].ref_state_id = ID_B;
    n[1].negated = 1;
    n[2].attribute = "price";
    n[2].op = 5;
    n[2].range_from = "1";
    n[2].range_to = "9";
    n[2].value_type = 1;
    n[2].asset_id = ID_C;
    n[4].attribute = "day";
    n[4].value = "2024-01-02";
    n[4].value_type = 2;
    DbStateRow src = state_row(ID_A, "Alpha", n, 2);
    src.color = 0xFF8040u;
    src.attribute_axis = 1;
    src.action_count = 1;
    src.actions[0] = {1, "size", "big"};
    ui_load_flat_states(&src, 1);

    Arena arena = {};
    StateWire* w = state_wire_record(STATE_WIRE_HOST_REBROADCAST);
    // The runtime tree is flattened on the way into the record, so this step also covers
    // state_to_db_request's order of nodes.
    runtime_state_to_wire(&arena, state(0), w);
    // The stored axis 1 is 2 at run time and 1 again on the wire. A conversion missing on one side
    // would show here or in the copy below.
    EXPECT_EQ(w->attribute_axis, 1);
    EXPECT_EQ(w->node_count, 5);
    EXPECT_STREQ(w->created_at, "");
    static uint8_t buf[1 << 16];
    NetWb wb;
    net_wb_init(&wb, buf, sizeof buf);
    ASSERT_TRUE(state_wire_encode(&wb, w));
    StateWire* back = state_wire_record(STATE_WIRE_MUTATION_DECODE);
    ASSERT_TRUE(decode(std::vector<uint8_t>(buf, buf + wb.pos), back));
    DbStateRow* row = (DbStateRow*)calloc(1, sizeof(DbStateRow));
    wire_state_to_dbstate(back, row);
    // An empty text in the record becomes a null pointer in the row, so code that reads rows has
    // to allow for null.
    EXPECT_EQ(row->nodes[0].ref_state_id, nullptr);
    EXPECT_STREQ(row->nodes[1].ref_state_id, ID_B);
    // A second state built from the row matches the first in every field of every node.
    State copy;
    // Parsed straight from the row into a local, so the copy never enters the runtime list and
    // this test has to free its tree.
    parse_state_from_db(&copy, row);
    const State* a = state(0);
    EXPECT_STREQ(copy.id, a->id);
    EXPECT_STREQ(copy.name.buffer, "Alpha");
    EXPECT_EQ(copy.color, 0xFF8040u);
    EXPECT_EQ(copy.expr_type, 2);
    EXPECT_EQ(copy.attribute_axis, 2);
    EXPECT_STREQ(copy.value_text.buffer, "big");
    DbStateDef da, db;
    state_to_db_request(&arena, a, &da);
    // Flattening both trees turns the comparison into one of plain arrays, index by index.
    state_to_db_request(&arena, &copy, &db);
    ASSERT_EQ(da.node_count, db.node_count);
    for (int32_t j = 0; j < da.node_count; j++) {
        SCOPED_TRACE(j);
        const DbDerivedNode &x = da.nodes[j], &y = db.nodes[j];
        EXPECT_EQ(x.node_type, y.node_type);
        EXPECT_EQ(x.parent_idx, y.parent_idx);
        EXPECT_EQ(x.first_child, y.first_child);
        EXPECT_EQ(x.child_count, y.child_count);
        EXPECT_EQ(x.negated, y.negated);
        EXPECT_EQ(x.op_and, y.op_and);
        EXPECT_EQ(x.op, y.op);
        EXPECT_EQ(x.value_type, y.value_type);
        // Null and empty count as equal, since either can stand for a field that isn't set.
        for (auto f : {&DbDerivedNode::ref_state_id, &DbDerivedNode::attribute, &DbDerivedNode::value,
                       &DbDerivedNode::range_from, &DbDerivedNode::range_to, &DbDerivedNode::asset_id})
            EXPECT_STREQ(x.*f ? x.*f : "", y.*f ? y.*f : "");
    }
    if (copy.tree) derived_tree_free(copy.tree);

    // Into a write request: an id text that is not an id leaves the id zero, so a create mints one.
    snprintf(back->id, sizeof back->id, "not-an-id");
    DbStateReq req;
    db_state_req_from_wire(&arena, back, user_.c_str(), &req);
    uint8_t zero[16] = {};
    EXPECT_EQ(memcmp(req.id, zero, 16), 0);
    EXPECT_EQ(req.node_count, 5u);
    uint8_t made[16] = {};
    EXPECT_EQ(db_create_state(db_, &arena, &req, made), 0);
    // The create stored one row for each of the five nodes under the newly made id.
    EXPECT_EQ(rows("state_derived_nodes", "state_id = '" + id_text(made) + "'"), 5);
    wire_state_to_dbstate(back, row);
    EXPECT_EQ(memcmp(row->id, zero, 16), 0);

    // A request's counts and texts are cut to the record's widths.
    std::vector<DbDerivedNode> many(130, nd(4, 0));
    std::string long_text(300, 'x');
    many[0].attribute = long_text.c_str();
    std::vector<DbStateAction> acts(9, DbStateAction{1, long_text.c_str(), "t"});
    DbStateReq big = {user_.c_str(), {}, long_text.c_str(), 1, 2, 1, many.data(), 130, acts.data(), 9};
    db_create_req_fields_to_wire(&big, w);
    EXPECT_EQ(w->node_count, 128);
    EXPECT_EQ(w->action_count, 8);
    EXPECT_EQ(strlen(w->name), 255u);
    EXPECT_EQ(strlen(w->nodes[0].attribute), 255u);
    // The eighth action is filled in completely, so the cut falls after it and not earlier.
    EXPECT_EQ(strlen(w->actions[7].value_name), 255u);
    free(row);
    arena_free(&arena);
}

// ---- Loads --------------------------------------------------------------------------------------

TEST_F(States, LoadsAfterEditsUpdateInPlaceWithoutGrowingTheArenaAndOtherChangesRebuild)
{
    // A starts with a tree and B without one, so the loads cover both a root that is reused and
    // one that appears later.
    std::string a = create("A", {nd(6, -1), nd(4, 0)});
    std::string b = create("B", {});
    reload_states_from_db();
    ASSERT_EQ(count(), 2);
    EXPECT_EQ(states_testing_full_loads(), 1u);
    // The baseline is taken after the first load, when A's root is the one tree node at the top of
    // a state.
    uint64_t words = states_testing_arena_words();
    const DerivedTreeNode* root_a = state(0)->tree;
    for (int i = 0; i < 20; i++) {
        std::vector<DbDerivedNode> tree = {nd(1, -1)};
        // Between one and four leaves are added, so the tree both grows and shrinks over the
        // rounds. In the last round i is 19, 19 % 4 is 3, and four leaves remain.
        for (int k = 0; k <= i % 4; k++) tree.push_back(nd(4, 0));
        update(a, "A" + std::to_string(i), tree);
        reload_states_from_db();
    }
    EXPECT_EQ(states_testing_full_loads(), 1u) << "same ids and expression types: in place";
    EXPECT_EQ(states_testing_arena_words(), words) << "each state's root node is reused";
    // The pointer itself stays the same, so the in-place load refills the old root and doesn't
    // replace it.
    EXPECT_EQ(state(0)->tree, root_a);
    EXPECT_EQ(state(0)->tree->node_type, 1);
    EXPECT_EQ(arrlen(state(0)->tree->children), 4);
    EXPECT_STREQ(state(0)->name.buffer, "A19");
    EXPECT_EQ(state(0)->color, 0x445566u);
    // update() passes 0 as the axis, which is read as 1; the 1 from create() would have been read
    // as 2.
    EXPECT_EQ(state(0)->attribute_axis, 1);
    // A state without a tree gets one in place; losing it leaves none.
    update(b, "B", {nd(4, -1)});
    reload_states_from_db();
    ASSERT_NE(state(1)->tree, nullptr);
    update(a, "A", {});
    reload_states_from_db();
    EXPECT_EQ(state(0)->tree, nullptr);
    // Gaining or losing a tree is not a reason to rebuild; the count is still that of the first
    // load.
    EXPECT_EQ(states_testing_full_loads(), 1u);
    // Another expression type rebuilds and empties the arena.
    update(b, "B", {nd(4, -1)}, 2);
    reload_states_from_db();
    EXPECT_EQ(states_testing_full_loads(), 2u);
    EXPECT_EQ(state(1)->expr_type, 2);
    // A has lost its tree by now, so after the rebuild the arena holds B's root alone, which gives
    // the size of one root.
    uint64_t one_root = states_testing_arena_words();
    create("C", {nd(4, -1)});
    reload_states_from_db();
    EXPECT_EQ(states_testing_full_loads(), 3u);
    EXPECT_EQ(count(), 3);
    // B and C have a root and A has none. Anything left over from before the rebuild would make
    // this larger than two roots.
    EXPECT_EQ(states_testing_arena_words(), 2 * one_root) << "the rebuilt list's two roots only";
    EXPECT_EQ(state(2)->list_index, 2);
}

TEST_F(States, ALoadRefreshesTheOpenMapAndAFailedListingKeepsTheList)
{
    create("A", {});
    reload_states_from_db();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"legend_rows", "comp_rows"})) << "no map open";
    g_calls.clear();
    // Setting the id is enough for the load to treat a map as open; no map with this id is needed.
    uuid_set(ctx->current_map_id, ID_E);
    reload_states_from_db();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"cell_buffer_clear", "empty_color", "counts", "legend_rows",
                                                 "comp_rows"}));
    g_calls.clear();
    // A participant also has the cell data fetched again. It comes after the counts and before the
    // legend rows.
    g_net_fakes.role = NET_ROLE_CLIENT;
    reload_states_from_db();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"cell_buffer_clear", "empty_color", "counts", "cell_data_refetch",
                                                 "legend_rows", "comp_rows"}));
    g_calls.clear();
    // This is not a valid id, so the listing fails. The load must then stop before it touches the
    // list, and must not call a refresh hook either.
    snprintf(ctx->local_user_id, sizeof ctx->local_user_id, "broken");
    testing::internal::CaptureStderr();
    reload_states_from_db();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "reload_states_from_db: db_list_states failed\n");
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(g_calls.empty());
}

// ---- Legend lists and tree walks ------------------------------------------------------------------

TEST_F(States, LegendListsLoseEntriesOfDeletedStatesInOrderWithOneLineEach)
{
    // A, C and E exist, so the entries for B and D are the stale ones. They stand between the
    // others, which shows whether the rest keeps its order.
    std::vector<DbStateRow> rows = {state_row(ID_A, "A", {}), state_row(ID_C, "C", {}), state_row(ID_E, "E", {})};
    ui_load_flat_states(rows.data(), 3);
    const char* ids[] = {ID_A, ID_B, ID_C, ID_D, ID_E};
    for (int i = 0; i < 5; i++) {
        LegendEntry e = {};
        uuid_set(e.state_id, ids[i]);
        // The flags of C and E must move with their entries: C goes from index 2 to 1, and E from
        // 4 to 2.
        e.color_hidden = (uint8_t)(i == 2);
        e.count_hidden = (uint8_t)(i == 4);
        arrput(ctx->legend_entries, e);
        arrput(ctx->comp_legend_entries, e);
    }
    testing::internal::CaptureStderr();
    refresh_legend();
    std::string err = testing::internal::GetCapturedStderr();
    std::string line = "WARN: refresh_legend: purged stale legend entry for deleted state\n";
    EXPECT_EQ(err, line + line);
    ASSERT_EQ(arrlen(ctx->legend_entries), 3);
    EXPECT_STREQ(ctx->legend_entries[0].state_id, ID_A);
    EXPECT_STREQ(ctx->legend_entries[1].state_id, ID_C);
    EXPECT_STREQ(ctx->legend_entries[2].state_id, ID_E);
    EXPECT_EQ(ctx->legend_entries[1].color_hidden, 1);
    EXPECT_EQ(ctx->legend_entries[2].count_hidden, 1);
    EXPECT_EQ(arrlen(ctx->comp_legend_entries), 5) << "the overlay list is its own call";
    // With no states every entry goes.
    ui_load_flat_states(nullptr, 0);
    testing::internal::CaptureStderr();
    refresh_comp_legend();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(arrlen(ctx->comp_legend_entries), 0);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5);
    EXPECT_NE(err.find("refresh_comp_legend: purged stale comp legend entry"), std::string::npos);
}

TEST_F(States, ReferenceClosureEndsOnACycleAndFallbacksAreFoundAtAnyDepth)
{
    // A refers to B twice and once to nothing, and B refers back to A. In C the node of type 5 is
    // two levels below the root, so a search that looked only at the root's children would miss
    // it.
    std::vector<DbDerivedNode> a = {nd(0, -1), nd(3, 0), nd(3, 0), nd(3, 0)}, b = {nd(3, -1)},
                               c = {nd(0, -1), nd(1, 0), nd(5, 1)};
    a[1].ref_state_id = ID_B;
    a[2].ref_state_id = ID_B;
    b[0].ref_state_id = ID_A;
    std::vector<DbStateRow> rows = {state_row(ID_A, "A", a), state_row(ID_B, "B", b), state_row(ID_C, "C", c)};
    ui_load_flat_states(rows.data(), 3);
    Uuid ids[64];
    int32_t n = 1;
    uuid_set(ids[0], ID_A);
    // Runs until a pass adds nothing. As n grows inside the inner loop, the first pass adds B from
    // A and then visits B, whose reference to A is already in the list; the second pass adds
    // nothing and ends the loop. An id that isn't in the runtime list would give a null state
    // here.
    for (bool added = true; added;) {
        added = false;
        for (int32_t i = 0; i < n; i++) collect_derived_refs(state_find_by_id(ids[i])->tree, ids, &n, 64, &added);
    }
    ASSERT_EQ(n, 2) << "the empty reference is no target";
    EXPECT_STREQ(ids[1], ID_B);
    EXPECT_TRUE(state_tree_has_fallback(state_find_by_id(ID_C)->tree));
    EXPECT_FALSE(state_tree_has_fallback(state_find_by_id(ID_A)->tree));
    // A state without nodes has a null tree, so the search has to accept null.
    EXPECT_FALSE(state_tree_has_fallback(nullptr));
    EXPECT_EQ(state_find_by_id(ID_D), nullptr);
}
