// ctest-labels: session shell sessionjoin
// A join of two real programs on 127.0.0.1, each a process of its own on a data folder that holds
// the demo workspace (every install seeds it with the same workspace, map and note ids): the host
// hosts, the participant joins with the host's code, directly or through a relay that shows the
// host another port than the participant's. Every note of the host, on its workspace and on its
// maps, reaches the participant's mirror with its body, and the participant's own notes, their
// bodies, files and rows stay as they were, joined and after leaving. Edits of the participant
// the host refuses go back to the host's state, each with one status line.
#include "axes/cell_state_model.h"
#include "axes/cells.h"
#include "collab/net_mutation.h"
#include "collab/net_mutation_testing.h"
#include "collab/qel_net_code.h"
#include "collab/qel_net_gns.h"
#include "mapview/notes.h"
#include "maps/map_props.h"
#include "maps/ui_context.h"
#include "maps/ui_workspace_hooks.h"
#include "shell/g3.h"
#include "support/net_peer_proc.h"
#include "support/program_script.h"
#include "support/temp_dir.h"
#include "support/udp_relay.h"

#include <gtest/gtest.h>
#include <stb/stb_ds.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Script : ProgramScript {
    bool refusing = false;  // host: takes no card moves, note changes or cell states from participants
    std::string code;  // participant: the code it joins with
    std::map<std::string, std::string> host_notes;  // participant: id -> "<kind> <body hex>"
    std::map<std::string, std::string> own_notes, own_files;
    std::string own_rows;
    std::string result;
};
Script s;

std::string hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += std::string(1, d[c >> 4]) + d[c & 15];
    return out;
}

std::string body_of(Note* n)
{
    std::string out(1 << 16, '\0');
    uint32_t len = 0;
    if (g3_note_body_flatten(n, (uint8_t*)out.data(), out.size(), &len) != 0) return "<unreadable>";
    out.resize(len);
    return out;
}

// Every note of a workspace list: id -> "<surface kind> <body in hex>".
std::map<std::string, std::string> notes_of(Workspace* list)
{
    std::map<std::string, std::string> out;
    auto add = [&](Note* n, uint32_t count) {
        for (uint32_t i = 0; i < count; i++) out[n[i].id] = std::to_string(n[i].surface_kind) + " " + hex(body_of(&n[i]));
    };
    for (int64_t w = 0; w < arrlen(list); w++) {
        add(list[w].notes, list[w].notes_count);
        for (int64_t m = 0; m < arrlen(list[w].maps); m++) add(list[w].maps[m].notes, list[w].maps[m].notes_count);
    }
    return out;
}

