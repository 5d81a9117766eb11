#pragma once
// Base64 (RFC 4648). Keys, signatures, nonces, salts and ciphertexts use the URL-safe alphabet
// with padding; the integrity reference and the discovery preview use the standard alphabet.

#include <string>
#include <string_view>

#include "core/foundation/bytes.hpp"

namespace lumitra {

// URL-safe alphabet ("-", "_"), padded with "=".
std::string b64e(ByteView data);
// Standard alphabet ("+", "/"), padded with "=".
std::string b64e_standard(ByteView data);

// Lenient decoder: the text must be ASCII; "-"/"+" and "_"/"/" are interchangeable; characters
// outside the alphabet are skipped; decoding stops at complete padding; incomplete padding is
// an error. Errors: InvalidInput.
Bytes b64d(std::string_view text);

// Strict decoders: only the one alphabet, "=" padding complete and only at the end, nothing
// after it. Errors: InvalidInput.
Bytes b64d_strict_urlsafe(std::string_view text);
Bytes b64d_strict_standard(std::string_view text);

}  // namespace lumitra
