// The leak check at a test process's end, in the address sanitizer's build.
//
// A process that exits while its space's pool threads still run (as a host
// may) leaves, for each such thread, the C library's record of that thread's
// thread-local destructors: it is freed when the thread ends and reachable
// only from the thread's own storage, which the check reads only for threads
// it could stop. A thread caught on its way out is not stopped, and its
// record then shows as a leak. Only that record is passed over.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }
