// Registration of the session status writers with the lower folders that
// report through hooks (the logger, file transformations, the selection
// expansion, the storage destinations), and of the web-portal posts with the
// status writer. The engine calls it once at start-up.
#pragma once

void registerEngineStatusHooks();
