// User authentication of the SSH-2 engine (RFC 4252, RFC 4256): "none",
// password, keyboard-interactive and public key, with the fall-back to
// automatic authentication and the login banner.
#include "protocols/Ssh2auth.h"

#include "core/Interactor.h"
#include "core/Profile.h"
#include "core/Util.h"
#include "protocols/Sshpubkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t DisconnectProtocolError = 2;

// The most prompts of one keyboard-interactive request.
constexpr uint32_t MaxPrompts = 100;

const QString FailureCaption = QStringLiteral("Authentication failure - Corvantel");

// r and s of a DER DSA signature, each right-aligned in 20 bytes.
bool DsaSignatureToRaw(const uint8_t *der, size_t length, uint8_t out[40])
{
    size_t at = 0;
    // Reads one DER length and moves `at` past it. Values below 0x80 stand for themselves;
    // otherwise the low seven bits give the number of length bytes, of which one or two are taken:
    // 0x81 0x80 gives 128. The indefinite form, 0x80, is refused.
    auto readLength = [&](size_t &n) -> bool {
        if (at >= length)
            return false;
        uint8_t b = der[at++];
        if (b < 0x80) {
            n = b;
            return true;
        }
        const int count = b & 0x7F;
        if (count == 0 || count > 2)
            return false;
        n = 0;
        for (int i = 0; i < count; ++i) {
            if (at >= length)
                return false;
            n = n << 8 | der[at++];
        }
        return true;
    };
    size_t n = 0;
    // `at` never exceeds `length`, so `length - at` cannot wrap round. Comparing `n` with the
    // remainder also avoids a sum that could overflow.
    if (at >= length || der[at++] != 0x30 || !readLength(n) || n > length - at)
        return false;
    // The copies below leave the high bytes of a short number untouched, so they have to be zero
    // beforehand.
    std::memset(out, 0, 40);
    for (int part = 0; part < 2; ++part) {
        if (at >= length || der[at++] != 0x02 || !readLength(n) || n > length - at)
            return false;
        const uint8_t *p = der + at;
        size_t m = n;
        // DER puts a zero byte before a number whose top bit is set, so a full 20-byte value
        // arrives as 21 bytes and is cut back to 20 here.
        while (m > 0 && *p == 0) {
            ++p;
            --m;
        }
        if (m > 20)
            return false;
        // Right-aligns the number in its half: a 19-byte s (part 1) starts at out + 20 + 1 and
        // leaves out[20] zero.
        std::memcpy(out + part * 20 + (20 - m), p, m);
        at += n;
    }
    return true;
}

} // namespace

SSH2UserAuth::SSH2UserAuth(Client &clientIn, _conprofile *const &profileIn, Interactor *const &interactorIn,
                           const uint32_t &compatibilityIn, const bool &finishDeferredIn, const bool &shellWantedIn,
                           const QByteArray &sessionIdIn)
    : client(clientIn), profile(profileIn), interactor(interactorIn), compatibility(compatibilityIn),
      finishDeferred(finishDeferredIn), shellWanted(shellWantedIn), sessionId(sessionIdIn)
{
}

// ---------------------------------------------------------------- service

bool SSH2UserAuth::SendServiceRequest()
{
    static const char service[] = "ssh-userauth";
    sshbuf message;
    if (!message.PutByte(MsgServiceRequest) || !message.PutString(service, int(sizeof service - 1)))
        return Fail(134);
    return SendPacket(message) || Fail(136);
}

// A readable name of another service is passed over without an error and without starting the
// log-in. A message whose name cannot be read still counts as the acceptance of the one service
// that was requested.
bool SSH2UserAuth::OnServiceAccept(sshinbuf &in)
{
    QByteArray name;
    if (in.GetString(name) && name != "ssh-userauth")
        return true;
    serviceAccepted = true;
    return StartUserAuth() || Fail(245);
}

// ---------------------------------------------------------------- dispatch

