// The one decision of what a settings or selection file from a vault may
// change, for the upgrade folder and for the take-over of a history alike.
#include "vaults/offered.h"

#include <cerrno>

#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/selection.h"
#include "foundation/settings.h"
#include "foundation/text.h"

namespace {

VaultFileDecision decideSettings(const VaultFileOffer& offer) {
    VaultFileDecision decision;
    SettingsMerge merge;
    decision.unusable = mergeOfferedSettings({.offeredPath = offer.offeredPath,
                                              .installedPath = offer.installedPath,
                                              .source = offer.source,
                                              .installedLoaded = offer.installedLoaded},
                                             &merge);
    if (decision.unusable != 0) return decision;
    decision.refused = merge.refused;
    decision.refusals = std::move(merge.refusals);
    decision.install = merge.taken > 0;
    if (decision.install) decision.text = std::move(merge.text);
    return decision;
}

void refuseSelection(VaultFileDecision* decision, const std::string& text) {
    logMessage(nullptr, LOG_ERROR, "%s", text.c_str());
    decision->refused = 1;
    decision->refusals.push_back(text);
}

// With the default key material a vault holder can decipher the key chain
// it holds, and so whatever is backed up into it: a selection that adds a
// folder would hand over that folder's contents.
VaultFileDecision decideSelection(const VaultFileOffer& offer) {
    VaultFileDecision decision;
    OfferedSelectionCheck check = checkOfferedSelection(offer.offeredPath, offer.installedPath);
    std::string prefix = strFormat("Refused the selection file %s from %s: ", offer.name, offer.source);
    const char* refused = prefix.c_str();
    if (check.offeredCode != 0) {
        logMessage(nullptr, LOG_ERROR, "%sit does not load (code %d); the installed selection stays", refused,
                   check.offeredCode);
        decision.unusable = check.offeredCode;
    } else if (check.installedCode != 0) {
        logMessage(nullptr, LOG_ERROR, "%sthe installed selection [%s] cannot be read (code %d) to compare it with",
                   refused, offer.installedPath, check.installedCode);
        decision.unusable = check.installedCode;
    } else if (!check.outside.empty()) {
        refuseSelection(&decision, strFormat("%sit selects [%s], which lies outside what this computer's selection "
                                             "already selects; the installed selection stays",
                                             refused, quotedInput(check.outside).c_str()));
    } else if (!check.droppedExclusion.empty()) {
        refuseSelection(&decision, strFormat("%sit drops the exclusion [%s] of this computer's selection; the "
                                             "installed selection stays",
                                             refused, quotedInput(check.droppedExclusion).c_str()));
    } else if (readWholeFile(offer.offeredPath, &decision.text) != 1) {
        // What was checked is what is installed: the file as it reads now.
        int err = errno;
        logMessage(nullptr, LOG_ERROR, "%sit cannot be read again (error %d)", refused, err);
        decision.unusable = err != 0 ? -err : -1;
        decision.text.clear();
    } else {
        decision.install = true;
    }
    return decision;
}

}  // namespace

VaultFileDecision decideVaultFile(const VaultFileOffer& offer) {
    return offer.kind == VAULT_FILE_SETTINGS ? decideSettings(offer) : decideSelection(offer);
}
