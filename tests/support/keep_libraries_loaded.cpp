// Preloaded into the client by the tests that run it, and linked, exported, into the tests that
// open a GL context themselves: unloading a shared library does nothing.
//
// The software GL driver that draws under Xvfb is unloaded when the client's display closes, before
// the leak check at exit. Memory that only the driver's own globals still reference would then be
// reported as leaked, from code that is no longer mapped and that no suppression can name. Kept
// loaded, that memory stays reachable, while every block our code loses is still reported.
extern "C" int dlclose(void*) noexcept
{
    return 0;
}