std::map<std::string, std::string> files_of(const std::string& dir)
{
    std::map<std::string, std::string> out;
    for (const std::string& name : dir_file_names(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0) out[name] = read_file(dir + "/" + name);
    return out;
}

std::string rows_of(const std::string& dir)
{
    return script_sql_text(dir + "/brindlecot.db", "SELECT * FROM notes ORDER BY id;");
}

std::string lines(const std::map<std::string, std::string>& m)
{
    std::string out;
    for (const auto& [k, v] : m) out += k + " " + v + "\n";
    return out;
}

std::map<std::string, std::string> parse(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string id, kind, body;
    while (in >> id >> kind) {
        std::getline(in, body);
        out[id] = kind + (body.empty() ? " " : body);
    }
    return out;
}

void host_frame(void)
{
    if (!script_frame_begin(&s, 20000)) return;
    switch (s.step) {
    case 0: {
        if (!script_workspace_up(&s)) return;
        if (s.refusing) {
            // Taken from nobody; what the host holds is still given to whoever asks.
            static NetEntityOps no_move = *net_entity_lookup(NET_KIND_NODE_POS);
            static NetEntityOps no_note = *net_entity_lookup(NET_KIND_NOTE);
            static NetEntityOps no_cell_state = *net_entity_lookup(NET_KIND_CELL_MANUAL_STATE);
            auto refuse = [](uint8_t, const char*, uint8_t, const char*, NetRb*) { return false; };
            no_move.apply = no_note.apply = no_cell_state.apply = refuse;
            net_entity_registry_testing_replace(NET_KIND_NODE_POS, &no_move);
            net_entity_registry_testing_replace(NET_KIND_NOTE, &no_note);
            net_entity_registry_testing_replace(NET_KIND_CELL_MANUAL_STATE, &no_cell_state);
        }
        char err[128] = "";
        if (!net_host_start(err, sizeof err)) return script_fail(&s, std::string("host start: ") + err);
        net_peer_proc_write("notes", lines(notes_of(g3_context()->workspaces)));
        net_peer_proc_write("code", net_join_code());
        script_next(&s, 1);
        return;
    }
    case 1:
        if (net_peer_proc_wait("done", 0)) sapp_request_quit();
        return;
    }
}

void participant_frame(void)
{
    if (!script_frame_begin(&s, 6000)) return;
    G3Context* g3 = g3_context();
    switch (s.step) {
    case 0: {
        if (!script_workspace_up(&s)) return;
        s.own_notes = notes_of(g3->workspaces);
        s.own_files = files_of(s.dir + "/content");
        s.own_rows = rows_of(s.dir);
        char err[128] = "";
        if (!net_client_connect(s.code.c_str(), err, sizeof err)) return script_fail(&s, std::string("join: ") + err);
        script_next(&s, 1);
        return;
    }
    case 1: {  // joined, and every host note mirrored with its body
        if (!net_client_is_joined()) return;
        std::map<std::string, std::string> mirrored = notes_of(g3->host_workspaces);
        for (const auto& [id, want] : s.host_notes)
            if (mirrored.count(id) == 0 || mirrored[id] != want) return;
        s.result += "mirrored " + std::to_string(s.host_notes.size()) + ";";
        s.result += notes_of(g3->workspaces) == s.own_notes ? "own notes kept;" : "own notes changed;";
        s.result += files_of(s.dir + "/content") == s.own_files ? "own files kept;" : "own files changed;";
        net_client_disconnect();
        script_next(&s, 2);
        return;
    }
    case 2:  // left: the mirror gone, the participant's own notes, files and rows as before
        if (script_since(&s) < 10 || arrlen(g3->host_workspaces) != 0) return;
        s.result += notes_of(g3->workspaces) == s.own_notes ? "own notes kept;" : "own notes changed;";
        s.result += files_of(s.dir + "/content") == s.own_files ? "own files kept;" : "own files changed;";
        s.result += rows_of(s.dir) == s.own_rows && !s.own_rows.empty() ? "own rows kept" : "own rows changed";
        sapp_request_quit();
        return;
    }
}

using MainSessionJoin = ProgramScriptTest;

// The parent of both programs: starts the host, hands the participant the host's code (or the
// relay's), and reads what the participant found.
void join_two_programs(const TempDir& tmp, bool through_relay)
{
    NetPeerProc host, participant;
    std::string host_dir = net_peer_proc_folder(tmp.path(), "host");
    std::string part_dir = net_peer_proc_folder(tmp.path(), "participant");
    host.start("MainSessionJoin.NetPeerChildHost", "host", host_dir);
    std::string code = host.wait_file("code", 120000);
    ASSERT_EQ(code.size(), 18u) << "the host came up and hosts";
    std::string notes = host.wait_file("notes");
    std::map<std::string, std::string> host_notes = parse(notes);
    int workspace_notes = 0, map_notes = 0, bodies = 0;
    for (const auto& [id, v] : host_notes) {
        (v[0] == '1' ? workspace_notes : map_notes)++;
        bodies += v.size() > 2;
    }
    ASSERT_GT(workspace_notes, 0);
    ASSERT_GT(map_notes, 0);
    ASSERT_GT(bodies, 0);
    UdpRelay relay;
    if (through_relay) {
        uint32_t ip = 0;
        uint16_t port = 0;
        uint64_t token = 0;
        ASSERT_TRUE(net_code_decode(code.c_str(), &ip, &port, &token));
        relay.start(port);
        char c[NET_CODE_CAP];
        ASSERT_TRUE(net_code_encode(htonl(INADDR_LOOPBACK), relay.front_port, token, c, sizeof c));
        code = c;
    }
    write_file(part_dir + "/code", code);
    write_file(part_dir + "/host_notes", notes);
    participant.start("MainSessionJoin.NetPeerChildParticipant", "participant", part_dir);
    std::string result = participant.wait_file("result", 240000);
    host.signal("done");
    EXPECT_EQ(result, "mirrored " + std::to_string(host_notes.size()) +
                          ";own notes kept;own files kept;own notes kept;own files kept;own rows kept");
    if (through_relay) EXPECT_GT(relay.forwarded.load(), 0) << "the join went through the relay";
    EXPECT_EQ(participant.wait_exit(60000), 0);
    EXPECT_EQ(host.wait_exit(60000), 0);
}

// ---- Refused edits.

// The participant's edits, each refused by the host: a rename to an empty name (the host's own
// check), and a move of a map card and a change to a note (a host that takes neither from
// participants). Each goes back to what the host has, with one line saying what was not taken.
struct Refusal : ProgramScript {
    std::string code, result;
    std::string ws, renamed, moved, note;
    std::string name_before;
    float x_before = 0, y_before = 0;
    uint32_t border_before = 0;
};
Refusal r;

Map* mirrored_map(const std::string& id) { return find_mirror_map_by_id_str(g3_context(), id.c_str()); }

Note* mirrored_note(const std::string& id)
{
    NoteSurfaceRef surf;
    return note_find(g3_context(), true, id.c_str(), &surf);
}

bool status_is(const char* what)
{
    return std::string(net_status_text()) == std::string("The host did not accept your ") + what + "; it is shown as the host has it.";
}

const uint64_t kStateCellRow = 0x1234, kStateCellCol = 0x5678;
const char* const kCellState = "00000000-0000-4000-8000-0000000000f1";

void refused_participant_frame(void)
{
    if (!script_frame_begin(&r, 6000)) return;
    G3Context* g3 = g3_context();
    switch (r.step) {
    case 0: {
        if (!script_workspace_up(&r)) return;
        char err[128] = "";
        if (!net_client_connect(r.code.c_str(), err, sizeof err)) return script_fail(&r, std::string("join: ") + err);
        script_next(&r, 1);
        return;
    }
    case 1: {  // joined: a map to rename, another to move and a note of the host's, then on to its workspace
        if (!net_client_is_joined() || arrlen(g3->host_workspaces) == 0) return;
        Workspace* ws = &g3->host_workspaces[0];
        if (arrlen(ws->maps) < 2) return;
        Note* n = ws->notes_count > 0 ? &ws->notes[0] : nullptr;
        for (int64_t m = 0; !n && m < arrlen(ws->maps); m++)
            if (ws->maps[m].notes_count > 0) n = &ws->maps[m].notes[0];
        if (!n) return;
        r.ws = ws->id;
        r.renamed = ws->maps[0].id;
        r.moved = ws->maps[1].id;
        r.note = n->id;
        r.name_before = ws->maps[0].name.buffer;
        r.x_before = ws->maps[1].node_pos_x;
        r.y_before = ws->maps[1].node_pos_y;
        r.border_before = n->border_color;
        UiWorkspaceRequests* req = &ui_workspace_requests;
        req->switch_workspace = 1;
        snprintf(req->switch_workspace_id, sizeof req->switch_workspace_id, "%s", r.ws.c_str());
        req->switch_to_host_workspace = 1;
        script_next(&r, 2);
        return;
    }
    case 2: {  // on the host's workspace: the map's name emptied, as the node graph's rename field can
        if (!g3->viewing_host_workspace || r.ws != g3->current_workspace_id) return;
        Text empty = create_text_from_char_string("");
        if (!set_map_name(g3, r.ws.c_str(), r.renamed.c_str(), &empty)) return script_fail(&r, "rename not taken");
        if (mirrored_map(r.renamed)->name.buffer[0] != 0) return script_fail(&r, "rename not shown");
        script_next(&r, 3);
        return;
    }
    case 3: {  // the host's name back; then the other map's card dragged aside
        Map* m = mirrored_map(r.renamed);
        if (!m || r.name_before != m->name.buffer || !status_is("rename of a map")) return;
        r.result += "name back;";
        on_node_moved(r.moved.c_str(), r.x_before + 150.0f, r.y_before + 75.0f);
        if (mirrored_map(r.moved)->node_pos_x != r.x_before + 150.0f) return script_fail(&r, "move not shown");
        script_next(&r, 4);
        return;
    }
    case 4: {  // the card where the host has it; then the note's border recoloured, as the note panel does
        Map* m = mirrored_map(r.moved);
        if (!m || m->node_pos_x != r.x_before || m->node_pos_y != r.y_before || !status_is("move of a map card")) return;
        r.result += "card back;";
        Note* n = mirrored_note(r.note);
        g3_note_set_style(n, n->border_color ^ 0x00FFFFFFu, n->bg_color, n->title_text_color, n->body_text_color,
                          n->title_bold, n->title_text_size, n->body_text_size, n->collapsed);
        g_note_sync_hooks.note_mut_send(n);
        script_next(&r, 5);
        return;
    }
    case 5: {  // the note as the host has it; then a state put on a cell by hand, as the cell-state panel does
        Note* n = mirrored_note(r.note);
        if (!n || n->border_color != r.border_before || !status_is("change to a note")) return;
        r.result += "note back;";
        if (!add_manual_state(kStateCellRow, kStateCellCol, kCellState)) return script_fail(&r, "cell state not taken");
        if (!has_manual_state(kStateCellRow, kStateCellCol, kCellState)) return script_fail(&r, "cell state not shown");
        script_next(&r, 6);
        return;
    }
    case 6: {  // the cell as the host has it: without the state
        if (has_manual_state(kStateCellRow, kStateCellCol, kCellState)) return;
        if (!status_is("change to a cell's state")) return;
        r.result += "cell state back";
        sapp_request_quit();
        return;
    }
    }
}


}  // namespace

