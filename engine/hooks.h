// Start-up wiring: the lower folders reach the higher ones only through
// hooks, and the engine registers every one of them here, once, before the
// dispatch.
#pragma once

void registerEngineHooks();
