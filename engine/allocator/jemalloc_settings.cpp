// The engine's allocator settings, read by jemalloc when it starts.
//
// jemalloc serves blocks past 8 MiB from an arena that unmaps them as soon
// as they are freed, so every large line through the desktop link faulted
// in fresh pages for its parsed tree (each fault is costly on virtual
// machines). Kept in the ordinary arenas, freed large blocks are reused and
// returned to the system after the usual decay time; the background thread
// does that even while the engine is idle.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
extern const char* const malloc_conf;
const char* const malloc_conf = "oversize_threshold:0,background_thread:true,max_background_threads:1";
}
