// The computers whose backups the GUI restores from, as the restore page
// names them: this computer ("<computer>@<domain> (local)") or another
// computer of the account ("<computer>@<domain>"), whose catalogue the
// engine's history retrieval left under the cache folder. The restore
// request names the same computers.
#pragma once

#include <string>

struct GuiSettings;

struct RestoreComputer {
    bool local = false;
    std::string domain, computer;  // this computer's: the settings' names
    std::string catalogue;         // the path of its fs.db
};

// "<computer>@<domain> (local)" of the settings.
std::string local_computer_text(const GuiSettings& s);
// The computer a request's text names. False for a text that names no
// computer: not this one, and without "@", or with a computer or domain
// part that is not a plain folder name (a "/", "..", a control character).
bool resolve_restore_computer(const GuiSettings& s, const std::string& text, RestoreComputer* out);
// The folder where the history retrieval keeps the other computers'
// catalogues: <cache>/restore/<account>/meta.
std::string restore_meta_folder(const GuiSettings& s);
