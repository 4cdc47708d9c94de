// A host's native crank for Python components: it does not take the input,
// so every input stays queued on the component's API, and ends the run at
// once.  The Python component waits for that input on its own thread.
#include <cstdint>

namespace tevaku {
class MyrAPI;
}

extern "C" int8_t HandToPython(tevaku::MyrAPI*) { return -1; }
