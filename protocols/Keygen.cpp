/*
 * Generates RSA or DSA keys with OpenSSL and reports progress to the caller. GenerateKey picks the
 * generator by kind; the generator sets up a context, attaches the caller's report, runs it and
 * hands over the finished key, which the caller must free.
 */
#include "protocols/Keygen.h"

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Returning 1 lets the generation go on; 0 would abort it. An empty report is skipped, since
// calling an empty std::function throws.
int Callback(EVP_PKEY_CTX *ctx)
{
    const auto *report = static_cast<const KeygenProgress *>(EVP_PKEY_CTX_get_app_data(ctx));
    if (report && *report)
        (*report)(EVP_PKEY_CTX_get_keygen_info(ctx, 0), EVP_PKEY_CTX_get_keygen_info(ctx, 1));
    return 1;
}

// The context keeps only the address of `report`, so the function object must outlive the
// generation.
void Watch(EVP_PKEY_CTX *ctx, const KeygenProgress &report)
{
    EVP_PKEY_CTX_set_app_data(ctx, const_cast<KeygenProgress *>(&report));
    EVP_PKEY_CTX_set_cb(ctx, Callback);
}

EVP_PKEY *GenerateRsa(int bits, const KeygenProgress &report)
{
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    if (!ctx || !e || !BN_set_word(e.get(), RsaPublicExponent) || EVP_PKEY_keygen_init(ctx.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0
        || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0)
        return nullptr;
    Watch(ctx.get(), report);
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return nullptr;
    return key;
}

EVP_PKEY *GenerateDsa(int bits, const KeygenProgress &report)
{
    CtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
    // "ssh-dss" signs with 20-byte r and s: q must be 160 bits, which
    // OpenSSL chooses by itself only for 1024-bit parameters.
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), bits) <= 0
        || EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), 160) <= 0)
        return nullptr;
    Watch(pctx.get(), report);
    EVP_PKEY *params = nullptr;
    if (EVP_PKEY_paramgen(pctx.get(), &params) <= 0)
        return nullptr;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> paramsOwner(params, EVP_PKEY_free);
    // The key comes from a second context built on the parameters. It has no callback: with the
    // prime search done, little is left to report.
    CtxPtr kctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr), EVP_PKEY_CTX_free);
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0)
        return nullptr;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_keygen(kctx.get(), &key) <= 0)
        return nullptr;
    return key;
}

} // namespace

// The length is not checked here; an unknown kind, such as 3, gives null.
EVP_PKEY *GenerateKey(int kind, int bits, const KeygenProgress &report)
{
    if (kind == KeyKind::Ssh2Dsa)
        return GenerateDsa(bits, report);
    if (kind == KeyKind::Ssh1Rsa || kind == KeyKind::Ssh2Rsa)
        return GenerateRsa(bits, report);
    return nullptr;
}
