// Exported by a host (built with its symbols exported) for app_counting's entry to
// call, so the host can count the runs of the entry across loads of the library.
#pragma once
#include <atomic>

static std::atomic<long> entry_runs{0};

extern "C" __attribute__((visibility("default"))) void host_count_entry()
{
    entry_runs.fetch_add(1, std::memory_order_relaxed);
}
