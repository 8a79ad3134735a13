// The engine's allocator settings, read by jemalloc when it starts.
//
// jemalloc serves blocks past 8 MiB from an arena that unmaps them as soon
// as they are freed, so every large line through the desktop link faulted
// in fresh pages for its parsed tree (each fault is costly on virtual
// machines). Blocks up to 64 MiB, every line the link carries among them,
// now stay in the ordinary arenas, where freed blocks are reused and handed
// back to the system after the usual decay time; the background thread
// does that even while the engine is idle. Larger blocks (the text of a
// workspace of a hundred megabytes while it is loaded) keep the separate
// arena: kept in the ordinary ones they made the load a third slower.
//
// One ordinary arena, not four per core: the engine's threads mostly wait
// (one I/O thread, the blocking pool, a few workers), and each thread's
// cache serves its small blocks without the arena's locks. Sixty arenas
// each kept their own partly used slabs, half a mebibyte of the idle
// engine; a turn round measured the same with one.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
extern const char* const malloc_conf;
const char* const malloc_conf =
    "oversize_threshold:67108864,background_thread:true,max_background_threads:1,narenas:1";
}
