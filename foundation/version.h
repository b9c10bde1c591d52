// The build's version text, as the system writes it into its logs, reports,
// settings file and registration form.
#pragma once

#define BUILD_VERSION_TEXT "26.05.22.000000000.osx"
