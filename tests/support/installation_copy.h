// An installation's databases copied aside and put back as they were: what
// an administrator who restores the system disk, or rolls a snapshot back,
// does to the installation's folder. Header only.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Whether the file directly in an installation's folder is one of its
// databases (or a journal beside one).
inline bool installationDatabaseFile(const std::filesystem::directory_entry& e) {
    return e.is_regular_file() && e.path().filename().string().find(".db") != std::string::npos;
}

// Copies the installation's databases (not the local vault below its
// folder, nor its programs) into `to`.
inline void copyInstallationFiles(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(to);
    for (const auto& e : std::filesystem::directory_iterator(from))
        if (installationDatabaseFile(e))
            std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string(),
                                       std::filesystem::copy_options::overwrite_existing);
}

// Puts such a copy back as it was taken: databases it lacks (a later run's
// journal) go.
inline void putInstallationFilesBack(const std::string& copy, const std::string& folder) {
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (installationDatabaseFile(e) && !std::filesystem::exists(copy + "/" + e.path().filename().string()))
            std::filesystem::remove(e.path());
    copyInstallationFiles(copy, folder);
}

}  // namespace testsupport