TEST_F(MainSessionJoin, AParticipantWithTheDemoGetsEveryHostNoteAndKeepsItsOwn)
{
    join_two_programs(tmp, false);
}

TEST_F(MainSessionJoin, TheSameJoinWorksThroughARelayThatRewritesPorts)
{
    join_two_programs(tmp, true);
}

// The two programs of the tests above, each the only program of its process.
TEST_F(MainSessionJoin, NetPeerChildHost)
{
    if (!getenv("NET_PEER_SCRIPT")) GTEST_SKIP() << "runs as the child of a two-program test";
    script_seed_demo(tmp, &s);
    std::string failure = script_run(&s, host_frame);
    EXPECT_EQ(failure, "");
}

TEST_F(MainSessionJoin, NetPeerChildParticipant)
{
    const char* dir = getenv("NET_PEER_DIR");
    if (!getenv("NET_PEER_SCRIPT") || !dir) GTEST_SKIP() << "runs as the child of a two-program test";
    script_seed_demo(tmp, &s);
    s.code = read_file(std::string(dir) + "/code");
    s.host_notes = parse(read_file(std::string(dir) + "/host_notes"));
    std::string failure = script_run(&s, participant_frame);
    net_peer_proc_write("result", failure.empty() ? s.result : "failed: " + failure + " after " + s.result);
    EXPECT_EQ(failure, "");
}

