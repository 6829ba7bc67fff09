// ctest-labels: session shell sessionjoin
// A join of two real programs on 127.0.0.1, each a process of its own on a data folder that holds
// the demo workspace (every install seeds it with the same workspace, map and note ids): the host
// hosts, the participant joins with the host's code, directly or through a relay that shows the
// host another port than the participant's. Every note of the host, on its workspace and on its
// maps, reaches the participant's mirror with its body, and the participant's own notes, their
// bodies, files and rows stay as they were, joined and after leaving.
#include "collab/qel_net_code.h"
#include "collab/qel_net_gns.h"
#include "mapview/notes.h"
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