bool SSH2UserAuth::OnMessage(uint8_t number, sshinbuf &in, bool &handled)
{
    handled = true;
    // Nothing of the authentication protocol comes after success.
    if (authenticated)
        return true;
    switch (number) {
    case MsgUserAuthFailure:
        --requestsOutstanding;
        return OnUserAuthFailure(&in);
    case MsgUserAuthSuccess:
        requestsOutstanding = 0;
        return OnUserAuthSuccess();
    case MsgUserAuthBanner: return OnUserAuthBanner(in) || Fail(294);
    // Number 60 has a different meaning for each method: an information request in
    // keyboard-interactive, PK_OK for public key. The message does not say which, so the flags set
    // when the request was sent decide, and they have to be kept exact.
    case 60:
        if (keyboardInteractive)
            return OnUserAuthInfoRequest(in);
        if (publicKeyQueryOutstanding)
            return OnUserAuthPkOk();
        // A key accepted that was never offered: the server is not
        // following the protocol.
        AbortConnection(DisconnectProtocolError);
        return Fail(UnexpectedMessage);
    default: handled = false; return true;
    }
}

// ---------------------------------------------------------------- requests

bool SSH2UserAuth::PutUserAndService(sshbuf &message, const char *method)
{
    const QByteArray user = ToCString(profile->username, profile);
    static const char service[] = "ssh-connection";
    return message.Init(0) && message.PutByte(MsgUserAuthRequest) && message.PutString(user) &&
           message.PutString(service, int(sizeof service - 1)) && message.PutString(method, -1);
}

// The first call tries "none", whose refusal brings the server's list of methods. Once that is
// done, or was skipped, the method chosen in the profile is tried without a list.
bool SSH2UserAuth::StartUserAuth()
{
    if (!noneSent)
        return SendAuthNone();
    return OnUserAuthFailure(nullptr);
}

bool SSH2UserAuth::SendAuthNone()
{
    if (!profile)
        return Fail(58);
    // Without a user name there is nothing to put in a "none" request. Setting `noneSent` before
    // the call back is what ends the recursion: `StartUserAuth` then goes on to the chosen method,
    // which can ask for the name.
    if (profile->username.isEmpty()) {
        noneSent = true;
        return StartUserAuth();
    }
    profile->usernameused = &profile->username;
    sshbuf message;
    if (!PutUserAndService(message, "none"))
        return Fail(60);
    noneSent = true;
    return SendPacket(message) || Fail(62);
}

// False means that the user declined, or that there was nobody to ask, and that the connection is
// already closed. Callers then return true, because the matter is settled and is no protocol
// error.
bool SSH2UserAuth::AskAutomatic(const QString &text, const QString &caption)
{
    const int answer = interactor ? interactor->MessageBox(text, caption, MB::YesNo | MB::IconQuestion) : ID::No;
    if (answer != ID::Yes) {
        CloseConnection();
        return false;
    }
    return true;
}

// Writes the change into the profile itself, so later refusals are also treated as automatic
// authentication and do not lead back to the method that failed. The null argument makes the next
// attempt start without a server list.
bool SSH2UserAuth::FallBackToAutomatic()
{
    profile->authtype = 2;
    return OnUserAuthFailure(nullptr);
}

