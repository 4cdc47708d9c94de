// A program that uses the kit for a named semaphore only and returns from
// main: the kit's exit teardown, which it never names, must still remove the
// name it created. Prints "created" when the name was its own.
#include <cstdio>

#include <zulta/Utils.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    tevaku::utils::Semaphore* s = tevaku::utils::GetSemaphore(argv[1], true);
    if (!s) return 1;
    std::printf("%s\n", s->created ? "created" : "attached");
    return 0;
}
