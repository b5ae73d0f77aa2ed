// Generation of new key pairs' keys. Runs on any thread: the progress
// reports come on the generating thread, so a window hands them on itself.
#pragma once

#include <openssl/evp.h>

#include <functional>

namespace KeyKind {
enum : int { Ssh1Rsa = 0, Ssh2Rsa = 1, Ssh2Dsa = 2 };
}

// The public exponent of generated RSA keys.
inline constexpr unsigned RsaPublicExponent = 37;

// `report` gets the generator's report kind (0 candidate found, 1 a test
// round, 2 candidate refused, 3 prime or parameters found) and its count.
using KeygenProgress = std::function<void(int kind, int count)>;

// An RSA key (kinds 0 and 1) or, for kind 2, DSA parameters of the length
// with a 160-bit q and then the key. Null on failure. The caller owns it.
EVP_PKEY *GenerateKey(int kind, int bits, const KeygenProgress &report);