TEST_F(MainSessionJoin, AParticipantsRefusedRenameMoveNoteEditAndCellStateGoBackToTheHostsStateWithALineEach)
{
    NetPeerProc host, participant;
    std::string host_dir = net_peer_proc_folder(tmp.path(), "host");
    std::string part_dir = net_peer_proc_folder(tmp.path(), "participant");
    host.start("MainSessionJoin.NetPeerChildRefusingHost", "host", host_dir);
    std::string code = host.wait_file("code", 120000);
    ASSERT_EQ(code.size(), 18u) << "the host came up and hosts";
    write_file(part_dir + "/code", code);
    participant.start("MainSessionJoin.NetPeerChildRefusedParticipant", "participant", part_dir);
    std::string result = participant.wait_file("result", 240000);
    host.signal("done");
    EXPECT_EQ(result, "name back;card back;note back;cell state back");
    EXPECT_EQ(participant.wait_exit(60000), 0);
    EXPECT_EQ(host.wait_exit(60000), 0);
}

TEST_F(MainSessionJoin, NetPeerChildRefusingHost)
{
    if (!getenv("NET_PEER_SCRIPT")) GTEST_SKIP() << "runs as the child of a two-program test";
    script_seed_demo(tmp, &s);
    s.refusing = true;
    EXPECT_EQ(script_run(&s, host_frame), "");
}

TEST_F(MainSessionJoin, NetPeerChildRefusedParticipant)
{
    const char* dir = getenv("NET_PEER_DIR");
    if (!getenv("NET_PEER_SCRIPT") || !dir) GTEST_SKIP() << "runs as the child of a two-program test";
    script_seed_demo(tmp, &r);
    r.code = read_file(std::string(dir) + "/code");
    std::string failure = script_run(&r, refused_participant_frame);
    net_peer_proc_write("result", failure.empty() ? r.result : "failed: " + failure + " after " + r.result);
    EXPECT_EQ(failure, "");
}
