// The options every program of an AddressSanitizer build starts with (the build adds this
// file to each executable; ASAN_OPTIONS in the environment still sets the others).
//
// intercept_tls_get_addr=0: the runtime of this compiler (GCC 12's) records each block of
// dynamic thread-local storage as __tls_get_addr hands it out, so that the leak check at
// exit can scan it. Before it asks its own allocator about a block it tries a guess made for
// old C libraries: a block that starts 16 bytes into a page is taken to have a header in
// front of it, and the start and size are read from there. The C library of today takes
// these blocks from malloc, so now and then one lands 16 bytes into a page, and what
// the guess reads is the allocator's own chunk header: a "block" from near address zero
// some terabytes long. The leak check at exit then reads it and its tracer crashes
// ("Tracer caught signal 11"), after every check of the test has passed. The OpenGL
// backend's driver keeps such a block for every thread that draws; where it lands follows
// from the allocations before it, so a test either always crashes or never does.
// Without the interception the blocks are ordinary heap blocks that the dynamic linker
// made: the leak check still scans them (it takes what the linker allocates as reachable
// and follows the pointers in it) and still reports every leak.
extern "C" const char *__asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