// Chooses the next attempt, both after a refusal and, with a null `in`, when no server list is at
// hand. With null, types 2, 3 and 4 try their first method unchecked. For example, a refused key
// and a Yes to automatic lead to a password request; if the refusal of that lists only
// "keyboard-interactive", the next call sends that method.
bool SSH2UserAuth::OnUserAuthFailure(sshinbuf *in)
{
    if (!profile)
        return false;
    noneSent = true;
    // Whatever was under way has ended, so a message 60 that arrives before the next request is
    // sent belongs to no method and is a protocol error.
    keyboardInteractive = false;
    publicKeyQueryOutstanding = false;
    QList<QByteArray> methods;
    if (in) {
        if (!in->GetNameList(methods))
            return Fail(51);
        // Empty names are dropped so that a list made up of nothing else counts as no method left,
        // which ends the connection below.
        methods.removeAll(QByteArray());
        if (methods.isEmpty()) {
            if (interactor)
                interactor->ShowMessage(QStringLiteral("The server was unable to authenticate you."), FailureCaption,
                                        MB::OK | MB::IconWarning);
            CloseConnection();
            return true;
        }
    }
    const bool offersPassword = methods.contains("password");
    const bool offersKeyboard = methods.contains("keyboard-interactive");
    switch (profile->authtype) {
    case 1:
        // The key is offered once per log-in, whatever the server lists. A refusal of either the
        // query or the signed request comes back here with `publicKeyQuerySent` set and leads to
        // the question.
        if (!publicKeyQuerySent)
            return SendAuthPublicKeyQuery();
        if (!AskAutomatic(QStringLiteral("You've chosen to use public-key authentication, but the server has been "
                                         "unable to authenticate you.  Would you like to attempt automatic "
                                         "authentication?"),
                          FailureCaption))
            return true;
        return FallBackToAutomatic();
    case 2:
        // A password goes before keyboard-interactive when the server takes both. The same test
        // holds after each refusal, so a server that goes on listing "password" gets further
        // password attempts.
        if (!in || offersPassword)
            return SendAuthPassword();
        if (offersKeyboard)
            return SendAuthKeyboardInteractive();
        if (interactor)
            interactor->ShowMessage(QStringLiteral("The server has been unable to authenticate you."),
                                    QStringLiteral("Authentication failure"), MB::OK | MB::IconWarning);
        CloseConnection();
        return true;
    case 3:
        if (!in || offersPassword)
            return SendAuthPassword();
        if (!AskAutomatic(QStringLiteral("You've chosen to use password authentication, but the server has been "
                                         "unable to authenticate you.  Would you like to attempt automatic "
                                         "authentication?"),
                          FailureCaption))
            return true;
        return FallBackToAutomatic();
    case 4:
        if (!in || offersKeyboard)
            return SendAuthKeyboardInteractive();
        if (!AskAutomatic(QStringLiteral("You've chosen to use keyboard-interactive authentication, but the server "
                                         "has been unable to authenticate you.  Would you like to attempt automatic "
                                         "authentication?"),
                          FailureCaption))
            return true;
        return FallBackToAutomatic();
    default: return true;
    }
}

bool SSH2UserAuth::SendAuthPassword()
{
    const uint32_t flags = profile->flags;
    // The stored values are used unasked only on the first attempt: sending sets `UserNameSent`,
    // which brings up the prompt the next time. An empty password or one marked as sent matters
    // only for automatic authentication; with type 3 an empty password is sent as it stands.
    const bool prompt = (flags & (ProfileFlag::ConfirmUserPass | ProfileFlag::UserNameSent)) ||
                        profile->username.isEmpty() ||
                        (profile->authtype == 2 && (profile->password.isEmpty() ||
                                                    (flags & (ProfileFlag::ConfirmPasswordOld |
                                                              ProfileFlag::PasswordSent))));
    if (prompt) {
        if (!interactor) {
            CloseConnection();
            return true;
        }
        int result;
        // With the 0x80 bit set and a name already sent, only the password is asked for and the
        // user name stays as it was. Otherwise both can be changed.
        if ((flags & ProfileFlag::UserNameSent) && (compatibility & 0x80))
            result = interactor->AskPassword(profile->password, profile->username, profile->host, profile);
        else
            result = interactor->AskUserNameAndPassword(profile->username, profile->password, profile->host, profile);
        // `finishDeferred` is looked at after the dialog returns and outweighs even a given
        // answer: nothing more may be sent then.
        if (result == InteractorResult::Aborted || finishDeferred)
            return client.QuestionAborted();
        if (result != InteractorResult::Answered) {
            CloseConnection();
            return true;
        }
    }
    // Comes after the prompt, which may have changed the name.
    profile->usernameused = &profile->username;
    profile->flags |= ProfileFlag::UserNameSent;
    QByteArray password = ToCString(profile->password, profile);
    sshbuf message;
    // The false says that this is no password change. `built` and `sent` are kept rather than
    // returned at once, so that both the encoded password and the message are wiped on every path
    // before a failure is reported.
    const bool built = PutUserAndService(message, "password") && message.PutBool(false) &&
                       message.PutString(password);
    password.fill('\0');
    const bool sent = built && SendPacket(message);
    OPENSSL_cleanse(message.GetData(), message.GetLength());
    if (!built)
        return Fail(60);
    return sent || Fail(70);
}

