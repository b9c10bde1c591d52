// Helpers shared by the selection and link code; not for other folders.
#pragma once

#include <cstddef>
#include <string>

// The length of the well-formed UTF-8 prefix of the text: the text's whole
// length when it is valid, else the offset of the lead byte of its first bad
// sequence (surrogates ED A0..BF are bad; overlong forms are accepted).
size_t validUtf8Length(const std::string& text);
