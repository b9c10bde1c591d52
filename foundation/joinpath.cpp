/*
 * Joins folder and leaf, adding "/" unless the folder ends in one.
 */
#include "foundation/joinpath.h"

std::string joinPath(const std::string& folder, const std::string& leaf) {
    if (!folder.empty() && folder.back() == '/') return folder + leaf;
    return folder + "/" + leaf;
}
