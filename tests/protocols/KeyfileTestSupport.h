// Shared bits of the key file and key pair tests: a scripted Interactor and
// key helpers.
#pragma once

#include "core/Interactor.h"
#include "protocols/Sshbuf.h"
#include "support/QuietInteractor.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <openssl/evp.h>

#include <deque>

namespace keytest {

// Answers pass-phrase questions from a script and records message boxes.
class ScriptedInteractor : public cvtest::QuietInteractor {
public:
    std::deque<std::pair<int, QString>> answers; // result, pass phrase
    int asked = 0;
    QStringList messages;

    int MessageBox(const QString &text, const QString &, uint32_t) override
    {
        messages << text;
        return 1;
    }
    // Each call is counted, even one that finds the script used up; that one returns 2 and leaves
    // the caller's pass phrase as it was. Otherwise entries are taken front to back, one per call,
    // so their order must match the order of the questions.
    int AskKeyPassphrase(const QString &, const QString &, QString &passphrase) override
    {
        ++asked;
        if (answers.empty())
            return 2;
        auto [result, text] = answers.front();
        answers.pop_front();
        passphrase = text;
        return result;
    }
};

// Runs a program; returns its standard output, or a null array on failure.
inline QByteArray RunTool(const QString &program, const QStringList &args, QByteArray *err = nullptr)
{
    QProcess p;
    // A tool that asks for input reads end of file here instead of holding the test until the time
    // limit.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (err)
            *err = p.readAllStandardError();
        return QByteArray();
    }
    QByteArray out = p.readAllStandardOutput();
    // A tool that succeeds without printing gives an empty but non-null array, so isNull() on the
    // result means failure and nothing else.
    return out.isNull() ? QByteArray("") : out;
}

inline EVP_PKEY *PublicFromBlob(const QByteArray &blob)
{
    sshinbuf in(blob);
    EVP_PKEY *key = nullptr;
    if (!in.GetPublicKey(nullptr, &key, nullptr, nullptr))
        return nullptr;
    return key;
}

// Signs with the private key and verifies with the public one.
inline bool SignatureVerifies(EVP_PKEY *priv, EVP_PKEY *pub)
{
    if (!priv || !pub)
        return false;
    const unsigned char msg[] = "session identifier and userauth request";
    // Room for 2048 * 8 = 16384 bits of RSA signature. sigLength goes in as this capacity and
    // comes back as the bytes used, which the verify step needs.
    unsigned char sig[2048];
    size_t sigLength = sizeof sig;
    EVP_MD_CTX *s = EVP_MD_CTX_new();
    bool ok = EVP_DigestSignInit(s, nullptr, EVP_sha1(), nullptr, priv) == 1
              && EVP_DigestSign(s, sig, &sigLength, msg, sizeof msg) == 1;
    EVP_MD_CTX_free(s);
    if (!ok)
        return false;
    EVP_MD_CTX *v = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(v, nullptr, EVP_sha1(), nullptr, pub) == 1
         && EVP_DigestVerify(v, sig, sigLength, msg, sizeof msg) == 1;
    EVP_MD_CTX_free(v);
    return ok;
}

inline EVP_PKEY *NewDsaKey(int bits = 1024)
{
    // DSA takes two stages: a parameter set of the wanted size first, then a key from it. A
    // failure at either leaves key null, which is what the caller gets; a key that was made is the
    // caller's to free.
    EVP_PKEY_CTX *pc = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY *params = nullptr, *key = nullptr;
    OSSL_PARAM p[] = {OSSL_PARAM_construct_uint("pbits", reinterpret_cast<unsigned int *>(&bits)),
                      OSSL_PARAM_construct_end()};
    if (pc && EVP_PKEY_paramgen_init(pc) > 0 && EVP_PKEY_CTX_set_params(pc, p) > 0
        && EVP_PKEY_paramgen(pc, &params) > 0) {
        EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
        if (kc && EVP_PKEY_keygen_init(kc) > 0)
            EVP_PKEY_keygen(kc, &key);
        EVP_PKEY_CTX_free(kc);
    }
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(pc);
    return key;
}

inline EVP_PKEY *NewRsaKey(int bits = 1024)
{
    // The size travels through a variadic call, where nothing converts it to the expected type, so
    // it must be passed as size_t.
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
}

} // namespace keytest
