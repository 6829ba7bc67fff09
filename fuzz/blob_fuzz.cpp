// libFuzzer target: mutated blob frames from several connections, with claims and closed links
// in between, through the blob receiver, and mutated file requests and answers of both roles
// that claim the parked blobs. Build with clang and -DBRINDLECOT_FUZZ=ON; run
// build/blob_fuzz. A crash, a fatal stop, a blob frame not taken, or a file left behind once
// the receiver shuts down is a finding.
#include "support/net_blob_fuzz.h"
#include "support/net_dispatch_fuzz.h"
#include "support/net_files_fuzz.h"

#include "collab/net_testing.h"
#include "collab/qel_net_gns.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string dir;
    if (dir.empty()) {
        static char tmpl[] = "/tmp/blob_fuzz.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        setenv("TMPDIR", tmpl, 1);
        net_files_register();
        net_io_init();
    }
    net_blob_init();
    NetFuzzBytes in{data, size};
    while (!in.done()) {
        if (!net_blob_fuzz_step(in)) abort();
        net_files_fuzz_step(in);
        net_io_poll();
    }
    net_blob_shutdown();
    if (net_blob_fuzz_files(dir) != 0) abort();
    return 0;
}
