// Registration of the session status writers with the lower folders that
// report through hooks (the logger, file transformations, the selection
// expansion, the storage destinations). The engine calls it once at start-up.
#pragma once

void registerEngineStatusHooks();
