// libFuzzer target: random templates (and layouts) through parse, escape and execute.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    palisor::tmpl::fuzz::runOne(data, size);
    return 0;
}