// Makes sure that there is a name to send. False means that the connection was closed or the
// question aborted, so the caller has nothing left to do and returns true.
bool SSH2UserAuth::EnsureUserName()
{
    // A stored name that passes here does not set `UserNameSent`, so a later method can use it
    // again without asking. After a password attempt the flag is set, and the name is asked for
    // again.
    if (!profile->username.isEmpty() &&
        !(profile->flags & (ProfileFlag::ConfirmUserPass | ProfileFlag::UserNameSent)))
        return true;
    if (!interactor) {
        CloseConnection();
        return false;
    }
    const int result = interactor->AskUserName(profile->username, profile->host, profile);
    if (result == InteractorResult::Aborted || finishDeferred) {
        client.QuestionAborted();
        return false;
    }
    if (result != InteractorResult::Answered) {
        CloseConnection();
        return false;
    }
    profile->flags |= ProfileFlag::UserNameSent;
    profile->usernameused = &profile->username;
    return true;
}

bool SSH2UserAuth::SendAuthKeyboardInteractive()
{
    if (!EnsureUserName())
        return true;
    sshbuf message;
    // The two empty strings are the language tag and the submethods: the server is left to choose.
    if (!PutUserAndService(message, "keyboard-interactive") || !message.PutString("", 0) ||
        !message.PutString("", 0))
        return Fail(60);
    if (!SendPacket(message))
        return Fail(77);
    // From here on message 60 is read as an information request, until the server refuses or
    // accepts the log-in.
    keyboardInteractive = true;
    return true;
}

bool SSH2UserAuth::OnUserAuthInfoRequest(sshinbuf &in)
{
    QByteArray name, instruction, language;
    uint32_t count = 0;
    if (!in.GetString(name))
        return Fail(297);
    if (!in.GetString(instruction))
        return Fail(298);
    if (!in.GetString(language))
        return Fail(299);
    if (!in.GetUint32(count))
        return Fail(300);
    // Each prompt takes at least five bytes; a larger count is a lie.
    if (count > in.GetRemaining() / 5)
        return Fail(301);
    // OpenSSH's server takes at most 100 answers: more prompts than that
    // are no log-in that a person answers, only a form taller than any
    // screen.
    // The connection ends with the reason, which the user is shown; the
    // request itself was read whole, so no failure is reported beside it.
    if (count > MaxPrompts) {
        client.RefuseLogIn(QStringLiteral("The server asked for %1 answers at once to log you in; Corvantel answers "
                                          "at most %2. The log-in has failed.")
                               .arg(count)
                               .arg(MaxPrompts));
        return true;
    }
    std::vector<QByteArray> prompts;
    std::vector<uint8_t> echo;
    for (uint32_t i = 0; i < count; ++i) {
        QByteArray prompt;
        bool echoes = false;
        if (!in.GetString(prompt))
            return Fail(302);
        if (!in.GetBool(echoes))
            return Fail(303);
        prompts.push_back(prompt);
        echo.push_back(echoes ? 1 : 0);
    }
    QStringList answers;
    // A request without prompts still needs a response, with zero answers. It leaves
    // `firstInfoRequest` set, so the stored password can still answer the request that follows.
    if (count == 0)
        return SendInfoResponse(answers);
    // Answers a lone password prompt from the profile without a dialog. Leaving off the first
    // letter matches both "Password:" and "password". This happens at most once, as
    // `firstInfoRequest` is cleared; if the server refuses the password and asks again, the user
    // gets the prompt.
    if (count == 1 && firstInfoRequest && !profile->password.isEmpty() &&
        !(profile->flags & ProfileFlag::PasswordSent) && prompts[0].contains("assword")) {
        firstInfoRequest = false;
        answers << profile->password;
        return SendInfoResponse(answers);
    }
    firstInfoRequest = false;
    if (!interactor) {
        CloseConnection();
        return true;
    }
    const int result =
        interactor->AskKeyboardInteractive(name, profile->host, prompts, echo, instruction, answers);
    if (result == InteractorResult::Aborted || finishDeferred)
        return client.QuestionAborted();
    if (result != InteractorResult::Answered) {
        CloseConnection();
        return true;
    }
    // The response has to hold one answer for each prompt. With three prompts and one answer from
    // the dialog, two empty ones are added.
    while (answers.size() < qsizetype(count))
        answers << QString();
    return SendInfoResponse(answers);
}

