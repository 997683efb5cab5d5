#pragma once
// Start-up timing for the start-up benchmark: with BV_STARTUP_TRACE set, the
// program writes "startup-trace <mark> <unix ms>" lines to stderr for the
// page's first contentful paint, the first bridge call and its answer, and
// milestones on the way (load start, setup done, the page's navigation timing
// and performance marks). Off otherwise: nothing is installed and nothing is printed.
#include <webkit2/webkit2.h>

namespace bv::shell::startup_trace {

bool enabled();
// Writes the mark once (later calls with the same mark are ignored).
void mark(const char* what);
// Adds the paint observer to the view's content manager (top frame only).
void install(WebKitUserContentManager* manager);

}  // namespace bv::shell::startup_trace
