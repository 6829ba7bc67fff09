// libFuzzer target: mutated blob frames from several connections, with claims and closed links
// in between, through the blob receiver, mutated file requests and answers of both roles that
// claim the parked blobs, and mutated note messages of both roles. Build with clang and
// -DBRINDLECOT_FUZZ=ON; run build/blob_fuzz. A crash, a fatal stop, a blob frame not taken, or
// a file left behind once the receiver shuts down (or a note transfer's temporary file once
// its links end) is a finding.
#include "support/net_blob_fuzz.h"
#include "support/net_dispatch_fuzz.h"
#include "support/net_files_fuzz.h"
#include "support/net_notes_fuzz.h"

#include "collab/net_testing.h"
#include "collab/qel_net_gns.h"
#include "mapview/piece_chain_store.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string dir, notes_dir;
    if (dir.empty()) {
        static char tmpl[] = "/tmp/blob_fuzz.XXXXXX";
        static char notes_tmpl[] = "/tmp/blob_fuzz_notes.XXXXXX";
        if (!mkdtemp(tmpl) || !mkdtemp(notes_tmpl)) abort();
        dir = tmpl;
        notes_dir = notes_tmpl;
        setenv("TMPDIR", tmpl, 1);
        net_files_register();
        notes_sync_register_rows();
        if (piece_chain_store_init(notes_tmpl) != 0) abort();
        net_notes_fuzz_setup(g3_context());
        net_io_init();
    }
    net_blob_init();
    NetFuzzBytes in{data, size};
    while (!in.done()) {
        if (!net_blob_fuzz_step(in)) abort();
        net_files_fuzz_step(in);
        net_notes_fuzz_step(in);
        net_io_poll();
    }
    net_blob_shutdown();
    if (net_blob_fuzz_files(dir) != 0 || net_notes_fuzz_stray(notes_dir + "/content") != 0) abort();
    return 0;
}