bool SSH2UserAuth::SendInfoResponse(const QStringList &answers)
{
    sshbuf message;
    // The answers may be passwords: the message is wiped however this ends.
    struct Wipe {
        sshbuf &message;
        ~Wipe() { OPENSSL_cleanse(message.GetData(), message.GetLength()); }
    } wipe{message};
    if (!message.PutByte(MsgUserAuthInfoResponse) || !message.PutUint32(uint32_t(answers.size())))
        return Fail(98);
    for (const QString &answer : answers) {
        QByteArray bytes = ToCString(answer, profile);
        const bool ok = message.PutString(bytes);
        // The encoded copy is overwritten before the result is looked at, so the failure path does
        // not leave it behind.
        bytes.fill('\0');
        if (!ok)
            return Fail(99);
    }
    return SendPacket(message) || Fail(101);
}

// ---------------------------------------------------------------- public key

bool SSH2UserAuth::SendAuthPublicKeyQuery()
{
    const QString continues = QStringLiteral("This connection will now attempt to continue using automatic "
                                             "authentication.");
    // Unlike `AskAutomatic` this only informs the user and goes on without a choice, as no key has
    // been offered yet.
    auto fallBack = [&](const QString &text, const QString &caption) {
        if (interactor)
            interactor->MessageBox(text, caption, MB::OK | MB::IconWarning);
        return FallBackToAutomatic();
    };
    if (profile->ssh2keyid == 0)
        return fallBack(QStringLiteral("You have requested public key authentication, but have not selected a "
                                       "keypair to use.  Please select a keypair in the Connection Profiles "
                                       "dialog, on the SSH tab.  ") +
                            continues,
                        QStringLiteral("No keypair - Corvantel"));
    if (!EnsureUserName())
        return true;
    Keypair *keypair = GetKeypair(GetKeypairListPosition(int(profile->ssh2keyid), false));
    if (!keypair)
        return fallBack(QStringLiteral("The keypair selected for this connection cannot be found.  Check that the "
                                       "keypair is still present in Tools|Manage Keypairs. ") +
                            continues,
                        QStringLiteral("Keypair cannot be found - Corvantel"));
    if (keypair->type != KeypairType::Ssh2Rsa && keypair->type != KeypairType::Ssh2Dsa)
        return fallBack(QStringLiteral("The keypair selected for this connection does not appear to be an SSH2 "
                                       "keypair.  ") +
                            continues,
                        QStringLiteral("Not an SSH2 keypair - Corvantel"));
    // Only an abort is dealt with here. Any other failure to decrypt leaves `key` null and is
    // caught by the next check.
    if (!keypair->key && !keypair->decrypted) {
        const int result = keypair->Decrypt(interactor, profile->username, nullptr);
        if (result == KeyDecryptResult::Aborted || finishDeferred)
            return client.QuestionAborted();
    }
    if (!keypair->key)
        return fallBack(QStringLiteral("The keypair could not be decoded.  ") + continues,
                        QStringLiteral("Keypair not decodeable - Corvantel"));
    const int keyType = keypair->type == KeypairType::Ssh2Rsa ? SshKeyType::Rsa : SshKeyType::Dsa;
    sshbuf blob;
    if (!PutPublicKeyBlob(blob, keypair->key, keyType))
        return Fail(80);
    // Kept for the signed request, which has to name the same algorithm and key as the query that
    // the server accepted.
    selectedKeypair = keypair;
    selectedAlgorithm = keyType == SshKeyType::Rsa ? RsaSignatureAlgorithm() : QByteArray("ssh-dss");
    selectedBlob = blob.ToByteArray();
    profile->usernameused = &profile->username;
    sshbuf message;
    if (!PutUserAndService(message, "publickey") || !message.PutBool(false) ||
        !message.PutString(selectedAlgorithm) || !message.PutString(selectedBlob))
        return Fail(60);
    // The two flags differ in how long they last: `publicKeyQuerySent` stays set and prevents a
    // second offer, while `publicKeyQueryOutstanding` only covers the wait for the answer and lets
    // message 60 be taken as PK_OK.
    publicKeyQuerySent = true;
    publicKeyQueryOutstanding = true;
    return SendPacket(message) || Fail(97);
}

