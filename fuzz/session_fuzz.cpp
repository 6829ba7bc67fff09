// libFuzzer target: session frames and join-code text from arbitrary bytes, delivered to a host
// and a participant without a transport. Build with clang and -DBRINDLECOT_FUZZ=ON; run
// build/session_fuzz. A crash or a fatal stop is a finding.
#include "collab/qel_net_testing.h"
#include "support/net_session_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        net_gns_testing_reset();
        net_app_hook_testing_replace(net_fuzz_hook());
        net_testing_clock_set(true, 50000);
        ready = true;
    }
    NetFuzzInput in{data, size};
    while (net_fuzz_step(in)) {
    }
    return 0;
}
