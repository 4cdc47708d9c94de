// libFuzzer entry point for the node stand-in's readers: arbitrary text as a
// setup file and as the trigger of a subscription request (which any space
// can send to its node).  A trigger that is read must pack into a record
// that validates.
#include "MyrNodeCore.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tevaku;
using namespace tevaku::node;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(strlen(text.c_str()));  // up to the first NUL, as a text message carries it
    std::vector<std::string> notes;
    std::string err;
    NodeSetup setup;
    if (ParseSetup(text.c_str(), setup, err, &notes)) {
        for (auto& c : setup.components)
            for (auto& t : c.triggers)
                if (!TriggerSpec::Validate(t.block.data(), t.block.size()))
                    abort();
    }
    NodeTrigger t;
    if (ReadSubscription(text.c_str(), t, err, &notes) &&
        !TriggerSpec::Validate(t.block.data(), t.block.size()))
        abort();
    return 0;
}