bool SSH2UserAuth::OnUserAuthPkOk()
{
    // PK_OK answers the query; the signed request is a new one.
    --requestsOutstanding;
    publicKeyQueryOutstanding = false;
    // Takes nothing from the server's reply; the selection stored with the query is what gets
    // signed.
    return SendAuthPublicKeySigned();
}

// Sends the query's fields again with the flag set to true, followed by the signature. The
// signature covers the session identifier and the request as built so far, which binds it to this
// connection and this user.
bool SSH2UserAuth::SendAuthPublicKeySigned()
{
    Keypair *keypair = selectedKeypair;
    if (!keypair)
        return Fail(115);
    sshbuf message;
    if (!PutUserAndService(message, "publickey") || !message.PutBool(true) ||
        !message.PutString(selectedAlgorithm) || !message.PutString(selectedBlob))
        return Fail(60);
    sshbuf signedData;
    // The identifier goes in with its length, the request raw, as the server puts the same bytes
    // together to check the signature. `message` must not change between here and the adding of
    // the signature.
    if (!signedData.PutString(sessionId) || !signedData.PutRaw(message.GetData(), int(message.GetLength())))
        return Fail(116);
    sshbuf signature;
    uint32_t signedLength = 0;
    const uint8_t *bytes = signedData.GetData(&signedLength);
    if (!HashAndSign(bytes, signedLength, signature, keypair, true, selectedAlgorithm)) {
        // The connection is already due to end, so no further question is put to the user.
        if (finishDeferred)
            return true;
        if (!AskAutomatic(QStringLiteral("You have requested public key authentication, but it was not possible to "
                                         "decrypt your selected private key.  Would you like to attempt automatic "
                                         "authentication?"),
                          QStringLiteral("Unable to decode private key - Corvantel")))
            return true;
        return FallBackToAutomatic();
    }
    if (!message.PutString(signature.GetData(), int(signature.GetLength())))
        return Fail(130);
    return SendPacket(message) || Fail(133);
}

QByteArray SSH2UserAuth::RsaSignatureAlgorithm() const
{
    // A server that has given no list gets the old "ssh-rsa", as does one whose list has neither
    // SHA-2 name. The order of the loop is the preference: a list with both gives "rsa-sha2-512".
    if (!serverListsSignatures)
        return "ssh-rsa";
    for (const char *name : {"rsa-sha2-512", "rsa-sha2-256"})
        if (serverSignatureAlgorithms.contains(name))
            return name;
    return "ssh-rsa";
}

namespace {

// The hash of an RSA signature algorithm; null for a name that is not one of
// the SHA-2 ones.
const EVP_MD *Sha2Hash(const QByteArray &algorithm)
{
    if (algorithm == "rsa-sha2-256")
        return EVP_sha256();
    if (algorithm == "rsa-sha2-512")
        return EVP_sha512();
    return nullptr;
}

} // namespace

bool SSH2UserAuth::HashAndSign(const uint8_t *data, size_t length, sshbuf &out, Keypair *keypair, bool withType,
                               const QByteArray &algorithm)
{
    const bool rsa = keypair && keypair->type == KeypairType::Ssh2Rsa;
    // SHA-1 is used for every DSA key, whatever `algorithm` says, and for an RSA key whose
    // algorithm is not a SHA-2 one. `SignWithKeypair` makes the same choice again and the two have
    // to agree.
    const EVP_MD *md = rsa && Sha2Hash(algorithm) ? Sha2Hash(algorithm) : EVP_sha1();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, length, digest, &digestLength, md, nullptr) != 1 ||
        int(digestLength) != EVP_MD_get_size(md))
        return Fail(102);
    return SignWithKeypair(digest, digestLength, out, keypair, withType, algorithm);
}

