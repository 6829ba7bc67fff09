// libFuzzer target: mutated frames of the remote-query messages (90 to 94) through the
// dispatcher, a request to the host and the answers to the participant, with stand-in query
// kinds that answer at once, refuse or defer to a recorded job. Build with clang and
// -DBRINDLECOT_FUZZ=ON; run build/query_fuzz. A crash, a fatal stop or a result outside the
// result codes is a finding.
#include "support/net_dispatch_fuzz.h"
#include "support/net_query_fuzz.h"

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        net_query_fuzz_install();
        ready = true;
    }
    NetFuzzBytes in{data, size};
    while (!in.done()) {
        int r = net_query_fuzz_step(in);
        if (r < 0 || r > NET_ERR_NOT_HANDLED) abort();
    }
    return 0;
}
