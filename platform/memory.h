// The process's memory policy. The launcher handles texts of tens of
// megabytes now and then (the manifest of a build with 100,000 files, kept
// in state.json and staging.json): with glibc's sliding threshold, once one
// such buffer has been freed the next ones come from the heap, and the
// freed space stays with the process long after. Free function, any thread;
// the first call sets the policy, later calls do nothing.
#pragma once

namespace korvane {

// Buffers from 1 MiB up are mapped from the system on their own and
// returned to it when freed (the 256 KiB work buffers of file reads stay in
// the heap: mapping them anew for every small file costs page faults).
void return_large_buffers_to_system();

// Hands the heap's free pages back to the system. The parsed file list of
// a large build is hundreds of thousands of small blocks: freed, they leave
// the heap holding tens of megabytes that glibc does not give back on its
// own, and the next large build is then parsed on top of them. Called after
// work that held such a list; costs a walk over the heap.
void return_freed_memory();

}  // namespace korvane