// Signs a digest that is already computed; it does not hash. With `withType` the output is the
// algorithm name and the signature, each as an SSH string; without it, the bare signature bytes.
bool SSH2UserAuth::SignWithKeypair(const uint8_t *digest, size_t length, sshbuf &out, Keypair *keypair, bool withType,
                                   const QByteArray &algorithm)
{
    if (!keypair || !profile)
        return false;
    // Also covers callers that come here without `SendAuthPublicKeyQuery` having decrypted the
    // key; the user name and the interactor are there for that case.
    if (keypair->Decrypt(interactor, profile->username, nullptr) != KeyDecryptResult::Ok || !keypair->key)
        return false;
    const bool rsa = keypair->type == KeypairType::Ssh2Rsa;
    const EVP_MD *sha2 = rsa ? Sha2Hash(algorithm) : nullptr;
    const EVP_MD *md = sha2 ? sha2 : EVP_sha1();
    // Catches a digest made with another hash than the one named in the signature: 20 bytes for
    // SHA-1, 32 for SHA-256, 64 for SHA-512.
    if (length != size_t(EVP_MD_get_size(md)))
        return Fail(105);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(keypair->key, nullptr);
    if (!ctx)
        return Fail(103);
    size_t signatureLength = 0;
    QByteArray signature;
    // The digest type has to be set for RSA, as PKCS #1 padding writes the hash's identifier into
    // the signed block. The call with a null buffer only asks for the largest possible signature
    // size.
    bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
              (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
              EVP_PKEY_sign(ctx, nullptr, &signatureLength, digest, length) == 1;
    if (ok) {
        signature.resize(qsizetype(signatureLength));
        ok = EVP_PKEY_sign(ctx, reinterpret_cast<uint8_t *>(signature.data()), &signatureLength, digest, length) == 1;
        // The second call gives the real length, which for DSA can be less than the size asked
        // for, since DER drops leading zeros.
        signature.resize(qsizetype(signatureLength));
    }
    EVP_PKEY_CTX_free(ctx);
    if (!ok)
        return Fail(104);
    // OpenSSL gives DSA signatures in DER, while "ssh-dss" carries r and s as 40 plain bytes.
    if (!rsa) {
        uint8_t raw[40];
        if (!DsaSignatureToRaw(reinterpret_cast<const uint8_t *>(signature.constData()), size_t(signature.size()),
                               raw))
            return Fail(108);
        signature = QByteArray(reinterpret_cast<const char *>(raw), 40);
    }
    if (!withType)
        return out.PutRaw(signature) || Fail(110);
    // The name follows the hash really used, not the argument: an RSA key with an unrecognised
    // `algorithm` was signed with SHA-1 and is labelled "ssh-rsa".
    const QByteArray name = sha2 ? algorithm : QByteArray(rsa ? "ssh-rsa" : "ssh-dss");
    return (out.PutString(name) && out.PutString(signature)) || Fail(112);
}

// ---------------------------------------------------------------- results

bool SSH2UserAuth::OnUserAuthBanner(sshinbuf &in)
{
    if (!shellWanted || (profile->flags & ProfileFlag::IgnoreBanner))
        return true;
    QByteArray text;
    if (!in.GetString(text))
        return Fail(295);
    const QString decoded =
        (profile->flags & ProfileFlag::UTF8) ? QString::fromUtf8(text) : QString::fromLatin1(text);
    // The two-argument `arg` fills both places in one pass, so a "%1" or "%2" inside the server's
    // text is shown as it is and not replaced.
    if (interactor)
        interactor->MessageBox(
            QStringLiteral("The host '%1' sent the following login banner:\r\n\r\n%2").arg(profile->host, decoded),
            QStringLiteral("Login banner - Corvantel"), MB::OK | MB::IconInformation);
    return true;
}

bool SSH2UserAuth::OnUserAuthSuccess()
{
    // Set before anything else is called, so that `OnMessage` already ignores authentication
    // messages while the steps below run. The connection protocol starts last, and its result is
    // the result of the whole message.
    authenticated = true;
    client.UserAccepted();
    keyboardInteractive = false;
    publicKeyQueryOutstanding = false;
    if (interactor)
        interactor->LoginSucceeded(profile);
    return client.StartConnection();
}
