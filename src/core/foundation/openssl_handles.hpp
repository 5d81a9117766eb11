#pragma once
// Owners of the OpenSSL handles the core uses (see core/handle.hpp).

#include <openssl/evp.h>

#include "core/foundation/handle.hpp"

namespace lumitra {

using CipherCtx = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdCtx = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using PkeyCtx = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

}  // namespace lumitra
