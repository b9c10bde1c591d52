// The key and certificate of the GUI's HTTPS server: made for each
// installation on its first start (no key is built into the program), kept
// in one PEM file of mode 0600 that holds the private key and a self-signed
// certificate for "localhost" and 127.0.0.1.
#pragma once

#include <string>

// Keeps a file whose key and certificate belong together and whose
// certificate has not expired; otherwise makes a new pair and replaces the
// file whole. 0, or -1 when no file could be made (the server then fails to
// start and says why).
int make_gui_certificate_if_missing(const std::string& pemPath);

// True when the file holds a private key and a current certificate of it.
bool gui_certificate_usable(const std::string& pemPath);
