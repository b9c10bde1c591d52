// Nothing of the preamble is pending any more: the self-upgrade and the
// vault upgrade check are engine/upgrade.cpp and engine/upgrade_vault.cpp.
#include "engine/pending_preamble.h"
